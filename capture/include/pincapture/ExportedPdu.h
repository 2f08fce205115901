// Wireshark's exported PDU (the payload of LINKTYPE_WIRESHARK_UPPER_PDU):
// a tag that names the dissector, then the bytes it is to read.
#pragma once

#include <string>

namespace capture {

// `bytes` for `dissector` ("data", or "data-text-lines" for words).
std::string exportedPdu(const std::string& bytes, const std::string& dissector = "data");

} // namespace capture
