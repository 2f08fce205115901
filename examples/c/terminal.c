/* The wire protocol's client side in plain C and POSIX sockets; see terminal.h. */
#define _POSIX_C_SOURCE 200809L
#include "terminal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* A frame is 'P' 'W', two more single bytes, a 2-byte payload length, the payload and a 4-byte
   CRC. Numbers are big-endian throughout. */
enum { HEADER = 6, TRAILER = 4, MAX_PAYLOAD = 4096 };
/* Each field in a payload is a tag byte, a 2-byte length and the value, so a 4-byte number takes 7
   bytes. */
enum { TAG_OPERATION = 0x01, TAG_TERMINAL = 0x02, TAG_REQUEST_ID = 0x03 };
enum { TAG_STATUS = 0x10, TAG_TEXT = 0x11, TAG_COMMAND_RESULT = 0x12, TAG_RECEIPT = 0x13 };

/* CRC-32 (IEEE 802.3), bit by bit: the frames are small. */
static uint32_t crc32Of(const uint8_t* bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        /* 0u - (crc & 1u) is all ones when the bit about to be shifted out is 1 and zero
           otherwise, so the polynomial is applied only then, without a branch. */
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void put16(uint8_t* at, uint32_t v) { at[0] = (uint8_t)(v >> 8), at[1] = (uint8_t)v; }
static void put32(uint8_t* at, uint32_t v)
{
    at[0] = (uint8_t)(v >> 24), at[1] = (uint8_t)(v >> 16), at[2] = (uint8_t)(v >> 8), at[3] = (uint8_t)v;
}
static uint32_t get16(const uint8_t* at) { return (uint32_t)at[0] << 8 | at[1]; }
static uint32_t get32(const uint8_t* at)
{
    return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
}

/* UTF-16 to UTF-8 into `out` (room for 4 bytes a character); its length. */
static size_t toUtf8(const OLECHAR* text, UINT length, uint8_t* out)
{
    size_t n = 0;
    for (UINT i = 0; i < length; ++i) {
        uint32_t c = text[i];
        /* A surrogate pair becomes one character, and ++i consumes its second half: D83D DE00
           gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half without its partner, such as one cut
           off at the end of the text, becomes U+FFFD. */
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out[n++] = (uint8_t)c;
        } else if (c < 0x800) {
            out[n++] = (uint8_t)(0xC0 | c >> 6), out[n++] = (uint8_t)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = (uint8_t)(0xE0 | c >> 12), out[n++] = (uint8_t)(0x80 | (c >> 6 & 0x3F));
            out[n++] = (uint8_t)(0x80 | (c & 0x3F));
        } else {
            out[n++] = (uint8_t)(0xF0 | c >> 18), out[n++] = (uint8_t)(0x80 | (c >> 12 & 0x3F));
            out[n++] = (uint8_t)(0x80 | (c >> 6 & 0x3F)), out[n++] = (uint8_t)(0x80 | (c & 0x3F));
        }
    }
    return n;
}

/* UTF-8 (checked by the frame's CRC, not here) to a new BSTR. */
static BSTR fromUtf8(const uint8_t* bytes, size_t length)
{
    /* The units never outnumber the bytes: two units come only from a complete 4-byte sequence.
       The extra one keeps the request above zero for empty text, where malloc may return NULL. */
    OLECHAR* wide = malloc((length + 1) * sizeof *wide);
    if (!wide)
        return NULL;
    UINT n = 0;
    for (size_t i = 0; i < length;) {
        uint32_t c = bytes[i];
        /* The lead byte tells how many bytes follow, and the mask strips its length bits. E2 82 AC
           has two more: 2, then 0x82, then 0x20AC. */
        size_t more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        c &= more ? 0x3Fu >> more : 0x7Fu;
        /* The bound on i + k keeps a sequence cut off by the end of the field from reading beyond
           it. */
        for (size_t k = 1; k <= more && i + k < length; ++k)
            c = c << 6 | (bytes[i + k] & 0x3Fu);
        i += more + 1;
        if (c >= 0x10000) {
            wide[n++] = (OLECHAR)(0xD800 + ((c - 0x10000) >> 10));
            wide[n++] = (OLECHAR)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide[n++] = (OLECHAR)c;
        }
    }
    BSTR text = SysAllocStringLen(wide, n);
    free(wide);
    return text;
}

/* The format must hold exactly one %s, for the address. The result is cut to fit both the local
   buffer and `size`, which must be at least 1 for the terminator. */
static void say(OLECHAR* error, size_t size, const char* format, const char* address)
{
    char text[160];
    snprintf(text, sizeof text, format, address);
    size_t i = 0;
    /* Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
       0x00E9, not 0xFFE9. */
    for (; text[i] && i + 1 < size; ++i)
        error[i] = (unsigned char)text[i];
    error[i] = 0;
}

