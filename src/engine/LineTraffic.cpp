#include "LineTraffic.h"

#include <comrt/comrt.h>
#include <pintext/Utf.h>
#include <pintext/Visible.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace line {

namespace {

int64_t monotonicNow()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string readAll(int fd)
{
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return data;
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    data.resize(got);
    return data;
}

std::string number(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "120 ms", "0.4 ms", "30.0 s".
std::string duration(int64_t ns)
{
    const double ms = double(ns) / 1e6;
    if (ms >= 10000)
        return number("%.1f s", ms / 1000);
    if (ms >= 10)
        return number("%.0f ms", ms);
    return number("%.1f ms", ms);
}

std::string bytesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string errorText(int error) { return std::strerror(error); }

std::string serialName(const Event& e) { return e.data.empty() ? "a serial device" : e.data; }

} // namespace

Record::~Record()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Record::Record(Record&& other) noexcept : m_fd(other.m_fd), m_beganNs(other.m_beganNs), m_scope(other.m_scope)
{
    other.m_fd = -1;
}

Record& Record::operator=(Record&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_beganNs = other.m_beganNs;
        m_scope = other.m_scope;
        other.m_fd = -1;
    }
    return *this;
}

Record Record::of(IUnknown* object)
{
    Record r;
    r.m_beganNs = monotonicNow();
    int fd = -1;
    const HRESULT hr = CoGetLineRecord(object, &fd);
    if (hr == S_OK) {
        r.m_fd = fd;
        r.m_scope = Scope::Recorded;
        // A test begins: what the host recorded before (an earlier press) goes, and
        // the test's share of bytes starts again.
        void* page = ::mmap(nullptr, COMRT_LINE_HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page == MAP_FAILED || ::ftruncate(fd, COMRT_LINE_HEADER_SIZE) != 0) {
            ::close(fd);
            r.m_fd = -1;
            r.m_scope = Scope::NoRecord;
        } else {
            __atomic_fetch_add(&static_cast<COMRT_LINE_HEADER*>(page)->generation, 1, __ATOMIC_ACQ_REL);
        }
        if (page != MAP_FAILED)
            ::munmap(page, COMRT_LINE_HEADER_SIZE);
    } else {
        r.m_scope = hr == S_FALSE ? Scope::InProcess : Scope::NoRecord;
    }
    return r;
}

Record Record::adopt(int fd, int64_t beganNs, Scope scope)
{
    Record r;
    r.m_fd = fd;
    r.m_beganNs = beganNs;
    r.m_scope = fd >= 0 ? Scope::Recorded : scope;
    return r;
}

Traffic Record::read() const
{
    if (m_fd < 0) {
        Traffic t;
        t.scope = m_scope;
        t.beganNs = m_beganNs;
        if (m_scope == Scope::NoRecord)
            t.why = "its server keeps no line record";
        return t;
    }
    Traffic t = parse(readAll(m_fd));
    t.beganNs = m_beganNs;
    return t;
}

Traffic parse(const std::string& record, Scope known)
{
    Traffic t;
    t.scope = known;
    if (record.size() < sizeof(COMRT_LINE_HEADER)) {
        t.scope = Scope::NoRecord;
        t.why = "its record is empty";
        return t;
    }
    COMRT_LINE_HEADER header;
    std::memcpy(&header, record.data(), sizeof header);
    header.why[sizeof header.why - 1] = 0;
    if (std::memcmp(header.magic, COMRT_LINE_MAGIC, 8) != 0 || header.headerSize < sizeof header ||
        header.headerSize > record.size()) {
        t.scope = Scope::NoRecord;
        t.why = "its record is not one";
        return t;
    }
    if (header.scope == COMRT_LINE_NOT_STARTED) {
        t.scope = Scope::NoRecord;
        t.why = "its host did not begin to record";
    } else if (header.scope == COMRT_LINE_ELSEWHERE) {
        t.scope = Scope::Elsewhere;
        t.why = header.why;
    }
    std::map<int, COMRT_LINE_ENDPOINT> connecting; // a failed connect's end knows no peer: its start does
    size_t at = header.headerSize;
    while (at + sizeof(COMRT_LINE_EVENT) <= record.size()) {
        COMRT_LINE_EVENT raw;
        std::memcpy(&raw, record.data() + at, sizeof raw);
        if (raw.size < sizeof raw || raw.size % 8 != 0 || raw.length > raw.size - sizeof raw ||
            at + raw.size > record.size())
            break;
        Event e;
        e.kind = raw.kind;
        e.flags = raw.flags;
        e.ns = raw.ns;
        e.fd = raw.fd;
        e.value = raw.value;
        e.extra = raw.extra;
        const char* payload = record.data() + at + sizeof raw;
        if ((raw.kind == COMRT_LINE_CONNECTING || raw.kind == COMRT_LINE_CONNECTED || raw.kind == COMRT_LINE_SEEN) &&
            raw.length >= sizeof(COMRT_LINE_ENDPOINT)) {
            COMRT_LINE_ENDPOINT endpoint;
            std::memcpy(&endpoint, payload, sizeof endpoint);
            if (raw.kind == COMRT_LINE_CONNECTING) {
                connecting[raw.fd] = endpoint;
            } else if (raw.kind == COMRT_LINE_CONNECTED && endpoint.peerPort == 0 && connecting.count(raw.fd)) {
                const COMRT_LINE_ENDPOINT& asked = connecting[raw.fd];
                endpoint.family = asked.family;
                endpoint.peerPort = asked.peerPort;
                std::memcpy(endpoint.peer, asked.peer, sizeof endpoint.peer);
            }
            e.endpoint = endpoint;
        } else {
            e.data.assign(payload, raw.length);
        }
        t.events.push_back(std::move(e));
        at += raw.size;
    }
    t.cut = at != record.size();
    return t;
}

