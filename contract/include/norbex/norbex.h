/* The payment connector's contract for C (C11) and C++: the class and
 * interface ids, the two interfaces as vtable structs with every slot in binary
 * order, and the operation code of a connection test. A connector written in C
 * builds on this header and comrt/comrt.h alone; in C++ the interfaces are
 * classes (norbex/Contract.h), unless CINTERFACE is defined.
 *
 * Slot order is the binary contract: the tester calls an operation by its
 * place in the table, so a missing, extra or misplaced slot makes it call
 * another one. Slots the tester never calls keep their place; they may answer
 * E_NOTIMPL. */
#ifndef NORBEX_NORBEX_H
#define NORBEX_NORBEX_H

#include <comrt/comrt.h>

/* The operation a connection test asks for (ISAPacket.Set_OperationCode). */
enum { NORBEX_TEST_CONNECTION_OPERATION = 26 };
/* Every slot of each table: IUnknown's 3, IDispatch's 4, then the interface's own. */
enum { NORBEX_LINK_SLOTS = 7 + 7, NORBEX_PACKET_SLOTS = 7 + 112 };

COMRT_GUID(CLSID_NorbexLink, 0x5EABB9F7, 0x5AEE, 0x304B, 0x86, 0xC1, 0xD6, 0x20, 0xED, 0xE4, 0x53, 0x3F)
COMRT_GUID(CLSID_SAPacket, 0xF1E92F81, 0x2791, 0x397E, 0x89, 0xD4, 0xBB, 0x29, 0xC8, 0x8F, 0x7F, 0xE2)
/* The link class's default interface, which the tester asks for first; it then asks for NorbexInterface. */
COMRT_GUID(IID_INorbexLink, 0x97EDA552, 0xC24F, 0x354E, 0x8B, 0xC1, 0xFC, 0x26, 0x98, 0xA6, 0x0F, 0xB3)
COMRT_GUID(IID_NorbexInterface, 0x7EC82459, 0x39CA, 0x467B, 0x9F, 0xD2, 0x0A, 0xBE, 0xDE, 0xD2, 0xF4, 0x33)
COMRT_GUID(IID_ISAPacket, 0xF0170496, 0x1BD8, 0x4336, 0x9D, 0x48, 0x15, 0xD3, 0x52, 0x39, 0xB0, 0x9E)

#if !defined(__cplusplus) || defined(CINTERFACE)

typedef struct INorbexLink INorbexLink;
typedef struct NorbexInterface NorbexInterface;
typedef struct ISAPacket ISAPacket;

/* A slot the tester never calls: it takes the interface pointer alone. */
#define NORBEX_UNUSED(I, name) HRESULT(STDMETHODCALLTYPE* name)(I * This);

typedef struct INorbexLinkVtbl {
    COMRT_IDISPATCH_SLOTS(INorbexLink)
} INorbexLinkVtbl;
struct INorbexLink {
    const INorbexLinkVtbl* lpVtbl;
};

typedef struct NorbexInterfaceVtbl {
    COMRT_IDISPATCH_SLOTS(NorbexInterface)
    /* 1, slot  7 */ HRESULT(STDMETHODCALLTYPE* InitResources)(NorbexInterface* This, int32_t* result);
    /* 2, slot  8 */ HRESULT(STDMETHODCALLTYPE* Exchange)(NorbexInterface* This, ISAPacket** request,
                                                          ISAPacket** response, int32_t timeout, int32_t* result);
    /* 3, slot  9 */ HRESULT(STDMETHODCALLTYPE* FreeResources)(NorbexInterface* This);
    /* 4, slot 10 */ NORBEX_UNUSED(NorbexInterface, Unused4)
    /* 5, slot 11 */ HRESULT(STDMETHODCALLTYPE* GetErrorDescription)(NorbexInterface* This, BSTR* text);
    /* 6, slot 12 */ NORBEX_UNUSED(NorbexInterface, Unused6)
    /* 7, slot 13 */ HRESULT(STDMETHODCALLTYPE* SetChannelTerminalParam)(NorbexInterface* This, int64_t port,
                                                                         int64_t speed, int64_t setting3,
                                                                         int64_t setting4, int64_t setting5,
                                                                         int64_t setting6, int32_t* result);
} NorbexInterfaceVtbl;
struct NorbexInterface {
    const NorbexInterfaceVtbl* lpVtbl;
};

