// The client's side of a host's line record (comrt/LineRecord.h): the memory
// file made for each host started, and the client's own records in it.
#pragma once

#include "UniqueFd.h"

#include <comrt/LineRecord.h>

#include <cstdint>
#include <string>

namespace comrt::remote {

// A fresh record, its header written; empty when none can be made.
registry::UniqueFd makeLineRecord();

// Appends one record of the client's (a call it made into the host).
void noteLine(int record, uint16_t kind, int32_t value, int64_t extra, const std::string& text, uint16_t flags = 0);

} // namespace comrt::remote
