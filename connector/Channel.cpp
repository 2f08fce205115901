/*
 * Carries one framed request to a terminal and brings back its decoded answer, or a result code
 * with a text that names the peer. exchangeTcp looks up the host, tries its addresses in turn and
 * hands the first connection to exchangeFrame, which sends the frame and reads until an answer
 * bears the request's id. Look-up and connecting share one deadline, sending and reading another.
 * Once connected, a failure is final and no further address is tried, so the request does not go
 * out on a second connection. Serial line settings are checked here too, before use.
 */
#include "Channel.h"

#include "ResultCodes.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace standin {

namespace detail {

Outcome failed(int32_t code, std::string description) { return {code, std::move(description), {}}; }

namespace {

// Repeats the write because a stream may take only part of the frame. The time-out is told apart
// from other failures first, so that it keeps its own code.
Outcome sendFrame(Stream& stream, const std::vector<uint8_t>& frame, const Deadline& deadline, const std::string& peer)
{
    size_t sent = 0;
    while (sent < frame.size()) {
        std::string error;
        const long n = stream.write(frame.data() + sent, frame.size() - sent, deadline, error);
        if (n == Stream::kTimedOut)
            return failed(TimedOut, "timed out sending to " + peer);
        if (n < 0)
            return failed(SendFailed, "cannot send to " + peer + ": " + error);
        sent += static_cast<size_t>(n);
    }
    return {};
}

// Collects bytes until they make up the answer to this request. Whatever ends the wait earlier is
// reported with how far the answer had come.
Outcome receiveAnswer(Stream& stream, const Deadline& deadline, const std::string& peer, uint32_t requestId)
{
    std::vector<uint8_t> buffer;
    buffer.reserve(pinwire::kMaxFrame);
    uint8_t chunk[1024];
    int discarded = 0;
    for (;;) {
        std::string error;
        // Asks for no more than the room left up to kMaxFrame, so the buffer cannot outgrow the
        // largest frame, whatever the peer sends.
        const long n = stream.read(chunk, std::min(sizeof chunk, pinwire::kMaxFrame - buffer.size()), deadline, error);
        // Bytes of an answer begun and not ended: its time-out still holds, and the words say where it stopped.
        const std::string begun =
            buffer.empty() ? "" : " after " + std::to_string(buffer.size()) + " bytes of an answer";
        if (n == Stream::kTimedOut)
            return failed(TimedOut,
                          (buffer.empty() ? "no answer from " + peer + " in time"
                                          : "the answer from " + peer + " stopped" + begun + "; no more came in time") +
                              (discarded ? " (" + std::to_string(discarded) + " answer(s) to other requests discarded)"
                                         : std::string()));
        if (n < 0)
            return failed(ConnectionClosed, "connection to " + peer + " failed" + begun + ": " + error);
        if (n == 0)
            return failed(ConnectionClosed, buffer.empty() ? peer + " closed the connection before answering"
                                                           : peer + " closed the connection" + begun);
        buffer.insert(buffer.end(), chunk, chunk + n);
        // One read may bring several frames, so decoding goes on until the bytes run out. The
        // continue below starts this inner loop again; NeedMore only leaves the switch and reaches
        // the break after it, which goes back to reading.
        for (;;) {
            const auto decoded = pinwire::decode(buffer);
            switch (decoded.status) {
            case pinwire::DecodeStatus::NeedMore: break;
            case pinwire::DecodeStatus::TooLarge:
                return failed(FrameTooLarge, peer + " sent an answer too large: " + decoded.reason);
            case pinwire::DecodeStatus::Malformed:
                return failed(MalformedFrame, peer + " sent a malformed frame: " + decoded.reason);
            case pinwire::DecodeStatus::Incomplete:
                return failed(ResponseIncomplete, peer + " sent an incomplete answer: " + decoded.reason);
            case pinwire::DecodeStatus::Ok:
                if (decoded.message.type != pinwire::MessageType::Response)
                    return failed(MalformedFrame, peer + " sent a request instead of a response");
                if (decoded.message.response.requestId == requestId)
                    return {Ok, {}, decoded.message.response};
                // An answer with another id is dropped and counted. Waiting for request 7 with the
                // answers to 6 and 7 in the buffer, the first is erased up to its consumed length
                // and the second, now at the front, is returned.
                ++discarded;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(decoded.consumed));
                continue;
            }
            break;
        }
    }
}

} // namespace

Outcome exchangeFrame(Stream& stream, const std::vector<uint8_t>& frame, int timeoutMs, const std::string& peer,
                      uint32_t requestId)
{
    // One deadline for both directions: if sending takes 300 ms of 2000, the answer has 1700 left.
    const Deadline deadline(timeoutMs);
    if (Outcome sent = sendFrame(stream, frame, deadline, peer); sent.code != Ok)
        return sent;
    return receiveAnswer(stream, deadline, peer, requestId);
}

