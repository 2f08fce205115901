// Object creation: class objects registered in this process come first, then the
// registry's in-process server libraries. Loaded libraries stay loaded until the
// process ends, so no object can outlive the code that implements it.
//
// The lock guards the runtime's tables only: it is never held while code of a
// plugin runs (its start-up code, AddRef, Release, a factory), because that code
// may call back into the runtime.
#include "activation.h"

#include "Registry.h"
#include "apartment.h"
#include "guard.h"
#include "remote/Launch.h"

#include <comrt/ComPtr.h>
#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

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
// Loaded libraries by file identity: a path may lead elsewhere next time.
std::map<std::pair<dev_t, ino_t>, void*> g_libraries;

// Refusals and load failures go to standard error and into the thread's error
// information, so that the caller can show which file and why.
HRESULT report(HRESULT status, const std::string& problem)
{
    std::fprintf(stderr, "comrt: %s\n", problem.c_str());
    return comrt::publishError(status, pintext::fromUtf8(problem), u"comrt");
}

SharedFactory registeredFactory(REFCLSID clsid)
{
    std::lock_guard lock(g_mutex);
    for (const auto& [cookie, entry] : g_classes)
        if (entry.clsid == clsid)
            return entry.factory;
    return {};
}

void* loadedLibrary(const struct stat& st)
{
    std::lock_guard lock(g_mutex);
    const auto it = g_libraries.find({st.st_dev, st.st_ino});
    return it == g_libraries.end() ? nullptr : it->second;
}

// Finds the library's DllGetClassObject, loading it on first use from the very
// descriptor that was checked, never by its path again.
HRESULT entryPointOf(const comrt::registry::Lookup& lookup, DllGetClassObjectFn* entry)
{
    const std::string& library = lookup.library;
    void* handle = loadedLibrary(lookup.file.st);
    if (!handle) {
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(lookup.file.fd.get());
        dlerror();
        handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            return report(CO_E_ERRORINDLL, "cannot load " + library + ": " + (why ? why : "unknown reason"));
        }
        // A second load of the same file gave the same handle; either is kept.
        std::lock_guard lock(g_mutex);
        g_libraries.emplace(std::pair{lookup.file.st.st_dev, lookup.file.st.st_ino}, handle);
    }
    dlerror();
    void* symbol = dlsym(handle, "DllGetClassObject");
    if (!symbol) {
        const char* why = dlerror();
        return report(CO_E_ERRORINDLL, library + " has no DllGetClassObject: " + (why ? why : "null symbol"));
    }
    *entry = reinterpret_cast<DllGetClassObjectFn>(symbol);
    return S_OK;
}

HRESULT classObjectFromRegistry(REFCLSID clsid, DWORD clsContext, REFIID riid, void** object)
{
    auto lookup = comrt::registry::find(clsid);
    if (lookup.status != S_OK)
        return lookup.problem.empty() ? lookup.status : report(lookup.status, lookup.problem);
    // As in COM, an entry serves the context it names: a library in process,
    // a hosted library or a server program as a local server.
    if (lookup.served != comrt::registry::Served::InProcess)
        return clsContext & CLSCTX_LOCAL_SERVER ? comrt::remote::remoteClassObject(lookup, clsid, riid, object)
                                                : REGDB_E_CLASSNOTREG;
    if (!(clsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    DllGetClassObjectFn entry = nullptr;
    if (HRESULT hr = entryPointOf(lookup, &entry); FAILED(hr))
        return hr;
    try {
        return entry(clsid, riid, object);
    } catch (...) {
        // A plugin must not throw across its entry point; contain it if it does.
        return report(CO_E_ERRORINDLL, lookup.library + ": DllGetClassObject threw");
    }
}

bool contextSupported(DWORD clsContext) { return clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER); }

} // namespace

namespace comrt {

HRESULT registeredClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    const auto factory = registeredFactory(clsid);
    return factory ? (*factory)->QueryInterface(riid, object) : REGDB_E_CLASSNOTREG;
}

} // namespace comrt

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
        return classObjectFromRegistry(clsid, clsContext, riid, object);
    });
}

HRESULT CoPrepareClass(REFCLSID clsid) noexcept
{
    if (!comrt::threadHasJoined())
        return CO_E_NOTINITIALIZED;
    return comrt::guard([&] {
        if (registeredFactory(clsid))
            return S_FALSE;
        auto lookup = comrt::registry::find(clsid);
        if (lookup.status != S_OK)
            return lookup.status;
        return comrt::remote::prepareServer(lookup, clsid);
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
