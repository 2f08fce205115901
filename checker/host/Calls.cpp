/*
 * Provides the checks and measurements that invoke() puts around a call into a connector. isCode()
 * vets the slot beforehand, cpuWaitMicros() is read on both sides of the call, and
 * errorInfoAfter() collects what it left behind. That last step must follow on the same thread,
 * before another call replaces the error info.
 */
#include "Calls.h"
#include "Contract.h"
#include "Report.h"
#include "escaped.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace check {

// An object's first word is the address of its table; the object must be valid, as nothing is
// checked here.
void** vtableOf(void* object) { return *static_cast<void***>(object); }

bool isCode(const void* function)
{
    // Read afresh: the connector may load libraries as it goes.
    const auto address = reinterpret_cast<uintptr_t>(function);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uintptr_t from = 0, to = 0;
        char perms[5] = {};
        // The upper bound is exclusive, and perms[2] is the x in a field such as r-xp.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && perms[2] == 'x' && address >= from &&
            address < to)
            return true;
    }
    return false;
}

std::string escapedException() { return comrt::detail::currentException(); }

ErrorInfoSeen errorInfoAfter(HRESULT hr, const char* name)
{
    // GetErrorInfo hands over the reference and clears the thread's slot, so the info can be taken
    // once and must be released here.
    IErrorInfo* info = nullptr;
    const bool present = GetErrorInfo(0, &info) == S_OK && info;
    ErrorInfoSeen seen;
    if (info) {
        BSTR description = nullptr;
        info->lpVtbl->GetDescription(info, &description);
        seen.description = description ? utf8(description) : "";
        SysFreeString(description);
        if (hr == RPC_S_CALL_FAILED)
            findOnce("FAIL", g_check, name, hr,
                     seen.description.empty() ? "the connector's host ended" : seen.description,
                     "the DLL's process ended during this call: it must neither crash, abort nor exit");
        reinterpret_cast<IUnknown*>(info)->lpVtbl->Release(reinterpret_cast<IUnknown*>(info));
    }
    seen.info = FAILED(hr) ? (present ? 'I' : 'N') : (present ? 'L' : '-');
    return seen;
}

namespace {

// The run_delay of /proc/PID/task/*/schedstat (nanoseconds waiting on a run
// queue) summed over `pid`'s threads, and over its children's, recursively.
long long waitedNanos(const std::string& pid, int depth)
{
    long long total = 0;
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return 0;
    while (const dirent* task = ::readdir(dir)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string base = tasks + "/" + task->d_name;
        long long running = 0, waiting = 0;
        if (std::FILE* stat = std::fopen((base + "/schedstat").c_str(), "r")) {
            // The file's first number is time spent running; only the second, time spent waiting,
            // is added.
            if (std::fscanf(stat, "%lld %lld", &running, &waiting) == 2)
                total += waiting;
            std::fclose(stat);
        }
        // The process itself is depth 0. Descendants down to depth 4 are counted, and their own
        // children are not.
        if (depth < 4)
            if (std::FILE* children = std::fopen((base + "/children").c_str(), "r")) {
                for (long child; std::fscanf(children, "%ld", &child) == 1;)
                    total += waitedNanos(std::to_string(child), depth + 1);
                std::fclose(children);
            }
    }
    ::closedir(dir);
    return total;
}

} // namespace

long long cpuWaitMicros() { return waitedNanos(std::to_string(::getpid()), 0) / 1000; }

} // namespace check
