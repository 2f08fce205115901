// The server's side: a local server program (or the runtime's host program)
// answers the client that started it, and only that client.
#include "../guard.h"
#include "Channel.h"
#include "Interfaces.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace comrt;
using namespace comrt::remote;

namespace {

// The channel must lead to the process that started this one, as that user:
// a descriptor handed over by anybody else is refused.
bool fromOurClient(int fd, std::string& why)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED comes from the kernel, not from anything the peer sends. On a descriptor that is
    // no socket, such as a plain file, the call fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        why = "descriptor " + std::to_string(fd) + " is not a channel";
        return false;
    }
    // If the client has already exited, getppid() names the process that adopted this one, so the
    // ids differ and the channel is refused.
    if (peer.pid != ::getppid() || peer.uid != ::geteuid()) {
        why = "the channel leads to process " + std::to_string(peer.pid) + " of user id " + std::to_string(peer.uid) +
              ", not to the process that started this one";
        return false;
    }
    return true;
}

} // namespace

extern "C" {

HRESULT CoRegisterInterface(const COMRT_INTERFACE* description) noexcept
{
    // A null method list passes only with a count of 0, since the span below covers methodCount
    // entries.
    if (!description || (description->methodCount && !description->methods))
        return E_INVALIDARG;
    return guard([&] {
        return registerInterface(description->iid, description->slotCount,
                                 std::span(description->methods, description->methodCount));
    });
}

HRESULT CoNameInterface(REFIID iid, const char* name, const char* const* methodNames, uint32_t count) noexcept
{
    if (count > COMRT_MAX_SLOTS || (count && !methodNames))
        return E_INVALIDARG;
    return guard([&] {
        nameInterface(iid, name, std::span(methodNames, count));
        return S_OK;
    });
}

HRESULT CoServeLocalServer(DllGetClassObjectFn fallback) noexcept
{
    return guard([&] {
        const char* given = std::getenv("COMRT_CHANNEL_FD");
        char* end = nullptr;
        const long fd = given ? std::strtol(given, &end, 10) : -1;
        // The tests run in order: end is set only when the variable exists, and "12x" leaves it at
        // the x and is refused. The upper bound keeps the casts to int exact.
        if (!given || *end || fd < 0 || fd > 1024) {
            std::fprintf(stderr, "comrt: no channel to serve (COMRT_CHANNEL_FD is not set by a client)\n");
            return E_INVALIDARG;
        }
        ::unsetenv("COMRT_CHANNEL_FD");
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        // The variable is gone by now, so a second call finds no channel, and a program started
        // from here inherits neither it nor the descriptor.
        std::string why;
        if (!fromOurClient(static_cast<int>(fd), why)) {
            std::fprintf(stderr, "comrt: channel refused: %s\n", why.c_str());
            ::close(static_cast<int>(fd));
            return E_ACCESSDENIED;
        }
        // Only an accepted descriptor passes into a UniqueFd, which is why the refusal above
        // closes it by hand.
        auto channel =
            std::make_shared<Channel>(registry::UniqueFd(static_cast<int>(fd)), Channel::Side::Server, 0, "the client");
        if (!channel->sayHello())
            return RPC_S_SERVER_UNAVAILABLE;
        channel->serve(fallback);
        return S_OK;
    });
}

} // extern "C"
