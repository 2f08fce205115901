/*
 * Builds response frames that the normal encoder would not produce: a field missing, an unknown
 * field added, a wrong check value or a payload over the limit. Each play assembles a payload,
 * bends one thing and wraps it with frameAround, which checks no limit and computes a matching
 * check value, so the receiver meets just the intended fault.
 */
#include <pinwire/Plays.h>

#include "Bytes.h"

#include <algorithm>
#include <cstdio>

namespace pinwire {

namespace {

using bytes::put16;
using bytes::put32;

void number(std::vector<uint8_t>& payload, uint8_t tag, uint32_t value)
{
    payload.push_back(tag);
    put16(payload, 4);
    put32(payload, value);
}

void text(std::vector<uint8_t>& payload, uint8_t tag, const std::string& value)
{
    payload.push_back(tag);
    put16(payload, static_cast<uint32_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
}

// The answer's fields in the order the encoder writes them, leaving out `left` (0: none).
std::vector<uint8_t> payloadOf(const Response& r, uint8_t left = 0, bool unknown = false)
{
    std::vector<uint8_t> payload;
    number(payload, TagRequestId, r.requestId);
    if (left != TagStatus)
        number(payload, TagStatus, static_cast<uint32_t>(r.status));
    text(payload, TagTextResponse, r.textResponse);
    // Placed before CommandResult, so a decoder has to step over it correctly to reach a field it
    // requires.
    if (unknown)
        number(payload, kUnknownTag, 0x2A);
    if (left != TagCommandResult)
        number(payload, TagCommandResult, static_cast<uint32_t>(r.commandResult));
    text(payload, TagReceiptData, r.receiptData);
    return payload;
}

} // namespace

std::vector<uint8_t> frameAround(MessageType type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> frame = {'P', 'W', kVersion, static_cast<uint8_t>(type)};
    put16(frame, static_cast<uint32_t>(payload.size() & 0xFFFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Computed over the bytes as written, so a frame with a faulty payload still passes the check
    // and gets as far as the field checks.
    put32(frame, bytes::checkValue(frame.data() + 2, frame.size() - 2));
    return frame;
}

std::vector<uint8_t> encodeWithout(const Response& response, Tag left)
{
    return frameAround(MessageType::Response, payloadOf(response, left));
}

std::vector<uint8_t> encodeWithUnknownField(const Response& response)
{
    return frameAround(MessageType::Response, payloadOf(response, 0, true));
}

std::vector<uint8_t> encodeWithBadCheckValue(const Response& response)
{
    std::vector<uint8_t> frame = frameAround(MessageType::Response, payloadOf(response));
    // XOR with a nonzero value always changes the byte, so the mismatch is certain while the rest
    // of the frame stays intact.
    frame.back() ^= 0x5A;
    return frame;
}

// Returns a receipt that brings the payload to kMaxPayload + extra bytes, starting with the
// response's own receipt text.
std::string filledReceipt(const Response& response, size_t extra)
{
    Response r = response;
    r.receiptData.clear();
    // Measured with an empty receipt, so its three-byte field header is already counted.
    const size_t others = payloadOf(r).size();
    // The min stops the unsigned subtraction at 0 when the other fields alone reach the target.
    const size_t wanted = kMaxPayload + extra - std::min(kMaxPayload + extra, others);
    std::string receipt = response.receiptData.substr(0, wanted);
    // Lines a receipt printer could print: "FILL 0001 XXXX...", CR LF between them.
    for (int line = 1; receipt.size() < wanted; ++line) {
        // With one byte left a space is used, so the text doesn't end in half a CR LF.
        if (!receipt.empty())
            receipt += receipt.size() + 2 <= wanted ? "\r\n" : " ";
        char head[16];
        std::snprintf(head, sizeof head, "FILL %04d ", line % 10000);
        receipt += head;
        while (receipt.size() < wanted && receipt.size() % 48 != 0)
            receipt += 'X';
    }
    // The last line head may overshoot; this cuts it to the exact size.
    receipt.resize(wanted, 'X');
    return receipt;
}

std::vector<uint8_t> encodeOversized(const Response& response)
{
    Response r = response;
    r.receiptData = filledReceipt(response, 1);
    return frameAround(MessageType::Response, payloadOf(r));
}

} // namespace pinwire
