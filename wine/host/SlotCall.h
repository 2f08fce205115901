// Calls a slot of a Windows interface with arguments given as machine words,
// in the Windows calling convention of the build: x64 from the Unix half of
// the 64-bit host (ms_abi), stdcall in the 32-bit server. Every argument the
// channel carries is of the integer class (numbers, strings, interface and out
// pointers), so a slot is a function of so many words: one each, but two for a
// 64-bit integer on i386, low word first. A function pointer of that type
// makes the call; stdcall's callee pops exactly the words it was declared with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(_WIN32) && defined(__i386__)
#define WINEHOST_SLOT_ABI __attribute__((stdcall))
#elif defined(_WIN32)
#define WINEHOST_SLOT_ABI
#else
#define WINEHOST_SLOT_ABI __attribute__((ms_abi))
#endif

namespace winehost {

using Word = uintptr_t;
// The words an argument of 64 bits takes.
constexpr size_t kInt64Words = sizeof(uint64_t) / sizeof(Word);
constexpr size_t kMaxWords = 24; // COMRT_MAX_ARGS 64-bit integers on i386

namespace detail {

template <size_t... I>
int32_t callWith(void* code, void* self, const Word* words, std::index_sequence<I...>)
{
    using Slot = int32_t(WINEHOST_SLOT_ABI*)(void*, decltype((void)I, Word{})...);
    return reinterpret_cast<Slot>(code)(self, words[I]...);
}

using Caller = int32_t (*)(void*, void*, const Word*);

template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> callers(std::index_sequence<N...>)
{
    return {[](void* code, void* self, const Word* words) {
        return callWith(code, self, words, std::make_index_sequence<N>{});
    }...};
}

} // namespace detail

// Calls `code` with `self` and the first `count` of `words` (at most kMaxWords).
inline int32_t callSlot(void* code, void* self, const Word* words, size_t count)
{
    static constexpr auto table = detail::callers(std::make_index_sequence<kMaxWords + 1>{});
    return table[count](code, self, words);
}

// Appends a 64-bit integer to `words` at `at`, as the convention passes it.
inline size_t putInt64(Word* words, size_t at, int64_t value)
{
    const uint64_t bits = static_cast<uint64_t>(value);
    if constexpr (kInt64Words == 1) {
        words[at] = static_cast<Word>(bits);
    } else {
        words[at] = static_cast<Word>(bits);
        words[at + 1] = static_cast<Word>(bits >> 32);
    }
    return at + kInt64Words;
}

} // namespace winehost