static long long nowMs(void)
{
    struct timespec t;
    /* The monotonic clock keeps a change of the system time from stretching or cutting a deadline. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for `events` on `fd` until `deadline`; 1 ready, 0 timed out. */
static int waitFor(int fd, short events, long long deadline)
{
    for (;;) {
        /* Recomputed on each round, so a poll interrupted by a signal resumes with only the time
           that remains. */
        const long long left = deadline - nowMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, (int)left);
        /* An error or hang-up on the socket also counts as ready; the caller learns of it from its
           next call on the socket. */
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return 0;
    }
}

/* The fields of an answer's payload: 0 when it is well-formed and complete, with
 * `id` its request id; 1 when it lacks a required field (`missing` names it); -1
 * when a field runs past the payload. */
static int readAnswer(const uint8_t* payload, size_t length, uint32_t* id, TerminalAnswer* answer, const char** missing)
{
    int have = 0; /* bits: request id, status, command result */
    for (size_t at = 0; at + 3 <= length;) {
        const uint8_t tag = payload[at];
        const size_t size = get16(payload + at + 1);
        const uint8_t* value = payload + at + 3;
        /* Checked before the value is touched. Strings already stored in `answer` stay there on
           failure, and the caller frees them. */
        if (at + 3 + size > length)
            return -1;
        /* A numeric field whose size is not 4 matches no branch, so it counts as missing. When a
           text field is repeated, the last one wins and the earlier copy is freed. */
        if (tag == TAG_REQUEST_ID && size == 4)
            *id = get32(value), have |= 1;
        else if (tag == TAG_STATUS && size == 4)
            answer->status = (int32_t)get32(value), have |= 2;
        else if (tag == TAG_COMMAND_RESULT && size == 4)
            answer->commandResult = (int32_t)get32(value), have |= 4;
        else if (tag == TAG_TEXT)
            SysFreeString(answer->textResponse), answer->textResponse = fromUtf8(value, size);
        else if (tag == TAG_RECEIPT)
            SysFreeString(answer->receiptData), answer->receiptData = fromUtf8(value, size);
        /* Any other tag is skipped: a later version may add fields. */
        at += 3 + size;
    }
    *missing = !(have & 1) ? "the request id" : !(have & 2) ? "Status" : !(have & 4) ? "CommandResult" : NULL;
    return *missing ? 1 : 0;
}

/* Makes one connection per call, and a single deadline covers connecting, sending and reading. On
   TERMINAL_OK the strings in `answer` belong to the caller; on any other result `answer` is
   untouched and `error` holds the description. */
