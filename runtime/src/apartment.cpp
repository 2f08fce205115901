// Apartment membership is a count per thread. The mode is fixed by the first join
// and kept until the thread has left as often as it joined.
#include "apartment.h"

#include "remote/Launch.h"

#include <comrt/ComPtr.h>

namespace {
thread_local unsigned t_joins = 0;
thread_local DWORD t_mode = COINIT_APARTMENTTHREADED;
thread_local comrt::ComPtr<IMessageFilter> t_filter;
} // namespace

namespace comrt {
bool threadHasJoined() { return t_joins > 0; }
IMessageFilter* threadMessageFilter() { return t_filter.get(); }
} // namespace comrt

extern "C" {

HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept
{
    if (reserved)
        return E_INVALIDARG;
    if (coInit != COINIT_APARTMENTTHREADED && coInit != COINIT_MULTITHREADED)
        return E_INVALIDARG;
    if (t_joins > 0 && coInit != t_mode)
        return RPC_E_CHANGED_MODE;
    t_mode = coInit;
    return t_joins++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved) noexcept { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() noexcept
{
    if (t_joins > 0 && --t_joins == 0) {
        comrt::remote::closeThreadChannels(); // its servers go with the apartment
        t_filter = nullptr;
    }
}

HRESULT CoRegisterMessageFilter(IMessageFilter* filter, IMessageFilter** previous) noexcept
{
    if (previous)
        *previous = nullptr;
    if (t_joins == 0)
        return CO_E_NOTINITIALIZED;
    comrt::ComPtr<IMessageFilter> replaced = std::move(t_filter);
    t_filter = comrt::ComPtr<IMessageFilter>(filter);
    if (previous)
        *previous = replaced.detach();
    return S_OK;
}

} // extern "C"
