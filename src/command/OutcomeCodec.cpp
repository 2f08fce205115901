/*
 * Turns a test outcome into bytes and back, and cuts a byte stream into frames of one kind byte, a
 * four-byte little-endian length and the payload. The bytes carry no field tags, so encode and
 * decode must list the same fields in the same order and widths. Writer appends to one string that
 * take hands over; Reader walks a view with a position and a failure flag that stays set.
 * takeFrames parses its headers itself, since an unfinished frame there means waiting for more
 * bytes, not an error.
 */
#include "OutcomeCodec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace check::wire {

namespace {

class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void i64(int64_t v)
    {
        const auto u = static_cast<uint64_t>(v);
        u32(static_cast<uint32_t>(u));
        u32(static_cast<uint32_t>(u >> 32));
    }
    void boolean(bool v) { u8(v ? 1 : 0); }
    // An absent value still takes its eight bytes, as zero, so an optional is nine bytes long
    // either way.
    template <class T>
    void optional(const std::optional<T>& v)
    {
        boolean(v.has_value());
        i64(v.value_or(0));
    }
    void text(std::string_view v)
    {
        u32(static_cast<uint32_t>(v.size()));
        m_out.append(v);
    }
    void text16(std::u16string_view v)
    {
        u32(static_cast<uint32_t>(v.size()));
        for (const char16_t c : v) {
            u8(static_cast<uint8_t>(c));
            u8(static_cast<uint8_t>(c >> 8));
        }
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_at == m_in.size(); }

    // Past the end this yields 0 and clears m_ok for good, so callers read on and ask ok() once
    // when done.
    uint8_t u8()
    {
        if (m_at >= m_in.size()) {
            m_ok = false;
            return 0;
        }
        return static_cast<uint8_t>(m_in[m_at++]);
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    int64_t i64()
    {
        // Read in its own statement because the operands of | have no fixed order, and the low
        // word comes first.
        const uint64_t low = u32();
        return static_cast<int64_t>(low | uint64_t(u32()) << 32);
    }
    bool boolean() { return u8() != 0; }
    template <class T>
    std::optional<T> optional()
    {
        const bool has = boolean();
        const int64_t v = i64();
        return has ? std::optional<T>(static_cast<T>(v)) : std::nullopt;
    }
    std::string text()
    {
        const uint32_t n = u32();
        if (!m_ok || n > m_in.size() - m_at) {
            m_ok = false;
            return {};
        }
        std::string v(m_in.substr(m_at, n));
        m_at += n;
        return v;
    }
    std::u16string text16()
    {
        const uint32_t n = u32();
        // Halving what is left, rather than doubling n, keeps a huge n from wrapping, and a false
        // length is refused before the string is allocated.
        if (!m_ok || n > (m_in.size() - m_at) / 2) {
            m_ok = false;
            return {};
        }
        std::u16string v(n, u'\0');
        for (char16_t& c : v) {
            const uint8_t low = u8();
            c = static_cast<char16_t>(low | u8() << 8);
        }
        return v;
    }

private:
    std::string_view m_in;
    size_t m_at = 0;
    bool m_ok = true;
};

// A new Kind must be added here too, or takeFrames refuses its frames.
bool known(char kind)
{
    return kind == char(Kind::Line) || kind == char(Kind::Calling) || kind == char(Kind::Outcome) ||
           kind == char(Kind::Ended) || kind == char(Kind::LineRecord);
}

} // namespace

std::string frame(Kind kind, std::string_view payload)
{
    Writer w;
    w.u8(static_cast<uint8_t>(kind));
    w.text(payload);
    return w.take();
}

bool takeFrames(std::string& buffer, std::vector<Frame>& frames)
{
    size_t at = 0;
    // With 'L', the length 3, "abc" and a lone 'E' in the buffer, one frame goes out, at becomes 8
    // and the 'E' stays for the next call.
    while (buffer.size() - at >= 5) {
        const char kind = buffer[at];
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= uint32_t(static_cast<uint8_t>(buffer[at + 1 + i])) << (8 * i);
        // On false the buffer keeps all its bytes, though whole frames found before the bad one
        // are already in frames.
        if (!known(kind) || n > kMaxPayload)
            return false;
        if (buffer.size() - at - 5 < n)
            break;
        frames.push_back({static_cast<Kind>(kind), buffer.substr(at + 5, n)});
        at += 5 + n;
    }
    buffer.erase(0, at);
    return true;
}

std::string encode(const TestOutcome& o)
{
    Writer w;
    w.boolean(o.initialised);
    w.optional(o.initResult);
    w.optional(o.channelResult);
    w.optional(o.exchangeResult);
    w.text(o.errorDescription);
    w.text(o.terminalIdSent);
    w.optional(o.comPort);
    w.boolean(o.parsed);
    w.i64(o.status);
    w.i64(o.commandResult);
    w.text16(o.textResponse);
    w.text16(o.receiptData);
    w.text(o.failure);
    w.boolean(o.failureEscaped);
    w.text(o.replacedFailure);
    return w.take();
}

std::optional<TestOutcome> decode(std::string_view bytes)
{
    Reader r(bytes);
    TestOutcome o;
    o.initialised = r.boolean();
    o.initResult = r.optional<int32_t>();
    o.channelResult = r.optional<int32_t>();
    o.exchangeResult = r.optional<int32_t>();
    o.errorDescription = r.text();
    o.terminalIdSent = r.text();
    o.comPort = r.optional<int64_t>();
    o.parsed = r.boolean();
    o.status = static_cast<int32_t>(r.i64());
    o.commandResult = static_cast<int32_t>(r.i64());
    o.textResponse = r.text16();
    o.receiptData = r.text16();
    o.failure = r.text();
    o.failureEscaped = r.boolean();
    o.replacedFailure = r.text();
    // Bytes left over fail the decoding as well, since they mean the two sides disagree about the
    // fields.
    if (!r.ok() || !r.atEnd())
        return std::nullopt;
    return o;
}

} // namespace check::wire
