// The groups that run exchanges: the test operation against the scripted
// terminal, its faults, calls out of order, and repeated use.
#include "LineWatch.h"
#include "Session.h"
#include "TrackedStrings.h"

#include <algorithm>
#include <dirent.h>
#include <malloc.h>
#include <map>
#include <string>

namespace check {

std::string describe(void* link, const char* call, int32_t code)
{
    std::string text = errorDescription(link);
    said(call, code, text);
    return text;
}

std::string shown(const std::string& utf8Text, size_t limit)
{
    std::string out;
    size_t characters = 0, left = 0;
    for (size_t i = 0; i < utf8Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8Text[i]);
        if ((c & 0xC0) == 0x80) { // a continuation byte goes with its character
            if (!left)
                out += static_cast<char>(c);
            continue;
        }
        if (characters++ >= limit) {
            ++left;
            continue;
        }
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, static_cast<char>(c));
    }
    return left ? out + "\u2026 (" + std::to_string(left) + " more characters)" : out;
}

// The test operation as the tester runs it.
void operation(const Settings& settings)
{
    Session s(kOperation);
    if (!s)
        return;
    const IntOut init = initResources(s.link);
    if (!init.value || *init.value != 0) {
        const std::string why = init.value ? describe(s.link, "NorbexInterface.InitResources", *init.value) : "";
        find("FAIL", kOperation, "NorbexInterface.InitResources", init.outcome.hr,
             init.value ? "result " + std::to_string(*init.value) + ": \"" + shown(why) + "\""
                        : "failed or left its result unwritten",
             "the connector must start: it reads its settings here (the checker points NORBEX_CONFIG and "
             "NORBEX_TERMINAL at its scripted terminal; see --terminal)");
        return;
    }
    if (settings.comPort) {
        const IntOut channel = setChannel(s.link, *settings.comPort);
        if (!channel.value || *channel.value != 0) {
            find("FAIL", kOperation, "NorbexInterface.SetChannelTerminalParam", channel.outcome.hr,
                 channel.value
                     ? "result " + std::to_string(*channel.value) + ": \"" +
                           shown(describe(s.link, "NorbexInterface.SetChannelTerminalParam", *channel.value)) + "\""
                     : "failed or left its result unwritten",
                 "the serial port must be there and mapped to the terminal");
            freeResources(s.link);
            return;
        }
    }
    setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
    setTerminalId(s.request, settings.terminalId);
    const LineWatch line(s.link);
    const size_t before = line.mark();
    const IntOut result = exchange(s.link, &s.request, &s.response, settings.timeout);
    const LineFacts sent = factsOf(line.since(before));
    if (!result.value || *result.value != 0 || !s.response) {
        const std::string why = result.value ? describe(s.link, "NorbexInterface.Exchange", *result.value) : "";
        // What its line shows answers the writer's first question: did the request go out at all?
        const std::string onTheLine =
            sent.recorded && sent.sends == 0 && result.value
                ? "; it sent nothing to the terminal before its Exchange returned " + std::to_string(*result.value)
                : "";
        find("FAIL", kOperation, "NorbexInterface.Exchange", result.outcome.hr,
             !s.response    ? "left no response packet"
             : result.value ? "result " + std::to_string(*result.value) + ": \"" + shown(why) + "\"" + onTheLine
                            : "failed or left its result unwritten",
             "the exchange must succeed against the checker's scripted terminal, and leave a response packet: point "
             "the connector's settings at it (NORBEX_CONFIG, NORBEX_TERMINAL, or --terminal HOST:PORT)");
        freeResources(s.link);
        return;
    }
    if (sent.recorded && sent.sends > 1 && sent.largestSend == 1)
        find("WARN", kOperation, "NorbexInterface.Exchange", S_OK,
             "it sent its request in 1-byte writes (" + std::to_string(sent.sends) + " writes for " +
                 std::to_string(sent.bytesSent) + " bytes)",
             "write the request whole, in one call: each write may leave as a packet of its own (a serial "
             "driver, TCP without Nagle's delay), and a terminal that reads a frame in one read sees it torn");
    const IntOut status = callInt("ISAPacket.Get_Status", s.response, kGetStatus);
    const IntOut command = callInt("ISAPacket.Get_CommandResult", s.response, kGetCommandResult);
    read("ISAPacket.Get_Status", kGetStatus, status.value ? "i:" + std::to_string(*status.value) : "n:");
    read("ISAPacket.Get_CommandResult", kGetCommandResult,
         command.value ? "i:" + std::to_string(*command.value) : "n:");
    std::map<std::string, TextOut> texts;
    std::string shown;
    for (const auto& [name, slot] : {std::pair{"ISAPacket.Get_TextResponse", kGetTextResponse},
                                     std::pair{"ISAPacket.Get_ReceiptData", kGetReceiptData}}) {
        TextOut out = callText(name, s.response, slot);
        strings::label(out.text, std::string("the out-string of ") + name);
        const bool live = out.text && strings::stateOf(out.text) == strings::State::Live;
        if (live)
            shown += std::string(shown.empty() ? "" : ", ") + name + " \"" + check::shown(utf8(out.text)) + "\"";
        read(name, slot, !out.written ? "n:" : "t:" + toHex(live ? utf8(out.text) : ""));
        texts[name] = out;
    }
    // A string handed out is the caller's: asked again, the packet hands out another.
    const TextOut again = callText("ISAPacket.Get_TextResponse", s.response, kGetTextResponse);
    if (again.text && again.text == texts["ISAPacket.Get_TextResponse"].text)
        findOnce("FAIL", kStrings, "ISAPacket.Get_TextResponse", S_OK, "handed out the same string twice",
                 "hand out a new copy (SysAllocString) each time: the caller frees each one it receives");
    for (auto& [name, out] : texts)
        strings::freeReceived(out.text, "the out-string of " + name, name.c_str());
    if (again.text != texts["ISAPacket.Get_TextResponse"].text) {
        strings::label(again.text, "the out-string of ISAPacket.Get_TextResponse");
        strings::freeReceived(again.text, "the out-string of ISAPacket.Get_TextResponse", "ISAPacket.Get_TextResponse");
    }
    bool complete = true;
    auto unwritten = [&](const std::string& name, bool written) {
        if (written)
            return;
        complete = false;
        find("FAIL", kOperation, name, S_OK, "left its field unwritten",
             "write every field the tester reads; it shows an unwritten integer as -1, a string as empty");
    };
    unwritten("ISAPacket.Get_Status", status.value.has_value());
    unwritten("ISAPacket.Get_CommandResult", command.value.has_value());
    for (const auto& [name, out] : texts)
        unwritten(name, out.written);
    if (complete)
        find("PASS", kOperation, "NorbexInterface.Exchange", S_OK,
             "result 0; Status " + std::to_string(*status.value) + ", CommandResult " + std::to_string(*command.value) +
                 (shown.empty() ? "" : ", " + shown),
             "");
    // The same test with other terminal ids: the terminal is to hear each (the response fields check compares).
    for (const std::u16string& id : settings.moreTerminalIds) {
        setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
        setTerminalId(s.request, id);
        const IntOut more = exchange(s.link, &s.request, &s.response, settings.timeout);
        if (more.value && *more.value)
            describe(s.link, "NorbexInterface.Exchange", *more.value);
        if (!s.request || !s.response)
            break;
    }
    freeResources(s.link);
}

