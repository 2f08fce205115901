// Pins the connector contract's slot positions: a plugin built from the
// documented table must find each operation where the utility calls it.
#include <norbex/Contract.h>

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Under the Itanium C++ ABI (g++, clang) a pointer to a virtual member function
// holds 1 + the slot's byte offset in the vtable.
template <class F>
size_t slotOf(F member)
{
    // Itanium pairs a function word with a this-adjustment, hence two pointers; another size would
    // make the words read below meaningless.
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    EXPECT_EQ(raw[0] & 1, 1u) << "not a virtual function";
    // Slots are pointer-sized, so with 8-byte pointers Invoke reads as 49: (49 - 1) / 8 = slot 6.
    return (raw[0] - 1) / sizeof(void*);
}

using norbex::kFirstOwnSlot;

TEST(ContractLayout, NorbexInterfaceSlots)
{
    EXPECT_EQ(slotOf(&IUnknown::QueryInterface), 0u);
    EXPECT_EQ(slotOf(&IUnknown::Release), 2u);
    EXPECT_EQ(slotOf(&IDispatch::Invoke), 6u);
    EXPECT_EQ(slotOf(&NorbexInterface::InitResources), kFirstOwnSlot + 0);
    EXPECT_EQ(slotOf(&NorbexInterface::Exchange), kFirstOwnSlot + 1);
    EXPECT_EQ(slotOf(&NorbexInterface::FreeResources), kFirstOwnSlot + 2);
    // Own slot 3 lies between FreeResources and this operation, so the offset is 4 though this is
    // the fourth one checked.
    EXPECT_EQ(slotOf(&NorbexInterface::GetErrorDescription), kFirstOwnSlot + 4);
    // Tying the last operation to kLinkOperations makes an operation added or dropped show up here
    // even if the earlier slots stay put.
    EXPECT_EQ(slotOf(&NorbexInterface::SetChannelTerminalParam), kFirstOwnSlot + norbex::kLinkOperations - 1);
}

TEST(ContractLayout, PacketSlotsByPosition)
{
    // Positions count from 1 among the packet's own 112 operations.
    EXPECT_EQ(slotOf(&ISAPacket::Set_OperationCode), kFirstOwnSlot + 8 - 1);
    // Position 9 is own slot 8: the - 1 turns the table's 1-based numbering into an offset.
    EXPECT_EQ(slotOf(&ISAPacket::Get_Status), kFirstOwnSlot + 9 - 1);
    EXPECT_EQ(slotOf(&ISAPacket::Get_CommandResult), kFirstOwnSlot + 17 - 1);
    EXPECT_EQ(slotOf(&ISAPacket::Get_TextResponse), kFirstOwnSlot + 53 - 1);
    EXPECT_EQ(slotOf(&ISAPacket::Set_TerminalID), kFirstOwnSlot + 58 - 1);
    EXPECT_EQ(slotOf(&ISAPacket::Get_ReceiptData), kFirstOwnSlot + 109 - 1);
    EXPECT_EQ(slotOf(&ISAPacket::Unused112), kFirstOwnSlot + norbex::kPacketOperations - 1)
        << "the table has 112 operations";
}

TEST(ContractLayout, MarshallingDeclaresTheSlotsTheInterfacesHave)
{
    // A generic lambda, because each member pointer has its own type and slotOf must be
    // instantiated for each.
    auto check = [](auto member, uint32_t slot) { EXPECT_EQ(slotOf(member), slot); };
    norbex::NorbexInterfaceMarshal::forEachMethod(check);
    norbex::PacketMarshal::forEachMethod(check);
    // slotCount includes the inherited slots, so it equals the last operation's index plus one.
    EXPECT_EQ(norbex::PacketMarshal::description.slotCount, slotOf(&ISAPacket::Unused112) + 1);
    EXPECT_EQ(norbex::NorbexInterfaceMarshal::description.slotCount,
              slotOf(&NorbexInterface::SetChannelTerminalParam) + 1);
    EXPECT_EQ(norbex::NorbexInterfaceMarshal::methods[1].args[0].kind, COMRT_ARG_INOUT_INTERFACE)
        << "Exchange's packets are in-out";
}

// The C view (norbex/norbex.h), compiled as C beside this test.
extern "C" const size_t norbexCLinkSlots[];
// The bounds are unknown on this side, so the loops below take their length from the local lists.
// An entry added here but not in the C file would be read past the end of its array.
extern "C" const size_t norbexCPacketSlots[];
extern "C" const GUID* const norbexCIds[];

TEST(ContractLayout, TheCViewHasTheSlotsAndIdsOfTheCppView)
{
    // Entries must stand in the same order as in norbexCLinkSlots; the last one is the table's
    // length, not a slot.
    const size_t link[] = {
        slotOf(&NorbexInterface::InitResources),           slotOf(&NorbexInterface::Exchange),
        slotOf(&NorbexInterface::FreeResources),           slotOf(&NorbexInterface::GetErrorDescription),
        slotOf(&NorbexInterface::SetChannelTerminalParam), norbex::NorbexInterfaceMarshal::description.slotCount};
    const size_t packet[] = {slotOf(&ISAPacket::Set_OperationCode),       slotOf(&ISAPacket::Get_Status),
                             slotOf(&ISAPacket::Get_CommandResult),       slotOf(&ISAPacket::Get_TextResponse),
                             slotOf(&ISAPacket::Set_TerminalID),          slotOf(&ISAPacket::Get_ReceiptData),
                             norbex::PacketMarshal::description.slotCount};
    for (size_t i = 0; i < std::size(link); ++i)
        EXPECT_EQ(norbexCLinkSlots[i], link[i]) << i;
    for (size_t i = 0; i < std::size(packet); ++i)
        EXPECT_EQ(norbexCPacketSlots[i], packet[i]) << i;
    // Same order as norbexCIds, which holds pointers, hence the dereference in the comparison.
    const GUID ids[] = {CLASS_NorbexLink, CLASS_SAPacket, INorbexLink::kIid, NorbexInterface::kIid,
                        ISAPacket::kIid,  IUnknown::kIid, IDispatch::kIid};
    for (size_t i = 0; i < std::size(ids); ++i)
        EXPECT_EQ(*norbexCIds[i], ids[i]) << comrt::toString(ids[i]);
}

} // namespace
