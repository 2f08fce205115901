// Judgements of what the check hosts tell: error info, descriptions, times,
// the response's fields against the scripted terminal's, and its faults.
#include "Checker.h"
#include "Protocol.h"

#include <norbex/Contract.h>
#include <pintext/Utf.h>
#include <pintext/Visible.h>
#include <pinwire/Plays.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace check {

namespace {

// What may pass beyond an exchange's time-out: its own set-up and tear-down.
constexpr long long kExchangeMarginMs = 2000;
// The bound of every other call: the tester's window waits for each.
constexpr long long kCallBoundMs = 1000;

// Tells calls on the contract's two interfaces from the host's other calls by their prefix: rfind
// with position 0 can match only at the start, so "ISAPacket.Get_Status" passes and "create ..."
// does not. judgeCalls applies its error info rules only where this is true, but times other calls
// too.
bool contractCall(const std::string& name)
{
    return name.rfind("NorbexInterface.", 0) == 0 || name.rfind("ISAPacket.", 0) == 0;
}

// Rounds to the nearest millisecond for messages only: 1499 microseconds print as "1 ms", 1500 as
// "2 ms". The bound checks use the microseconds themselves.
std::string ms(long long micros) { return std::to_string((micros + 500) / 1000) + " ms"; }

// The limit counts UTF-8 characters, not bytes, so a text in a multi-byte script is quoted at the
// same length as an ASCII one. What lies beyond the limit is replaced by an ellipsis and the count
// of characters left out.
std::string quoted(const std::string& text, size_t limit = 120)
{
    std::string out;
    size_t characters = 0, left = 0;
    for (const unsigned char c : text) {
        const bool continuation = (c & 0xC0) == 0x80;
        // A continuation byte (10xxxxxx) short-circuits the test, so only the first byte of a
        // character moves the counter. With the limit at 120, the 121st character is the first to
        // raise left.
        if (!continuation && characters++ >= limit)
            ++left;
        // Once one character is over the limit nothing more is copied, its continuation bytes
        // included, so the cut can't split a UTF-8 sequence.
        if (left)
            continue;
        // Line breaks are written as the two visible characters \r or \n, which keeps a finding on
        // one line. Each still counts as one character against the limit.
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, static_cast<char>(c));
    }
    return "\"" + out + (left ? "\u2026\" (" + std::to_string(left) + " more characters)" : "\"");
}

// Counts code points by skipping continuation bytes: the two bytes C3 A9 count as one.
size_t characters(const std::string& utf8)
{
    return static_cast<size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Splits at CR LF pairs only; a lone CR or LF stays inside its line. The result is never empty: an
// empty text gives one empty line, and a text ending in CR LF gives an empty last line.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
        const size_t end = text.find("\r\n", from);
        lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos)
            return lines;
        from = end + 2;
    }
}

