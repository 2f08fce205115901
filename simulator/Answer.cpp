#include "Options.h"

#include <norbex/Contract.h>

namespace sim {

pinwire::Response answerTo(const Options& o, const pinwire::Request& request)
{
    if (request.operationCode != norbex::kTestConnectionOperation)
        return {request.requestId, -1, "UNSUPPORTED OPERATION " + std::to_string(request.operationCode), 0, ""};
    pinwire::Response answer = o.answer;
    answer.requestId = request.requestId;
    if (!o.receiptGiven)
        answer.receiptData = "PINPAD SIMULATOR\r\nTERMINAL " + request.terminalId + "\r\nCONNECTION TEST OK";
    return answer;
}

std::vector<uint8_t> encodeAnswer(const pinwire::Response& answer)
{
    if (auto frame = pinwire::encode(answer))
        return std::move(*frame);
    return *pinwire::encode(pinwire::Response{answer.requestId, -2, "ANSWER TOO LARGE", 0, ""});
}

} // namespace sim
