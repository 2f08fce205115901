// One whole connection test: through the in-process fake (and how much of it is
// the log, how much the component calls), and against the simulator over
// loopback TCP, with the stand-in in process, hosted out of process and (its
// Windows builds) through the Wine host as a DLL and as a local-server EXE,
// compared with a plain TCP round trip of the same frame; one component call
// made directly against one marshalled to a host; the first test through Wine
// with the prefix not booted, and the first one after the window opened
// (which starts the boot); the first creation of a local-server EXE; and
// pinpad-check, from its start to its exit, beside the same test without its
// process and beside its process start alone (pinpad-check --version); the
// floor under Wine (a plain Windows program making the test's calls in
// process); a plain socket round trip between two processes; and a test in a
// window that is painted. The frames a test sends and receives over a
// channel, by kind, are each test's counters (Call>, Reply<, ...).
// WINE_BENCH_PREFIX names a prefix with the Windows stand-in DLL registered,
// WINE_BENCH_EXE_PREFIX one with its EXE: each Wine benchmark runs in the prefix
// of the kind it names, checked (comreg list) before it is timed, and shows
// the kind beside its figure.
#include "RatioReporter.h"

#include <ConnectionSteps.h>
#include <ConnectorError.h>
#include <UConst.h>
#include <UFMain.h>
#include <fake/FakeConnector.h>
#include <testsupport/PrivateRegistry.h>

#include <appkit/Application.h>
#include <comrt/BStr.h>
#include <comrt/comrt.h>
#include <pinwire/Frame.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QWindow>

#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

appkit::FormHolder<TFMain>* g_form;

TFMain& form() { return *g_form->get(); }
void clearLog() { form().findChild<QPlainTextEdit*>("Memo__LOG")->clear(); }
void pressConnectionTest() { form().findChild<QPushButton*>("Button2")->click(); }

// Keeps the log short between measured tests, untimed.
void tidy(benchmark::State& state, int64_t done, fake::Connector* connector = nullptr)
{
    if (done % 100)
        return;
    state.PauseTiming();
    clearLog();
    if (connector)
        connector->calls.clear();
    state.ResumeTiming();
}

void BM_TestThroughFake(benchmark::State& state)
{
    fake::Connector connector;
    int64_t done = 0;
    for (auto _ : state) {
        pressConnectionTest();
        tidy(state, ++done, &connector);
    }
}
BENCHMARK(BM_TestThroughFake)->Unit(benchmark::kMicrosecond);

void BM_LogOfOneTest(benchmark::State& state)
{
    std::vector<std::string> lines;
    {
        fake::Connector connector;
        clearLog();
        pressConnectionTest();
        for (const QString& line : form().findChild<QPlainTextEdit*>("Memo__LOG")->toPlainText().split('\n'))
            if (!line.isEmpty())
                lines.push_back(line.toStdString());
    }
    int64_t done = 0;
    for (auto _ : state) {
        for (const auto& line : lines)
            form().AddToLog(line);
        tidy(state, ++done);
    }
    state.counters["lines"] = double(lines.size());
}
BENCHMARK(BM_LogOfOneTest)->Unit(benchmark::kMicrosecond);

void BM_CallsOfOneTest(benchmark::State& state)
{
    fake::Connector connector;
    int64_t done = 0;
    for (auto _ : state) {
        auto link = Query<NorbexInterface>(CoNorbexLink::Create());
        auto request = Query<ISAPacket>(CoSAPacket::Create());
        auto response = Query<ISAPacket>(CoSAPacket::Create());
        int32_t result = 0, status = 0, command = 0;
        Check(link->InitResources(&result));
        Check(request->Set_OperationCode(UConst::kTestConnectionOperation));
        comrt::BStr id(u"40000013");
        Check(request->Set_TerminalID(id.get()));
        Check(link->Exchange(request.inout(), response.inout(), UConst::kExchangeTimeout, &result));
        comrt::BStr text, receipt;
        Check(response->Get_Status(&status));
        Check(response->Get_TextResponse(text.put()));
        Check(response->Get_CommandResult(&command));
        Check(response->Get_ReceiptData(receipt.put()));
        Check(link->FreeResources());
        benchmark::DoNotOptimize(result + status + command);
        if (++done % 100 == 0)
            connector.calls.clear();
    }
}
BENCHMARK(BM_CallsOfOneTest)->Unit(benchmark::kMicrosecond);

