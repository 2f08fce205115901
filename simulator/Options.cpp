/*
 * Turns the command line into a Parsed that holds either filled-in Options or a message with an
 * exit code. parseOptions steps through argv with getopt_long; numeric values pass through
 * setNumber, which relies on number for syntax and range, and the first problem ends the parse.
 * Rules that span several options are checked after the loop, when their order on the command line
 * no longer matters. Nothing is printed here: the caller prints the message and exits. The scan
 * runs on getopt's global variables, so two parses must not overlap.
 */
#include "Options.h"

#include <charconv>
#include <cstring>
#include <getopt.h>

namespace sim {

// A raw string, so the "\n" in the --receipt text is shown as a backslash and an n. The defaults
// named here repeat the initialisers in Options and have to be changed together with them.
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
  An answer too large for a frame is sent as Status -2, "ANSWER TOO LARGE".
Faults:
  --fault MODE          none (default), delay (answer after --delay), silent
                        (never answer), close (hang up at once; on a
                        pseudo-terminal: silent), garbage (answer bytes that are
                        no frame), error (Status 99, "TERMINAL ERROR",
                        CommandResult 1);
                        as real lines fail (pinpad-sim(1) says what a correct
                        connector does with each):
                        partial-close (half the answer, then hang up),
                        partial-silent (half the answer, then silence),
                        pieces (the answer in --pieces writes, --pause apart),
                        no-status, no-command-result (an answer without that
                        field), unknown-field (an answer with a field of an
                        unknown tag), wrong-id (another request's answer first,
                        then the right one), bad-check (a wrong check value),
                        late (the first answer after --delay, later ones at
                        once), largest (a payload of the largest size allowed),
                        oversized (one byte past it)
  --delay MS            wait before answering with --fault delay or late (default 2000)
  --pieces N            with --fault pieces: the writes (default 3; the answer's
                        length or more: byte by byte)
  --pause MS            with --fault pieces: the pause between writes (default 300)
Limits:
  --max-peers N         TCP peers served at once (default 32); more wait
  --idle-timeout MS     a TCP peer that sends no complete request for this
                        long is dropped (default 5000)
Other:
  --log-bytes           print every read and write as it came and went: "in tcp
                        HEX" or "out pty HEX", one line each
  --lifetime SECONDS    stop by itself after this long (default: run until stopped)
  --help, --version     show this text or the version
)";

