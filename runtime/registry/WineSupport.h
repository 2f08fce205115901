// What a Windows class needs of this machine beyond Wine itself, found out
// rather than guessed: 32-bit code needs a kernel that runs 32-bit programs
// and Wine's 32-bit half; a .NET class needs a .NET runtime (Wine Mono) in
// its prefix. Each lack has one sentence that names it and what would fix it.
// The Wine host uses this too, so it holds nothing but POSIX and the trust rule.
#pragma once

#include <comrt/com.h>

#include <iosfwd>
#include <optional>
#include <string>

namespace comrt::registry {

// Wine's 32-bit loader (Debian's wine32 package).
inline constexpr const char* kWine32Loader = "/usr/lib/wine/wine";

struct Support {
    HRESULT status = S_OK; // COMRT_E_NO_32BIT_KERNEL or COMRT_E_NO_WINE32
    std::string why;       // the sentence, with what would fix it
    explicit operator bool() const { return status == S_OK; }
};
// Whether 32-bit Windows code runs here: the kernel runs a tiny 32-bit program
// (once per process; $COMRT_PROBE32_PROGRAM names another program to run in its
// place, as tests do to play a kernel that refuses), and Wine's 32-bit loader is there.
Support thirtyTwoBitSupport();

// What 32-bit Windows code lacks here, in one sentence that names each missing
// part once, with the fix: `kernelWhy` is why the kernel refused the test program
// (empty when it ran it), `i386Missing` whether Debian's i386 architecture is not
// added, `wine32Problem` what is wrong with Wine's 32-bit loader (empty when it is
// there, "missing" when it is not installed).
Support thirtyTwoBitWords(const std::string& kernelWhy, bool i386Missing, const std::string& wine32Problem);

// The Wine Mono version this Wine looks for (named in its own mscoree.dll); empty when unknown.
std::string wineMonoVersion();
// Whether the prefix has a .NET runtime (Wine Mono) where this Wine looks for one.
bool wineMonoInstalled(const std::string& prefix);
// How to add the .NET runtime to `prefix` (the Wine Mono version, where to get it, the command).
std::string dotNetFix(const std::string& prefix);

// The last `count` lines of a Wine run's output that hold anything, joined by " / ",
// for a message that says why the run failed; empty when it wrote nothing.
std::string lastLines(std::istream& output, size_t count = 3);

// The machine a PE file (a Windows DLL or EXE) is built for: 0x8664 for x64,
// 0x14C for i386; nothing when the file is not a PE file.
std::optional<uint16_t> peMachine(int fd);
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMachineI386 = 0x14C;

} // namespace comrt::registry
