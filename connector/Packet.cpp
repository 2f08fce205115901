/*
 * Keeps one record of request and answer behind two interfaces. A caller sets the operation code
 * and terminal id and reads the answer through ISAPacket, while code inside the plugin reaches the
 * whole record through IStandinPacket. The getters share two helpers, so a null out-pointer gives
 * E_POINTER with error info.
 */
#include "Objects.h"

#include <comrt/BStr.h>

namespace standin {

namespace {

HRESULT copyOut(const std::u16string& text, BSTR* out)
{
    if (!out)
        return failWith(E_POINTER, "null out-argument");
    return SUCCEEDED(comrt::copyToBstr(text, out)) ? S_OK : failWith(E_OUTOFMEMORY, "out of memory");
}

template <class T>
HRESULT valueOut(const T& value, T* out)
{
    if (!out)
        return failWith(E_POINTER, "null out-argument");
    *out = value;
    return S_OK;
}

class Packet final : public Dispatch<ISAPacket, IStandinPacket> {
public:
    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t value) override
    {
        m_fields.operationCode = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR value) override
    {
        // Assigning the text may throw std::bad_alloc, which guarded turns into E_OUTOFMEMORY.
        return guarded([&] {
            m_fields.terminalId.assign(comrt::view(value));
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t* value) override { return valueOut(m_fields.status, value); }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t* value) override
    {
        return valueOut(m_fields.commandResult, value);
    }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR* value) override { return copyOut(m_fields.textResponse, value); }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR* value) override { return copyOut(m_fields.receiptData, value); }

    // The pointer aims into this object, so it holds only while the caller keeps a reference to
    // the packet.
    PacketFields* STDMETHODCALLTYPE Fields() override { return &m_fields; }

private:
    PacketFields m_fields;
};

} // namespace

comrt::ComPtr<IUnknown> makePacket()
{
    comrt::ComPtr<IUnknown> unknown;
    // When no packet could be made, the result stays empty, and Factory::CreateInstance reports
    // that as E_OUTOFMEMORY.
    if (auto packet = comrt::make<Packet>())
        packet.as(unknown);
    return unknown;
}

} // namespace standin
