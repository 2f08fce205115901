// Object creation: class objects registered in this process come first, then the
// registry's in-process server libraries. Loaded libraries stay loaded until the
// process ends, so no object can outlive the code that implements it.
#include "apartment.h"
#include "registry.h"

#include <comrt/ComPtr.h>

#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

namespace {

struct RegisteredClass {
    CLSID clsid;
    comrt::ComPtr<IUnknown> factory;
};

std::mutex g_mutex;
std::map<DWORD, RegisteredClass> g_classes;
DWORD g_nextCookie = 1;
std::map<std::string, void*> g_libraries;

void report(const std::string& problem) { std::fprintf(stderr, "comrt: %s\n", problem.c_str()); }

comrt::ComPtr<IUnknown> registeredFactory(REFCLSID clsid)
{
    std::lock_guard lock(g_mutex);
    for (const auto& [cookie, entry] : g_classes)
        if (entry.clsid == clsid)
            return entry.factory;
    return {};
}

// Finds the library's DllGetClassObject, loading the library on first use.
HRESULT entryPointOf(const std::string& library, DllGetClassObjectFn* entry)
{
    std::lock_guard lock(g_mutex);
    void*& handle = g_libraries[library];
    if (!handle) {
        dlerror();
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            report("cannot load " + library + ": " + (why ? why : "unknown reason"));
            g_libraries.erase(library);
            return CO_E_ERRORINDLL;
        }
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

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD /*flags*/, DWORD* cookie)
{
    if (!factory || !cookie)
        return E_INVALIDARG;
    *cookie = 0;
    if (!contextSupported(clsContext))
        return E_INVALIDARG;
    std::lock_guard lock(g_mutex);
    for (const auto& [existing, entry] : g_classes)
        if (entry.clsid == clsid)
            return CO_E_OBJISREG;
    *cookie = g_nextCookie++;
    g_classes.emplace(*cookie, RegisteredClass{clsid, comrt::ComPtr<IUnknown>(factory)});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    comrt::ComPtr<IUnknown> factory;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_classes.find(cookie);
        if (it == g_classes.end())
            return CO_E_OBJNOTREG;
        factory = std::move(it->second.factory);
        g_classes.erase(it);
    }
    // Released outside the lock: the factory's destructor may call back into the runtime.
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (serverInfo || !contextSupported(clsContext))
        return E_INVALIDARG;
    if (!comrt::threadHasJoined())
        return CO_E_NOTINITIALIZED;
    if (auto factory = registeredFactory(clsid))
        return factory->QueryInterface(riid, object);
    // Local-server requests are served by the same in-process libraries.
    return classObjectFromRegistry(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** object)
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
