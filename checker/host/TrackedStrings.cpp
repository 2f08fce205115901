/*
 * Replaces the BSTR functions with ones that give each string pages of its own and a record in
 * g_entries. An allocation fills a free slot; a free makes the pages unreadable and queues them,
 * and the slot is free again once the string leaves the full queue. A touch of queued pages lands
 * in onFault, which finds the record by address, reports it and opens the pages. The allocating
 * and freeing functions share their state under g_mutex, while the fault handler takes no lock.
 * install has to run before a use after free can be told from a crash.
 */
#include "TrackedStrings.h"

#include "../Protocol.h"
#include "Report.h"

#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

namespace check::strings {

namespace {

// Live and quarantined strings share these slots; with 4096 in quarantine, 4096 remain for live
// ones.
constexpr size_t kEntries = 8192;
constexpr size_t kQuarantine = 4096; // freed strings kept unreadable before their pages go
constexpr size_t kText = 160;

// Read by the fault handler, so plain fixed-size records.
struct Entry {
    // The start of the mapping, where the length prefix lies; the BSTR itself points 4 bytes
    // further.
    uintptr_t base = 0;
    size_t size = 0;
    volatile int state = 0; // 0 free slot, 1 live, 2 freed (unreadable), 3 freed and reported as used
    bool callerOwned = false;
    char what[kText] = {};
    char freedBy[kText] = {};
};

Entry g_entries[kEntries];
std::mutex g_mutex;
std::unordered_map<uintptr_t, size_t> g_byText; // BSTR -> entry, for live and quarantined ones
std::deque<size_t> g_freed;                     // oldest first
size_t g_live = 0;
// Index 0 holds what SIGSEGV did before install, index 1 the same for SIGBUS.
struct sigaction g_previous[2];

void copy(char* to, const std::string& from)
{
    std::strncpy(to, from.c_str(), kText - 1);
    // strncpy writes no terminator when the text fills the space, so a text cut at 159 characters
    // gets it here.
    to[kText - 1] = '\0';
}

size_t pageRounded(size_t bytes)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes, 22 become 4096 and 4097 become 8192.
    return (bytes + page - 1) / page * page;
}

std::string currentCall() { return g_call && *g_call ? g_call : "the check host"; }

BSTR allocate(LPCOLESTR text, UINT length)
{
    // Counted in 64 bits, since 0x80000000 characters would wrap to 0 bytes in 32. The limit below
    // keeps 6 bytes for the prefix and the terminator.
    const uint64_t bytes = uint64_t{length} * 2;
    if (bytes > 0xFFFFFFFFull - 6)
        return nullptr;
    // Prefix, text, terminator: 8 characters take 4 + 16 + 2 = 22 bytes, so one page.
    const size_t size = pageRounded(4 + static_cast<size_t>(bytes) + 2);
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    // The prefix counts bytes, without the terminator; SysStringByteLen reads it back.
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, 4);
    auto* units = reinterpret_cast<OLECHAR*>(static_cast<char*>(block) + 4);
    // Copies by length, not up to a terminator, so zero units inside the text survive. Without a
    // text the string is `length` zero units.
    if (text)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = u'\0';
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < kEntries; ++i) {
        Entry& e = g_entries[i];
        if (e.state != 0)
            continue;
        e.base = reinterpret_cast<uintptr_t>(block);
        e.size = size;
        e.callerOwned = false;
        copy(e.what, "a string allocated by " + currentCall());
        // SysFreeString fills this only when it is empty, so a name left by the slot's last string
        // would take the blame for the next.
        e.freedBy[0] = '\0';
        e.state = 1;
        g_byText[reinterpret_cast<uintptr_t>(units)] = i;
        ++g_live;
        return units;
    }
    ::munmap(block, size); // more strings at once than a connector needs
    // To the caller a full table looks the same as memory running out.
    return nullptr;
}

// Call with g_mutex held: the map changes under it, and the slot can go to another string once the
// lock is dropped.
Entry* entryOf(BSTR text)
{
    const auto it = g_byText.find(reinterpret_cast<uintptr_t>(text));
    return it == g_byText.end() ? nullptr : &g_entries[it->second];
}

// Keeps the freed string's pages, unreadable; the oldest kept ones go for good.
void quarantine(Entry& e)
{
    // Set before the pages close: a touch by another thread right after mprotect must already find
    // a freed record, or it would count as a crash.
    e.state = 2;
    ::mprotect(reinterpret_cast<void*>(e.base), e.size, PROT_NONE);
    g_freed.push_back(static_cast<size_t>(&e - g_entries));
    while (g_freed.size() > kQuarantine) {
        Entry& old = g_entries[g_freed.front()];
        g_freed.pop_front();
        // The map's key is the text's address, 4 bytes past the base. From here on the string is
        // unknown, so one more free of it is reported as a foreign pointer.
        g_byText.erase(old.base + 4);
        ::munmap(reinterpret_cast<void*>(old.base), old.size);
        // Last, because a slot in state 0 may be taken by the next allocation.
        old.state = 0;
    }
}

