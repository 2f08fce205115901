/*
 * Implements the COM object through which a caller tests the connection to a terminal.
 * InitResources must succeed first, as it loads the settings the other steps depend on;
 * SetChannelTerminalParam may then open a serial line, and without one Exchange goes over TCP.
 * Exchange turns the request packet into a frame, sends it under a fresh id and copies the answer
 * into the response packet. Unusable arguments come back as a failing HRESULT, while failures of
 * the work itself return S_OK with a code in `result` and a text kept for GetErrorDescription.
 */
#include "Channel.h"
#include "Objects.h"
#include "ResultCodes.h"
#include "Settings.h"

#include <comrt/BStr.h>
#include <pintext/Utf.h>

#include <optional>
#include <random>

namespace standin {

namespace {

class Link final : public Dispatch<INorbexLink, NorbexInterface> {
public:
    // Closes a line that is still open when the last reference goes without a call to
    // FreeResources.
    ~Link() override { closeSerial(); }

    HRESULT STDMETHODCALLTYPE InitResources(int32_t* result) override
    {
        return guarded([&] {
            if (!result)
                return failWith(E_POINTER, "null result argument");
            // The old line and settings go before the new ones are loaded, so a failed load leaves
            // the link uninitialised instead of running on earlier settings.
            closeSerial();
            m_settings.reset();
            auto loaded = loadSettings(settingsPath());
            if (loaded.code != Ok) {
                *result = fail(loaded.code, loaded.description);
                return S_OK;
            }
            m_settings = std::move(loaded.settings);
            *result = succeed();
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE SetChannelTerminalParam(int64_t port, int64_t speed, int64_t dataBits, int64_t parity,
                                                      int64_t stopBits, int64_t flowControl, int32_t* result) override
    {
        return guarded([&] {
            if (!result)
                return failWith(E_POINTER, "null result argument");
            if (!m_settings) {
                *result = fail(NotInitialised, "InitResources has not succeeded");
                return S_OK;
            }
            // Closed before the new port is looked up and opened, as the same device may be asked
            // for again with other settings. If a later step fails, no line is open and Exchange
            // uses TCP.
            closeSerial();
            const std::string device = deviceFor(*m_settings, port);
            if (device.empty()) {
                *result = fail(NoDeviceForPort, "no device is mapped to serial port " + std::to_string(port) + " in " +
                                                    m_settings->file);
                return S_OK;
            }
            const SerialLine line = openSerial(device, speed, dataBits, parity, stopBits, flowControl);
            if (line.code != Ok) {
                *result = fail(line.code, line.description);
                return S_OK;
            }
            // Stored only once the open has succeeded; from here on Exchange takes the serial
            // path. The device name is kept to name the peer in error descriptions.
            m_serial = line.fd;
            m_serialDevice = device;
            *result = succeed();
            return S_OK;
        });
    }

    // Checks run from the arguments to the settings to the operation, so nothing is sent until all
    // have passed. With a read time-out of 30000 ms, a `timeout` of 5000 gives a limit of 5000,
    // one of 60000 gives 30000, and 0 or less also gives 30000.
    HRESULT STDMETHODCALLTYPE Exchange(ISAPacket** request, ISAPacket** response, int32_t timeout,
                                       int32_t* result) override
    {
        return guarded([&] {
            if (!request || !response || !result)
                return failWith(E_POINTER, "null argument to Exchange");
            comrt::ComPtr<IStandinPacket> ownRequest;
            // The fields are reached through IStandinPacket, so a packet that does not offer this
            // interface cannot be read and is refused.
            if (!*request || FAILED(comrt::ComPtr<ISAPacket>(*request).as(ownRequest)))
                return failWith(E_INVALIDARG, "the request packet was not made by this connector");
            if (!m_settings) {
                *result = fail(NotInitialised, "InitResources has not succeeded");
                return S_OK;
            }
            const PacketFields& fields = *ownRequest->Fields();
            if (fields.operationCode != norbex::kTestConnectionOperation) {
                *result = fail(UnsupportedOperation,
                               "operation code " + std::to_string(fields.operationCode) + " is not supported (only " +
                                   std::to_string(norbex::kTestConnectionOperation) + ", test connection)");
                return S_OK;
            }
            // A fresh id per exchange: only the answer that carries it is this exchange's answer.
            const uint32_t requestId = nextRequestId();
            const auto frame =
                pinwire::encode(pinwire::Request{requestId, fields.operationCode, pintext::toUtf8(fields.terminalId)});
            if (!frame) {
                *result = fail(SendFailed, "the terminal identifier is too long to send");
                return S_OK;
            }
            // The caller's time-out bounds the whole exchange; our read time-out may shorten it.
            const int limit = timeout > 0 ? std::min(timeout, m_settings->readTimeoutMs) : m_settings->readTimeoutMs;
            // 0 is a valid descriptor, so only a negative handle means that no serial line is
            // open.
            const Outcome outcome = m_serial >= 0 ? exchangeSerial(m_serial, m_serialDevice, limit, *frame, requestId)
                                                  : exchangeTcp(m_settings->host, m_settings->port,
                                                                m_settings->connectTimeoutMs, limit, *frame, requestId);
            if (outcome.code != Ok) {
                *result = fail(outcome.code, outcome.description);
                return S_OK;
            }
            // Reached only after a successful exchange, so a failed one leaves the caller's
            // response packet as it was.
            if (HRESULT hr = fill(response, outcome.response); FAILED(hr))
                return hr;
            *result = succeed();
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE FreeResources() override
    {
        // Dropping the settings as well makes later calls answer NotInitialised until
        // InitResources succeeds again. The last error text is kept and can still be read.
        closeSerial();
        m_settings.reset();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetErrorDescription(BSTR* text) override
    {
        return guarded([&] {
            if (!text)
                return failWith(E_POINTER, "null out-argument");
            // Reading does not clear the text, so it can be fetched repeatedly; after a success it
            // is empty.
            if (FAILED(comrt::copyToBstr(pintext::fromUtf8(m_lastError), text)))
                return failWith(E_OUTOFMEMORY, "out of memory");
            return S_OK;
        });
    }

private:
    // The response goes into a packet of ours; another one is replaced, as the in/out rule allows.
    HRESULT fill(ISAPacket** response, const pinwire::Response& answer)
    {
        comrt::ComPtr<IStandinPacket> own;
        if (*response)
            comrt::ComPtr<ISAPacket>(*response).as(own);
        // Either the caller passed no packet or one without IStandinPacket. When it is one of
        // ours, the same object is filled in place and the caller's pointer does not change.
        if (!own) {
            comrt::ComPtr<IUnknown> fresh = makePacket();
            comrt::ComPtr<ISAPacket> packet;
            if (!fresh || FAILED(fresh.as(packet)) || FAILED(fresh.as(own)))
                return failWith(E_OUTOFMEMORY, "out of memory");
            // The old packet is released only after the new one is complete, so running out of
            // memory leaves the caller's pointer valid. detach then hands our reference to the
            // caller, who must release it.
            if (*response)
                (*response)->Release();
            *response = packet.detach();
        }
        PacketFields& fields = *own->Fields();
        fields.status = answer.status;
        fields.textResponse = pintext::fromUtf8(answer.textResponse);
        fields.commandResult = answer.commandResult;
        fields.receiptData = pintext::fromUtf8(answer.receiptData);
        return S_OK;
    }

    int32_t fail(int32_t code, const std::string& description)
    {
        // Text and code are set together, so the description belongs to the code being returned.
        m_lastError = description;
        return code;
    }
    int32_t succeed()
    {
        m_lastError.clear();
        return Ok;
    }
    void closeSerial()
    {
        // Qualified because this method hides the free function of the same name. Setting the
        // handle to -1 afterwards makes a second call harmless.
        standin::closeSerial(m_serial);
        m_serial = -1;
        m_serialDevice.clear();
    }

    // Empty until InitResources has succeeded and again after FreeResources; this is the test for
    // an initialised link.
    std::optional<Settings> m_settings;
    SerialHandle m_serial = -1;
    std::string m_serialDevice;
    uint32_t nextRequestId()
    {
        // After 0xFFFFFFFF the increment wraps to 0, and the second one moves on to 1.
        if (++m_lastRequestId == 0) // 0 is never used, so a field left at 0 matches nothing
            ++m_lastRequestId;
        return m_lastRequestId;
    }

    std::string m_lastError;
    // Started at random, so that a terminal cannot take an answer of an earlier link for this one's.
    uint32_t m_lastRequestId = std::random_device()();
};

} // namespace

// Returns an empty pointer when the link could not be created, so the caller has to check it.
comrt::ComPtr<IUnknown> makeLink()
{
    comrt::ComPtr<IUnknown> unknown;
    if (auto link = comrt::make<Link>())
        link.as(unknown);
    return unknown;
}

} // namespace standin
