/* The line record: what a host saw its connector exchange with the outside
 * (IP sockets and serial devices), kept in a memory file the client made and
 * handed to the host. A header page (written by the host through a shared
 * mapping), then records appended with one write each, by the host and by the
 * client (its calls into the host), on one clock: CLOCK_MONOTONIC. Little-endian,
 * the machine's own: both sides run on one machine. */
#ifndef COMRT_LINE_RECORD_H
#define COMRT_LINE_RECORD_H

#include <stdint.h>

#define COMRT_LINE_MAGIC "COMRTLN1"
#define COMRT_LINE_HEADER_SIZE 4096u
/* Bytes a test keeps; past them a record keeps its count only. */
#define COMRT_LINE_KEEP (1024u * 1024u)

/* What the host records (the header's `scope`). */
enum {
    COMRT_LINE_RECORDED = 0,    /* the connector runs in the host, and its line is recorded */
    COMRT_LINE_NOT_STARTED = 1, /* the host has not begun to record (yet) */
    COMRT_LINE_ELSEWHERE = 2,   /* the connector runs in a process the host does not record: `why` */
};

typedef struct COMRT_LINE_HEADER {
    char magic[8];
    uint32_t headerSize;
    uint32_t scope;
    uint32_t generation; /* the client adds one when a test begins (and truncates the record) */
    uint32_t reserved;
    char why[512]; /* UTF-8, NUL-terminated: what is not recorded, and why */
} COMRT_LINE_HEADER;

enum {
    COMRT_LINE_OPENED = 1, /* a serial device opened: text, its path */
    COMRT_LINE_CONNECTING, /* a connect began: endpoint */
    COMRT_LINE_CONNECTED,  /* it ended: value errno (0: connected), extra ns it took; endpoint */
    COMRT_LINE_SEEN,       /* a socket first seen connected (its connect was not seen): endpoint */
    COMRT_LINE_SENT,       /* bytes; extra: bytes past the test's share, not kept */
    COMRT_LINE_RECEIVED,   /* bytes; extra as for SENT */
    COMRT_LINE_SETTINGS,   /* line settings set on a serial device: text ("9600 8N1") */
    COMRT_LINE_HUNG_UP,    /* the peer closed (a read of 0 bytes on a socket) */
    COMRT_LINE_FAILED,     /* value errno, text the call ("recv") */
    COMRT_LINE_WAITED,     /* a wait for the line ended with nothing: extra ns it waited */
    COMRT_LINE_CLOSED,     /* the connector closed it */
    COMRT_LINE_CALL_BEGAN, /* the client called the host: text "Interface.Method" */
    COMRT_LINE_CALL_ENDED, /* value its HRESULT; flag RESULT: extra holds its 32-bit result */
};

#define COMRT_LINE_FLAG_RESULT 1u /* CALL_ENDED: the method's [retval] is in extra */
#define COMRT_LINE_FLAG_SERIAL 2u /* the descriptor is a serial device, not a socket */

typedef struct COMRT_LINE_EVENT {
    uint32_t size; /* the whole record, this header included, a multiple of 8 */
    uint16_t kind;
    uint16_t flags;
    int64_t ns; /* CLOCK_MONOTONIC */
    int32_t fd;
    int32_t value;
    int64_t extra;
    uint32_t length; /* of the payload that follows */
    uint32_t reserved;
} COMRT_LINE_EVENT;

/* The payload of CONNECTING, CONNECTED and SEEN. */
typedef struct COMRT_LINE_ENDPOINT {
    uint8_t family;               /* 4 or 6 */
    uint8_t protocol;             /* 6 TCP, 17 UDP */
    uint16_t localPort, peerPort; /* host order; local 0 when not known yet */
    uint16_t reserved;
    uint8_t local[16], peer[16]; /* IPv4 in the first 4 bytes */
} COMRT_LINE_ENDPOINT;

#endif