// Ends every Wine process of the prefix, as a while without use does.
void stopWine()
{
    QProcess stop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WINEPREFIX", qEnvironmentVariable("WINE_BENCH_PREFIX"));
    stop.setProcessEnvironment(environment);
    stop.start("/usr/lib/wine/wineserver", {"-k"});
    stop.waitForFinished();
    stop.start("/usr/lib/wine/wineserver", {"-w"});
    stop.waitForFinished();
}

// The stand-in, registered in a private registry, against a simulator process.
struct SimulatorSetup {
    testsupport::PrivateRegistry registry{NORBEX_STANDIN, {CLASS_NorbexLink, CLASS_SAPacket}};
    QProcess simulator;
    int port = 0;

    QString path(const char* name) const { return QString::fromStdString((registry.root() / name).string()); }

    SimulatorSetup()
    {
        // Its line per request goes to a file: a pipe nobody reads would fill and stall it.
        const QString output = path("simulator.log");
        simulator.setStandardOutputFile(output);
        simulator.start(PINPAD_SIM, {"--tcp", "0", "--lifetime", "600"});
        for (int i = 0; i < 100 && port == 0; ++i) {
            QThread::msleep(50);
            QFile log(output);
            if (log.open(QIODevice::ReadOnly))
                port = QString::fromUtf8(log.readLine()).trimmed().section(':', 1).toInt();
        }
        std::ofstream(path("Norbex.xml").toStdString())
            << "<Norbex><Terminal host=\"127.0.0.1\" port=\"" << port << "\"/></Norbex>";
        qputenv("NORBEX_CONFIG", path("Norbex.xml").toLocal8Bit());
    }
    ~SimulatorSetup()
    {
        simulator.terminate();
        simulator.waitForFinished();
    }
    // Registers the stand-in in process ("library"), hosted out of process ("hosted"),
    // or a Windows build in a Wine prefix of its kind: its DLL ("wine") or its EXE ("wine-exe").
    void serveAs(const char* key)
    {
        std::string kind = key;
        if (kind == "hosted-unrecorded") {
            // A copy of its own, so that a host of its own is started, without the line's recording.
            const std::string copy = (registry.root() / "unrecorded_standin.so").string();
            std::filesystem::copy_file(registry.plugin(), copy, std::filesystem::copy_options::skip_existing);
            for (const CLSID& clsid : {CLASS_NorbexLink, CLASS_SAPacket})
                registry.writeEntry(clsid, "hosted=" + copy + "\n");
            return;
        }
        const bool wine = kind.rfind("wine", 0) == 0;
        const std::string served = wine ? winePrefix(kind == "wine-exe") : registry.plugin().string();
        for (const CLSID& clsid : {CLASS_NorbexLink, CLASS_SAPacket})
            registry.writeEntry(clsid, std::string(wine ? "wine" : key) + "=" + served + "\n");
    }
    static std::string winePrefix(bool exe = false)
    {
        return qEnvironmentVariable(exe ? "WINE_BENCH_EXE_PREFIX" : "WINE_BENCH_PREFIX").toStdString();
    }
    // What the registered prefix serves the link from, as comreg list shows it: "DLL", "EXE", or its line.
    QString kindServed() const
    {
        QProcess list;
        list.start(COMREG, {"--registry", QString::fromStdString(registry.registry().string()), "list"});
        list.waitForFinished(120000);
        for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split('\n'))
            if (line.contains("{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}"))
                return line.contains(".exe") ? "EXE" : line.contains(".dll (") ? "DLL" : line;
        return "nothing";
    }
};
SimulatorSetup* g_simulator;