/* 112 operations, by their position (from 1) and slot. */
typedef struct ISAPacketVtbl {
    COMRT_IDISPATCH_SLOTS(ISAPacket)
    /*   1, slot   7 */ NORBEX_UNUSED(ISAPacket, Unused1)
    /*   2, slot   8 */ NORBEX_UNUSED(ISAPacket, Unused2)
    /*   3, slot   9 */ NORBEX_UNUSED(ISAPacket, Unused3)
    /*   4, slot  10 */ NORBEX_UNUSED(ISAPacket, Unused4)
    /*   5, slot  11 */ NORBEX_UNUSED(ISAPacket, Unused5)
    /*   6, slot  12 */ NORBEX_UNUSED(ISAPacket, Unused6)
    /*   7, slot  13 */ NORBEX_UNUSED(ISAPacket, Unused7)
    /*   8, slot  14 */ HRESULT(STDMETHODCALLTYPE* Set_OperationCode)(ISAPacket* This, int32_t value);
    /*   9, slot  15 */ HRESULT(STDMETHODCALLTYPE* Get_Status)(ISAPacket* This, int32_t* value);
    /*  10, slot  16 */ NORBEX_UNUSED(ISAPacket, Unused10)
    /*  11, slot  17 */ NORBEX_UNUSED(ISAPacket, Unused11)
    /*  12, slot  18 */ NORBEX_UNUSED(ISAPacket, Unused12)
    /*  13, slot  19 */ NORBEX_UNUSED(ISAPacket, Unused13)
    /*  14, slot  20 */ NORBEX_UNUSED(ISAPacket, Unused14)
    /*  15, slot  21 */ NORBEX_UNUSED(ISAPacket, Unused15)
    /*  16, slot  22 */ NORBEX_UNUSED(ISAPacket, Unused16)
    /*  17, slot  23 */ HRESULT(STDMETHODCALLTYPE* Get_CommandResult)(ISAPacket* This, int32_t* value);
    /*  18, slot  24 */ NORBEX_UNUSED(ISAPacket, Unused18)
    /*  19, slot  25 */ NORBEX_UNUSED(ISAPacket, Unused19)
    /*  20, slot  26 */ NORBEX_UNUSED(ISAPacket, Unused20)
    /*  21, slot  27 */ NORBEX_UNUSED(ISAPacket, Unused21)
    /*  22, slot  28 */ NORBEX_UNUSED(ISAPacket, Unused22)
    /*  23, slot  29 */ NORBEX_UNUSED(ISAPacket, Unused23)
    /*  24, slot  30 */ NORBEX_UNUSED(ISAPacket, Unused24)
    /*  25, slot  31 */ NORBEX_UNUSED(ISAPacket, Unused25)
    /*  26, slot  32 */ NORBEX_UNUSED(ISAPacket, Unused26)
    /*  27, slot  33 */ NORBEX_UNUSED(ISAPacket, Unused27)
    /*  28, slot  34 */ NORBEX_UNUSED(ISAPacket, Unused28)
    /*  29, slot  35 */ NORBEX_UNUSED(ISAPacket, Unused29)
    /*  30, slot  36 */ NORBEX_UNUSED(ISAPacket, Unused30)
    /*  31, slot  37 */ NORBEX_UNUSED(ISAPacket, Unused31)
    /*  32, slot  38 */ NORBEX_UNUSED(ISAPacket, Unused32)
    /*  33, slot  39 */ NORBEX_UNUSED(ISAPacket, Unused33)
    /*  34, slot  40 */ NORBEX_UNUSED(ISAPacket, Unused34)
    /*  35, slot  41 */ NORBEX_UNUSED(ISAPacket, Unused35)
    /*  36, slot  42 */ NORBEX_UNUSED(ISAPacket, Unused36)
    /*  37, slot  43 */ NORBEX_UNUSED(ISAPacket, Unused37)
    /*  38, slot  44 */ NORBEX_UNUSED(ISAPacket, Unused38)
    /*  39, slot  45 */ NORBEX_UNUSED(ISAPacket, Unused39)
    /*  40, slot  46 */ NORBEX_UNUSED(ISAPacket, Unused40)
    /*  41, slot  47 */ NORBEX_UNUSED(ISAPacket, Unused41)
    /*  42, slot  48 */ NORBEX_UNUSED(ISAPacket, Unused42)
    /*  43, slot  49 */ NORBEX_UNUSED(ISAPacket, Unused43)
    /*  44, slot  50 */ NORBEX_UNUSED(ISAPacket, Unused44)
    /*  45, slot  51 */ NORBEX_UNUSED(ISAPacket, Unused45)
    /*  46, slot  52 */ NORBEX_UNUSED(ISAPacket, Unused46)
    /*  47, slot  53 */ NORBEX_UNUSED(ISAPacket, Unused47)
    /*  48, slot  54 */ NORBEX_UNUSED(ISAPacket, Unused48)
    /*  49, slot  55 */ NORBEX_UNUSED(ISAPacket, Unused49)
    /*  50, slot  56 */ NORBEX_UNUSED(ISAPacket, Unused50)
    /*  51, slot  57 */ NORBEX_UNUSED(ISAPacket, Unused51)
    /*  52, slot  58 */ NORBEX_UNUSED(ISAPacket, Unused52)
    /*  53, slot  59 */ HRESULT(STDMETHODCALLTYPE* Get_TextResponse)(ISAPacket* This, BSTR* value);
    /*  54, slot  60 */ NORBEX_UNUSED(ISAPacket, Unused54)
    /*  55, slot  61 */ NORBEX_UNUSED(ISAPacket, Unused55)
    /*  56, slot  62 */ NORBEX_UNUSED(ISAPacket, Unused56)
    /*  57, slot  63 */ NORBEX_UNUSED(ISAPacket, Unused57)
    /*  58, slot  64 */ HRESULT(STDMETHODCALLTYPE* Set_TerminalID)(ISAPacket* This, BSTR value);
    /*  59, slot  65 */ NORBEX_UNUSED(ISAPacket, Unused59)
    /*  60, slot  66 */ NORBEX_UNUSED(ISAPacket, Unused60)
    /*  61, slot  67 */ NORBEX_UNUSED(ISAPacket, Unused61)
    /*  62, slot  68 */ NORBEX_UNUSED(ISAPacket, Unused62)
    /*  63, slot  69 */ NORBEX_UNUSED(ISAPacket, Unused63)
    /*  64, slot  70 */ NORBEX_UNUSED(ISAPacket, Unused64)
    /*  65, slot  71 */ NORBEX_UNUSED(ISAPacket, Unused65)
    /*  66, slot  72 */ NORBEX_UNUSED(ISAPacket, Unused66)
    /*  67, slot  73 */ NORBEX_UNUSED(ISAPacket, Unused67)
    /*  68, slot  74 */ NORBEX_UNUSED(ISAPacket, Unused68)
    /*  69, slot  75 */ NORBEX_UNUSED(ISAPacket, Unused69)
    /*  70, slot  76 */ NORBEX_UNUSED(ISAPacket, Unused70)
    /*  71, slot  77 */ NORBEX_UNUSED(ISAPacket, Unused71)
    /*  72, slot  78 */ NORBEX_UNUSED(ISAPacket, Unused72)
    /*  73, slot  79 */ NORBEX_UNUSED(ISAPacket, Unused73)
    /*  74, slot  80 */ NORBEX_UNUSED(ISAPacket, Unused74)
    /*  75, slot  81 */ NORBEX_UNUSED(ISAPacket, Unused75)
    /*  76, slot  82 */ NORBEX_UNUSED(ISAPacket, Unused76)
    /*  77, slot  83 */ NORBEX_UNUSED(ISAPacket, Unused77)
    /*  78, slot  84 */ NORBEX_UNUSED(ISAPacket, Unused78)
    /*  79, slot  85 */ NORBEX_UNUSED(ISAPacket, Unused79)
    /*  80, slot  86 */ NORBEX_UNUSED(ISAPacket, Unused80)
    /*  81, slot  87 */ NORBEX_UNUSED(ISAPacket, Unused81)
    /*  82, slot  88 */ NORBEX_UNUSED(ISAPacket, Unused82)
    /*  83, slot  89 */ NORBEX_UNUSED(ISAPacket, Unused83)
    /*  84, slot  90 */ NORBEX_UNUSED(ISAPacket, Unused84)
    /*  85, slot  91 */ NORBEX_UNUSED(ISAPacket, Unused85)
    /*  86, slot  92 */ NORBEX_UNUSED(ISAPacket, Unused86)
    /*  87, slot  93 */ NORBEX_UNUSED(ISAPacket, Unused87)
    /*  88, slot  94 */ NORBEX_UNUSED(ISAPacket, Unused88)
    /*  89, slot  95 */ NORBEX_UNUSED(ISAPacket, Unused89)
    /*  90, slot  96 */ NORBEX_UNUSED(ISAPacket, Unused90)
    /*  91, slot  97 */ NORBEX_UNUSED(ISAPacket, Unused91)
    /*  92, slot  98 */ NORBEX_UNUSED(ISAPacket, Unused92)
    /*  93, slot  99 */ NORBEX_UNUSED(ISAPacket, Unused93)
    /*  94, slot 100 */ NORBEX_UNUSED(ISAPacket, Unused94)
    /*  95, slot 101 */ NORBEX_UNUSED(ISAPacket, Unused95)
    /*  96, slot 102 */ NORBEX_UNUSED(ISAPacket, Unused96)
    /*  97, slot 103 */ NORBEX_UNUSED(ISAPacket, Unused97)
    /*  98, slot 104 */ NORBEX_UNUSED(ISAPacket, Unused98)
    /*  99, slot 105 */ NORBEX_UNUSED(ISAPacket, Unused99)
    /* 100, slot 106 */ NORBEX_UNUSED(ISAPacket, Unused100)
    /* 101, slot 107 */ NORBEX_UNUSED(ISAPacket, Unused101)
    /* 102, slot 108 */ NORBEX_UNUSED(ISAPacket, Unused102)
    /* 103, slot 109 */ NORBEX_UNUSED(ISAPacket, Unused103)
    /* 104, slot 110 */ NORBEX_UNUSED(ISAPacket, Unused104)
    /* 105, slot 111 */ NORBEX_UNUSED(ISAPacket, Unused105)
    /* 106, slot 112 */ NORBEX_UNUSED(ISAPacket, Unused106)
    /* 107, slot 113 */ NORBEX_UNUSED(ISAPacket, Unused107)
    /* 108, slot 114 */ NORBEX_UNUSED(ISAPacket, Unused108)
    /* 109, slot 115 */ HRESULT(STDMETHODCALLTYPE* Get_ReceiptData)(ISAPacket* This, BSTR* value);
    /* 110, slot 116 */ NORBEX_UNUSED(ISAPacket, Unused110)
    /* 111, slot 117 */ NORBEX_UNUSED(ISAPacket, Unused111)
    /* 112, slot 118 */ NORBEX_UNUSED(ISAPacket, Unused112)
} ISAPacketVtbl;
struct ISAPacket {
    const ISAPacketVtbl* lpVtbl;
};

