// The check host's own BSTR allocator. It takes the place of the runtime's
// (the host exports SysAllocString and its kin, and the dynamic linker binds
// the connector's and the runtime's calls to these): every string lives on
// pages of its own, and a freed one stays there, unreadable, for a while, so
// that a string freed twice, freed by the wrong side, or used after it was
// freed is caught in the act and named by the call that did it.
#pragma once

#include <comrt/comrt.h>

#include <string>

namespace check::strings {

// Installs the handler that tells a use of a freed string from a crash.
void install();

// What the string is, for the messages about it ("the in-string of ISAPacket.Set_TerminalID").
void label(BSTR text, const std::string& what);
// Marks `text` as the caller's: a callee that frees it breaks the rule.
void callerOwns(BSTR text, bool owned);

enum class State { Unknown, Live, Freed };
State stateOf(BSTR text);
// Strings allocated and not freed.
size_t live();

// Frees a string the host received, as the caller does; says so when it is not a live string.
void freeReceived(BSTR text, const std::string& what, const char* call);

} // namespace check::strings