// A Wine benchmark runs only in a prefix that serves the kind it names, and says the kind.
bool skippedWithoutWine(benchmark::State& state, const char* servedAs)
{
    const std::string kind = servedAs;
    if (kind.rfind("wine", 0) != 0)
        return false;
    const bool exe = kind == "wine-exe";
    std::string why;
    if (SimulatorSetup::winePrefix(exe).empty()) {
        why = exe ? "WINE_BENCH_EXE_PREFIX is not set" : "WINE_BENCH_PREFIX is not set";
    } else {
        g_simulator->serveAs(servedAs);
        const QString served = g_simulator->kindServed();
        if (served != (exe ? "EXE" : "DLL"))
            why = "the prefix serves the link from " + served.toStdString() + ", not the " + (exe ? "EXE" : "DLL") +
                  " this benchmark names";
    }
    if (why.empty()) {
        state.SetLabel(exe ? "EXE" : "DLL");
        return false;
    }
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return true;
}

// The frames the runtime's channels sent and received while it lived, per
// iteration and by kind, as the benchmark's counters: what one test crosses.
class FrameTally {
public:
    FrameTally() { CoGetFrameCounts(&m_before); }
    void report(benchmark::State& state) const
    {
        static const char* const kKinds[8] = {"?", "Hello", "Describe", "Create", "Query", "Call", "Release", "Reply"};
        COMRT_FRAME_COUNTS after{};
        CoGetFrameCounts(&after);
        for (int kind = 0; kind < 8; ++kind) {
            const auto add = [&](const char* direction, ULONG now, ULONG then) {
                if (now != then)
                    state.counters[std::string(kKinds[kind]) + direction] =
                        benchmark::Counter(now - then, benchmark::Counter::kAvgIterations);
            };
            add(">", after.sent[kind], m_before.sent[kind]);
            add("<", after.received[kind], m_before.received[kind]);
        }
    }

private:
    COMRT_FRAME_COUNTS m_before{};
};

