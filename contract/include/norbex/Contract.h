// The payment connector's contract: class and interface ids, the two interfaces
// with their slots in binary order, and the operation code of a connection test.
// The tester and every plugin that takes the connector's place build on this
// header alone. Slot order is the binary contract: an operation moves only
// together with the component.
#pragma once

#include <comrt/com.h>
#ifndef _WIN32
#include <comrt/Marshal.h>
#endif

#include <cstdint>
#include <iterator>

namespace norbex {

// The operation a connection test asks for.
constexpr int32_t kTestConnectionOperation = 26;

// Operations each interface declares after IUnknown's 3 and IDispatch's 4 slots.
constexpr unsigned kFirstOwnSlot = 7;
constexpr unsigned kLinkOperations = 7;
constexpr unsigned kPacketOperations = 112;

} // namespace norbex

constexpr CLSID CLASS_NorbexLink = comrt::guid("{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}");
constexpr CLSID CLASS_SAPacket = comrt::guid("{F1E92F81-2791-397E-89D4-BB29C88F7FE2}");

// An operation this program never calls: the slot keeps its place in the table,
// and an implementation that does not override it answers E_NOTIMPL.
#define NORBEX_UNUSED_SLOT(n)                                                                                          \
    virtual HRESULT STDMETHODCALLTYPE Unused##n() { return E_NOTIMPL; }

struct ISAPacket;

// The link class's default interface; only ever queried for NorbexInterface.
struct INorbexLink : IDispatch {
    using Base = IDispatch;
    static constexpr IID kIid = comrt::guid("{97EDA552-C24F-354E-8BC1-FC2698A60FB3}");

protected:
    ~INorbexLink() = default;
};