#ifdef COBJMACROS
#define NorbexInterface_QueryInterface(This, riid, object) (This)->lpVtbl->QueryInterface(This, riid, object)
#define NorbexInterface_AddRef(This) (This)->lpVtbl->AddRef(This)
#define NorbexInterface_Release(This) (This)->lpVtbl->Release(This)
#define NorbexInterface_InitResources(This, result) (This)->lpVtbl->InitResources(This, result)
#define NorbexInterface_Exchange(This, request, response, timeout, result)                                             \
    (This)->lpVtbl->Exchange(This, request, response, timeout, result)
#define NorbexInterface_FreeResources(This) (This)->lpVtbl->FreeResources(This)
#define NorbexInterface_GetErrorDescription(This, text) (This)->lpVtbl->GetErrorDescription(This, text)
#define NorbexInterface_SetChannelTerminalParam(This, port, speed, s3, s4, s5, s6, result)                             \
    (This)->lpVtbl->SetChannelTerminalParam(This, port, speed, s3, s4, s5, s6, result)
#define ISAPacket_QueryInterface(This, riid, object) (This)->lpVtbl->QueryInterface(This, riid, object)
#define ISAPacket_AddRef(This) (This)->lpVtbl->AddRef(This)
#define ISAPacket_Release(This) (This)->lpVtbl->Release(This)
#define ISAPacket_Set_OperationCode(This, value) (This)->lpVtbl->Set_OperationCode(This, value)
#define ISAPacket_Get_Status(This, value) (This)->lpVtbl->Get_Status(This, value)
#define ISAPacket_Get_CommandResult(This, value) (This)->lpVtbl->Get_CommandResult(This, value)
#define ISAPacket_Get_TextResponse(This, value) (This)->lpVtbl->Get_TextResponse(This, value)
#define ISAPacket_Set_TerminalID(This, value) (This)->lpVtbl->Set_TerminalID(This, value)
#define ISAPacket_Get_ReceiptData(This, value) (This)->lpVtbl->Get_ReceiptData(This, value)
#endif

#endif /* the C view */

#endif /* NORBEX_NORBEX_H */
