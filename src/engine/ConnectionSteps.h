// One connection test, as "Connection Test " runs it: the connector's three
// references, the steps in their order with every log line, and what the test
// found, for a front end to report. The window and pinpad-check both run it;
// it needs no window (no Qt), so that the command runs on a station without one.
#pragma once

#include "LineTraffic.h"
#include "Norbex_TLB.h"

#include <comrt/ComPtr.h>

#include <cstdint>
#include <optional>
#include <string>

// Where the test writes its lines: the window's log, the command's output.
class TestLog {
public:
    virtual void AddToLog(const std::string& text) = 0;
    // Told before each call into the connector (its interface and method, or
    // what is made or released) and with nullptr once it returned: a front end
    // that outlives its connector can say in which call it died.
    virtual void Calling(const char* /*call*/) {}
    // Told once the connector's first object exists: where its line traffic is
    // recorded for this test (read it while the test runs, and after).
    virtual void LineRecordBegan(const line::Record& /*record*/) {}

protected:
    ~TestLog() = default;
};

// What a test reads from its front end when it runs, as the window's fields hold it
// (8-bit text in the locale's encoding).
struct TestInputs {
    std::string terminalId;
    bool useComPort = false;
    std::string comPort;
};

// What a test found, step by step.
struct TestOutcome {
    bool initialised = false;          // DoInit succeeded
    std::optional<int32_t> initResult; // InitResources' result, when it was called
    std::optional<int32_t> channelResult;
    std::optional<int32_t> exchangeResult;
    std::string errorDescription;   // the connector's text for a nonzero result
    std::string terminalIdSent;     // the canonical decimal text put into the request
    std::optional<int64_t> comPort; // the port handed to SetChannelTerminalParam
    bool parsed = false;            // DoParsing ran to its end
    int32_t status = -1, commandResult = -1;
    std::u16string textResponse, receiptData;
    std::string failure;         // the message of a failure caught in DoInit, or one that left the test
    bool failureEscaped = false; // it left the test (the window's error box shows it)
    std::string replacedFailure; // the exchange's failure, when DoDone's own replaced it
};

class TConnectionTest {
public:
    explicit TConnectionTest(TestLog& log) : m_log(log) {}

    // One complete test, as the button runs it; a failure that leaves it (after
    // DoDone ran) is passed on, for the window's error box. What it found stays
    // in Outcome() until the next run.
    void Run(const TestInputs& inputs);
    const TestOutcome& Outcome() const { return m_outcome; }
    // The line traffic of the last run, as its connector's host recorded it.
    const line::Record& Line() const { return m_line; }

    // Releases the three references (link, request, response); writes nothing.
    void ClearVars();
    bool IsSetVars() const;

private:
    bool DoInit();
    int32_t DoInitResources();
    int32_t DoSetChannelTerminalParam();
    void DoFreeResources();
    void DoDone();
    int32_t DoTestConn();
    bool DoParsing();

    void AddToLog(const std::string& text) { m_log.AddToLog(text); }
    // Makes one checked connector call, named for the front end while it runs.
    template <class Call>
    void Checked(const char* name, Call call);
    void LogErrorDescription(int32_t code);
    void LogTextField(const char* label, std::u16string_view value);
    ISAPacket& Response() const;

    TestLog& m_log;
    TestInputs m_inputs;
    TestOutcome m_outcome;
    line::Record m_line;

    comrt::ComPtr<NorbexInterface> FpINorbexInterface;
    comrt::ComPtr<ISAPacket> FpRequest;
    comrt::ComPtr<ISAPacket> FpResponse;
};

// The front end hears of a call before it starts and after it returned (or threw).
class CallNote {
public:
    CallNote(TestLog& log, const char* call) : m_log(log) { m_log.Calling(call); }
    ~CallNote() { m_log.Calling(nullptr); }
    CallNote(const CallNote&) = delete;
    CallNote& operator=(const CallNote&) = delete;

private:
    TestLog& m_log;
};

template <class Call>
void TConnectionTest::Checked(const char* name, Call call)
{
    CallNote note(m_log, name);
    Check(call);
}
