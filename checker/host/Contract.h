// The contract's calls as the tester makes them, slot by slot, through the
// checks of Calls.h, with the out-arguments watched: an integer out-argument
// sits in eight bytes of a known pattern, so that a slot that writes a pointer
// there (another method's, when a table is shifted) is seen.
#pragma once

#include "Calls.h"

#include <norbex/norbex.h>

#include <optional>
#include <string>

namespace check {

constexpr unsigned kInitResources = 7, kExchange = 8, kFreeResources = 9, kGetErrorDescription = 11,
                   kSetChannelTerminalParam = 13;
constexpr unsigned kSetOperationCode = 14, kGetStatus = 15, kGetCommandResult = 23, kGetTextResponse = 59,
                   kSetTerminalID = 64, kGetReceiptData = 115;

// An integer the callee writes, or leaves as it was.
struct IntOut {
    std::optional<int32_t> value; // nothing when the callee left it unwritten
    Outcome outcome;
};
// A string the callee hands out; the caller (this host) owns and frees it.
struct TextOut {
    BSTR text = nullptr;
    bool written = false;
    Outcome outcome;
};

IntOut callInt(const char* name, void* object, unsigned slot);
TextOut callText(const char* name, void* object, unsigned slot);
IntOut initResources(void* link);
IntOut setChannel(void* link, int64_t port);
IntOut exchange(void* link, void** request, void** response, int32_t timeout);
Outcome freeResources(void* link);
// The link's description of its last result code, freed again.
std::string errorDescription(void* link);
Outcome setOperationCode(void* packet, int32_t code);
Outcome setTerminalId(void* packet, const std::u16string& id);

// Releases `object` through its table (null is fine); `name` says whose Release it is.
void release(void* object, const char* name = "IUnknown.Release");
// QueryInterface through slot 0; null when refused.
void* query(void* object, const IID& iid, HRESULT* hr = nullptr);
// What create() says of an object that its factory destroyed before handing it out (said already).
constexpr HRESULT kObjectDestroyed = static_cast<HRESULT>(0x80040DEAu);
// Creates a class in process, as the tester does (IUnknown first, then `iid`); null on failure.
void* create(const CLSID& clsid, const IID& iid, const char* name, HRESULT* hr = nullptr);
// From now on create() makes objects in a local server (a Windows DLL's Wine host), through proxies.
void createInLocalServers();

std::string utf8(const OLECHAR* text);

} // namespace check
