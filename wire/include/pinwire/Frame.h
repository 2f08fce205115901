// The terminal wire protocol shared by the stand-in connector and the pinpad
// simulator: one frame per message, with a version, a length limit and a CRC-32.
//
//   0  2  'P' 'W'            magic
//   2  1  version            (kVersion)
//   3  1  type               (MessageType)
//   4  2  payload length     big-endian, at most kMaxPayload
//   6  n  payload            fields: tag (1), length (2, big-endian), value
//   6+n 4 CRC-32 (IEEE)      over bytes 2 .. 6+n, big-endian
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pinwire {

// Version 2 added the request identifier that ties an answer to its request.
constexpr uint8_t kVersion = 2;
constexpr size_t kHeaderSize = 6;
constexpr size_t kTrailerSize = 4;
constexpr size_t kMaxPayload = 4096;
constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload + kTrailerSize;

enum class MessageType : uint8_t { Request = 1, Response = 2 };

enum Tag : uint8_t {
    TagOperationCode = 0x01, // int32
    TagTerminalId = 0x02,    // UTF-8 text
    TagRequestId = 0x03,     // uint32, in a request and in its answer
    TagStatus = 0x10,        // int32
    TagTextResponse = 0x11,  // UTF-8 text
    TagCommandResult = 0x12, // int32
    TagReceiptData = 0x13,   // UTF-8 text
};

struct Request {
    uint32_t requestId = 0;
    int32_t operationCode = 0;
    std::string terminalId;
    bool operator==(const Request&) const = default;
};

// Required in an answer: the request id, Status and CommandResult; the texts may be left out (empty).
struct Response {
    uint32_t requestId = 0;
    int32_t status = 0;
    std::string textResponse;
    int32_t commandResult = 0;
    std::string receiptData;
    bool operator==(const Response&) const = default;
};

struct Message {
    MessageType type = MessageType::Request;
    Request request;   // when type is Request
    Response response; // when type is Response
};

// Encodes a message; nullopt when a text makes the payload exceed kMaxPayload.
std::optional<std::vector<uint8_t>> encode(const Request& request);
std::optional<std::vector<uint8_t>> encode(const Response& response);

enum class DecodeStatus {
    NeedMore, // the buffer holds the start of a frame and nothing wrong so far
    Ok,
    Malformed,  // bad magic, version, type, field, text or check value
    TooLarge,   // the header announces a payload beyond kMaxPayload
    Incomplete, // a well-formed frame that lacks a required field
};

struct Decoded {
    DecodeStatus status = DecodeStatus::NeedMore;
    size_t consumed = 0; // bytes of the frame, when Ok
    Message message;
    std::string reason; // why, when Malformed, TooLarge or Incomplete
};

// Looks at the start of `bytes` and never reads past its end.
Decoded decode(std::span<const uint8_t> bytes);

} // namespace pinwire
