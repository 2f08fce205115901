// The checker's scripted terminal: the pinpad simulator on a loopback port,
// restarted for each thing it is to do (answer chosen values, refuse, stay
// silent without hanging up, hang up, answer garbage), so that what the
// connector reports can be held against what the terminal said.
#pragma once

#include "Protocol.h"

#include <optional>
#include <string>
#include <vector>

namespace check {

// What the terminal answers a test-connection request with, by default.
struct ScriptedAnswer {
    int status = 3;
    std::string text = "SCRIPTED TEXT \xC3\x84\xC3\x96\xC3\x9C";
    int commandResult = 7;
    // Three lines, CR LF between them, as the terminal sends them; the first longer than 40 characters.
    std::string receipt = "SCRIPTED RECEIPT, LINE 1 OF 3, LONGER THAN 40 CHARACTERS\r\n"
                          "LINE 2: THE TERMINAL'S OWN\r\n"
                          "LINE 3: 0123456789 \xE2\x82\xAC";
};

enum class TerminalPlays { Answer, Refuse, Silent, HangUp, Garbage };

class ScriptedTerminal {
public:
    // `simulator`: the pinpad-sim program; `port` 0 picks a free one at the first start and
    // keeps it; `ptyLink` (optional) also serves a serial line there.
    ScriptedTerminal(std::string simulator, int port, std::string ptyLink, std::string folder);
    ~ScriptedTerminal();
    ScriptedTerminal(const ScriptedTerminal&) = delete;
    ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

    // Makes the terminal play `what` from now on (nothing listens when it refuses); `why` on failure.
    bool play(TerminalPlays what, std::string& why);
    // The same for a play of the faults group; `timeoutMs` is the connector's exchange time-out.
    bool play(const FaultPlay& play, int timeoutMs, std::string& why);
    void stop();
    int port() const { return m_port; }
    const ScriptedAnswer& answer() const { return m_answer; }
    // The requests it saw since it last started: operation and terminal id each.
    struct Request {
        int operation = 0;
        std::string terminalId;
    };
    std::vector<Request> requests() const;
    // How long it stays silent: past any exchange of the run, so that the connector's time-out decides.
    void silentFor(int ms) { m_silentMs = ms; }

private:
    bool start(const std::vector<std::string>& fault, bool refuse, std::string& why);

    std::string m_simulator, m_ptyLink, m_folder, m_output;
    int m_port = 0;
    int m_silentMs = 600000;
    int m_pid = 0;
    ScriptedAnswer m_answer;
};

} // namespace check