void testAgainstSimulator(benchmark::State& state, const char* servedAs)
{
    if (skippedWithoutWine(state, servedAs))
        return;
    g_simulator->serveAs(servedAs);
    pressConnectionTest(); // its host started, outside the count
    const FrameTally frames;
    int64_t done = 0;
    for (auto _ : state) {
        pressConnectionTest();
        tidy(state, ++done);
    }
    frames.report(state);
}
void BM_TestAgainstSimulatorInProcess(benchmark::State& state) { testAgainstSimulator(state, "library"); }
void BM_TestAgainstSimulatorOutOfProcess(benchmark::State& state) { testAgainstSimulator(state, "hosted"); }
BENCHMARK(BM_TestAgainstSimulatorInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestAgainstSimulatorOutOfProcess)->Unit(benchmark::kMicrosecond);
// The same with a host that records nothing; after the recorded one, whose host then
// idles beside it (run first, it measured 10% faster than the same unrecorded host run second).
void BM_TestAgainstSimulatorOutOfProcessUnrecorded(benchmark::State& state)
{
    qputenv("COMRT_LINE_RECORD", "off");
    testAgainstSimulator(state, "hosted-unrecorded");
    qunsetenv("COMRT_LINE_RECORD");
}
BENCHMARK(BM_TestAgainstSimulatorOutOfProcessUnrecorded)->Unit(benchmark::kMicrosecond);
void BM_TestAgainstSimulatorThroughWine(benchmark::State& state) { testAgainstSimulator(state, "wine"); }
BENCHMARK(BM_TestAgainstSimulatorThroughWine)->Unit(benchmark::kMicrosecond);
// The floor under Wine: a plain Windows program making the same calls on the
// Windows stand-in, in the same prefix, while the Wine host runs: its DLL in
// process, or its EXE as a local server, which ends with its last object and so
// starts again for each test, as it does for the tester. Each iteration is the
// program's median test over `rounds`.
void windowsProgramFloor(benchmark::State& state, const char* servedAs, int rounds, const char* more = nullptr)
{
    if (skippedWithoutWine(state, servedAs))
        return;
#ifdef TEST_FLOOR_EXE
    const bool exe = std::string(servedAs) == "wine-exe";
    g_simulator->serveAs(servedAs);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WINEPREFIX", QString::fromStdString(SimulatorSetup::winePrefix(exe)));
    environment.insert("WINEDEBUG", "-all");
    environment.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    QStringList arguments{TEST_FLOOR_EXE, QString::number(rounds)};
    if (exe)
        arguments << "exe";
    if (more)
        arguments << more;
    for (auto _ : state) {
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start("/usr/lib/wine/wine64", arguments);
        program.waitForFinished(600000);
        const QStringList said = QString::fromUtf8(program.readAllStandardOutput()).split(' ');
        if (program.exitCode() != 0 || said.size() < 2 || said[0] != "median_us") {
            state.SkipWithError(program.readAllStandardError().toStdString().c_str());
            break;
        }
        state.SetIterationTime(said[1].toDouble() / 1e6);
    }
#else
    (void)rounds, (void)more;
    state.SkipWithError("built without mingw-w64");
    for (auto _ : state) {
    }
#endif
}
void BM_TestInAWindowsProgramUnderWine(benchmark::State& state) { windowsProgramFloor(state, "wine", 300); }
BENCHMARK(BM_TestInAWindowsProgramUnderWine)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);
// The same program idle for 1 ms before InitResources and before Exchange, as a
// thread that does a tester's own work between its calls is, the pauses untimed.
// Measured on 8 cores: the same Exchange took 555 µs back to back, 702 µs after
// 1 ms idle, 1080 after 2 ms and 2467 after 5 ms, with 1.2 ms more of the
// program's own CPU per test after 5 ms (perf stat); plain Linux round trips
// and a simulator's answer do not slow so. The Wine host's calls come after
// the tester's work, so this is its floor as much as the one above.
void BM_TestInAWindowsProgramPausingUnderWine(benchmark::State& state)
{
    windowsProgramFloor(state, "wine", 300, "pause=1");
}
BENCHMARK(BM_TestInAWindowsProgramPausingUnderWine)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
void BM_TestInAWindowsProgramOnTheExeUnderWine(benchmark::State& state) { windowsProgramFloor(state, "wine-exe", 15); }
BENCHMARK(BM_TestInAWindowsProgramOnTheExeUnderWine)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2);
void BM_TestAgainstSimulatorThroughWineExe(benchmark::State& state) { testAgainstSimulator(state, "wine-exe"); }
BENCHMARK(BM_TestAgainstSimulatorThroughWineExe)->Unit(benchmark::kMicrosecond)->Iterations(20);

