// The byte orders of the capture formats: pcapng in the writer's own order
// (little-endian, which its section header announces), packets in network order.
#pragma once

#include <cstdint>
#include <string>

namespace capture::bytes {

inline void u16le(std::string& out, uint16_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8);
}
inline void u32le(std::string& out, uint32_t v)
{
    u16le(out, uint16_t(v));
    u16le(out, uint16_t(v >> 16));
}
inline void u16be(std::string& out, uint16_t v)
{
    out += char(v >> 8);
    out += char(v & 0xFF);
}
inline void u32be(std::string& out, uint32_t v)
{
    u16be(out, uint16_t(v >> 16));
    u16be(out, uint16_t(v));
}
inline void pad4(std::string& out)
{
    while (out.size() % 4)
        out += '\0';
}

} // namespace capture::bytes
