// What the connector did on its line during a check's exchanges, for the
// findings that help a writer ("it sent nothing before its Exchange returned
// 22", "in 1-byte writes", "it connected again for each exchange"). In process,
// this host records the line itself (the recorder is linked in, as in the
// runtime's host); a connector under Wine is recorded by its Wine host.
#pragma once

#include "LineTraffic.h"

#include <cstddef>

namespace check {

class LineWatch {
public:
    // Records this process's line from now on; `link` is the connector's link, whose
    // host's record is read instead when it has one.
    explicit LineWatch(void* link);
    ~LineWatch();
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    // Where the record stands now, to read what came after it.
    size_t mark() const;
    // The events since `mark`; empty (scope not Recorded) when nothing records the line.
    line::Traffic since(size_t mark) const;

private:
    int m_fd = -1;
};

// What the events say of the connector's writes and connections.
struct LineFacts {
    bool recorded = false;
    size_t sends = 0, bytesSent = 0, largestSend = 0;
    size_t connections = 0;
};
LineFacts factsOf(const line::Traffic& traffic);

} // namespace check
