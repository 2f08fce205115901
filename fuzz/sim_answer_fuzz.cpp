// The simulator's answer path on anything a client might send: decode a request,
// build the answer, encode it. The answer always encodes and carries the request's id.
#include <Options.h>

#include <pinwire/Frame.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto decoded = pinwire::decode(std::span(data, size));
    if (decoded.status != pinwire::DecodeStatus::Ok || decoded.message.type != pinwire::MessageType::Request)
        return 0;
    static const sim::Options options;
    const auto& request = decoded.message.request;
    const auto frame = sim::encodeAnswer(sim::answerTo(options, request));
    const auto again = pinwire::decode(frame);
    if (again.status != pinwire::DecodeStatus::Ok || again.message.response.requestId != request.requestId)
        std::abort();
    return 0;
}
