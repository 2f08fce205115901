/*
 * Builds the simulator's reply to one request and the way it is to be delivered. answerTo makes
 * the answer from the options and the request, encodeAnswer turns an answer into a frame, and
 * playFor cuts, alters or withholds the bytes as the chosen fault demands. The resulting Play
 * holds the pieces with a delay for each, whether to hang up, and a phrase for what was done;
 * nothing is sent here.
 */
#include "Options.h"

#include <norbex/Contract.h>
#include <pinwire/Plays.h>

#include <algorithm>

namespace sim {

pinwire::Response answerTo(const Options& o, const pinwire::Request& request)
{
    // Any operation but the connection test gets status -1, still under the request's own id, so
    // the client can match the refusal.
    if (request.operationCode != norbex::kTestConnectionOperation)
        return {request.requestId, -1, "UNSUPPORTED OPERATION " + std::to_string(request.operationCode), 0, ""};
    pinwire::Response answer = o.answer;
    answer.requestId = request.requestId;
    // receiptGiven decides, not whether the text is empty. The default receipt is built for each
    // request because it names the terminal.
    if (!o.receiptGiven)
        answer.receiptData = "PINPAD SIMULATOR\r\nTERMINAL " + request.terminalId + "\r\nCONNECTION TEST OK";
    return answer;
}

std::vector<uint8_t> encodeAnswer(const pinwire::Response& answer)
{
    if (auto frame = pinwire::encode(answer))
        return std::move(*frame);
    // This result is dereferenced without a test, so the fallback has to stay small enough to
    // encode: a short fixed text and no receipt.
    return *pinwire::encode(pinwire::Response{answer.requestId, -2, "ANSWER TOO LARGE", 0, ""});
}

Play playFor(const Options& o, const pinwire::Response& answer, bool first)
{
    const std::vector<uint8_t> whole = encodeAnswer(answer);
    const auto once = [](std::vector<uint8_t> bytes, int afterMs, const char* what) {
        Play p;
        p.pieces.push_back({std::move(bytes), afterMs});
        p.what = what;
        return p;
    };
    // Half of it, at least a byte and never all: the reader has begun, and cannot have ended.
    const auto half = [&] {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + std::max<size_t>(1, whole.size() / 2));
    };
    switch (o.fault) {
    case Fault::None:
    case Fault::Error: return once(whole, 0, "answered");
    case Fault::Delay: return once(whole, o.delayMs, "answering late");
    case Fault::Silent: return {{}, false, "silent"};
    case Fault::Close: return {{}, true, "hung up"};
    case Fault::Garbage: return once({'G', 'A', 'R', 'B', 'A', 'G', 'E', 0x00, 0xFF, '\r', '\n'}, 0, "garbage");
    case Fault::PartialClose: {
        Play p = once(half(), 0, "part of an answer, then hung up");
        p.hangUp = true;
        return p;
    }
    case Fault::PartialSilent: return once(half(), 0, "part of an answer, then silent");
    case Fault::Pieces: {
        Play p;
        p.what = "answered in pieces";
        // Never more pieces than bytes, so none is empty. Ten bytes in three pieces are cut at 0,
        // 3, 6 and 10, which gives 3, 3 and 4 bytes; the last piece takes the remainder.
        const size_t n = std::clamp<size_t>(static_cast<size_t>(o.pieces), 1, whole.size());
        for (size_t i = 0; i < n; ++i)
            p.pieces.push_back({std::vector<uint8_t>(whole.begin() + static_cast<long>(whole.size() * i / n),
                                                     whole.begin() + static_cast<long>(whole.size() * (i + 1) / n)),
                                i ? o.pauseMs : 0});
        return p;
    }
    case Fault::NoStatus: return once(pinwire::encodeWithout(answer, pinwire::TagStatus), 0, "answered without Status");
    case Fault::NoCommandResult:
        return once(pinwire::encodeWithout(answer, pinwire::TagCommandResult), 0, "answered without CommandResult");
    case Fault::UnknownField: return once(pinwire::encodeWithUnknownField(answer), 0, "answered with an unknown field");
    case Fault::WrongIdFirst: {
        // Fields of its own, so that a connector that takes it shows what it took.
        const pinwire::Response other{answer.requestId + 1 ? answer.requestId + 1 : 1, answer.status + 1000,
                                      "AN ANSWER TO ANOTHER REQUEST", answer.commandResult + 1000, ""};
        Play p = once(encodeAnswer(other), 0, "answered another request first");
        p.pieces.push_back({whole, 0});
        return p;
    }
    case Fault::BadCheckValue:
        return once(pinwire::encodeWithBadCheckValue(answer), 0, "answered with a bad check value");
    // Only the first answer is delayed; later ones go out at once.
    case Fault::Late: return first ? once(whole, o.delayMs, "answering late") : once(whole, 0, "answered");
    case Fault::Largest: {
        pinwire::Response largest = answer;
        largest.receiptData = pinwire::filledReceipt(answer);
        return once(encodeAnswer(largest), 0, "answered the largest frame");
    }
    case Fault::Oversized: return once(pinwire::encodeOversized(answer), 0, "answered past the largest frame");
    }
    return once(whole, 0, "answered");
}

} // namespace sim
