// Object creation: class objects registered in this process come first, then the
// registry's in-process server libraries. Loaded libraries stay loaded until the
// process ends, so no object can outlive the code that implements it.
//
// The lock guards the runtime's tables only: it is never held while code of a
// plugin runs (its start-up code, AddRef, Release, a factory), because that code
// may call back into the runtime.
#include "Registry.h"
#include "apartment.h"
#include "guard.h"

#include <comrt/ComPtr.h>

#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Shared, so that a caller can keep a factory past its revocation without the
// lock; the last holder releases it, never under the lock.
using SharedFactory = std::shared_ptr<const comrt::ComPtr<IUnknown>>;

struct RegisteredClass {
    CLSID clsid;
    SharedFactory factory;
};

std::mutex g_mutex;
std::map<DWORD, RegisteredClass> g_classes;
DWORD g_nextCookie = 1;
std::map<std::string, void*> g_libraries;

void report(const std::string& problem) { std::fprintf(stderr, "comrt: %s\n", problem.c_str()); }

SharedFactory registeredFactory(REFCLSID clsid)
{
    std::lock_guard lock(g_mutex);
    for (const auto& [cookie, entry] : g_classes)
        if (entry.clsid == clsid)
            return entry.factory;
    return {};
}

void* loadedLibrary(const std::string& library)
{
    std::lock_guard lock(g_mutex);
    const auto it = g_libraries.find(library);
    return it == g_libraries.end() ? nullptr : it->second;
}

// Finds the library's DllGetClassObject, loading the library on first use.
HRESULT entryPointOf(const std::string& library, DllGetClassObjectFn* entry)
{
    void* handle = loadedLibrary(library);
    if (!handle) {
        dlerror();
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            report("cannot load " + library + ": " + (why ? why : "unknown reason"));
            return CO_E_ERRORINDLL;
        }
        // A second load of the same library gave the same handle; either is kept.
        std::lock_guard lock(g_mutex);
        g_libraries.emplace(library, handle);
    }
    dlerror();
    void* symbol = dlsym(handle, "DllGetClassObject");
    if (!symbol) {
        const char* why = dlerror();
        report(library + " has no DllGetClassObject: " + (why ? why : "null symbol"));
        return CO_E_ERRORINDLL;
    }
    *entry = reinterpret_cast<DllGetClassObjectFn>(symbol);
    return S_OK;
}

HRESULT classObjectFromRegistry(REFCLSID clsid, REFIID riid, void** object)
{
    const auto lookup = comrt::registry::find(clsid);
    if (lookup.status != S_OK) {
        if (!lookup.problem.empty())
            report(lookup.problem);
        return lookup.status;
    }
    DllGetClassObjectFn entry = nullptr;
    if (HRESULT hr = entryPointOf(lookup.library.string(), &entry); FAILED(hr))
        return hr;
    try {
        return entry(clsid, riid, object);
    } catch (...) {
        // A plugin must not throw across its entry point; contain it if it does.
        report(lookup.library.string() + ": DllGetClassObject threw");
        return CO_E_ERRORINDLL;
    }
}

bool contextSupported(DWORD clsContext) { return clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER); }

} // namespace

extern "C" {

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD /*flags*/,
                              DWORD* cookie) noexcept
{
    if (!factory || !cookie)
        return E_INVALIDARG;
    *cookie = 0;
    if (!contextSupported(clsContext))
        return E_INVALIDARG;
    return comrt::guard([&] {
        auto shared = std::make_shared<const comrt::ComPtr<IUnknown>>(factory);
        std::lock_guard lock(g_mutex);
        for (const auto& [existing, entry] : g_classes)
            if (entry.clsid == clsid)
                return CO_E_OBJISREG;
        g_classes.emplace(g_nextCookie, RegisteredClass{clsid, std::move(shared)});
        *cookie = g_nextCookie++;
        return S_OK;
    });
}

HRESULT CoRevokeClassObject(DWORD cookie) noexcept
{
    SharedFactory factory;
    std::lock_guard lock(g_mutex);
    auto it = g_classes.find(cookie);
    if (it == g_classes.end())
        return CO_E_OBJNOTREG;
    factory = std::move(it->second.factory);
    g_classes.erase(it);
    // `factory` is declared before the lock, so it is released after the unlock.
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo, REFIID riid, void** object) noexcept
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (serverInfo || !contextSupported(clsContext))
        return E_INVALIDARG;
    if (!comrt::threadHasJoined())
        return CO_E_NOTINITIALIZED;
    return comrt::guard([&] {
        if (const auto factory = registeredFactory(clsid))
            return (*factory)->QueryInterface(riid, object);
        // Local-server requests are served by the same in-process libraries.
        return classObjectFromRegistry(clsid, riid, object);
    });
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** object) noexcept
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    comrt::ComPtr<IClassFactory> factory;
    if (HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IClassFactory::kIid, factory.putVoid()); FAILED(hr))
        return hr;
    if (!factory)
        return CO_E_ERRORINDLL;
    HRESULT hr = factory->CreateInstance(nullptr, riid, object);
    if (FAILED(hr))
        *object = nullptr;
    return hr;
}

} // extern "C"
