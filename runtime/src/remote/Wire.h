// The channel protocol between a client and a local server: length-prefixed
// frames of little-endian fields (docs/local-servers.md describes it). The
// reader is strict: a frame that runs short, runs long or holds an impossible
// value is a protocol error, and the channel is dropped.
#pragma once

#include <comrt/com.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace comrt::remote {

constexpr uint32_t kMagic = 0x31545243; // "CRT1"
constexpr uint16_t kVersion = 2;
constexpr uint32_t kMaxFrame = 16u << 20; // bytes after the length field

enum class FrameType : uint8_t {
    Hello = 1,
    Describe = 2,
    Create = 3,
    Query = 4,
    Call = 5,
    Release = 6,
    Reply = 7,
};

enum class RefKind : uint8_t {
    Null = 0,
    Yours = 1, // an object of the receiver's, by the receiver's id
    Mine = 2,  // an object of the sender's, by the sender's id, offered as `iid`
};

class Writer {
public:
    explicit Writer(FrameType type);
    void u8(uint8_t v) { m_bytes.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void guid(const GUID& g);
    // A string that may be absent (a null BSTR).
    void text(const OLECHAR* units, size_t count, bool present = true);
    void text(std::u16string_view units) { text(comrt::oleChars(units.data()), units.size()); }
    // The frame with its length in front; empty when it exceeds kMaxFrame.
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> m_bytes;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> body) : m_body(body) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    GUID guid();
    // A presence byte or flag: 0 or 1, anything else is a failure.
    bool flag();
    std::optional<std::u16string> text();
    // False once anything was missing or a check failed.
    bool ok() const { return m_ok; }
    void fail() { m_ok = false; }
    bool atEnd() const { return m_pos == m_body.size(); }

private:
    const uint8_t* take(size_t n);
    std::span<const uint8_t> m_body;
    size_t m_pos = 0;
    bool m_ok = true;
};

// A reader for what follows the first `skip` bytes of a received frame.
inline Reader readerAfter(const std::vector<uint8_t>& body, size_t skip)
{
    return Reader(std::span<const uint8_t>(body).subspan(skip));
}

// Writes what a lent object offers besides the interface it is lent as: a
// count, then per interface its iid and whether the object answers it.
void writeOffers(Writer& w, const std::vector<std::pair<GUID, bool>>& offers);

// Writes a description the receiver can use to marshal the interface.
void writeDescription(Writer& w, const COMRT_INTERFACE& description, const std::vector<COMRT_METHOD>& methods);
// Reads one; nothing when it is malformed or describes what cannot be marshalled.
struct ReadDescription {
    IID iid{};
    uint32_t slotCount = 0;
    std::vector<COMRT_METHOD> methods;
};
std::optional<ReadDescription> readDescription(Reader& r);

// Whether a description is one the runtime can marshal: slots inside the
// table and past IUnknown's, known kinds, no slot twice.
bool validDescription(uint32_t slotCount, std::span<const COMRT_METHOD> methods);

} // namespace comrt::remote
