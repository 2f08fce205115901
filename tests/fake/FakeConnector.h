// A scriptable connector registered in-process: tests run the real window
// against it, choose every result code, description and framework failure, and
// read back every call it received.
#pragma once

#include <norbex/Contract.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct Failure {
    HRESULT status = E_FAIL;
    std::u16string description; // published as error info when not empty
};

struct Response {
    int32_t status = 0;
    std::u16string text;
    int32_t commandResult = 0;
    std::u16string receipt;
};

enum class PacketChange { Keep, Replace, Clear };

struct Script {
    int32_t initResult = 0;
    int32_t channelResult = 0;
    int32_t exchangeResult = 0;
    std::u16string description = u"fake description";
    Response response;
    PacketChange requestChange = PacketChange::Keep;
    PacketChange responseChange = PacketChange::Keep;
    // Framework failures by operation name ("InitResources", "Get_Status", ...);
    // "CreateLink" and "CreatePacket" fail the creation, "NorbexInterface" makes
    // the link refuse that interface.
    std::map<std::string, Failure> failures;
    // Which packet creation fails with failures["CreatePacket"] (1 = request).
    int failingPacket = 1;
    // False: Get_Status and Get_CommandResult succeed without writing their out-argument.
    bool writeIntegers = true;
    // Runs inside Exchange, while the window waits for it.
    std::function<void()> duringExchange;
};

struct Call {
    std::string name;
    std::vector<int64_t> numbers;
    std::u16string text;
    bool operator==(const Call&) const = default;
};

// Registers the link and packet classes for its lifetime.
class Connector {
public:
    Connector();
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    Script script;
    std::vector<Call> calls;

    std::optional<Call> find(const std::string& name) const;

    // Link and packet objects alive now (any Connector's).
    static int liveLinks();
    static int livePackets();

private:
    DWORD m_linkCookie = 0;
    DWORD m_packetCookie = 0;
};

} // namespace fake
