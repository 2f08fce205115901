/*
 * Builds frames and takes them apart again. A Writer starts with four zero bytes that finish()
 * fills with the length, and its wider integers are split down to u8, low byte first. A Reader
 * fetches bytes through take(), and once that fails later reads give zeros and ok() stays false,
 * so a parser can read several fields before it checks. readDescription mirrors writeDescription
 * field for field and passes its result through validDescription.
 */
#include "Wire.h"

#include <algorithm>
#include <cstring>

namespace comrt::remote {

Writer::Writer(FrameType type) : m_bytes(4, 0) { u8(static_cast<uint8_t>(type)); }

void Writer::u16(uint16_t v)
{
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v)
{
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
}

void Writer::u64(uint64_t v)
{
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
}

void Writer::guid(const GUID& g)
{
    u32(g.Data1);
    u16(g.Data2);
    u16(g.Data3);
    m_bytes.insert(m_bytes.end(), g.Data4, g.Data4 + 8);
}

void Writer::text(const OLECHAR* units, size_t count, bool present)
{
    // Absent and empty differ on the wire: an absent string is the single byte 0, an empty one the
    // byte 1 and a count of 0.
    u8(present ? 1 : 0);
    if (!present)
        return;
    u32(static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)));
    for (size_t i = 0; i < count; ++i)
        u16(units[i]);
}

std::vector<uint8_t> Writer::finish()
{
    // The type byte counts as body. A frame with one u16 holds 4 + 1 + 2 = 7 bytes, so the length
    // written is 3.
    const size_t body = m_bytes.size() - 4;
    if (body > kMaxFrame)
        return {};
    for (int i = 0; i < 4; ++i)
        m_bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(body >> (8 * i));
    // The move gives the buffer away, so a Writer can finish only one frame.
    return std::move(m_bytes);
}

const uint8_t* Reader::take(size_t n)
{
    // m_pos never passes the end, so the subtraction cannot wrap. With 10 bytes and m_pos at 8, a
    // request for 4 finds 2 and fails.
    if (!m_ok || m_body.size() - m_pos < n) {
        m_ok = false;
        return nullptr;
    }
    const uint8_t* p = m_body.data() + m_pos;
    m_pos += n;
    return p;
}

uint8_t Reader::u8()
{
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
}

uint16_t Reader::u16()
{
    const uint8_t* p = take(2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

uint32_t Reader::u32()
{
    const uint8_t* p = take(4);
    return p ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24 : 0;
}

uint64_t Reader::u64()
{
    const uint64_t low = u32();
    // The low half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    return low | uint64_t{u32()} << 32;
}

GUID Reader::guid()
{
    GUID g{};
    g.Data1 = u32();
    g.Data2 = u16();
    g.Data3 = u16();
    if (const uint8_t* p = take(8))
        std::memcpy(g.Data4, p, 8);
    return g;
}

bool Reader::flag()
{
    const uint8_t v = u8();
    if (v > 1)
        fail();
    // False can also mean a failed read, so only ok() tells a real 0 from a bad byte.
    return m_ok && v == 1;
}

std::optional<std::u16string> Reader::text()
{
    if (!flag())
        return std::nullopt;
    const uint32_t count = u32();
    // Each unit needs two bytes that must be there: a length cannot make us allocate past the frame.
    if (!m_ok || (m_body.size() - m_pos) / 2 < count) {
        fail();
        return std::nullopt;
    }
    std::u16string units(count, u'\0');
    for (auto& u : units)
        u = u16();
    return units;
}

bool validDescription(uint32_t slotCount, std::span<const COMRT_METHOD> methods)
{
    if (slotCount < 3 || slotCount > COMRT_MAX_SLOTS || methods.size() > slotCount)
        return false;
    std::vector<bool> used(slotCount, false);
    for (const COMRT_METHOD& m : methods) {
        // The range tests come before used[m.slot], which they keep in bounds, and argCount is
        // tested before the loop below indexes args with it.
        if (m.slot < 3 || m.slot >= slotCount || used[m.slot] || m.argCount > COMRT_MAX_ARGS)
            return false;
        used[m.slot] = true;
        for (uint32_t i = 0; i < m.argCount; ++i)
            if (m.args[i].kind < COMRT_ARG_INT32 || m.args[i].kind > COMRT_ARG_INOUT_INTERFACE)
                return false;
    }
    return true;
}

void writeOffers(Writer& w, const std::vector<std::pair<GUID, bool>>& offers)
{
    w.u16(static_cast<uint16_t>(offers.size()));
    for (const auto& [known, offered] : offers) {
        w.guid(known);
        w.u8(offered);
    }
}

void writeDescription(Writer& w, const COMRT_INTERFACE& description, const std::vector<COMRT_METHOD>& methods)
{
    w.guid(description.iid);
    w.u16(static_cast<uint16_t>(description.slotCount));
    w.u16(static_cast<uint16_t>(methods.size()));
    for (const COMRT_METHOD& m : methods) {
        w.u16(static_cast<uint16_t>(m.slot));
        w.u8(static_cast<uint8_t>(m.argCount));
        for (uint32_t i = 0; i < m.argCount; ++i) {
            w.u8(static_cast<uint8_t>(m.args[i].kind));
            // Only these two kinds carry an iid; readDescription must test for the same two, or
            // the fields after them are read out of step.
            if (m.args[i].kind == COMRT_ARG_INTERFACE || m.args[i].kind == COMRT_ARG_INOUT_INTERFACE)
                w.guid(m.args[i].iid);
        }
    }
}

std::optional<ReadDescription> readDescription(Reader& r)
{
    ReadDescription d;
    d.iid = r.guid();
    d.slotCount = r.u16();
    const uint16_t count = r.u16();
    if (!r.ok() || count > COMRT_MAX_SLOTS)
        return std::nullopt;
    for (uint16_t k = 0; k < count && r.ok(); ++k) {
        COMRT_METHOD m{};
        m.slot = r.u16();
        m.argCount = r.u8();
        if (m.argCount > COMRT_MAX_ARGS)
            return std::nullopt;
        for (uint32_t i = 0; i < m.argCount; ++i) {
            m.args[i].kind = r.u8();
            if (m.args[i].kind == COMRT_ARG_INTERFACE || m.args[i].kind == COMRT_ARG_INOUT_INTERFACE)
                m.args[i].iid = r.guid();
        }
        d.methods.push_back(m);
    }
    // Bytes after the description are left in the reader for the caller.
    if (!r.ok() || !validDescription(d.slotCount, d.methods))
        return std::nullopt;
    return d;
}

} // namespace comrt::remote
