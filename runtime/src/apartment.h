#pragma once

#include <comrt/com.h>

namespace comrt {
bool threadHasJoined();
// The thread's message filter (CoRegisterMessageFilter), or null.
IMessageFilter* threadMessageFilter();
} // namespace comrt
