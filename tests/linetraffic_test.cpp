// Reading a line record: what a host wrote, whole or cut where it was writing,
// and the summary a technician reads first.
#include "LineTraffic.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

// A record as a host writes one: the header, then the events appended.
class RecordBuilder {
public:
    // Copies the header struct, then pads it with zeros to COMRT_LINE_HEADER_SIZE, because events
    // start at that offset whatever the struct's own size. The default scope gives a record whose
    // line was recorded, with no reason in why.
    explicit RecordBuilder(uint32_t scope = COMRT_LINE_RECORDED, const char* why = "")
    {
        COMRT_LINE_HEADER header{};
        std::memcpy(header.magic, COMRT_LINE_MAGIC, 8);
        header.headerSize = COMRT_LINE_HEADER_SIZE;
        header.scope = scope;
        // snprintf cuts a reason too long for the field and still ends it with a null.
        std::snprintf(header.why, sizeof header.why, "%s", why);
        m_bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
        m_bytes.resize(COMRT_LINE_HEADER_SIZE, '\0');
    }
    // Appends one event: the fixed struct, the payload, then zeros up to a multiple of 8. Times
    // come in milliseconds and are stored as nanoseconds. Returning the builder lets calls chain,
    // in the order the events are to be read. The default fd puts events on the same descriptor,
    // which ties bytes sent to the connection made before them.
    RecordBuilder& add(uint16_t kind, int64_t ms, const std::string& payload = {}, int32_t value = 0, int64_t extra = 0,
                       int fd = 7)
    {
        COMRT_LINE_EVENT e{};
        e.kind = kind;
        e.ns = ms * 1000000;
        e.fd = fd;
        e.value = value;
        e.extra = extra;
        e.length = uint32_t(payload.size());
        // Rounds up to a multiple of 8: "request" has 7 bytes and takes 8, 42 bytes take 48, an
        // empty payload takes none. length keeps the unpadded count, while size covers struct and
        // padding.
        const size_t padded = (payload.size() + 7) & ~size_t(7);
        e.size = uint32_t(sizeof e + padded);
        m_bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        m_bytes += payload;
        m_bytes.append(padded - payload.size(), '\0');
        return *this;
    }
    // Adds two events, the start and the end of the connect, so whatever follows it has index 2 or
    // higher. With the default tookMs, connect(2, 8888, ECONNREFUSED) starts at 2 ms and ends at 3
    // ms, which the summary gives as "failed after 1.0 ms".
    RecordBuilder& connect(int64_t ms, uint16_t port, int error = 0, int64_t tookMs = 1)
    {
        COMRT_LINE_ENDPOINT e{};
        e.family = 4;
        e.protocol = 6;
        e.peerPort = port;
        ::inet_pton(AF_INET, "127.0.0.1", e.peer);
        const std::string endpoint(reinterpret_cast<const char*>(&e), sizeof e);
        add(COMRT_LINE_CONNECTING, ms, endpoint);
        COMRT_LINE_ENDPOINT ended{}; // a failed connect knows no peer: its start does
        if (error == 0)
            ended = e;
        // The outcome travels in value, 0 for success or else the errno, and the duration in
        // extra, as nanoseconds.
        return add(COMRT_LINE_CONNECTED, ms + tookMs, std::string(reinterpret_cast<const char*>(&ended), sizeof ended),
                   error, tookMs * 1000000);
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// The sentence is compared whole, so units, plurals and rounding count too.
struct Case {
    const char* name;
    RecordBuilder record;
    const char* sentence;
};

} // namespace

TEST(LineTraffic, TheSummaryAnswersWhatATechnicianAsks)
{
    // The times are chosen to be worked out by hand. In "answered", the first answer at 124 ms
    // less the send at 4 ms gives 120 ms, and 30 + 7 bytes make 37. In the silent case the wait
    // ends with Exchange, 30004 - 4 = 30000 ms; counting to the end of FreeResources would give
    // 30.1 s. Past the share, 3 bytes kept and 5 in extra make 8.
    const Case cases[] = {
        {"no connection", RecordBuilder().add(COMRT_LINE_CALL_BEGAN, 1, "NorbexInterface.Exchange"),
         "the connector opened no connection"},
        {"refused", RecordBuilder().connect(2, 8888, ECONNREFUSED),
         "the connection to 127.0.0.1:8888 failed after 1.0 ms: Connection refused"},
        {"answered",
         RecordBuilder()
             .connect(2, 8888)
             .add(COMRT_LINE_SENT, 4, std::string(42, 'a'))
             .add(COMRT_LINE_RECEIVED, 124, std::string(30, 'b'))
             .add(COMRT_LINE_RECEIVED, 130, std::string(7, 'c')),
         "sent 42 bytes to 127.0.0.1:8888, received 37 bytes; the first answer byte came 120 ms after the last byte "
         "sent"},
        {"silent, to the end of the exchange",
         RecordBuilder()
             .connect(2, 8888)
             .add(COMRT_LINE_SENT, 4, std::string(42, 'a'))
             .add(COMRT_LINE_CALL_ENDED, 30004, "NorbexInterface.Exchange", 0, 22)
             .add(COMRT_LINE_CALL_ENDED, 30100, "NorbexInterface.FreeResources"),
         "sent 42 bytes to 127.0.0.1:8888, received nothing in 30.0 s"},
        {"bytes past the share are counted",
         RecordBuilder().connect(2, 8888).add(COMRT_LINE_SENT, 4, "abc", 0, 5).add(COMRT_LINE_RECEIVED, 5, "d"),
         "sent 8 bytes to 127.0.0.1:8888, received 1 byte; the first answer byte came 1.0 ms after the last byte sent"},
        {"a serial line",
         RecordBuilder()
             .add(COMRT_LINE_OPENED, 1, "/dev/ttyUSB0")
             .add(COMRT_LINE_SETTINGS, 1, "9600 8N1")
             .add(COMRT_LINE_SENT, 2, "x"),
         "sent 1 byte to /dev/ttyUSB0, received nothing in 0.0 ms"},
        {"recorded elsewhere", RecordBuilder(COMRT_LINE_ELSEWHERE, "it runs in a process of its own"),
         "the line is not recorded: it runs in a process of its own"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line::summarize(line::parse(c.record.bytes())).sentence, c.sentence) << c.name;
}

TEST(LineTraffic, ARecordCutOrBrokenKeepsWhatCameWhole)
{
    RecordBuilder record;
    record.connect(2, 8888).add(COMRT_LINE_SENT, 4, "request");
    const std::string whole = record.bytes();
    // Cut inside its last event, as a host that died while it wrote it leaves it.
    const line::Traffic cut = line::parse(whole.substr(0, whole.size() - 5));
    // The two events left are those of connect; the send lost 5 of its last 8 bytes and is dropped
    // whole.
    ASSERT_EQ(cut.events.size(), 2u);
    EXPECT_TRUE(cut.cut);
    EXPECT_FALSE(line::parse(whole).cut);
    // A size that no event has ends the reading there.
    std::string broken = whole;
    COMRT_LINE_EVENT e;
    // The last event is its struct plus 8 bytes, "request" and one byte of padding, so this is
    // where it starts.
    const size_t last = whole.size() - sizeof e - 8;
    std::memcpy(&e, whole.data() + last, sizeof e);
    // Only length changes: it now claims far more bytes than the event's size, or the whole
    // record, holds.
    e.length = 1u << 30;
    std::memcpy(broken.data() + last, &e, sizeof e);
    EXPECT_EQ(line::parse(broken).events.size(), 2u);
    // Not a record at all.
    EXPECT_EQ(line::parse(std::string(5000, 'x')).scope, line::Scope::NoRecord);
    // Empty input is shorter than a header and has to be reported in the same way, without being
    // read.
    EXPECT_EQ(line::parse("").scope, line::Scope::NoRecord);
}

TEST(LineTraffic, RowsShowTheBytesAsTheLogWould)
{
    EXPECT_EQ(line::hex("PW\x02\r\n"), "50 57 02 0d 0a");
    // Control bytes become their Unicode pictures, U+2400 plus the byte: 0x02 shows as U+2402,
    // 0x0D as U+240D.
    EXPECT_EQ(line::printable("PW\x02\r\n"), "PW\u2402\u240D\u240A");
    const line::Traffic t = line::parse(RecordBuilder()
                                            .connect(2, 8888)
                                            .add(COMRT_LINE_SENT, 4, "ab")
                                            .add(COMRT_LINE_HUNG_UP, 6)
                                            .add(COMRT_LINE_CALL_BEGAN, 7, "ISAPacket.Get_Status")
                                            .bytes());
    const std::vector<line::Row> rows = line::rows(t);
    // One row per event, in the same order: connect fills rows 0 and 1, so the send is row 2, the
    // hang-up 3 and the call 4. A quiet row is still counted, which keeps row and event indexes
    // equal.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2].direction, "sent");
    // The send event holds no address of its own; the row takes it from the connect on the same
    // descriptor.
    EXPECT_EQ(rows[2].endpoint, "127.0.0.1:8888");
    EXPECT_EQ(rows[2].count, 2u);
    EXPECT_EQ(rows[3].direction, "hung up");
    EXPECT_TRUE(rows[4].quiet); // a packet's field call stays in the record, out of the rows
}
