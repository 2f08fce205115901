/* One exchange with a terminal over the wire protocol (wire-protocol.md, in
 * the pinpad-sim package's and this kit's documentation): a request frame out
 * over TCP, the answer frame back, within the time-out Exchange was given. */
#ifndef EXAMPLE_TERMINAL_H
#define EXAMPLE_TERMINAL_H

#include <comrt/comrt.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TerminalAnswer {
    int32_t status, commandResult;
    BSTR textResponse, receiptData; /* new strings, the caller's */
} TerminalAnswer;

/* Result codes of the exchange, as the tester logs them with their description. */
enum {
    TERMINAL_OK = 0,
    TERMINAL_BAD_ADDRESS = 19,
    TERMINAL_REFUSED = 20,
    TERMINAL_NO_ANSWER = 22,
    TERMINAL_HUNG_UP = 23,
    TERMINAL_MALFORMED = 24,
    TERMINAL_TOO_LARGE = 25,
    TERMINAL_INCOMPLETE = 28,
};

/* Asks the terminal at `address` ("HOST:PORT", an IPv4 address) for `operation`
 * with `terminalId`, waiting at most `timeoutMs` in all. On 0 `answer` holds the
 * answer; otherwise the result code, and `error` (of `errorSize` characters) says why. */
int32_t terminalExchange(const char* address, int32_t operation, BSTR terminalId, int32_t timeoutMs,
                         TerminalAnswer* answer, OLECHAR* error, size_t errorSize);

#ifdef __cplusplus
}
#endif

#endif