// Bounds a look-up that cannot be interrupted by waiting for it on another thread. On success the
// caller owns the address list in found and must free it.
Resolution resolveWithin(const std::string& host, const std::string& service, int timeoutMs, const Resolver& resolve)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    Resolution numeric;
    // A numeric address needs no name service, so it is settled at once and without a thread.
    if (resolve(host.c_str(), service.c_str(), &hints, &numeric.found) == 0)
        return numeric;

    // The mutex guards both flags and decides who owns the list: if the look-up finishes first the
    // caller takes it, if the caller gives up first the thread frees it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        Resolution result;
    };
    // Shared ownership, because the detached thread may outlive this call. For the same reason it
    // captures copies and no references.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, service, resolve] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        Resolution r;
        // Runs without the lock, or the waiting caller could not get it back when its time is up.
        r.error = resolve(host.c_str(), service.c_str(), &hints, &r.found);
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) {
            if (r.found)
                ::freeaddrinfo(r.found); // nobody waits for it any more
            return;
        }
        shared->result = r;
        shared->finished = true;
        shared->done.notify_one();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The lock is held again when wait_for returns, so no result can slip in between the last look
    // at finished and setting abandoned.
    if (!shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared->finished; })) {
        shared->abandoned = true;
        Resolution late;
        late.timedOut = true;
        return late;
    }
    return shared->result;
}

// Returns nothing when the settings are usable: 9600, 8, 0, 1, 0 gives nullopt, while 9 data bits
// give a line with handle -1 and a text that lists all values.
std::optional<SerialLine> unsupportedLine(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity,
                                          int64_t stopBits, int64_t flowControl)
{
    constexpr int64_t speeds[] = {9600, 19200, 38400, 57600, 115200, 230400};
    const bool known = std::find(std::begin(speeds), std::end(speeds), speed) != std::end(speeds);
    if (known && dataBits >= 5 && dataBits <= 8 && parity >= 0 && parity <= 2 && stopBits >= 1 && stopBits <= 2 &&
        flowControl >= 0 && flowControl <= 1)
        return std::nullopt;
    return SerialLine{-1, LineSettingsUnsupported,
                      "line settings " + std::to_string(speed) + ", " + std::to_string(dataBits) + ", " +
                          std::to_string(parity) + ", " + std::to_string(stopBits) + ", " +
                          std::to_string(flowControl) + " are not supported for " + device};
}

} // namespace detail

using namespace detail;

// Never negative: a deadline already past gives 0. Fractions are cut off, so 0.9 ms left counts as
// 0 too.
int Deadline::remaining() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Resolver systemResolver()
{
    return [](const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
        return ::getaddrinfo(host, service, hints, found);
    };
}

Outcome exchangeTcp(const std::string& host, uint16_t port, int connectTimeoutMs, int timeoutMs,
                    const std::vector<uint8_t>& frame, uint32_t requestId, const Resolver& resolve)
{
    startNetwork();
    const std::string peer = host + ":" + std::to_string(port);
    // The connect time-out cannot exceed the whole one: 5000 and 2000 give 2000.
    const int connectLimit = std::min(connectTimeoutMs, timeoutMs);
    // The look-up counts against the connect time-out.
    const Deadline connectDeadline(connectLimit);
    const Resolution resolved = resolveWithin(host, std::to_string(port), connectLimit, resolve);
    if (resolved.timedOut)
        return failed(ConnectFailed, "cannot resolve " + peer + " within the connect time-out of " +
                                         std::to_string(connectLimit) + " ms");
    if (resolved.error != 0)
        return failed(ConnectFailed, "cannot resolve " + peer + ": " + resolveError(resolved.error));
    // Frees the list on every return below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(resolved.found, [](addrinfo* a) { ::freeaddrinfo(a); });

    Outcome lastFailure = failed(ConnectFailed, "cannot connect to " + peer);
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        int32_t code = ConnectFailed;
        std::string error;
        // All addresses draw on the same deadline, so a slow first one leaves less time for the
        // next.
        const auto stream = connectTo(*a, connectDeadline, code, error);
        if (!stream) {
            lastFailure = failed(code, code == ConnectionRefused ? "connection refused by " + peer
                                       : error.empty()           ? "timed out connecting to " + peer
                                                                 : "cannot connect to " + peer + ": " + error);
            continue;
        }
        // The exchange gets its full time-out from here on; time spent connecting is not deducted.
        return exchangeFrame(*stream, frame, timeoutMs, peer, requestId);
    }
    // With several addresses only the failure of the last one is reported.
    return lastFailure;
}

} // namespace standin
