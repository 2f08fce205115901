// The line traffic of one test: what the connector's host saw it exchange with
// its terminal (connections, bytes each way, line settings, hang-ups, errors),
// beside the calls the test made, read from the host's line record. For the
// window's "Line traffic", pinpad-check's --traffic, --json and --pcap.
#pragma once

#include <comrt/LineRecord.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct IUnknown;

namespace line {

struct Event {
    uint16_t kind = 0; // COMRT_LINE_*
    uint16_t flags = 0;
    int64_t ns = 0; // CLOCK_MONOTONIC
    int fd = -1;
    int32_t value = 0;
    int64_t extra = 0;
    std::string data; // bytes, or text
    std::optional<COMRT_LINE_ENDPOINT> endpoint;

    bool bytes() const { return kind == COMRT_LINE_SENT || kind == COMRT_LINE_RECEIVED; }
    bool serial() const { return flags & COMRT_LINE_FLAG_SERIAL; }
};

enum class Scope {
    Recorded,  // the connector ran in a host that recorded its line
    InProcess, // the connector ran in the front end's process: nothing records it
    Elsewhere, // its host does not record where it runs (`why`)
    NoRecord,  // its server keeps no line record, or the host did not start recording
};

struct Traffic {
    Scope scope = Scope::InProcess;
    std::string why;
    int64_t beganNs = 0; // when the test began, on the events' clock
    std::vector<Event> events;
    bool cut = false; // the record ended inside a record (it was being written)
};

// What a technician asks first, in figures.
struct Summary {
    uint64_t sent = 0, received = 0;      // bytes each way
    uint64_t sends = 0, receives = 0;     // the writes and reads that moved them
    uint64_t connections = 0;             // connects begun (or sockets seen connected)
    std::string endpoint;                 // the first one: "127.0.0.1:8888", a device's path
    std::optional<int64_t> connectNs;     // how long the first connect took
    std::optional<int32_t> connectError;  // its errno, when it failed
    std::optional<int64_t> firstAnswerNs; // the first byte received after the last byte sent before it
    std::optional<int64_t> afterAnswerNs; // the last byte received to the end of the Exchange call
    std::optional<int64_t> silentNs;      // bytes sent, none received: the last byte sent to the test's end
    std::string sentence;                 // the answer, in words
};

// The record of the host serving `object`, to follow while a test runs.
class Record {
public:
    Record() = default;
    ~Record();
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Finds the record of the object's server and begins a test in it (what the
    // record held is dropped); an object in process gets Scope::InProcess.
    static Record of(IUnknown* object);
    // A record already open on `fd` (taken; -1: none, for `scope`), as another process handed it over.
    static Record adopt(int fd, int64_t beganNs, Scope scope);

    bool open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int64_t beganNs() const { return m_beganNs; }
    // What the record holds now.
    Traffic read() const;
    Scope scope() const { return m_scope; }

private:
    int m_fd = -1;
    int64_t m_beganNs = 0;
    Scope m_scope = Scope::InProcess;
};

// The parse of a record's bytes (its header first).
Traffic parse(const std::string& record, Scope known = Scope::Recorded);

Summary summarize(const Traffic& traffic);

// "127.0.0.1:8888", "[::1]:8888", or the device's path.
std::string peerText(const Event& connectOrSerial);
std::string endpointText(const COMRT_LINE_ENDPOINT& e, bool local = false);

// One row a person reads: time since the test began, direction, endpoint, count, hex, text.
struct Row {
    double ms = 0;
    std::string direction; // "sent", "received", or what happened
    std::string endpoint;
    uint64_t count = 0; // bytes
    std::string hex;
    std::string text;   // the bytes as printable text, or the event in words
    bool quiet = false; // a call on a packet's fields: kept in the record, left out of what a person reads
};
std::vector<Row> rows(const Traffic& traffic);
// The bytes as text: printable ASCII as it is, every other byte as \xNN (\r, \n, \t by name).
std::string printable(const std::string& bytes);
std::string hex(const std::string& bytes);
// The rows as lines of text, the summary first (pinpad-check --traffic, the window's Save).
std::string report(const Traffic& traffic);

} // namespace line