struct NorbexInterface : IDispatch {
    using Base = IDispatch;
    static constexpr IID kIid = comrt::guid("{7EC82459-39CA-467B-9FD2-0ABEDED2F433}");
    virtual HRESULT STDMETHODCALLTYPE InitResources(int32_t* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Exchange(ISAPacket** request, ISAPacket** response, int32_t timeout,
                                               int32_t* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeResources() = 0;
    NORBEX_UNUSED_SLOT(4)
    virtual HRESULT STDMETHODCALLTYPE GetErrorDescription(BSTR* text) = 0;
    NORBEX_UNUSED_SLOT(6)
    virtual HRESULT STDMETHODCALLTYPE SetChannelTerminalParam(int64_t port, int64_t speed, int64_t setting3,
                                                              int64_t setting4, int64_t setting5, int64_t setting6,
                                                              int32_t* result) = 0;

protected:
    ~NorbexInterface() = default;
};

// The request and response packet; 112 operations, six of them used here.
struct ISAPacket : IDispatch {
    using Base = IDispatch;
    static constexpr IID kIid = comrt::guid("{F0170496-1BD8-4336-9D48-15D35239B09E}");
    NORBEX_UNUSED_SLOT(1)
    NORBEX_UNUSED_SLOT(2)
    NORBEX_UNUSED_SLOT(3)
    NORBEX_UNUSED_SLOT(4)
    NORBEX_UNUSED_SLOT(5)
    NORBEX_UNUSED_SLOT(6)
    NORBEX_UNUSED_SLOT(7)
    virtual HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get_Status(int32_t* value) = 0;
    NORBEX_UNUSED_SLOT(10)
    NORBEX_UNUSED_SLOT(11)
    NORBEX_UNUSED_SLOT(12)
    NORBEX_UNUSED_SLOT(13)
    NORBEX_UNUSED_SLOT(14)
    NORBEX_UNUSED_SLOT(15)
    NORBEX_UNUSED_SLOT(16)
    virtual HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t* value) = 0;
    NORBEX_UNUSED_SLOT(18)
    NORBEX_UNUSED_SLOT(19)
    NORBEX_UNUSED_SLOT(20)
    NORBEX_UNUSED_SLOT(21)
    NORBEX_UNUSED_SLOT(22)
    NORBEX_UNUSED_SLOT(23)
    NORBEX_UNUSED_SLOT(24)
    NORBEX_UNUSED_SLOT(25)
    NORBEX_UNUSED_SLOT(26)
    NORBEX_UNUSED_SLOT(27)
    NORBEX_UNUSED_SLOT(28)
    NORBEX_UNUSED_SLOT(29)
    NORBEX_UNUSED_SLOT(30)
    NORBEX_UNUSED_SLOT(31)
    NORBEX_UNUSED_SLOT(32)
    NORBEX_UNUSED_SLOT(33)
    NORBEX_UNUSED_SLOT(34)
    NORBEX_UNUSED_SLOT(35)
    NORBEX_UNUSED_SLOT(36)
    NORBEX_UNUSED_SLOT(37)
    NORBEX_UNUSED_SLOT(38)
    NORBEX_UNUSED_SLOT(39)
    NORBEX_UNUSED_SLOT(40)
    NORBEX_UNUSED_SLOT(41)
    NORBEX_UNUSED_SLOT(42)
    NORBEX_UNUSED_SLOT(43)
    NORBEX_UNUSED_SLOT(44)
    NORBEX_UNUSED_SLOT(45)
    NORBEX_UNUSED_SLOT(46)
    NORBEX_UNUSED_SLOT(47)
    NORBEX_UNUSED_SLOT(48)
    NORBEX_UNUSED_SLOT(49)
    NORBEX_UNUSED_SLOT(50)
    NORBEX_UNUSED_SLOT(51)
    NORBEX_UNUSED_SLOT(52)
    virtual HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR* value) = 0;
    NORBEX_UNUSED_SLOT(54)
    NORBEX_UNUSED_SLOT(55)
    NORBEX_UNUSED_SLOT(56)
    NORBEX_UNUSED_SLOT(57)
    virtual HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR value) = 0;
    NORBEX_UNUSED_SLOT(59)
    NORBEX_UNUSED_SLOT(60)
    NORBEX_UNUSED_SLOT(61)
    NORBEX_UNUSED_SLOT(62)
    NORBEX_UNUSED_SLOT(63)
    NORBEX_UNUSED_SLOT(64)
    NORBEX_UNUSED_SLOT(65)
    NORBEX_UNUSED_SLOT(66)
    NORBEX_UNUSED_SLOT(67)
    NORBEX_UNUSED_SLOT(68)
    NORBEX_UNUSED_SLOT(69)
    NORBEX_UNUSED_SLOT(70)
    NORBEX_UNUSED_SLOT(71)
    NORBEX_UNUSED_SLOT(72)
    NORBEX_UNUSED_SLOT(73)
    NORBEX_UNUSED_SLOT(74)
    NORBEX_UNUSED_SLOT(75)
    NORBEX_UNUSED_SLOT(76)
    NORBEX_UNUSED_SLOT(77)
    NORBEX_UNUSED_SLOT(78)
    NORBEX_UNUSED_SLOT(79)
    NORBEX_UNUSED_SLOT(80)
    NORBEX_UNUSED_SLOT(81)
    NORBEX_UNUSED_SLOT(82)
    NORBEX_UNUSED_SLOT(83)
    NORBEX_UNUSED_SLOT(84)
    NORBEX_UNUSED_SLOT(85)
    NORBEX_UNUSED_SLOT(86)
    NORBEX_UNUSED_SLOT(87)
    NORBEX_UNUSED_SLOT(88)
    NORBEX_UNUSED_SLOT(89)
    NORBEX_UNUSED_SLOT(90)
    NORBEX_UNUSED_SLOT(91)
    NORBEX_UNUSED_SLOT(92)
    NORBEX_UNUSED_SLOT(93)
    NORBEX_UNUSED_SLOT(94)
    NORBEX_UNUSED_SLOT(95)
    NORBEX_UNUSED_SLOT(96)
    NORBEX_UNUSED_SLOT(97)
    NORBEX_UNUSED_SLOT(98)
    NORBEX_UNUSED_SLOT(99)
    NORBEX_UNUSED_SLOT(100)
    NORBEX_UNUSED_SLOT(101)
    NORBEX_UNUSED_SLOT(102)
    NORBEX_UNUSED_SLOT(103)
    NORBEX_UNUSED_SLOT(104)
    NORBEX_UNUSED_SLOT(105)
    NORBEX_UNUSED_SLOT(106)
    NORBEX_UNUSED_SLOT(107)
    NORBEX_UNUSED_SLOT(108)
    virtual HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR* value) = 0;
    NORBEX_UNUSED_SLOT(110)
    NORBEX_UNUSED_SLOT(111)
    NORBEX_UNUSED_SLOT(112)