// The same test in a window on screen: every log line is painted as it comes
// (the next call may hold the thread for minutes), which the tests above,
// in a window never shown, do not pay. Run last: the window stays shown.
// bench/run runs it on Xvfb, as a technician's screen paints.
void BM_TestAgainstSimulatorPainted(benchmark::State& state)
{
    g_simulator->serveAs("library");
    form().show();
    QElapsedTimer exposing;
    exposing.start();
    while (exposing.elapsed() < 5000 && !(form().windowHandle() && form().windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!form().windowHandle() || !form().windowHandle()->isExposed()) {
        state.SkipWithError("the window was not exposed");
        for (auto _ : state) {
        }
        return;
    }
    for (int settle = 0; settle < 5; ++settle) // its first paint, outside the count
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    int64_t done = 0;
    for (auto _ : state) {
        pressConnectionTest();
        tidy(state, ++done);
    }
}

// One component call on a stand-in packet, made directly or marshalled to a host.
void oneCall(benchmark::State& state, const char* servedAs)
{
    if (skippedWithoutWine(state, servedAs))
        return;
    g_simulator->serveAs(servedAs);
    auto packet = Query<ISAPacket>(CoSAPacket::Create());
    int32_t status = 0;
    for (auto _ : state) {
        Check(packet->Get_Status(&status));
        benchmark::DoNotOptimize(status);
    }
}
// One creation of a stand-in packet in process: the registry looked up and the
// trust rule applied to its entry and library, as at each of a test's creations.
void BM_OneCreationInProcess(benchmark::State& state)
{
    g_simulator->serveAs("library");
    for (auto _ : state)
        benchmark::DoNotOptimize(CoSAPacket::Create());
}
BENCHMARK(BM_OneCreationInProcess)->Unit(benchmark::kMicrosecond);
void BM_OneCallInProcess(benchmark::State& state) { oneCall(state, "library"); }
void BM_OneCallMarshalled(benchmark::State& state) { oneCall(state, "hosted"); }
BENCHMARK(BM_OneCallInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneCallMarshalled)->Unit(benchmark::kMicrosecond);
void BM_OneCallThroughWine(benchmark::State& state) { oneCall(state, "wine"); }
BENCHMARK(BM_OneCallThroughWine)->Unit(benchmark::kMicrosecond);
void BM_OneCallThroughWineExe(benchmark::State& state) { oneCall(state, "wine-exe"); }
BENCHMARK(BM_OneCallThroughWineExe)->Unit(benchmark::kMicrosecond);

// A press on `window`, timed in milliseconds; negative when the test did not work.
qint64 timedPress(TFMain& window)
{
    auto* log = window.findChild<QPlainTextEdit*>("Memo__LOG");
    log->clear();
    QElapsedTimer timer;
    timer.start();
    window.findChild<QPushButton*>("Button2")->click();
    const qint64 ms = timer.elapsed();
    return log->toPlainText().contains("FpINorbexInterface.Exchange() = 0") ? ms : -ms;
}

void printMs(const char* what, qint64 ms)
{
    std::printf("%s: %lld ms%s\n", what, static_cast<long long>(ms < 0 ? -ms : ms), ms < 0 ? " (it failed)" : "");
}

// The first test after the prefix's Wine processes were stopped: it waits for Wine to
// boot (its files are in the page cache, as after any earlier use). Then the same with
// a window opened after the stop, which starts the boot as it opens: pressed once the
// window has been open for the boot's time, its first test is about as quick as a later one.
void firstTestsThroughWine()
{
    if (SimulatorSetup::winePrefix().empty())
        return;
    g_simulator->serveAs("wine");
    stopWine();
    // Hidden while the event loop runs below: once exposed, the window paints each
    // log line at once, and the later figures would be those of a painted window.
    form().hide();
    const qint64 cold = timedPress(form());
    printMs("first test through Wine, the prefix not booted", cold);
    stopWine();
    {
        auto opened = appkit::createForm<TFMain>();
        opened->show();
        QElapsedTimer open;
        open.start();
        while (open.elapsed() < std::abs(cold) + 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const qint64 first = timedPress(*opened.get());
        const qint64 later = timedPress(*opened.get());
        printMs("first test after the window opened (and the boot's time passed)", first);
        printMs("a later test in that window", later);
        std::printf("first test after the window opened / a later one (target: at most 1.5): %.2f\n",
                    double(std::abs(first)) / double(std::max<qint64>(1, std::abs(later))));
    }
    // A local server's first creation starts its EXE: on a thread of its own, whose
    // apartment starts a Wine host of its own, in the prefix booted above.
    g_simulator->serveAs("wine-exe");
    qint64 exeMs = 0;
    std::thread([&exeMs] {
        CoInitialize(nullptr);
        QElapsedTimer timer;
        timer.start();
        comrt::ComPtr<IUnknown> link;
        const HRESULT hr =
            CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, link.putVoid());
        exeMs = SUCCEEDED(hr) ? timer.elapsed() : -timer.elapsed();
        link = nullptr;
        CoUninitialize();
    }).join();
    printMs("first creation of a local-server EXE through Wine (the prefix booted)", exeMs);
    std::printf("\n");
    clearLog();
    form().show();
}

// pinpad-check's whole run, as a timer or a pipeline starts it: its process, the
// connector (and its host), one test. With `itsTest`, the time is the test's own,
// as the command measured it (the first test of its process, as a fresh window's first press).
void checkCommand(benchmark::State& state, const char* servedAs, const QStringList& arguments = {},
                  bool itsTest = false)
{
    g_simulator->serveAs(servedAs);
    for (auto _ : state) {
        QProcess command;
        if (!itsTest)
            command.setStandardOutputFile(QProcess::nullDevice());
        command.start(PINPAD_CHECK, itsTest ? arguments + QStringList{"--json"} : arguments);
        if (!command.waitForFinished(60000) || command.exitCode() != 0) {
            state.SkipWithError("pinpad-check did not pass");
            break;
        }
        if (itsTest)
            state.SetIterationTime(
                QJsonDocument::fromJson(command.readAllStandardOutput())["runs"][0]["duration_seconds"].toDouble());
    }
}
void BM_CheckCommandInProcess(benchmark::State& state) { checkCommand(state, "library"); }
void BM_CheckCommandItsTest(benchmark::State& state) { checkCommand(state, "library", {}, true); }
void BM_CheckCommandOutOfProcess(benchmark::State& state) { checkCommand(state, "hosted"); }
void BM_CheckCommandProcessStart(benchmark::State& state) { checkCommand(state, "library", {"--version"}); }
BENCHMARK(BM_CheckCommandInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCommandItsTest)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CheckCommandOutOfProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCommandProcessStart)->Unit(benchmark::kMillisecond);

