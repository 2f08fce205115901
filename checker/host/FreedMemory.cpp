#include "FreedMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory poisoned for a while: it answers directly.
#include <sanitizer/asan_interface.h>

namespace check::freed {

void watch() {}
bool wasFreed(const void* p) { return p && __asan_address_is_poisoned(p); }
void release() {}

} // namespace check::freed

#else

extern "C" void __libc_free(void*);

namespace {

// Fixed storage: free() must not allocate. Past it, blocks are freed at once and not told.
constexpr size_t kKept = 4096;
void* g_kept[kKept];
std::atomic<size_t> g_count{0};
std::atomic<bool> g_watching{false};

} // namespace

// The executable's free() takes the place of the C library's for the connector
// and the runtime too (the check host exports its symbols).
extern "C" void free(void* p)
{
    if (p && g_watching.load(std::memory_order_acquire)) {
        const size_t slot = g_count.fetch_add(1);
        if (slot < kKept) {
            g_kept[slot] = p;
            return;
        }
    }
    __libc_free(p);
}

namespace check::freed {

void watch()
{
    g_count = 0;
    g_watching.store(true, std::memory_order_release);
}

bool wasFreed(const void* p)
{
    if (!p || !g_watching)
        return false;
    const auto address = reinterpret_cast<uintptr_t>(p);
    const size_t count = g_count < kKept ? g_count.load() : kKept;
    for (size_t i = 0; i < count; ++i) {
        const auto block = reinterpret_cast<uintptr_t>(g_kept[i]);
        if (address >= block && address < block + malloc_usable_size(g_kept[i]))
            return true;
    }
    return false;
}

void release()
{
    g_watching.store(false, std::memory_order_release);
    const size_t count = g_count < kKept ? g_count.load() : kKept;
    for (size_t i = 0; i < count; ++i)
        __libc_free(g_kept[i]);
    g_count = 0;
}

} // namespace check::freed

#endif
