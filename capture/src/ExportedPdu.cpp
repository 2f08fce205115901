/*
 * Puts a big-endian tag list, closed by an empty tag, in front of the payload.
 */
#include <pincapture/ExportedPdu.h>

#include "Bytes.h"

namespace capture {

std::string exportedPdu(const std::string& bytes, const std::string& dissector)
{
    using namespace capture::bytes;
    std::string pdu;
    // Rounds up to a multiple of four: 15 characters give 16, 4 stay 4.
    const size_t padded = (dissector.size() + 3) & ~size_t(3);
    u16be(pdu, 12); // EXP_PDU_TAG_DISSECTOR_NAME, its name padded with NULs
    u16be(pdu, uint16_t(padded));
    pdu += dissector;
    pad4(pdu);
    u16be(pdu, 0); // EXP_PDU_TAG_END_OF_OPT
    u16be(pdu, 0);
    return pdu + bytes;
}

} // namespace capture
