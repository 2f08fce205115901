// Answers that a faulty or unusual terminal sends, built on purpose: the
// pinpad simulator's fault plays, and what the checker expects of each.
#pragma once

#include <pinwire/Frame.h>

namespace pinwire {

// A frame around `payload` with a correct check value, whatever its length.
std::vector<uint8_t> frameAround(MessageType type, const std::vector<uint8_t>& payload);

// The answer without the field `left` (TagStatus or TagCommandResult): an incomplete frame.
std::vector<uint8_t> encodeWithout(const Response& response, Tag left);
// The answer with a field of a tag no version defines (kUnknownTag), which a reader skips.
constexpr uint8_t kUnknownTag = 0x7E;
std::vector<uint8_t> encodeWithUnknownField(const Response& response);
// The answer with its check value's last byte changed.
std::vector<uint8_t> encodeWithBadCheckValue(const Response& response);

// The answer's receipt filled up with ASCII lines so that its payload is
// kMaxPayload bytes (plus `extra` past it): the largest answer the protocol
// allows, or one past it. The receipt as given stays first; the fill follows.
std::string filledReceipt(const Response& response, size_t extra = 0);
// The answer with that receipt, kMaxPayload + 1 bytes of payload: too large.
std::vector<uint8_t> encodeOversized(const Response& response);

} // namespace pinwire