int32_t terminalExchange(const char* address, int32_t operation, BSTR terminalId, int32_t timeoutMs,
                         TerminalAnswer* answer, OLECHAR* error, size_t errorSize)
{
    /* A timeout of zero or less means 30 seconds. */
    const long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 30000);
    char host[64];
    const char* colon = strrchr(address, ':');
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    /* The host part may have at most 63 characters, which leaves room for the terminator written
       below. */
    if (!colon || (size_t)(colon - address) >= sizeof host) {
        say(error, errorSize, "the terminal's address \"%s\" is not HOST:PORT", address);
        return TERMINAL_BAD_ADDRESS;
    }
    memcpy(host, address, (size_t)(colon - address));
    host[colon - address] = '\0';
    to.sin_port = htons((uint16_t)atoi(colon + 1));
    /* inet_pton takes dotted IPv4 only and looks up no names, so "localhost:8888" ends here as a
       bad address. */
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
        say(error, errorSize, "the terminal's address \"%s\" is not HOST:PORT", address);
        return TERMINAL_BAD_ADDRESS;
    }

    /* The request: the frame's header, three fields, and the check value. */
    static uint32_t lastId;
    /* The second increment skips 0 when the counter wraps: after 0xFFFFFFFF comes 1. */
    const uint32_t requestId = ++lastId ? lastId : ++lastId;
    uint8_t frame[HEADER + MAX_PAYLOAD + TRAILER];
    uint8_t id[4 * 256];
    /* At most 256 UTF-16 units are sent, which fits `id` at 4 bytes each and keeps the payload
       within 7 + 7 + 3 + 1024 = 1041 bytes. A null id has length 0 and goes out as an empty field. */
    const UINT idLength = SysStringLen(terminalId) < 256 ? SysStringLen(terminalId) : 256;
    const size_t idBytes = toUtf8(terminalId, idLength, id);
    size_t n = HEADER;
    frame[n] = TAG_REQUEST_ID, put16(frame + n + 1, 4), put32(frame + n + 3, requestId), n += 7;
    frame[n] = TAG_OPERATION, put16(frame + n + 1, 4), put32(frame + n + 3, (uint32_t)operation), n += 7;
    frame[n] = TAG_TERMINAL, put16(frame + n + 1, (uint32_t)idBytes), memcpy(frame + n + 3, id, idBytes);
    n += 3 + idBytes;
    /* The header is filled in last because the payload's length is known only now. */
    frame[0] = 'P', frame[1] = 'W', frame[2] = 2, frame[3] = 1, put16(frame + 4, (uint32_t)(n - HEADER));
    /* The CRC covers everything after 'P' 'W' up to itself. An 8-letter ASCII id gives a payload
       of 25 bytes, so n is 31, the CRC runs over 29 bytes and the frame is 35 long. */
    put32(frame + n, crc32Of(frame + 2, n - 2)), n += TRAILER;

    /* Non-blocking, so that every wait goes through waitFor and obeys the deadline. */
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int connected = fd >= 0 && connect(fd, (struct sockaddr*)&to, sizeof to) == 0;
    /* Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded. */
    if (fd >= 0 && !connected && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
        int failure = 0;
        socklen_t size = sizeof failure;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
    /* An attempt that ran out of time is reported as refused too. */
    if (!connected) {
        if (fd >= 0)
            close(fd);
        say(error, errorSize, "connection refused by %s", address);
        return TERMINAL_REFUSED;
    }
    for (size_t sent = 0; sent < n;) {
        /* send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed peer
           into an error return instead of a SIGPIPE that could end the host process. */
        const ssize_t k = send(fd, frame + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0)
            sent += (size_t)k;
        else if (k < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline))
            continue;
        else {
            close(fd);
            say(error, errorSize, "%s closed the connection before answering", address);
            return TERMINAL_HUNG_UP;
        }
    }

    /* The answer: a header, then as much as it announces, in as many reads as the line takes; the
     * deadline guards all of it. An answer to another request (a late one) is discarded. */
    uint8_t in[HEADER + MAX_PAYLOAD + TRAILER];
    for (;;) {
        /* Asking for the header alone, and then for exactly the rest, leaves the bytes of a
           following frame in the socket for the next round. */
        size_t got = 0, want = HEADER;
        while (got < want) {
            if (!waitFor(fd, POLLIN, deadline)) {
                close(fd);
                say(error, errorSize,
                    got ? "the answer from %s stopped part way; no more came in time" : "no answer from %s in time",
                    address);
                return TERMINAL_NO_ANSWER;
            }
            const ssize_t k = recv(fd, in + got, want - got, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                close(fd);
                say(error, errorSize,
                    got ? "%s closed the connection in the middle of its answer"
                        : "%s closed the connection before answering",
                    address);
                return TERMINAL_HUNG_UP;
            }
            if (k > 0)
                got += (size_t)k;
            /* True once per frame, since `want` is at least 10 after the header has been accepted,
               even for an empty payload. */
            if (got == HEADER && want == HEADER) {
                if (in[0] != 'P' || in[1] != 'W' || in[2] != 2 || in[3] != 2) {
                    close(fd);
                    say(error, errorSize, "%s sent no answer frame", address);
                    return TERMINAL_MALFORMED;
                }
                /* This must come before `want` grows: it holds the frame to 6 + 4096 + 4 bytes,
                   the size of `in`. */
                if (get16(in + 4) > MAX_PAYLOAD) {
                    close(fd);
                    say(error, errorSize, "%s sent an answer larger than the protocol allows", address);
                    return TERMINAL_TOO_LARGE;
                }
                want = HEADER + get16(in + 4) + TRAILER;
            }
        }
        const size_t payload = want - HEADER - TRAILER;
        /* Same span as in the request: with a 21-byte payload `want` is 31, the CRC runs over 25
           bytes and the value compared sits at offset 27. */
        if (get32(in + want - TRAILER) != crc32Of(in + 2, want - TRAILER - 2)) {
            close(fd);
            say(error, errorSize, "%s sent an answer whose check value does not match", address);
            return TERMINAL_MALFORMED;
        }
        TerminalAnswer read = {0};
        uint32_t id = 0;
        const char* missing = NULL;
        const int fields = readAnswer(in + HEADER, payload, &id, &read, &missing);
        /* Only a complete answer can be discarded as another request's. The connection stays open
           and the next frame is read under the same deadline. */
        if (fields == 0 && id != requestId) {
            SysFreeString(read.textResponse), SysFreeString(read.receiptData);
            continue;
        }
        close(fd);
        if (fields != 0) {
            SysFreeString(read.textResponse), SysFreeString(read.receiptData);
            if (fields < 0) {
                say(error, errorSize, "%s sent a malformed answer", address);
                return TERMINAL_MALFORMED;
            }
            char words[160];
            /* The doubled %% leaves a %s in `words`, which say then fills with the address. */
            snprintf(words, sizeof words, "%%s sent an incomplete answer: it lacks %s", missing);
            say(error, errorSize, words, address);
            return TERMINAL_INCOMPLETE;
        }
        *answer = read;
        return TERMINAL_OK;
    }
}
