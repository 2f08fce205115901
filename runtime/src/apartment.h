#pragma once

#include <comrt/com.h>

namespace comrt {
bool threadHasJoined();
}
