/* The C view of the contract, as a C connector sees it: where each slot is and
 * which ids it names, for the layout test to hold against the C++ view. */
#include <norbex/norbex.h>

#include <stddef.h>

#define SLOT(table, member) (offsetof(table, member) / sizeof(void*))

const size_t norbexCLinkSlots[] = {
    SLOT(NorbexInterfaceVtbl, InitResources),           SLOT(NorbexInterfaceVtbl, Exchange),
    SLOT(NorbexInterfaceVtbl, FreeResources),           SLOT(NorbexInterfaceVtbl, GetErrorDescription),
    SLOT(NorbexInterfaceVtbl, SetChannelTerminalParam), sizeof(NorbexInterfaceVtbl) / sizeof(void*),
};
const size_t norbexCPacketSlots[] = {
    SLOT(ISAPacketVtbl, Set_OperationCode), SLOT(ISAPacketVtbl, Get_Status),     SLOT(ISAPacketVtbl, Get_CommandResult),
    SLOT(ISAPacketVtbl, Get_TextResponse),  SLOT(ISAPacketVtbl, Set_TerminalID), SLOT(ISAPacketVtbl, Get_ReceiptData),
    sizeof(ISAPacketVtbl) / sizeof(void*),
};
const GUID* const norbexCIds[] = {&CLSID_NorbexLink, &CLSID_SAPacket, &IID_INorbexLink, &IID_NorbexInterface,
                                  &IID_ISAPacket,    &IID_IUnknown,   &IID_IDispatch};
