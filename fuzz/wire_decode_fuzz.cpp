// The wire decoder on anything a terminal might send.
#include <pinwire/Frame.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto decoded = pinwire::decode(std::span(data, size));
    if (decoded.status != pinwire::DecodeStatus::Ok)
        return 0;
    if (decoded.consumed > size)
        std::abort();
    // What decodes re-encodes to a frame that decodes to the same message.
    const auto& m = decoded.message;
    const auto again =
        m.type == pinwire::MessageType::Request ? pinwire::encode(m.request) : pinwire::encode(m.response);
    if (!again)
        std::abort();
    const auto second = pinwire::decode(*again);
    if (second.status != pinwire::DecodeStatus::Ok || second.consumed != again->size())
        std::abort();
    if (m.type == pinwire::MessageType::Request ? !(second.message.request == m.request)
                                                : !(second.message.response == m.response))
        std::abort();
    return 0;
}