// The fields of a response as read, each told to the checker (READ).
void readFields(void* response)
{
    const IntOut status = callInt("ISAPacket.Get_Status", response, kGetStatus);
    const IntOut command = callInt("ISAPacket.Get_CommandResult", response, kGetCommandResult);
    read("ISAPacket.Get_Status", kGetStatus, status.value ? "i:" + std::to_string(*status.value) : "n:");
    read("ISAPacket.Get_CommandResult", kGetCommandResult,
         command.value ? "i:" + std::to_string(*command.value) : "n:");
    for (const auto& [name, slot] : {std::pair{"ISAPacket.Get_TextResponse", kGetTextResponse},
                                     std::pair{"ISAPacket.Get_ReceiptData", kGetReceiptData}}) {
        TextOut out = callText(name, response, slot);
        strings::label(out.text, std::string("the out-string of ") + name);
        const bool live = out.text && strings::stateOf(out.text) == strings::State::Live;
        read(name, slot, !out.written ? "n:" : "t:" + toHex(live ? utf8(out.text) : ""));
        strings::freeReceived(out.text, std::string("the out-string of ") + name, name);
    }
}

// The scripted terminal's plays (kFaultPlays), a stage each, in one session:
// refusing, silent, hanging up (before or in the middle of an answer), garbage,
// answers in pieces, incomplete, with unknown fields, for another request, with
// a bad check value, of the largest size and past it, late. An exchange a
// correct connector fails must fail with a result code and words of its own
// within its time-out; one it takes must succeed with the terminal's fields.
void faults(const Settings& settings)
{
    Session s(kFaults);
    if (!s)
        return;
    const IntOut init = initResources(s.link);
    if (!init.value || *init.value != 0) {
        find("SKIP", kFaults, "NorbexInterface.InitResources", init.outcome.hr,
             "not checked: InitResources does not succeed", "see the test operation check");
        return;
    }
    if (settings.comPort) {
        const IntOut channel = setChannel(s.link, *settings.comPort);
        if (!channel.value || *channel.value != 0) {
            find("SKIP", kFaults, "NorbexInterface.SetChannelTerminalParam", channel.outcome.hr,
                 "not checked: SetChannelTerminalParam does not succeed", "see the test operation check");
            freeResources(s.link);
            return;
        }
    }
    for (const FaultPlay& play : kFaultPlays) {
        stage(play.stage);
        for (int i = 0; i < play.exchanges && s.request && s.response; ++i) {
            setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
            setTerminalId(s.request, settings.terminalId);
            const IntOut result = exchange(s.link, &s.request, &s.response, settings.timeout);
            // One SAID an exchange: its description (describe tells it), or its success.
            if (result.value && *result.value)
                describe(s.link, "NorbexInterface.Exchange", *result.value);
            else if (result.value)
                said("NorbexInterface.Exchange", 0, "");
            // What a success reports is judged against what the terminal sent.
            if (result.value && *result.value == 0 && s.response)
                readFields(s.response);
        }
        if (!s.request || !s.response)
            break; // the connector left no packet to go on with; what is there is judged
    }
    freeResources(s.link);
}