std::string endpointText(const COMRT_LINE_ENDPOINT& e, bool local)
{
    char address[INET6_ADDRSTRLEN] = "?";
    const uint8_t* raw = local ? e.local : e.peer;
    ::inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, raw, address, sizeof address);
    const unsigned port = local ? e.localPort : e.peerPort;
    return e.family == 6 ? "[" + std::string(address) + "]:" + std::to_string(port)
                         : std::string(address) + ":" + std::to_string(port);
}

std::string peerText(const Event& e)
{
    if (e.endpoint)
        return endpointText(*e.endpoint);
    return serialName(e);
}

namespace {

// Which endpoint each descriptor stands for, as the record told it so far.
class Endpoints {
public:
    void learn(const Event& e)
    {
        if (e.kind == COMRT_LINE_CONNECTING || e.kind == COMRT_LINE_SEEN || e.kind == COMRT_LINE_OPENED ||
            (e.kind == COMRT_LINE_CONNECTED && e.endpoint))
            m_names[e.fd] = peerText(e);
    }
    std::string of(const Event& e) const
    {
        if (e.fd < 0)
            return {};
        const auto found = m_names.find(e.fd);
        return found != m_names.end() ? found->second : e.serial() ? "a serial device" : "a socket";
    }
    void forget(int fd) { m_names.erase(fd); }

private:
    std::map<int, std::string> m_names;
};

bool isExchange(const Event& e) { return e.data.size() >= 9 && e.data.ends_with(".Exchange"); }

} // namespace

Summary summarize(const Traffic& t)
{
    Summary s;
    std::optional<int64_t> lastSent, lastReceived, exchangeEnd, endNs;
    bool answered = false;
    for (const Event& e : t.events) {
        endNs = e.ns;
        switch (e.kind) {
        case COMRT_LINE_CONNECTING:
        case COMRT_LINE_SEEN:
            if (++s.connections == 1)
                s.endpoint = peerText(e);
            break;
        case COMRT_LINE_CONNECTED:
            if (!s.connectNs) {
                s.connectNs = e.extra;
                if (e.value != 0)
                    s.connectError = e.value;
            }
            break;
        case COMRT_LINE_OPENED:
            if (++s.connections == 1)
                s.endpoint = peerText(e);
            break;
        case COMRT_LINE_SENT:
            s.sent += uint64_t(e.data.size() + e.extra);
            ++s.sends;
            lastSent = e.ns;
            break;
        case COMRT_LINE_RECEIVED:
            s.received += uint64_t(e.data.size() + e.extra);
            ++s.receives;
            if (!answered && lastSent) {
                s.firstAnswerNs = e.ns - *lastSent;
                answered = true;
            }
            lastReceived = e.ns;
            break;
        case COMRT_LINE_CALL_ENDED:
            if (isExchange(e)) {
                exchangeEnd = e.ns;
                if (lastReceived)
                    s.afterAnswerNs = e.ns - *lastReceived;
            }
            break;
        default: break;
        }
    }
    if (s.sent > 0 && s.received == 0 && lastSent)
        s.silentNs = (exchangeEnd ? *exchangeEnd : endNs.value_or(*lastSent)) - *lastSent;

    switch (t.scope) {
    case Scope::InProcess:
        s.sentence = "the line is recorded only for connectors in a host: register the connector so, with "
                     "comreg register --out-of-process (a Windows DLL with comreg register --wine)";
        return s;
    case Scope::Elsewhere: s.sentence = "the line is not recorded: " + t.why; return s;
    case Scope::NoRecord: s.sentence = "the line is not recorded: " + t.why; return s;
    case Scope::Recorded: break;
    }
    if (s.connections == 0) {
        s.sentence = "the connector opened no connection";
        return s;
    }
    if (s.connectError) {
        s.sentence = "the connection to " + s.endpoint + " failed after " + duration(*s.connectNs) + ": " +
                     errorText(*s.connectError);
        if (s.connections > 1)
            s.sentence += " (" + std::to_string(s.connections) + " attempts)";
        return s;
    }
    if (s.sent == 0) {
        s.sentence = "the connector sent nothing to " + s.endpoint +
                     (s.received ? ", received " + bytesText(s.received) : std::string());
        return s;
    }
    s.sentence = "sent " + bytesText(s.sent) + " to " + s.endpoint;
    if (s.received == 0) {
        s.sentence += ", received nothing" + (s.silentNs ? " in " + duration(*s.silentNs) : std::string());
        return s;
    }
    s.sentence += ", received " + bytesText(s.received);
    if (s.firstAnswerNs)
        s.sentence += "; the first answer byte came " + duration(*s.firstAnswerNs) + " after the last byte sent";
    return s;
}

