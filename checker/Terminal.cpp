/*
 * Runs the terminal simulator as a child process and learns what it did from the log it writes.
 * Both play() overloads turn the wanted behaviour into arguments for start(), which ends the
 * previous child, launches a new one and polls the log until it says where it listens. The port
 * read there is kept in m_port and passed to later launches, so the connector's settings stay
 * valid across restarts. requests() parses the same log, which each launch replaces, so read it
 * before the next one.
 */
#include "Terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace check {

namespace {

// The simulator's own notation for a line break in its receipt.
std::string asSimulatorArgument(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the pair CR LF is converted, into a backslash and the letter n: A, CR, LF, B
        // becomes the four characters A\nB. A lone CR or LF passes unchanged.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// m_output is built from the member m_folder, as the parameter has been moved from by then; this
// relies on m_folder being declared before m_output.
ScriptedTerminal::ScriptedTerminal(std::string simulator, int port, std::string ptyLink, std::string folder)
    : m_simulator(std::move(simulator)), m_ptyLink(std::move(ptyLink)), m_folder(std::move(folder)),
      m_output(m_folder + "/terminal.log"), m_port(port)
{
}

ScriptedTerminal::~ScriptedTerminal() { stop(); }

// Can be called repeatedly, since m_pid is 0 while no child runs. It waits for the child to be
// gone, so that the next start can take the same port.
void ScriptedTerminal::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
}

bool ScriptedTerminal::play(TerminalPlays what, std::string& why)
{
    switch (what) {
    case TerminalPlays::Answer: return start({}, false, why);
    case TerminalPlays::Refuse: return start({}, true, why);
    case TerminalPlays::Silent: return start({"--fault", "silent"}, false, why);
    case TerminalPlays::HangUp: return start({"--fault", "close"}, false, why);
    case TerminalPlays::Garbage: return start({"--fault", "garbage"}, false, why);
    }
    return false;
}

bool ScriptedTerminal::play(const FaultPlay& play, int timeoutMs, std::string& why)
{
    if (!play.fault)
        return start({}, true, why);
    std::vector<std::string> args = {"--fault"};
    std::string word;
    // The terminating null closes the last word just as a space does. With a time-out of 3000, "x
    // {late}" becomes --fault, x, 3500. Two spaces in a row would yield an empty argument.
    for (const char* c = play.fault;; ++c) {
        if (*c && *c != ' ') {
            word += *c;
            continue;
        }
        // Late: past the connector's time-out, by enough to tell the two apart on a busy machine.
        args.push_back(word == "{late}" ? std::to_string(timeoutMs + 500) : word);
        word.clear();
        if (!*c)
            break;
    }
    return start(args, false, why);
}

bool ScriptedTerminal::start(const std::vector<std::string>& fault, bool refuse, std::string& why)
{
    stop();
    // With the port known, stopping is enough to refuse. While it is still 0, the simulator is
    // started once to obtain a port and stopped again below.
    if (refuse && m_port != 0)
        return true; // nothing listens on its port now
    std::vector<std::string> args = {m_simulator, "--tcp", std::to_string(m_port), "--lifetime", "3600"};
    args.insert(args.end(),
                {"--status", std::to_string(m_answer.status), "--text", m_answer.text, "--command-result",
                 std::to_string(m_answer.commandResult), "--receipt", asSimulatorArgument(m_answer.receipt)});
    args.insert(args.end(), fault.begin(), fault.end());
    // Never hanging up first: its idle limit is past any exchange of the run, so that
    // the connector's time-out decides (silent, or silent in the middle of an answer).
    args.insert(args.end(), {"--idle-timeout", std::to_string(m_silentMs)});
    if (!m_ptyLink.empty())
        args.insert(args.end(), {"--pty", "--link", m_ptyLink});
    ::unlink(m_output.c_str());
    m_pid = ::fork();
    if (m_pid < 0) {
        why = std::string("cannot start ") + m_simulator + ": " + std::strerror(errno);
        return false;
    }
    if (m_pid == 0) {
        const int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // execv wants a writable, null-terminated array; the pointers lead into args, which the
        // child has as its own copy.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(m_simulator.c_str(), argv.data());
        // Only reached when execv failed. stderr normally goes to the log by now, so the parent
        // finds this text there and quotes it in why.
        std::fprintf(stderr, "cannot run %s: %s\n", m_simulator.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    // It says where it listens before it serves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const size_t wanted = m_ptyLink.empty() ? 1 : 2;
    while (std::chrono::steady_clock::now() < until) {
        // The log is read from its beginning on every round, so the count and the quoted text
        // start afresh too.
        std::ifstream log(m_output);
        size_t ready = 0;
        std::string said;
        for (std::string line; std::getline(log, line);) {
            said += line + " ";
            if (line.rfind("tcp 127.0.0.1:", 0) == 0) {
                m_port = std::atoi(line.c_str() + 14);
                ++ready;
            } else if (line.rfind("pty ", 0) == 0) {
                ++ready;
            }
        }
        if (ready >= wanted)
            return !refuse || (stop(), true);
        int status = 0;
        // The child has already ended and is reaped here. m_pid must be cleared, or stop() would
        // later signal a process id that may belong to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            why = "the scripted terminal (" + m_simulator + ") did not start: " + said;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the scripted terminal (" + m_simulator + ") did not say where it listens within 10 s";
    stop();
    return false;
}

std::vector<ScriptedTerminal::Request> ScriptedTerminal::requests() const
{
    // request #1 via tcp: operation 26, terminal "40000013" -> answered, status 3
    std::vector<Request> out;
    std::ifstream log(m_output);
    for (std::string line; std::getline(log, line);) {
        const size_t op = line.find(": operation ");
        const size_t quote = line.find(", terminal \"");
        if (line.rfind("request #", 0) != 0 || op == std::string::npos || quote == std::string::npos)
            continue;
        // Searched from the end, so a quote inside the terminal id does not cut it short. Both
        // offsets of 12 skip the searched text itself; the sample line above gives 26 and
        // 40000013.
        const size_t end = line.rfind("\" -> ");
        out.push_back({std::atoi(line.c_str() + op + 12),
                       end > quote + 12 ? line.substr(quote + 12, end - quote - 12) : std::string()});
    }
    return out;
}

} // namespace check
