#include "Options.h"

#include <charconv>
#include <cstring>

namespace sim {

const char* const kUsage = R"(Usage: pinpad-sim [OPTIONS]
Plays a payment terminal for the stand-in connector, on loopback TCP and/or a
pseudo-terminal. Prints one line per request; stops on SIGINT or SIGTERM.

Where:
  --tcp PORT            listen on 127.0.0.1:PORT; 0 picks a free port
                        (printed as "tcp 127.0.0.1:PORT")
  --pty                 listen on a new pseudo-terminal (printed as "pty PATH")
  --link PATH           with --pty: make PATH a symbolic link to it (an existing
                        symbolic link there is replaced, nothing else is)
Answer to the test-connection request (operation 26):
  --status N            Status (default 0)
  --text TEXT           TextResponse (default "CONNECTION OK")
  --command-result N    CommandResult (default 0)
  --receipt TEXT        ReceiptData; "\n" in TEXT starts a new line (sent as
                        CR LF). Default: three lines naming the terminal.
Faults:
  --fault MODE          none (default), delay (answer after --delay), silent
                        (never answer), close (hang up at once; on a
                        pseudo-terminal: silent), garbage (answer bytes that are
                        no frame), error (Status 99, "TERMINAL ERROR",
                        CommandResult 1)
  --delay MS            wait before answering with --fault delay (default 2000)
Other:
  --lifetime SECONDS    stop by itself after this long (default: run until stopped)
  --help                show this text
)";

namespace {

std::optional<long> number(const char* text, long low, long high)
{
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || ptr == text || value < low || value > high)
        return std::nullopt;
    return value;
}

std::string withLineBreaks(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Parsed error(const std::string& message) { return {std::nullopt, "pinpad-sim: " + message + " (see --help)", 2}; }

} // namespace

Parsed parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h")
            return {std::nullopt, kUsage, 0};
        if (arg == "--pty") {
            o.pty = true;
            continue;
        }
        const char* v = value();
        if (!v)
            return error(arg + " needs a value");
        if (arg == "--tcp") {
            const auto port = number(v, 0, 65535);
            if (!port)
                return error("--tcp needs a port from 0 to 65535");
            o.tcpPort = static_cast<int>(*port);
        } else if (arg == "--link") {
            o.link = v;
        } else if (arg == "--status" || arg == "--command-result") {
            const auto n = number(v, INT32_MIN, INT32_MAX);
            if (!n)
                return error(arg + " needs a 32-bit integer");
            (arg == "--status" ? o.answer.status : o.answer.commandResult) = static_cast<int32_t>(*n);
        } else if (arg == "--text") {
            o.answer.textResponse = v;
        } else if (arg == "--receipt") {
            o.answer.receiptData = withLineBreaks(v);
            o.receiptGiven = true;
        } else if (arg == "--fault") {
            const std::string mode = v;
            if (mode == "none")
                o.fault = Fault::None;
            else if (mode == "delay")
                o.fault = Fault::Delay;
            else if (mode == "silent")
                o.fault = Fault::Silent;
            else if (mode == "close")
                o.fault = Fault::Close;
            else if (mode == "garbage")
                o.fault = Fault::Garbage;
            else if (mode == "error")
                o.fault = Fault::Error;
            else
                return error("unknown fault mode " + mode);
        } else if (arg == "--delay") {
            const auto n = number(v, 0, 3'600'000);
            if (!n)
                return error("--delay needs milliseconds from 0 to 3600000");
            o.delayMs = static_cast<int>(*n);
        } else if (arg == "--lifetime") {
            const auto n = number(v, 1, 86'400);
            if (!n)
                return error("--lifetime needs seconds from 1 to 86400");
            o.lifetimeSeconds = static_cast<int>(*n);
        } else {
            return error("unknown option " + arg);
        }
    }
    if (!o.tcpPort && !o.pty)
        return error("give --tcp PORT, --pty, or both");
    if (!o.link.empty() && !o.pty)
        return error("--link needs --pty");
    if (o.fault == Fault::Error)
        o.answer = {99, "TERMINAL ERROR", 1, ""}, o.receiptGiven = true;
    return {o, {}, 0};
}

} // namespace sim
