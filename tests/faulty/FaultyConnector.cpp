// A connector that can be told to fail the way a broken one does: crash on a
// null pointer, abort, exit, or hang inside a chosen operation. Otherwise it
// answers every test with a fixed response.
//
//   FAULTY_CONTROL=/path   a file holding what to do, read at each operation:
//                          "crash:Exchange" (crash, abort, exit or hang; any operation)
//   FAULTY_EVENTS=/path    where each object made and destroyed is noted, with the process id
#include <norbex/Contract.h>

#include <comrt/BStr.h>
#include <comrt/Object.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Opens, appends and closes for every line, so a note is already in the file if the process dies
// straight afterwards, and several processes can add to the same file. Without FAULTY_EVENTS
// nothing is noted.
void event(const char* what)
{
    if (const char* path = std::getenv("FAULTY_EVENTS"))
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s %d\n", what, static_cast<int>(::getpid()));
            std::fclose(f);
        }
}

// Fails as told when `operation` is the one named.
void misbehaveIn(const char* operation)
{
    // The file is read afresh on each call, so a test can change the order while the host is
    // running. An unset variable, a file that can't be opened or an empty one leaves this text
    // empty, and the operation goes on normally.
    char told[64] = {};
    const char* control = std::getenv("FAULTY_CONTROL");
    if (FILE* f = control ? std::fopen(control, "r") : nullptr) {
        if (!std::fgets(told, sizeof told, f))
            told[0] = '\0';
        std::fclose(f);
    }
    told[std::strcspn(told, "\n")] = '\0';
    // For "crash:Exchange" the colon is at index 5: the text after it must equal the operation
    // exactly, and the 5 characters before it become `how`.
    const char* colon = std::strchr(told, ':');
    if (!colon || std::strcmp(colon + 1, operation) != 0)
        return;
    const std::string how(told, static_cast<size_t>(colon - told));
    // Noted before acting, because nothing after the fault would run.
    event(("misbehaving-" + how).c_str());
    if (how == "crash") {
        // volatile keeps the compiler from dropping the write through the null pointer.
        volatile int* nothing = nullptr;
        *nothing = 1;
    } else if (how == "abort") {
        std::abort();
    } else if (how == "exit") {
        ::_exit(3);
    } else if (how == "hang") {
        // pause() returns once a signal handler has run, so the loop is needed to keep the call
        // from ever coming back.
        for (;;)
            ::pause();
    }
}

// Only Get_Status consults the control file; the other methods give their fixed answers whatever
// it holds.
class Packet final : public comrt::DispatchObject<ISAPacket> {
public:
    Packet() { event("+packet"); }
    ~Packet() override { event("-packet"); }
    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t* value) noexcept override
    {
        misbehaveIn("Get_Status");
        *value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t* value) noexcept override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR* value) noexcept override
    {
        return comrt::copyToBstr(u"FAULTY OK", value);
    }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR* value) noexcept override { return comrt::copyToBstr(u"", value); }
};

// InitResources, Exchange and FreeResources consult the control file before they write or return
// anything, so a death there leaves the caller without an answer. The packets passed to Exchange
// are not touched, since each packet already carries its fixed response.
class Link final : public comrt::DispatchObject<INorbexLink, NorbexInterface> {
public:
    Link() { event("+link"); }
    ~Link() override { event("-link"); }
    HRESULT STDMETHODCALLTYPE InitResources(int32_t* result) noexcept override
    {
        misbehaveIn("InitResources");
        *result = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Exchange(ISAPacket**, ISAPacket**, int32_t, int32_t* result) noexcept override
    {
        misbehaveIn("Exchange");
        *result = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeResources() noexcept override
    {
        misbehaveIn("FreeResources");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetErrorDescription(BSTR* text) noexcept override { return comrt::copyToBstr(u"", text); }
    HRESULT STDMETHODCALLTYPE SetChannelTerminalParam(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                                      int32_t* result) noexcept override
    {
        *result = 0;
        return S_OK;
    }
};

template <class T>
class Factory final : public comrt::Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override
    {
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The object survives only through the reference QueryInterface hands out; if the
        // interface is refused, it is destroyed at once and its "-" event is noted.
        return comrt::make<T>()->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) noexcept override { return S_OK; }
};

} // namespace

// The entry point COM looks up in a library to get a class factory. Each request makes a new
// factory, which holds no state, and an unknown class leaves `*object` null.
extern "C" COMRT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    *object = nullptr;
    if (clsid == CLASS_NorbexLink)
        return comrt::make<Factory<Link>>()->QueryInterface(riid, object);
    if (clsid == CLASS_SAPacket)
        return comrt::make<Factory<Packet>>()->QueryInterface(riid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}
