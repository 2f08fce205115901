// No exception may leave an exported function or an interface method: what
// the C++ inside throws becomes the status code a C caller can read.
#pragma once

#include <comrt/com.h>

#include <new>

namespace comrt {

template <class F>
HRESULT guard(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

} // namespace comrt