// The command's test alone: the same engine, its lines kept as the command keeps them, no process started.
class KeptLog final : public TestLog {
public:
    void AddToLog(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};
void BM_CheckCommandTestAlone(benchmark::State& state)
{
    g_simulator->serveAs("library");
    KeptLog log;
    TConnectionTest test(log);
    for (auto _ : state) {
        log.lines.clear();
        test.Run({UConst::kTerminalIdPreset, false, ""});
        if (!test.Outcome().parsed) {
            state.SkipWithError("the test did not pass");
            break;
        }
    }
}
BENCHMARK(BM_CheckCommandTestAlone)->Unit(benchmark::kMicrosecond);

void BM_PlainTcpRoundTrip(benchmark::State& state)
{
    const auto frame =
        *pinwire::encode(pinwire::Request{1, UConst::kTestConnectionOperation, UConst::kTerminalIdPreset});
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_simulator->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("cannot connect to the simulator");
            ::close(fd);
            break;
        }
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        std::vector<uint8_t> answer;
        uint8_t chunk[1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            answer.insert(answer.end(), chunk, chunk + n);
            if (pinwire::decode(answer).status != pinwire::DecodeStatus::NeedMore)
                break;
        }
        ::close(fd);
    }
}
BENCHMARK(BM_PlainTcpRoundTrip)->Unit(benchmark::kMicrosecond);