void order(const Settings& settings, bool local)
{
    if (!local) {
        // A failing HRESULT that every connector can be asked for (COM's rule for a null out-pointer: E_POINTER),
        // so that its error info is judged whatever the terminal does (the error info check). In process only:
        // through Wine's marshalling a null out-pointer never reaches a local server (the proxy refuses it).
        Session s(kOrder);
        if (!s)
            return;
        const Outcome nullOut = invoke("ISAPacket.Get_Status", s.response, kGetStatus, static_cast<int32_t*>(nullptr));
        if (nullOut.ran && SUCCEEDED(nullOut.hr))
            find("WARN", kOrder, "ISAPacket.Get_Status", nullOut.hr, "with a null out-pointer: reports success",
                 "return E_POINTER, with error info, for a null out-pointer: nothing was written");
    }
    {
        Session s(kOrder);
        if (!s)
            return;
        setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
        const IntOut early = exchange(s.link, &s.request, &s.response, settings.timeout);
        const bool clean = FAILED(early.outcome.hr) || (early.value && *early.value != 0);
        find(clean ? "PASS" : "FAIL", kOrder, "NorbexInterface.Exchange", early.outcome.hr,
             clean ? "before InitResources: fails, as it must" : "before InitResources: reports success",
             clean ? "" : "refuse an exchange before InitResources with a result code and its description");
        if (early.value && *early.value != 0)
            describe(s.link, "NorbexInterface.Exchange", *early.value);
    }
    Session s(kOrder);
    if (!s)
        return;
    initResources(s.link);
    freeResources(s.link);
    const Outcome twice = freeResources(s.link);
    find("PASS", kOrder, "NorbexInterface.FreeResources", twice.hr, "twice: the second call returns", "");
    // After the tear-down, an exchange has nothing to go through: it must fail as before InitResources.
    setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
    setTerminalId(s.request, settings.terminalId);
    const IntOut late = exchange(s.link, &s.request, &s.response, settings.timeout);
    const bool refused = FAILED(late.outcome.hr) || (late.value && *late.value != 0);
    if (late.outcome.ran)
        find(refused ? "PASS" : "FAIL", kOrder, "NorbexInterface.Exchange", late.outcome.hr,
             refused ? "after FreeResources: fails, as it must" : "after FreeResources: reports success",
             refused ? "" : "refuse an exchange after FreeResources with a result code and its description");
    if (late.value && *late.value != 0)
        describe(s.link, "NorbexInterface.Exchange", *late.value);
}