// What a reader that took each byte of `utf8` for a character of its own (Latin-1) makes of it, in UTF-8.
std::string readAsLatin1(const std::string& utf8)
{
    std::string out;
    for (const unsigned char c : utf8) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A byte from 0x80 up becomes the two-byte UTF-8 form of the code point with that
            // number. The shift binds tighter than the or, so 0xC3 gives 0xC0 | 3 = 0xC3, then
            // 0x80 | 0x03 = 0x83. An e with acute accent, sent as C3 A9, therefore comes out as C3
            // 83 C2 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `utf8` made visible as the tester's log shows it (control pictures, the C1 controls
// as <U+0084>), its CR LF pairs kept for the quotes, which show them as the terminal sent them.
std::string visible(const std::string& utf8)
{
    std::string out;
    for (const char c : pintext::toUtf8(pintext::visible(pintext::fromUtf8(utf8))))
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

} // namespace

// Goes through the calls in the order they were made, judging first the error info and then the
// time of each, and lastly how the host ended. The order matters because a failure's error info is
// compared with that of the failure before it.
void judgeCalls(Findings& findings, const HostRun& run, const std::string& group, const Options& options, bool wine,
                Tally& tally)
{
    // Names the check a crash is charged to. It has an entry for each name in kGroups; a group
    // added there needs one here too, since the lookup with at() below throws for an unknown key.
    static const std::map<std::string, const char*> groupCheck = {
        {"load", kRegistration},   {"activation", kActivation}, {"iunknown", kIUnknown}, {"slots", kContractSlots},
        {"operation", kOperation}, {"faults", kFaults},         {"order", kOrder},       {"cycles", kRepeated}};
    // The error info of the failure before, for a description that is only the earlier one again.
    const CallRecord* lastFailure = nullptr;
    // Taken by reference because lastFailure keeps the address of a record beyond its turn of the
    // loop; a copy would leave it dangling.
    for (const CallRecord& c : run.calls) {
        const char* text = CoGetStatusText(c.hr);
        // What the tester calls and shows; an unimplemented slot has nothing to explain.
        const bool contract = contractCall(c.name);
        // Once true it stays true, so one tally can be carried through several runs.
        tally.called = tally.called || contract;
        if (contract && FAILED(c.hr) && c.hr != E_NOTIMPL) {
            ++tally.failuresJudged;
            const std::string shows = std::string("the tester will show \"") + (text ? text : "OLE error") + "\"";
            // The three cases exclude each other, the empty description coming before the repeated
            // one, so two empty descriptions in a row are a warning and not a repeat. The same
            // call failing again with the same HRESULT may repeat its words; another call or
            // another HRESULT may not.
            if (c.info == 'N')
                findings.add(
                    {"WARN", kErrorInfo, c.name, c.hr, "failed without error info",
                     shows + "; publish error info (CreateErrorInfo, SetErrorInfo) that says what went wrong"});
            else if (c.info == 'I' && c.description.empty())
                findings.add({"WARN", kErrorInfo, c.name, c.hr, "failed with error info whose description is empty",
                              shows + "; give the error info a description that says what went wrong"});
            else if (c.info == 'I' && lastFailure && lastFailure->description == c.description &&
                     (lastFailure->name != c.name || lastFailure->hr != c.hr))
                findings.add(
                    {"FAIL", kErrorInfo, c.name, c.hr,
                     "failed with the error info of the failure before (" + lastFailure->name +
                         "): " + quoted(c.description),
                     "make fresh error info for each failure (CreateErrorInfo), saying what went wrong there"});
            // A failure without error info also becomes the one before. Successes and E_NOTIMPL
            // results don't get here, so they leave the remembered failure in place.
            if (c.info == 'I' || c.info == 'N')
                lastFailure = &c;
        }
        if (contract && c.info == 'L')
            findings.add({"WARN", kErrorInfo, c.name, c.hr, "succeeded but left error info behind",
                          "publish error info only with a failure; a later failure without its own would show it"});
        const bool exchange = c.name == "NorbexInterface.Exchange";
        // An exchange is measured against the time-out it was given plus the margin: with 10000 ms
        // it may take 12000 ms. Any other call has 1000 ms.
        const long long boundMs = exchange ? options.timeoutMs + kExchangeMarginMs : kCallBoundMs;
        // A creation through Wine may wait for the prefix to boot, which is not the DLL's doing.
        const bool booting = wine && c.name.rfind("create ", 0) == 0;
        // Leaves before callsTimed is raised, so a creation under Wine counts neither as timed nor
        // as slow.
        if (booting)
            continue;
        ++tally.callsTimed;
        // The machine's own delay (the CPU the call's threads waited for) is not the connector's.
        const long long own = std::max(0LL, c.micros - c.delayMicros);
        // The division drops the fraction, so 1000.9 ms still meets a bound of 1000 and 1001 ms
        // does not. The call's own time decides, while the message gives the full time with the
        // delay beside it. A call that is over the bound only because of the delay is no finding
        // and is just counted in slowOnABusyMachine.
        if (own / 1000 > boundMs)
            findings.add(
                {"FAIL", kTimes, c.name, c.hr,
                 "took " + ms(c.micros) +
                     (c.delayMicros >= 1000 ? " (" + ms(c.delayMicros) + " of it waiting for a busy CPU)" : "") +
                     (exchange ? ", past the time-out of " + std::to_string(options.timeoutMs) +
                                     " ms it was given and the " + std::to_string(kExchangeMarginMs) +
                                     " ms allowed beyond it" + (c.stage.empty() ? "" : ", when the terminal " + c.stage)
                               : ", past its bound of " + std::to_string(kCallBoundMs) + " ms"),
                 exchange ? "an exchange must end within the time-out it is given, whatever the terminal does"
                          : "return within a second: the tester's window waits for every call"});
        else if (c.micros / 1000 > boundMs)
            ++tally.slowOnABusyMachine;
    }
    // Asked before ended, so that a host stopped for hanging is reported under the time bounds and
    // not as a crash of its group's check.
    if (run.hung)
        findings.add({"FAIL", kTimes, run.inCall.empty() ? "the check host" : run.inCall, S_OK,
                      run.ending + (run.stage.empty() ? "" : ", when the terminal " + run.stage),
                      "every call must return; an exchange within its time-out"});
    else if (!run.ended) {
        const std::string& in = run.inCall;
        // Matches by substring, because the call's name may carry more than the method, such as an
        // interface in front. It changes only the hint, not the verdict.
        const bool making = in.find("CreateInstance") != std::string::npos ||
                            in.find("DllGetClassObject") != std::string::npos ||
                            in.find("QueryInterface") != std::string::npos || in.find("Release") != std::string::npos;
        findings.add(
            {"FAIL", groupCheck.at(group), in.empty() ? "the check host" : in, S_OK,
             "the connector's process " + run.ending + (in.empty() ? " between calls" : " during the call of " + in),
             making ? "a crash while an object is made, asked for an interface or released: look at its "
                      "reference counts (QueryInterface must AddRef what it hands out) and its constructor"
                    : "a connector must never end its process: look for a null pointer, an unhandled "
                      "signal, abort() or exit() in this call"});
    }
}

// Does for result codes what judgeCalls does for HRESULTs: looks for descriptions that are empty
// or left over from an earlier result. It relies on run.descriptions being in the order the
// results came.
void judgeDescriptions(Findings& findings, const HostRun& run, Tally& tally)
{
    const Description* before = nullptr;
    for (const Description& d : run.descriptions) {
        // A success is passed over without clearing before, so a stale text is still noticed when
        // a good exchange lies between two failures.
        if (d.code == 0)
            continue;
        ++tally.failuresJudged;
        const std::string shown = "> Error(" + std::to_string(d.code) + "): \"" + d.text + "\"";
        // Emptiness is tested first, so two empty texts in a row are not called a repeat. After
        // that only a different code with the same text fails: 22 followed by 23 in the same words
        // is a finding, 22 followed by 22 is not.
        if (d.text.empty())
            findings.add({"WARN", kErrorInfo, d.call, S_OK,
                          "result " + std::to_string(d.code) + " came with an empty description" +
                              (d.stage.empty() ? "" : ", when the terminal " + d.stage),
                          "the tester will show " + shown + "; GetErrorDescription must say what went wrong"});
        else if (before && before->code != d.code && before->text == d.text)
            findings.add({"FAIL", kErrorInfo, d.call, S_OK,
                          "result " + std::to_string(d.code) + " came with the description of the result before (" +
                              std::to_string(before->code) + "): " + quoted(d.text) +
                              (d.stage.empty() ? "" : ", when the terminal " + d.stage),
                          "GetErrorDescription must describe the last result: set its text with each result code"});
        before = &d;
    }
}

// Compares in two directions: what the terminal was asked against what the tester set, then what
// the getters gave against what the terminal answered. It returns false when the check was
// skipped, when anything differed and when no field was read.
bool judgeFields(Findings& findings, const HostRun& run, const ScriptedTerminal& terminal,
                 const std::vector<ScriptedTerminal::Request>& asked, const std::vector<std::string>& terminalIds)
{
    // Any record of the exchange is enough, even a failed one; whether it reached the terminal is
    // decided next, from asked.
    const bool exchanged = std::any_of(run.calls.begin(), run.calls.end(),
                                       [](const CallRecord& c) { return c.name == "NorbexInterface.Exchange"; });
    if (!exchanged) {
        findings.add({"SKIP", kFields, "ISAPacket", S_OK, "not checked: the test operation did not get to its exchange",
                      "see the test operation check"});
        return false;
    }
    if (asked.empty()) {
        findings.add({"SKIP", kFields, "ISAPacket", S_OK,
                      "not checked: the connector did not ask the scripted terminal at 127.0.0.1:" +
                          std::to_string(terminal.port()) +
                          " (it answers the test itself, or its settings point "
                          "elsewhere)",
                      "point it there: the stand-in's way (NORBEX_CONFIG), NORBEX_TERMINAL, or norbex-check "
                      "--terminal 127.0.0.1:PORT where its settings point"});
        return false;
    }
    bool fine = true;
    // Only the first request's operation code is compared. front() is allowed here because an
    // empty list has returned above.
    if (asked.front().operation != norbex::kTestConnectionOperation) {
        fine = false;
        findings.add({"FAIL", kFields, "ISAPacket.Set_OperationCode", S_OK,
                      "the terminal was asked for operation " + std::to_string(asked.front().operation) +
                          ", the tester set " + std::to_string(norbex::kTestConnectionOperation),
                      "send the operation code the request holds"});
    }
    // The tester's own id first, then the others, an exchange each: the terminal heard them in that order.
    std::string sentIds;
    // Pairs ids and requests by position, so the exchanges must have been made in the order of
    // terminalIds.
    for (size_t i = 0; i < terminalIds.size(); ++i) {
        const std::string heard = i < asked.size() ? asked[i].terminalId : std::string();
        if (i < asked.size() && heard == terminalIds[i]) {
            sentIds += (sentIds.empty() ? "" : ", ") + quoted(heard);
            continue;
        }
        fine = false;
        findings.add({"FAIL", kFields, "ISAPacket.Set_TerminalID", S_OK,
                      i < asked.size() ? "the terminal was sent terminal id " + quoted(heard) + ", the tester set " +
                                             quoted(terminalIds[i])
                                       : "the terminal was not asked with terminal id " + quoted(terminalIds[i]) +
                                             " (exchange " + std::to_string(i + 1) + " did not reach it)",
                      "send the terminal id the request holds, as it is: the tester sets the canonical decimal of "
                      "what the technician typed, never a fixed one"});
        // Stops at the first difference: a request that never arrived would shift each later one
        // by a place and give a string of findings with one cause.
        break;
    }
    const ScriptedAnswer& said = terminal.answer();
    struct Expected {
        const char* field;
        bool text;
        long long number;
        std::string value;
    };
    // Keyed by the getter's name as the host reports it. For a number the text stays empty, and
    // for a text the number stays 0; the text flag says which of the two is compared.
    const std::map<std::string, Expected> expected = {
        {"ISAPacket.Get_Status", {"Status", false, said.status, {}}},
        {"ISAPacket.Get_CommandResult", {"CommandResult", false, said.commandResult, {}}},
        {"ISAPacket.Get_TextResponse", {"TextResponse", true, 0, said.text}},
        {"ISAPacket.Get_ReceiptData", {"ReceiptData", true, 0, said.receipt}},
    };
    std::string summary;
    for (const FieldRead& r : run.fields) {
        const auto e = expected.find(r.name);
        if (e == expected.end() || !r.written)
            continue; // an unwritten field is the test operation's finding
        const Expected& want = e->second;
        const std::string where = " (slot " + std::to_string(r.slot) + ")";
        // Another field of the answer, if that is what this slot gives.
        std::string whose;
        // Looks for another field of the same kind whose value is what this getter gave. If the
        // terminal says Status 1 and CommandResult 7 and Get_Status gives 7, whose becomes
        // "CommandResult". An empty text is ruled out since it would match any other empty field.
        // The answer is used only when the value turns out wrong, so equal values in two fields do
        // no harm.
        for (const auto& [name, other] : expected)
            if (name != r.name && other.text == want.text &&
                (want.text ? other.value == r.value && !r.value.empty() : other.number == r.number))
                whose = other.field;
        if (!want.text && r.number != want.number) {
            fine = false;
            findings.add({"FAIL", kFields, r.name + where, S_OK,
                          "gives " + std::to_string(r.number) + ", but the terminal said " + want.field + " " +
                              std::to_string(want.number) +
                              (whose.empty() ? "" : ": " + std::to_string(r.number) + " is the terminal's " + whose),
                          whose.empty() ? "hand out the field as the terminal sent it"
                                        : "this slot answers as the getter of " + whose +
                                              ", or reads that field: check the table's order and the field it reads"});
        } else if (want.text && r.value != want.value) {
            fine = false;
            std::string how;
            std::string hint = "hand out the whole text as the terminal sent it, every line and character";
            const std::vector<std::string> got = linesOf(r.value), sent = linesOf(want.value);
            // The first of the terminal's lines that the text lacks, when every line it has is the terminal's.
            size_t missing = sent.size();
            if (got.size() < sent.size()) {
                size_t at = 0;
                for (size_t i = 0; i < sent.size() && missing == sent.size(); ++i) {
                    if (at < got.size() && got[at] == sent[i])
                        ++at;
                    else
                        missing = i;
                }
                if (at < got.size())
                    missing = sent.size(); // a line of its own: not a dropped one
            }
            // The first explanation that fits is taken, and a swapped field comes first because it
            // points straight to a wrong slot. If none fits, how stays empty and the finding just
            // shows both texts.
            if (!whose.empty()) {
                how = ": that is the terminal's " + whose;
                hint = "this slot answers as the getter of " + whose +
                       ", or reads that field: check the table's order and the field it reads";
            } else if (r.value == readAsLatin1(want.value)) {
                how = ": an encoding mistake, the terminal's UTF-8 read byte by byte as Latin-1 characters";
                hint = "the wire protocol's texts are UTF-8: decode them as UTF-8 into the BSTR's UTF-16";
            } else if (missing < sent.size()) {
                how = ": lacks the terminal's line " + std::to_string(missing + 1) + " of " +
                      std::to_string(sent.size()) + ": " + quoted(sent[missing], 60);
                hint = "hand out every line of the text as the terminal sent it, CR LF between them";
            } else if (!r.value.empty() && want.value.rfind(r.value, 0) == 0) {
                // An empty text is a prefix of everything, so it is kept out of this case. Both
                // figures are in characters, which makes them comparable with what a reader sees,
                // not with buffer sizes.
                how = ": cut after " + std::to_string(characters(r.value)) + " of " +
                      std::to_string(characters(want.value)) + " characters";
            }
            // Only the message uses the visible form; the comparisons above work on the raw value,
            // so control characters in it still count as differences.
            findings.add({"FAIL", kFields, r.name + where, S_OK,
                          "gives " + quoted(visible(r.value)) + ", but the terminal said " + want.field + " " +
                              quoted(want.value) + how,
                          hint});
        } else {
            summary += (summary.empty() ? "" : ", ") + std::string(want.field) + " " +
                       (want.text ? quoted(r.value, 60) : std::to_string(r.number));
        }
    }
    if (run.fields.empty())
        return false; // the exchange did not get that far: the test operation says why
    if (fine)
        findings.add({"PASS", kFields, "ISAPacket", S_OK,
                      "every field the tester reads is what the terminal said: " + summary +
                          "; and the terminal was asked for operation 26 with the terminal ids " + sentIds,
                      ""});
    return fine;
}

// Judges each play of kFaultPlays by itself. The stage name is the only link between a play and
// its calls, descriptions and fields, so the host must report exactly the strings of that table.
void judgeFaults(Findings& findings, const HostRun& run, int timeoutMs, const ScriptedAnswer& answer, bool fieldsRight)
{
    for (const FaultPlay& play : kFaultPlays) {
        const std::string stage = play.stage;
        // Holds pointers into run.calls in the order of the calls; they stay valid because run is
        // const here.
        std::vector<const CallRecord*> exchanges;
        for (const CallRecord& c : run.calls)
            if (c.stage == stage && c.name == "NorbexInterface.Exchange")
                exchanges.push_back(&c);
        if (exchanges.empty())
            continue; // it did not get there: the host's end is said already
        std::vector<const Description*> said;
        for (const Description& d : run.descriptions)
            if (d.stage == stage && d.call == "NorbexInterface.Exchange")
                said.push_back(&d);
        const std::string when = "when the terminal " + stage;
        const std::string hint = std::string("a correct connector would ") + play.correct;
        // Each exchange's result, in order; a failed HRESULT or an unwritten result has none.
        bool judged = true;
        std::string results;
        for (size_t i = 0; i < exchanges.size(); ++i) {
            const CallRecord& exchange = *exchanges[i];
            const Description* d = i < said.size() ? said[i] : nullptr;
            // Measured against the number of exchanges the play asks for, not the number that
            // came. In "answers late" the first of two is the late one and must fail, and the
            // second must succeed.
            const bool last = i + 1 == static_cast<size_t>(play.exchanges);
            const bool mustSucceed = play.answers && last;
            const std::string which = play.exchanges > 1 ? (last ? " (the next exchange)" : " (the late one)") : "";
            // The order of these cases matters: the HRESULT comes first, then a missing
            // description, and only after that may d be read.
            if (FAILED(exchange.hr)) {
                // The same failed HRESULT weighs differently: where the play calls for an answer
                // it is a FAIL, where it calls for a refusal only a WARN. Either way judged
                // becomes false, so the play gets no PASS.
                findings.add({mustSucceed ? "FAIL" : "WARN", kFaults, exchange.name, exchange.hr,
                              when + which + ": fails with an HRESULT after " + ms(exchange.micros),
                              mustSucceed
                                  ? hint
                                  : "the tester then shows its error box; a result code with its description "
                                    "goes to the log as \"> Error(n): ...\", which is what a technician reads"});
                judged = false;
            } else if (!d) {
                findings.add({"FAIL", kFaults, exchange.name, exchange.hr, when + which + ": left its result unwritten",
                              "write a result code: the tester reads it"});
                judged = false;
            } else if (mustSucceed && d->code != 0) {
                findings.add({"FAIL", kFaults, exchange.name, S_OK,
                              when + which + ": fails with " + std::to_string(d->code) + ", " + quoted(d->text) +
                                  ", after " + ms(exchange.micros) + "; the answer was whole and right",
                              hint});
                judged = false;
            } else if (!mustSucceed && d->code == 0) {
                // What it made of the answer it should have refused.
                std::string fields;
                // Adds the numbers the getters gave in this stage, to show what the false success
                // was built on. The name is cut after "Get_": in "ISAPacket.Get_Status" that is at
                // position 10, so the rest from 14 is "Status".
                for (const FieldRead& r : run.fields)
                    if (r.stage == stage && !r.text && r.written)
                        fields += ", " + r.name.substr(r.name.find("Get_") + 4) + " " + std::to_string(r.number);
                findings.add({"FAIL", kFaults, exchange.name, S_OK,
                              when + which + ": reports success (result 0" + fields + ") after " + ms(exchange.micros),
                              hint});
                judged = false;
            } else {
                // Only exchanges that went as the play demands add to this text, which the PASS
                // line prints. Two of them are joined as "result 22, ..., then result 0, after 40
                // ms".
                results += (results.empty() ? "" : ", then ") + std::string("result ") + std::to_string(d->code) +
                           (d->code ? ", " + quoted(d->text) : std::string()) + ", after " + ms(exchange.micros);
            }
        }
        if (!judged)
            continue;
        // Without fieldsRight the comparison is left out, as a getter that is wrong in an ordinary
        // answer would be reported again for each play that answers.
        if (play.answers && fieldsRight) {
            // A success must hand out what the terminal sent: its numbers, and (for the largest answer) every
            // character of its receipt.
            pinwire::Response sent{0, answer.status, answer.text, answer.commandResult, answer.receipt};
            // Building a string from play.fault needs it to be non-null. The one play with a null
            // fault, "refuses", has answers set to false and can't get here; a new play with
            // answers true needs a fault text.
            const std::string receipt =
                std::string(play.fault).rfind("largest", 0) == 0 ? pinwire::filledReceipt(sent) : answer.receipt;
            bool right = true;
            for (const FieldRead& r : run.fields) {
                if (r.stage != stage)
                    continue;
                // A field under any other name counts as right, so a getter added to the host's
                // reading must be added here to be compared.
                const bool wrong = r.name == "ISAPacket.Get_Status"          ? r.number != answer.status
                                   : r.name == "ISAPacket.Get_CommandResult" ? r.number != answer.commandResult
                                   : r.name == "ISAPacket.Get_TextResponse"  ? r.value != answer.text
                                   : r.name == "ISAPacket.Get_ReceiptData"   ? r.value != receipt
                                                                             : false;
                // Here an unwritten field is a failure in itself, unlike in judgeFields, which
                // passes over it.
                if (wrong || !r.written) {
                    right = false;
                    findings.add({"FAIL", kFaults, r.name, S_OK,
                                  when + ": gives " + (r.text ? quoted(r.value, 60) : std::to_string(r.number)) +
                                      ", not what the terminal sent" +
                                      (r.text && r.name == "ISAPacket.Get_ReceiptData"
                                           ? " (" + std::to_string(r.value.size()) + " of its " +
                                                 std::to_string(receipt.size()) + " bytes)"
                                           : ""),
                                  hint});
                }
            }
            // Leaves only after all fields of the stage were looked at, so each wrong one has its
            // own finding.
            if (!right)
                continue;
        }
        // The two stage names below are compared as text with those of kFaultPlays; renaming a
        // stage there drops the time-out from its line without any error.
        findings.add({"PASS", kFaults, "NorbexInterface.Exchange", S_OK,
                      when + ": " + results +
                          (stage == "is silent" || stage == "stops mid-answer"
                               ? " (its time-out " + std::to_string(timeoutMs) + " ms)"
                               : "") +
                          (play.answers ? "; the fields as the terminal sent them" : ""),
                      ""});
    }
}

} // namespace check