// What any call to another process costs at least: a message of a marshalled
// call's size to a child over a local socket, and its answer back.
void BM_PlainSocketRoundTrip(benchmark::State& state)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    constexpr size_t kSize = 48;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        uint8_t message[kSize];
        while (::recv(ends[1], message, kSize, MSG_WAITALL) == static_cast<ssize_t>(kSize))
            if (::send(ends[1], message, kSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kSize))
                break;
        ::_exit(0);
    }
    ::close(ends[1]);
    uint8_t message[kSize] = {};
    for (auto _ : state) {
        if (::send(ends[0], message, kSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kSize) ||
            ::recv(ends[0], message, kSize, MSG_WAITALL) != static_cast<ssize_t>(kSize)) {
            state.SkipWithError("the child stopped answering");
            break;
        }
    }
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_PlainSocketRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestAgainstSimulatorPainted)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Off screen unless told: under Xvfb (bench/run) the painted test is on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("COMRT_REGISTRY", "/nonexistent");
    appkit::Application application(argc, argv);
    // Never shown until the painted test: the others pay no paint.
    auto window = appkit::createForm<TFMain>();
    g_form = &window;
    SimulatorSetup simulator;
    g_simulator = &simulator;

    benchmark::Initialize(&argc, argv);
    firstTestsThroughWine();
    RatioReporter reporter({
        {"share of a test spent in the log", "BM_LogOfOneTest", "BM_TestThroughFake"},
        {"share of a test spent in component calls", "BM_CallsOfOneTest", "BM_TestThroughFake"},
        {"test against the simulator / plain TCP round trip", "BM_TestAgainstSimulatorInProcess",
         "BM_PlainTcpRoundTrip"},
        {"(d)/(c) test with the stand-in out of process / in process (target: at most 1.15)",
         "BM_TestAgainstSimulatorOutOfProcess", "BM_TestAgainstSimulatorInProcess"},
        {"(e) test out of process, its line recorded / not recorded (target: at most 1.05)",
         "BM_TestAgainstSimulatorOutOfProcess", "BM_TestAgainstSimulatorOutOfProcessUnrecorded"},
        {"(b)/(a) test through the Wine host / a Windows program's in process under Wine (target: at most 1.15)",
         "BM_TestAgainstSimulatorThroughWine", "BM_TestInAWindowsProgramUnderWine"},
        {"(b)/(a1) test through the Wine host / a Windows program's pausing 1 ms before its calls",
         "BM_TestAgainstSimulatorThroughWine", "BM_TestInAWindowsProgramPausingUnderWine"},
        {"(b - the tester's own test with a fake connector) / (a): the host's part, its frames in it",
         "BM_TestAgainstSimulatorThroughWine", "BM_TestInAWindowsProgramUnderWine", "BM_TestThroughFake"},
        {"(a)/(c) a Windows program's test under Wine / the tester's in process", "BM_TestInAWindowsProgramUnderWine",
         "BM_TestAgainstSimulatorInProcess"},
        {"test through the Wine host / in process", "BM_TestAgainstSimulatorThroughWine",
         "BM_TestAgainstSimulatorInProcess"},
        {"(f) test with a local-server EXE through the Wine host / a Windows program's on it (target: at most 1.15)",
         "BM_TestAgainstSimulatorThroughWineExe", "BM_TestInAWindowsProgramOnTheExeUnderWine"},
        {"test with a local-server EXE through Wine / its DLL through Wine", "BM_TestAgainstSimulatorThroughWineExe",
         "BM_TestAgainstSimulatorThroughWine"},
        {"one marshalled call / one call in process", "BM_OneCallMarshalled", "BM_OneCallInProcess"},
        {"one marshalled call / a plain socket round trip between two processes (target: at most 2)",
         "BM_OneCallMarshalled", "BM_PlainSocketRoundTrip"},
        {"a test in a window on screen / in one never shown (target: at most 2)", "BM_TestAgainstSimulatorPainted",
         "BM_TestAgainstSimulatorInProcess"},
        {"one call through the Wine host / one call in process", "BM_OneCallThroughWine", "BM_OneCallInProcess"},
        {"one call to a local-server EXE through Wine / one to its DLL", "BM_OneCallThroughWineExe",
         "BM_OneCallThroughWine"},
        {"pinpad-check's engine alone / the window's test", "BM_CheckCommandTestAlone",
         "BM_TestAgainstSimulatorInProcess"},
        {"pinpad-check's test (its process's first) / the window's test (a later press)", "BM_CheckCommandItsTest",
         "BM_TestAgainstSimulatorInProcess"},
        {"pinpad-check start to exit / the window's test", "BM_CheckCommandInProcess",
         "BM_TestAgainstSimulatorInProcess"},
        {"(pinpad-check start to exit - its test) / its process start (target: about 1)", "BM_CheckCommandInProcess",
         "BM_CheckCommandProcessStart", "BM_CheckCommandItsTest"},
        {"pinpad-check, connector out of process / the window's test out of process", "BM_CheckCommandOutOfProcess",
         "BM_TestAgainstSimulatorOutOfProcess"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
