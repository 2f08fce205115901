// What the line recorder's stand-ins for the C library (Interposers.cpp) share
// with its knowledge of the line (LineRecorder.cpp).
#pragma once

#include <comrt/LineRecord.h>

#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>

#define LINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace linerec {

// The C library's own `name`, past this recorder.
template <class Fn>
Fn real(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
#define REAL(name) static const auto real_##name = linerec::real<decltype(&::name)>(#name)

// Descriptors up to this number are remembered; higher ones are looked at each time.
constexpr int kKnownDescriptors = 1024;
enum class On : uint8_t { Unknown, Other, Socket, Serial };

extern thread_local bool t_inside;
// Whether a call is to be recorded: recording began, and the call is not the recorder's own.
bool active();
// Marks the recorder's own calls, which pass straight through.
class Inside {
public:
    Inside() { t_inside = true; }
    ~Inside() { t_inside = false; }
};

int64_t now();
// Appends one record; `bytes`: its payload is line bytes, kept within the test's share.
void put(uint16_t kind, int fd, int32_t value, int64_t extra, const void* payload, size_t length, uint16_t flags = 0,
         bool bytes = false);
void putText(uint16_t kind, int fd, int32_t value, const char* text, uint16_t flags = 0);

// Whether `fd` is on the line, learning it (and announcing a socket seen connected, a device opened) when it is new.
On classify(int fd, bool announce = true);
void forget(int fd);
// Forgets `fd` when recording (a child the host forked records nothing and takes no lock).
void forgetSafely(int fd);
void opened(int fd);

void endpointFrom(const sockaddr* address, COMRT_LINE_ENDPOINT& e);
void connectBegan(int fd, int64_t began);
// A connect in progress ends: its result, once.
void settle(int fd, int error);
// After a call that moved `n` bytes out of or into `fd`.
void moved(int fd, ssize_t n, const void* data, bool out, const char* call, int error);
void movedVector(int fd, ssize_t n, const iovec* parts, int count, bool out, const char* call, int error);
// Text for termios settings: "9600 8N1", with the flow control when there is one.
void describe(const termios& t, char* text, size_t size);
// `fd` was closed or replaced: when it is the record's, recording stops.
void recordGoes(int fd);
// The same for the numbers from `first` to `last`.
void recordGoes(unsigned first, unsigned last);

} // namespace linerec