protected:
    ~ISAPacket() = default;
};

#undef NORBEX_UNUSED_SLOT

namespace norbex {

// A packet operation's slot from its position among the packet's own operations (from 1).
constexpr uint32_t packetSlot(uint32_t position) { return kFirstOwnSlot + position - 1; }

#ifndef _WIN32 // marshalling is the runtime's: on Windows, COM's own proxies cross
// How the contract's interfaces cross to a connector hosted in a process of its own.
using LinkMarshal = comrt::Marshal<INorbexLink, kFirstOwnSlot>;
using NorbexInterfaceMarshal =
    comrt::Marshal<NorbexInterface, kFirstOwnSlot + kLinkOperations,
                   comrt::Method<&NorbexInterface::InitResources, kFirstOwnSlot + 0>,
                   comrt::Method<&NorbexInterface::Exchange, kFirstOwnSlot + 1>,
                   comrt::Method<&NorbexInterface::FreeResources, kFirstOwnSlot + 2>,
                   comrt::Method<&NorbexInterface::GetErrorDescription, kFirstOwnSlot + 4>,
                   comrt::Method<&NorbexInterface::SetChannelTerminalParam, kFirstOwnSlot + 6>>;
using PacketMarshal = comrt::Marshal<
    ISAPacket, kFirstOwnSlot + kPacketOperations, comrt::Method<&ISAPacket::Set_OperationCode, packetSlot(8)>,
    comrt::Method<&ISAPacket::Get_Status, packetSlot(9)>, comrt::Method<&ISAPacket::Get_CommandResult, packetSlot(17)>,
    comrt::Method<&ISAPacket::Get_TextResponse, packetSlot(53)>,
    comrt::Method<&ISAPacket::Set_TerminalID, packetSlot(58)>,
    comrt::Method<&ISAPacket::Get_ReceiptData, packetSlot(109)>>;

// The names of the operations the tester calls, by slot, for the messages that say in which call a host died.
inline void nameInterfaces()
{
    const char* link[kFirstOwnSlot + kLinkOperations] = {};
    link[kFirstOwnSlot + 0] = "InitResources";
    link[kFirstOwnSlot + 1] = "Exchange";
    link[kFirstOwnSlot + 2] = "FreeResources";
    link[kFirstOwnSlot + 4] = "GetErrorDescription";
    link[kFirstOwnSlot + 6] = "SetChannelTerminalParam";
    CoNameInterface(NorbexInterface::kIid, "NorbexInterface", link, std::size(link));
    const char* packet[kFirstOwnSlot + kPacketOperations] = {};
    packet[packetSlot(8)] = "Set_OperationCode";
    packet[packetSlot(9)] = "Get_Status";
    packet[packetSlot(17)] = "Get_CommandResult";
    packet[packetSlot(53)] = "Get_TextResponse";
    packet[packetSlot(58)] = "Set_TerminalID";
    packet[packetSlot(109)] = "Get_ReceiptData";
    CoNameInterface(ISAPacket::kIid, "ISAPacket", packet, std::size(packet));
    CoNameInterface(INorbexLink::kIid, "INorbexLink", nullptr, 0);
}

// Makes the contract's interfaces marshallable in this process.
inline void registerMarshalling()
{
    LinkMarshal::registerWithRuntime();
    NorbexInterfaceMarshal::registerWithRuntime();
    PacketMarshal::registerWithRuntime();
    nameInterfaces();
}

#endif

} // namespace norbex