std::string printable(const std::string& bytes)
{
    std::string text;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            text += char(c);
            continue;
        }
        // One byte at a time, so that CR LF shows as its two pictures, in the row.
        text += pintext::toUtf8(pintext::visible(std::u16string(1, char16_t(c))));
    }
    return text;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const unsigned char c : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::vector<Row> rows(const Traffic& t)
{
    std::vector<Row> out;
    Endpoints endpoints;
    for (const Event& e : t.events) {
        endpoints.learn(e);
        Row r;
        r.ms = double(e.ns - t.beganNs) / 1e6;
        r.endpoint = endpoints.of(e);
        switch (e.kind) {
        case COMRT_LINE_OPENED: r.direction = "opened"; break;
        case COMRT_LINE_CONNECTING: r.direction = "connect"; break;
        case COMRT_LINE_CONNECTED:
            r.direction = e.value == 0 ? "connected" : "failed";
            r.text = (e.value == 0 ? std::string("in ") : errorText(e.value) + " after ") + duration(e.extra);
            if (e.value == 0 && e.endpoint && e.endpoint->localPort)
                r.text += ", from " + endpointText(*e.endpoint, true);
            break;
        case COMRT_LINE_SEEN:
            r.direction = "connected";
            r.text = "seen connected (the connection was made where it is not recorded)";
            break;
        case COMRT_LINE_SENT:
        case COMRT_LINE_RECEIVED:
            r.direction = e.kind == COMRT_LINE_SENT ? "sent" : "received";
            r.count = uint64_t(e.data.size() + e.extra);
            r.hex = hex(e.data);
            r.text = printable(e.data);
            if (e.extra > 0)
                r.text += " (" + bytesText(uint64_t(e.extra)) + " more, not kept)";
            break;
        case COMRT_LINE_SETTINGS:
            r.direction = "settings";
            r.text = e.data;
            break;
        case COMRT_LINE_HUNG_UP:
            r.direction = "hung up";
            r.text = "the terminal closed the connection";
            break;
        case COMRT_LINE_FAILED:
            r.direction = "error";
            r.text = e.data + ": " + errorText(e.value);
            break;
        case COMRT_LINE_WAITED:
            r.direction = "waited";
            r.text = "nothing came in " + duration(e.extra);
            break;
        case COMRT_LINE_CLOSED:
            r.direction = "closed";
            endpoints.forget(e.fd);
            break;
        case COMRT_LINE_CALL_BEGAN:
            r.direction = "call";
            r.text = e.data;
            r.quiet = e.data.starts_with("ISAPacket.");
            break;
        case COMRT_LINE_CALL_ENDED: {
            r.direction = "returned";
            r.quiet = e.data.starts_with("ISAPacket.");
            char status[16];
            std::snprintf(status, sizeof status, "0x%08X", unsigned(e.value));
            r.text = e.data + (e.flags & COMRT_LINE_FLAG_RESULT
                                   ? " = " + std::to_string(e.extra)
                                   : std::string(e.value == 0 ? "" : " failed ") + (e.value == 0 ? "" : status));
            break;
        }
        default: r.direction = "?"; break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string report(const Traffic& t)
{
    std::string text = summarize(t).sentence + "\n";
    for (const Row& r : rows(t)) {
        if (r.quiet)
            continue;
        char time[32];
        std::snprintf(time, sizeof time, "%10.3f ms", r.ms);
        text += std::string(time) + "  " + r.direction;
        if (!r.endpoint.empty())
            text += "  " + r.endpoint;
        if (r.count)
            text += "  " + bytesText(r.count) + "  " + r.hex + "  |" + r.text + "|";
        else if (!r.text.empty())
            text += "  " + r.text;
        text += "\n";
    }
    if (t.cut)
        text += "(the record ends inside an event: its host was writing it)\n";
    return text;
}

} // namespace line
