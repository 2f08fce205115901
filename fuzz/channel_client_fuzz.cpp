// The client's side of a local server's channel on anything a host might send:
// the input is all the host says (seeded with a recorded session with the
// probe host), and the client makes the same calls as in that session. Nothing
// may crash, leak or hang; every failure is a status.
#include "ProbeObject.h"

#include <remote/Channel.h>

#include <sys/socket.h>
#include <unistd.h>

using comrt::remote::Channel;

namespace {

void callEverything(IProbe* p)
{
    int64_t sum = 0;
    p->Add(2, 40, &sum);
    comrt::BStr text(u"Grüße €"), copy;
    p->Echo(text.get(), copy.put());
    p->Fail(u"jammed", u"probe");
    comrt::takeErrorInfo();
    comrt::ComPtr<IProbe> slot(p);
    p->Swap(slot.inout(), 1);
    int32_t mine = -1;
    p->IsMine(slot.get(), &mine);
    auto local = comrt::make<ProbeObject>();
    p->CallBack(local.get(), 21, &sum);
    int32_t value = -1;
    p->Pid(&value);
    p->Live(&value);
    p->Leave(&value);
    comrt::ComPtr<IDispatch> dispatch;
    p->QueryInterface(IDispatch::kIid, dispatch.putVoid());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CoInitialize(nullptr);
    ProbeMarshal::registerWithRuntime();
    g_probesMayMisbehave = false; // the fuzzed host may call our probes too
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // All the host says is there at once; then its side is closed for writing,
    // so that the client reads an end instead of waiting (what it sends stays unread).
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    {
        auto channel =
            std::make_shared<Channel>(comrt::registry::UniqueFd(pair[0]), Channel::Side::Client, 0, "the fuzzed host");
        std::string why;
        if (channel->sayHello() && channel->awaitHello(std::chrono::seconds(1), why)) {
            comrt::ComPtr<IProbe> p;
            if (SUCCEEDED(channel->create(CLSID_Probe, IProbe::kIid, p.putVoid())) && p)
                callEverything(p.get());
        }
        channel->close();
    }
    SetErrorInfo(0, nullptr);
    ::close(pair[1]);
    return 0;
}