// A touch of a freed string is reported once, made readable again, and the
// access retried, so that the check goes on; anything else is a crash.
void onFault(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Entry& e : g_entries) {
        if (e.state != 2 || address < e.base || address >= e.base + e.size)
            continue;
        // State 3 still counts as freed, but its pages stay readable until the string leaves the
        // queue, so later touches raise no fault.
        e.state = 3;
        ::mprotect(reinterpret_cast<void*>(e.base), e.size, PROT_READ | PROT_WRITE);
        // No heap here: the line is put together in a buffer of its own.
        char line[1024] = "FIND\tFAIL\t";
        // The text never grows past 1022 characters, so the subtraction cannot wrap, and a part
        // that is too long is cut.
        auto add = [&](const char* part) { std::strncat(line, part, sizeof line - std::strlen(line) - 2); };
        // The same field order as find writes: verdict, check, call, code, what, hint.
        add(kStrings);
        add("\t");
        add(g_call && *g_call ? g_call : "the check host");
        add("\t00000000\tused ");
        add(e.what);
        add(" after ");
        add(e.freedBy);
        add(" freed it\ta method copies a string it keeps (SysAllocStringLen) and hands out copies; the caller "
            "frees what it passes in once the call returns\n");
        sendRaw(line);
        return;
    }
    // The earlier action goes back in place first, so a repeat of the access goes there and not to
    // this handler.
    struct sigaction& previous = g_previous[signal == SIGSEGV ? 0 : 1];
    ::sigaction(signal, &previous, nullptr);
    if (previous.sa_flags & SA_SIGINFO && previous.sa_sigaction)
        previous.sa_sigaction(signal, info, context);
    else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        previous.sa_handler(signal);
    // Back with the default action: the access faults again and ends the process.
}

} // namespace

void install()
{
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &g_previous[0]);
    ::sigaction(SIGBUS, &action, &g_previous[1]);
}

void label(BSTR text, const std::string& what)
{
    std::lock_guard lock(g_mutex);
    if (Entry* e = entryOf(text))
        copy(e->what, what);
}

void callerOwns(BSTR text, bool owned)
{
    std::lock_guard lock(g_mutex);
    if (Entry* e = entryOf(text))
        e->callerOwned = owned;
}

State stateOf(BSTR text)
{
    std::lock_guard lock(g_mutex);
    const Entry* e = entryOf(text);
    // Freed covers states 2 and 3. A string that has left the quarantine is Unknown, like one
    // never allocated here.
    return !e ? State::Unknown : e->state == 1 ? State::Live : State::Freed;
}

size_t live()
{
    std::lock_guard lock(g_mutex);
    return g_live;
}

void freeReceived(BSTR text, const std::string& what, const char* call)
{
    if (!text)
        return;
    const State state = stateOf(text);
    if (state == State::Unknown) {
        findOnce("FAIL", kStrings, call, S_OK, "handed out " + what + " that SysAllocString did not make",
                 "a string handed out must be a new BSTR (SysAllocString), which the caller frees with SysFreeString");
        return; // freeing it would crash the host, as it crashes the tester
    }
    if (state == State::Freed) {
        findOnce("FAIL", kStrings, call, S_OK, "handed out " + what + " that was freed already",
                 "hand out a new copy each time; never a string you freed or still hold");
        return;
    }
    const char* saved = g_call;
    // With a call name set, SysFreeString would take this for the connector freeing a string the
    // caller owns.
    g_call = "";
    {
        // The block ends the lock before SysFreeString takes the same mutex, which is not
        // recursive. The name written here is kept there, because freedBy is no longer empty.
        std::lock_guard lock(g_mutex);
        if (Entry* e = entryOf(text))
            copy(e->freedBy, "the caller (after " + std::string(call) + ")");
    }
    SysFreeString(text);
    g_call = saved;
}

} // namespace check::strings

using namespace check::strings;

extern "C" {

COMRT_API BSTR SysAllocString(LPCOLESTR text) noexcept
{
    if (!text)
        return nullptr;
    UINT length = 0;
    while (text[length])
        ++length;
    return allocate(text, length);
}

COMRT_API BSTR SysAllocStringLen(LPCOLESTR text, UINT length) noexcept { return allocate(text, length); }

COMRT_API void SysFreeString(BSTR text) noexcept
{
    if (!text)
        return;
    // A unique_lock, so that it can be let go before a finding is written to the pipe.
    std::unique_lock lock(check::strings::g_mutex);
    check::strings::Entry* e = check::strings::entryOf(text);
    const std::string by = check::strings::currentCall();
    if (!e) {
        lock.unlock();
        check::findOnce("FAIL", check::kStrings, by, S_OK, "freed a pointer that is not a string from SysAllocString",
                        "free only the strings you own, and only once");
        return;
    }
    if (e->state != 1) {
        // Copied while the lock is held; after it the slot may describe another string.
        const std::string what = e->what, first = e->freedBy;
        lock.unlock();
        check::findOnce("FAIL", check::kStrings, by, S_OK, "freed " + what + " again; " + first + " had freed it",
                        "free only what you own: a string passed in stays the caller's, one handed out becomes the "
                        "caller's; keep your own copy");
        return;
    }
    // Ownership counts only while a call is going on: outside one, the host frees its own strings
    // through here too. The free is reported and still carried out, so the live count drops and a
    // later touch is caught.
    if (e->callerOwned && check::g_call && *check::g_call) {
        const std::string what = e->what;
        copy(e->freedBy, by);
        e->callerOwned = false;
        --check::strings::g_live;
        check::strings::quarantine(*e);
        lock.unlock();
        check::findOnce("FAIL", check::kStrings, by, S_OK, "freed " + what + " during the call",
                        "a string passed in stays the caller's: copy it if you keep it, and never free it");
        return;
    }
    if (!e->freedBy[0])
        copy(e->freedBy, by);
    --check::strings::g_live;
    check::strings::quarantine(*e);
}

COMRT_API UINT SysStringByteLen(BSTR text) noexcept
{
    if (!text)
        return 0;
    uint32_t prefix;
    // The prefix lies on the string's own pages, so asking a quarantined string for its length is
    // caught as a use after free.
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
    return prefix;
}

// Bytes to UTF-16 units: a prefix of 16 gives 8.
COMRT_API UINT SysStringLen(BSTR text) noexcept { return SysStringByteLen(text) / 2; }

} // extern "C"
