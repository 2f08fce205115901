#include "Calls.h"
#include "Contract.h"
#include "Report.h"
#include "escaped.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace check {

void** vtableOf(void* object) { return *static_cast<void***>(object); }

bool isCode(const void* function)
{
    // Read afresh: the connector may load libraries as it goes.
    const auto address = reinterpret_cast<uintptr_t>(function);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uintptr_t from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && perms[2] == 'x' && address >= from &&
            address < to)
            return true;
    }
    return false;
}

std::string escapedException() { return comrt::detail::currentException(); }

char errorInfoAfter(HRESULT hr, const char* name)
{
    IErrorInfo* info = nullptr;
    const bool present = GetErrorInfo(0, &info) == S_OK && info;
    if (info && hr == RPC_S_CALL_FAILED) {
        BSTR description = nullptr;
        info->lpVtbl->GetDescription(info, &description);
        const std::string said = description ? utf8(description) : "the connector's host ended";
        SysFreeString(description);
        findOnce("FAIL", g_check, name, hr, said,
                 "the DLL's process ended during this call: it must neither crash, abort nor exit");
    }
    if (info)
        reinterpret_cast<IUnknown*>(info)->lpVtbl->Release(reinterpret_cast<IUnknown*>(info));
    if (FAILED(hr))
        return present ? 'I' : 'N';
    return present ? 'L' : '-';
}

} // namespace check
