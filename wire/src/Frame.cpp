/*
 * Turns requests and responses into length-prefixed frames with a check value, and back. Encoding
 * collects tagged fields in a Writer, which adds the header and check value once the whole payload
 * is known to fit. Decoding works on whatever bytes have arrived: it judges the header, waits for
 * the rest of the frame, compares the check value and only then walks the fields. The status of a
 * Decoded has to be read before its message, since it may ask for more bytes or report a refusal.
 */
#include <pinwire/Frame.h>

#include <pintext/Utf.h>

#include "Bytes.h"

namespace pinwire {

namespace {

using bytes::checkValue;
using bytes::get16;
using bytes::get32;
using bytes::put16;
using bytes::put32;

// Collects fields as a tag byte, a 16-bit size and the value, high byte first. A text that is too
// long only sets a flag, so callers add their fields without checking and learn of the failure
// once, from frame().
class Writer {
public:
    void number(Tag tag, int32_t value)
    {
        m_payload.push_back(tag);
        put16(m_payload, 4);
        // The cast keeps the bit pattern: -2 travels as FF FF FF FE, and decode casts it back.
        put32(m_payload, static_cast<uint32_t>(value));
    }
    void text(Tag tag, const std::string& value)
    {
        // Checked before the size is written, because put16 keeps only the low 16 bits and would
        // announce a wrong size for a very long text.
        if (value.size() > kMaxPayload) {
            m_tooLarge = true;
            return;
        }
        m_payload.push_back(tag);
        put16(m_payload, static_cast<uint32_t>(value.size()));
        m_payload.insert(m_payload.end(), value.begin(), value.end());
    }
    std::optional<std::vector<uint8_t>> frame(MessageType type) const
    {
        // Field headers count towards the limit too, so texts that each fit can still add up to
        // too much.
        if (m_tooLarge || m_payload.size() > kMaxPayload)
            return std::nullopt;
        std::vector<uint8_t> out = {'P', 'W', kVersion, static_cast<uint8_t>(type)};
        put16(out, static_cast<uint32_t>(m_payload.size()));
        out.insert(out.end(), m_payload.begin(), m_payload.end());
        // The check value covers version, type, length and payload but not the two magic bytes;
        // decode has to use the same range.
        put32(out, checkValue(out.data() + 2, out.size() - 2));
        return out;
    }

private:
    std::vector<uint8_t> m_payload;
    bool m_tooLarge = false;
};

// Starts from a fresh Decoded, so fields already read from a refused frame don't reach the caller.
Decoded malformed(std::string reason)
{
    Decoded d;
    d.status = DecodeStatus::Malformed;
    d.reason = std::move(reason);
    return d;
}

} // namespace

std::optional<std::vector<uint8_t>> encode(const Request& request)
{
    Writer w;
    w.number(TagRequestId, static_cast<int32_t>(request.requestId));
    w.number(TagOperationCode, request.operationCode);
    w.text(TagTerminalId, request.terminalId);
    return w.frame(MessageType::Request);
}

std::optional<std::vector<uint8_t>> encode(const Response& response)
{
    Writer w;
    w.number(TagRequestId, static_cast<int32_t>(response.requestId));
    w.number(TagStatus, response.status);
    w.text(TagTextResponse, response.textResponse);
    w.number(TagCommandResult, response.commandResult);
    w.text(TagReceiptData, response.receiptData);
    return w.frame(MessageType::Response);
}

Decoded decode(std::span<const uint8_t> bytes)
{
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    // Every check runs on the bytes that have arrived, so garbage is refused at once.
    if ((n >= 1 && p[0] != 'P') || (n >= 2 && p[1] != 'W'))
        return malformed("not a frame (bad magic)");
    if (n >= 3 && p[2] != kVersion)
        return malformed("unsupported protocol version " + std::to_string(p[2]) + " (this side speaks version " +
                         std::to_string(kVersion) + ")");
    if (n >= 4 && p[3] != uint8_t(MessageType::Request) && p[3] != uint8_t(MessageType::Response))
        return malformed("unknown message type " + std::to_string(p[3]));
    // A default Decoded asks for more bytes. The length at offset 4 can't be read before the
    // header is complete.
    if (n < kHeaderSize)
        return {};
    const size_t length = get16(p + 4);
    // Refused on the header alone, so the caller needn't gather a payload that won't be accepted.
    if (length > kMaxPayload) {
        Decoded d;
        d.status = DecodeStatus::TooLarge;
        d.reason =
            "a payload of " + std::to_string(length) + " bytes exceeds the limit of " + std::to_string(kMaxPayload);
        return d;
    }
    const size_t total = kHeaderSize + length + kTrailerSize;
    if (n < total)
        return {};
    if (get32(p + kHeaderSize + length) != checkValue(p + 2, kHeaderSize - 2 + length))
        return malformed("check value mismatch");

    Decoded d;
    d.message.type = static_cast<MessageType>(p[3]);
    const bool isRequest = d.message.type == MessageType::Request;
    uint32_t seen = 0;
    size_t pos = kHeaderSize;
    const size_t end = kHeaderSize + length;
    while (pos < end) {
        if (end - pos < 3)
            return malformed("truncated field header");
        const uint8_t tag = p[pos];
        const size_t size = get16(p + pos + 1);
        pos += 3;
        // Keeps value inside the payload, so the trailer is not read as field data. A size of 9
        // with one byte left stops here.
        if (size > end - pos)
            return malformed("field runs past the end of the frame");
        const uint8_t* value = p + pos;
        pos += size;
        auto number = [&](int32_t& out) {
            if (size != 4)
                return false;
            out = static_cast<int32_t>(get32(value));
            return true;
        };
        auto text = [&](std::string& out) {
            if (!pintext::isStrictUtf8({reinterpret_cast<const char*>(value), size}))
                return false;
            out.assign(reinterpret_cast<const char*>(value), size);
            return true;
        };
        bool ok = true;
        bool known = true;
        switch (tag) {
        case TagRequestId: {
            int32_t id = 0;
            ok = number(id);
            (isRequest ? d.message.request.requestId : d.message.response.requestId) = static_cast<uint32_t>(id);
            break;
        }
        // The message type is tested first, so a field belonging to the other type fails without
        // being stored: Status in a request ends as bad field 0x10.
        case TagOperationCode: ok = isRequest && number(d.message.request.operationCode); break;
        case TagTerminalId: ok = isRequest && text(d.message.request.terminalId); break;
        case TagStatus: ok = !isRequest && number(d.message.response.status); break;
        case TagTextResponse: ok = !isRequest && text(d.message.response.textResponse); break;
        case TagCommandResult: ok = !isRequest && number(d.message.response.commandResult); break;
        case TagReceiptData: ok = !isRequest && text(d.message.response.receiptData); break;
        default: known = false; // later versions may add fields; skipped
        }
        if (!ok)
            return malformed("bad field 0x" + std::string(1, "0123456789abcdef"[tag >> 4]) +
                             std::string(1, "0123456789abcdef"[tag & 15]));
        if (known) {
            // One bit for each known tag, picked by its low five bits: tag 0x11 uses bit 17. Known
            // tags must therefore differ in those bits. Unknown tags aren't recorded and may
            // repeat.
            const uint32_t bit = 1u << (tag & 31);
            if (seen & bit)
                return malformed("field repeated");
            seen |= bit;
        }
    }
    // Set before the required fields are checked, so a caller can drop an incomplete frame and go
    // on with the next.
    d.consumed = total;
    // What ties an answer to its request and what a test reports must be there: an answer
    // without them is no answer, and must never read as a success.
    const auto has = [&](Tag tag) { return (seen >> (tag & 31)) & 1; };
    // The first gap found is the one reported: a response with no fields at all lacks "the request
    // id". Missing texts aren't reported and stay empty.
    const char* missing = !has(TagRequestId)                     ? "the request id"
                          : isRequest && !has(TagOperationCode)  ? "the operation code"
                          : !isRequest && !has(TagStatus)        ? "Status"
                          : !isRequest && !has(TagCommandResult) ? "CommandResult"
                                                                 : nullptr;
    if (missing) {
        d.status = DecodeStatus::Incomplete;
        d.reason = std::string(isRequest ? "request" : "response") + " without " + missing;
        return d;
    }
    d.status = DecodeStatus::Ok;
    return d;
}

} // namespace pinwire