namespace {

size_t descriptors()
{
    size_t count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

size_t heap()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace

void cycles(const Settings& settings, bool local)
{
    // One cycle as a press of the button makes it, on `s`'s link; false, with a finding, when a call of it
    // does not do what it did the first time.
    int cycle = 0;
    auto run = [&](Session& s, const char* how) {
        ++cycle;
        // "InitResources failed on cycle 2 (a fresh link) with 3: ...": what failed, where, and its result.
        const auto fails = [&](const char* call, const std::string& what, const std::string& result = {}) {
            find("FAIL", kRepeated, call, S_OK, what + " on cycle " + std::to_string(cycle) + " (" + how + ")" + result,
                 "each press of the button is a new test: InitResources, the exchange and FreeResources must "
                 "succeed every time, as they did the first; FreeResources must give back whatever InitResources "
                 "took (a port, a socket, a flag that says the terminal is in use)");
            return false;
        };
        const auto withResult = [&](const char* call, int32_t code) {
            return " with " + std::to_string(code) + ": \"" + shown(describe(s.link, call, code)) + "\"";
        };
        const IntOut init = initResources(s.link);
        if (!init.value)
            return fails("NorbexInterface.InitResources", "InitResources failed or left its result unwritten");
        if (*init.value != 0)
            return fails("NorbexInterface.InitResources", "InitResources failed",
                         withResult("NorbexInterface.InitResources", *init.value));
        setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
        setTerminalId(s.request, settings.terminalId);
        const IntOut result = exchange(s.link, &s.request, &s.response, settings.timeout);
        if (!result.value || *result.value != 0) {
            const std::string code = result.value ? withResult("NorbexInterface.Exchange", *result.value) : "";
            freeResources(s.link);
            return result.value ? fails("NorbexInterface.Exchange", "the exchange failed", code)
                                : fails("NorbexInterface.Exchange", "the exchange failed or left its result unwritten");
        }
        const Outcome freed = freeResources(s.link);
        if (FAILED(freed.hr))
            return fails("NorbexInterface.FreeResources", "FreeResources failed");
        return true;
    };
    std::string reconnects; // what the line showed of its connections, for the verdict
    auto fresh = [&] {
        Session s(kRepeated);
        return s && run(s, "a fresh link");
    };
    // Warmed up first: the connector's and the runtime's one-time allocations are not growth.
    for (int i = 0; i < 10; ++i)
        if (!fresh())
            return;
    {
        // Through one link, as a window that keeps its connector between presses would.
        Session s(kRepeated);
        if (!s)
            return;
        const LineWatch line(s.link);
        const size_t before = line.mark();
        const int exchanges = std::min(settings.cycles, 20);
        for (int i = 0; i < exchanges; ++i)
            if (!run(s, "one link for all"))
                return;
        const LineFacts seen = factsOf(line.since(before));
        if (seen.recorded && seen.connections >= size_t(exchanges))
            reconnects = "; it connected again for each exchange (" + std::to_string(seen.connections) +
                         " connections for " + std::to_string(exchanges) + " exchanges through one link)";
    }
    const size_t fds = descriptors(), bytes = heap(), strings = strings::live();
    for (int i = 0; i < settings.cycles; ++i)
        if (!fresh())
            return;
    const long long fdGrowth = static_cast<long long>(descriptors()) - static_cast<long long>(fds);
    const long long byteGrowth = static_cast<long long>(heap()) - static_cast<long long>(bytes);
    const long long stringGrowth = static_cast<long long>(strings::live()) - static_cast<long long>(strings);
    const std::string cyclesText = std::to_string(settings.cycles) + " create, exchange and release cycles";
    const bool ok = fdGrowth <= 0 && byteGrowth < (1 << 20) && stringGrowth <= 0;
    find(ok ? "PASS" : "FAIL", kRepeated, "create, exchange, release", S_OK,
         cyclesText + ", each one's calls succeeding as the first did (" + std::to_string(cycle) +
             " in all, through fresh links and through one): " + std::to_string(fdGrowth) + " descriptors, " +
             std::to_string(byteGrowth) + " bytes of heap, " + std::to_string(stringGrowth) + " strings more" +
             (local ? " in the calling process (the Wine host's own are not measured)" : "") + reconnects,
         ok ? "" : "release what each cycle takes: sockets and files in FreeResources, memory and strings in Release");
}

} // namespace check
