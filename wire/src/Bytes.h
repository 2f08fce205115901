// The wire protocol's byte order and check value, shared by the encoder and the
// fault plays (private to wire/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// The same CRC-32 as zlib's, from the system (the Windows build has no zlib).
extern "C" DWORD WINAPI RtlComputeCrc32(DWORD initial, const BYTE* data, INT size);
#else
#include <zlib.h>
#endif

namespace pinwire::bytes {

inline void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

inline uint32_t get16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

// CRC-32 (IEEE 802.3) over `size` bytes.
inline uint32_t checkValue(const uint8_t* begin, size_t size)
{
#ifdef _WIN32
    return RtlComputeCrc32(0, begin, static_cast<INT>(size));
#else
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), begin, static_cast<uInt>(size)));
#endif
}

} // namespace pinwire::bytes
