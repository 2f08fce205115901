// A connector session in a child process of the command's own: the connector
// is created there as it is registered (an in-process library is loaded into
// that process, the same library the same way), so that nothing the connector
// does (a crash, an abort, an exit, a hang) takes the command with it. The
// command sends "run a test", and hears each log line, the call being made,
// what the test found so far, and its end.
#pragma once

#include "ConnectionSteps.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace check {

// What one test said and found so far, as its process told it.
struct TestSoFar {
    std::vector<std::string> lines; // as AddToLog was given them
    TestOutcome outcome;
    std::string calling; // the connector call it was in; empty between calls
    double seconds = 0;  // how long the test took, as its process measured it (once ended)
    // The line record of the test's connector, opened by the command itself, so
    // that it outlives the test's process.
    std::shared_ptr<line::Record> line;
};

class SessionProcess {
public:
    using Clock = std::chrono::steady_clock;
    enum class End {
        Ended,    // the test ran to its end (passed or failed)
        TimedOut, // the deadline passed first
        Died,     // the process ended during the test: see death()
        Stopped,  // `stopFd` became readable (the command was asked to stop)
    };

    explicit SessionProcess(TestInputs inputs) : m_inputs(std::move(inputs)) {}
    ~SessionProcess() { end(); }
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    // Starts the process; false with `why` when it cannot be made.
    bool start(std::string& why);
    // Runs one test in it, until it ends, `deadline` passes, the process dies or `stopFd` is readable.
    End runOne(Clock::time_point deadline, int stopFd, TestSoFar& soFar);
    // How the process ended (as a host's death is told): "was killed by SIGSEGV (Segmentation fault)".
    const std::string& death() const { return m_death; }

    // Lets the session end as a technician's last press would (the connector's objects
    // released, its apartment left), killing it past `graceMs`; everything it started is waited for.
    void end(int graceMs = 10000);
    // Ends it and everything it started at once, and waits for them.
    void kill();

private:
    bool send(char command);
    void reaped(int status);

    TestInputs m_inputs;
    pid_t m_pid = -1;
    int m_commands = -1, m_events = -1;
    std::string m_buffer;
    std::string m_death;
};

// Makes this process the reaper of every orphan of what it starts, so that
// nothing a killed test started is left as a zombie (where init reaps nothing).
void becomeSubreaper();
// Waits for every child that has ended already.
void reapEnded();

} // namespace check
