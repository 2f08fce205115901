// A minimal connector in C++ (C++20), on the installed kit alone: the
// contract's interfaces (norbex/Contract.h) and the runtime's object base
// (comrt/Object.h), which counts references and answers QueryInterface from
// the list of interfaces an object implements. Its exchange goes to the
// terminal NORBEX_TERMINAL names (HOST:PORT), over the wire protocol, through
// the C example's terminal.c; without one it answers the test itself.
//
//   make && comreg register --out-of-process "$PWD/example-cpp.so"
//   norbex-check        # every check passes (it sets NORBEX_TERMINAL to its scripted terminal)
#include <norbex/Contract.h>

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>

#include "terminal.h"

#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

namespace {

// Lets the link fill packets of its own making: an interface only this library knows.
struct IExamplePacket : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8}");
    virtual void STDMETHODCALLTYPE Asked(int32_t* operation, std::u16string* terminalId) = 0;
    virtual void STDMETHODCALLTYPE Answer(int32_t status, int32_t commandResult, std::u16string text,
                                          std::u16string receipt) = 0;

protected:
    ~IExamplePacket() = default;
};

// No exception may leave a method: what would escape becomes a failure with error info.
template <class F>
HRESULT guarded(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return comrt::publishError(E_OUTOFMEMORY, u"out of memory");
    } catch (...) {
        return comrt::publishError(E_FAIL, u"unexpected failure");
    }
}

// A string handed out is a new copy, which the caller frees.
HRESULT copyOut(const std::u16string& own, BSTR* value)
{
    if (!value)
        return comrt::publishError(E_POINTER, u"a string needs somewhere to go");
    *value = comrt::BStr(own).detach();
    return S_OK;
}

class Packet final : public comrt::DispatchObject<ISAPacket, IExamplePacket> {
public:
    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t value) noexcept override
    {
        m_operationCode = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t* value) noexcept override { return out(m_status, value); }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t* value) noexcept override { return out(m_command, value); }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR* value) noexcept override
    {
        return guarded([&] { return copyOut(m_text, value); });
    }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR* value) noexcept override
    {
        return guarded([&] { return copyOut(m_receipt, value); });
    }
    // A string passed in stays the caller's: keep a copy.
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR value) noexcept override
    {
        return guarded([&] {
            m_terminalId.assign(value ? value : u"", SysStringLen(value));
            return S_OK;
        });
    }
    void STDMETHODCALLTYPE Asked(int32_t* operation, std::u16string* terminalId) override
    {
        *operation = m_operationCode;
        *terminalId = m_terminalId;
    }
    void STDMETHODCALLTYPE Answer(int32_t status, int32_t commandResult, std::u16string text,
                                  std::u16string receipt) override
    {
        m_status = status;
        m_command = commandResult;
        m_text = std::move(text);
        m_receipt = std::move(receipt);
    }

private:
    static HRESULT out(int32_t own, int32_t* value)
    {
        if (!value)
            return comrt::publishError(E_POINTER, u"an integer needs somewhere to go");
        *value = own;
        return S_OK;
    }

    int32_t m_operationCode = 0, m_status = 0, m_command = 0;
    std::u16string m_terminalId, m_text, m_receipt;
};

class Link final : public comrt::DispatchObject<INorbexLink, NorbexInterface> {
public:
    HRESULT STDMETHODCALLTYPE InitResources(int32_t* result) noexcept override
    {
        if (!result)
            return comrt::publishError(E_POINTER, u"InitResources needs somewhere to write its result");
        m_initialised = true; // a real connector opens its port or socket here
        *result = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Exchange(ISAPacket** request, ISAPacket** response, int32_t timeout,
                                       int32_t* result) noexcept override
    {
        if (!request || !response || !*request || !*response || !result)
            return comrt::publishError(E_POINTER, u"Exchange needs a request, a response and a result");
        return guarded([&] {
            if (!m_initialised)
                return resultCode(result, 1, u"InitResources was not called");
            comrt::ComPtr<IExamplePacket> asked, answer;
            if (FAILED((*request)->QueryInterface(IExamplePacket::kIid, asked.putVoid())) ||
                FAILED((*response)->QueryInterface(IExamplePacket::kIid, answer.putVoid())))
                return resultCode(result, 2, u"the packets are not this connector's");
            int32_t operation = 0;
            std::u16string terminalId;
            asked->Asked(&operation, &terminalId);
            const char* terminal = std::getenv("NORBEX_TERMINAL");
            if (!terminal || !*terminal) {
                // No terminal named: the example answers the test itself.
                answer->Answer(0, operation == norbex::kTestConnectionOperation ? 0 : 1, u"EXAMPLE C++ OK",
                               u"EXAMPLE C++ CONNECTOR\r\nNO TERMINAL WAS ASKED");
                return resultCode(result, 0, u"");
            }
            // The request goes to the terminal, and the response holds its answer, field by field.
            const comrt::BStr id(terminalId);
            TerminalAnswer got{};
            OLECHAR error[256] = {};
            const int32_t code =
                terminalExchange(terminal, operation, id.get(), timeout, &got, error, std::size(error));
            if (code != 0)
                return resultCode(result, code, error);
            const auto take = [](BSTR text) {
                std::u16string out(text ? text : u"", SysStringLen(text));
                SysFreeString(text);
                return out;
            };
            std::u16string text = take(got.textResponse), receipt = take(got.receiptData);
            answer->Answer(got.status, got.commandResult, std::move(text), std::move(receipt));
            return resultCode(result, 0, u"");
        });
    }
    HRESULT STDMETHODCALLTYPE FreeResources() noexcept override
    {
        m_initialised = false; // closes what InitResources opened; twice is harmless
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetErrorDescription(BSTR* text) noexcept override
    {
        return guarded([&] { return copyOut(m_lastError, text); });
    }
    HRESULT STDMETHODCALLTYPE SetChannelTerminalParam(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                                      int32_t* result) noexcept override
    {
        if (!result)
            return comrt::publishError(E_POINTER, u"SetChannelTerminalParam needs somewhere to write its result");
        *result = 0; // a real connector switches to the serial port here
        return S_OK;
    }

private:
    HRESULT resultCode(int32_t* result, int32_t code, std::u16string description)
    {
        m_lastError = std::move(description);
        *result = code;
        return S_OK;
    }

    bool m_initialised = false;
    std::u16string m_lastError;
};

template <class T>
class Factory final : public comrt::Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto made = comrt::make<T>();
        return made ? made->QueryInterface(riid, object) : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) noexcept override { return S_OK; }
};

constexpr CLSID kServed[] = {CLASS_NorbexLink, CLASS_SAPacket};

} // namespace

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    comrt::ComPtr<IClassFactory> factory;
    if (clsid == CLASS_NorbexLink)
        factory = comrt::make<Factory<Link>>();
    else if (clsid == CLASS_SAPacket)
        factory = comrt::make<Factory<Packet>>();
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory ? factory->QueryInterface(riid, object) : E_OUTOFMEMORY;
}

// Lets comreg register both classes without naming them.
extern "C" COMRT_API HRESULT STDAPICALLTYPE DllGetClassIds(const CLSID** ids, ULONG* count)
{
    if (!ids || !count)
        return E_POINTER;
    *ids = kServed;
    *count = std::size(kServed);
    return S_OK;
}