namespace {

// Accepts text only if the whole of it is a decimal number from low to high, both included.
// std::from_chars takes no leading space or plus sign and ignores the locale.
std::optional<long> number(const char* text, long low, long high)
{
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // "12x" parses as 12 but leaves ptr at the x, so it is refused; an empty text or a number too
    // big for long sets ec.
    if (ec != std::errc() || ptr != end || ptr == text || value < low || value > high)
        return std::nullopt;
    return value;
}

// Turns each backslash followed by n into CR LF and copies everything else. A backslash cannot be
// escaped: two backslashes and an n become one backslash and CR LF.
std::string withLineBreaks(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test comes before the look ahead, so a backslash at the very end is copied as
        // it is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A usage error: exit code 2 and no newline at the end, because main adds one when the code is not
// zero.
Parsed error(const std::string& message) { return {std::nullopt, "pinpad-sim: " + message + " (see --help)", 2}; }

// Starts at 1000, above any character code, so that these values cannot collide with 'h', ':' or
// '?', which getopt_long returns into the same switch.
enum Option {
    Tcp = 1000,
    Pty,
    Link,
    Status,
    Text,
    CommandResult,
    Receipt,
    FaultMode,
    Delay,
    Pieces,
    Pause,
    MaxPeers,
    IdleTimeout,
    Lifetime,
    LogBytes,
    Help,
    Version,
};

// The null third field makes getopt_long return the fourth one instead of storing it. The entry of
// zeros ends the table and must stay last.
const option kOptions[] = {
    {"tcp", required_argument, nullptr, Tcp},
    {"pty", no_argument, nullptr, Pty},
    {"link", required_argument, nullptr, Link},
    {"status", required_argument, nullptr, Status},
    {"text", required_argument, nullptr, Text},
    {"command-result", required_argument, nullptr, CommandResult},
    {"receipt", required_argument, nullptr, Receipt},
    {"fault", required_argument, nullptr, FaultMode},
    {"delay", required_argument, nullptr, Delay},
    {"pieces", required_argument, nullptr, Pieces},
    {"pause", required_argument, nullptr, Pause},
    {"max-peers", required_argument, nullptr, MaxPeers},
    {"idle-timeout", required_argument, nullptr, IdleTimeout},
    {"lifetime", required_argument, nullptr, Lifetime},
    {"log-bytes", no_argument, nullptr, LogBytes},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

// A number option's value within its range, or why not.
std::optional<std::string> setNumber(const char* name, const char* value, long low, long high, auto& target)
{
    const auto n = number(value, low, high);
    if (!n)
        return std::string("--") + name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
    // Written only on success, so a refused value leaves the target alone. The cast checks
    // nothing: low and high must lie within the target's type.
    target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
    return std::nullopt;
}

} // namespace

// Options are handled from left to right: a repeated one overrides the earlier value, and --help
// or --version returns at once. "--help --tcp x" therefore shows the help, while "--tcp x --help"
// reports the bad port.
Parsed parseOptions(int argc, char** argv)
{
    Options o;
    // Keeps getopt from printing its own messages; resetting optind makes a further call start
    // again at the first argument.
    opterr = 0;
    optind = 1;
    int c;
    // The leading ':' makes a missing value come back as ':' rather than as '?', which gives it a
    // message of its own.
    while ((c = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        std::optional<std::string> problem;
        switch (c) {
        // emplace() sets the port to 0 before the value is read; if that fails, o is thrown away
        // with the error.
        case Tcp: problem = setNumber("tcp", optarg, 0, 65535, o.tcpPort.emplace()); break;
        case Pty: o.pty = true; break;
        case Link: o.link = optarg; break;
        case Status: problem = setNumber("status", optarg, INT32_MIN, INT32_MAX, o.answer.status); break;
        case CommandResult:
            problem = setNumber("command-result", optarg, INT32_MIN, INT32_MAX, o.answer.commandResult);
            break;
        case Text: o.answer.textResponse = optarg; break;
        case Receipt:
            o.answer.receiptData = withLineBreaks(optarg);
            // Set for an empty text too, so --receipt "" can be told from no --receipt at all.
            o.receiptGiven = true;
            break;
        case FaultMode: {
            const std::string mode = optarg;
            const std::pair<const char*, Fault> modes[] = {
                {"none", Fault::None},
                {"delay", Fault::Delay},
                {"silent", Fault::Silent},
                {"close", Fault::Close},
                {"garbage", Fault::Garbage},
                {"error", Fault::Error},
                {"partial-close", Fault::PartialClose},
                {"partial-silent", Fault::PartialSilent},
                {"pieces", Fault::Pieces},
                {"no-status", Fault::NoStatus},
                {"no-command-result", Fault::NoCommandResult},
                {"unknown-field", Fault::UnknownField},
                {"wrong-id", Fault::WrongIdFirst},
                {"bad-check", Fault::BadCheckValue},
                {"late", Fault::Late},
                {"largest", Fault::Largest},
                {"oversized", Fault::Oversized},
            };
            // Needed because Fault::None is a valid choice, so o.fault alone cannot show that no
            // name matched.
            bool known = false;
            for (const auto& [name, fault] : modes)
                if (mode == name)
                    o.fault = fault, known = true;
            if (!known)
                problem = "unknown fault mode " + mode;
            break;
        }
        case Delay: problem = setNumber("delay", optarg, 0, 3'600'000, o.delayMs); break;
        case Pieces: problem = setNumber("pieces", optarg, 1, 1'000'000, o.pieces); break;
        case Pause: problem = setNumber("pause", optarg, 0, 3'600'000, o.pauseMs); break;
        case MaxPeers: problem = setNumber("max-peers", optarg, 1, 512, o.maxPeers); break;
        case IdleTimeout: problem = setNumber("idle-timeout", optarg, 1, 3'600'000, o.idleTimeoutMs); break;
        case Lifetime: problem = setNumber("lifetime", optarg, 1, 86'400, o.lifetimeSeconds); break;
        case LogBytes: o.logBytes = true; break;
        case 'h':
        case Help: return {std::nullopt, kUsage, 0};
        case Version: return {std::nullopt, std::string("pinpad-sim ") + PINPAD_VERSION + "\n", 0};
        // The option without a value was the last word, and optind already stands past it.
        case ':': return error(std::string(argv[optind - 1]) + " needs a value");
        default: return error("unknown option " + std::string(argv[optind - 1]));
        }
        if (problem)
            return error(*problem);
    }
    // What remains from optind on are words that are no options; the first is reported.
    if (optind < argc)
        return error("unexpected argument " + std::string(argv[optind]));
    // Tests whether a port was given, not its value: --tcp 0 counts.
    if (!o.tcpPort && !o.pty)
        return error("give --tcp PORT, --pty, or both");
    // An empty PATH counts as no --link.
    if (!o.link.empty() && !o.pty)
        return error("--link needs --pty");
    // Done after the loop so that this answer wins over --status, --text, --command-result and
    // --receipt wherever they stand. The flag marks the empty receipt as intended.
    if (o.fault == Fault::Error)
        o.answer = {0, 99, "TERMINAL ERROR", 1, ""}, o.receiptGiven = true;
    return {o, {}, 0};
}

} // namespace sim
