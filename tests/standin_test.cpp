// End to end: the real window, the stand-in connector registered in a private
// registry in each of its kinds (standin_registration.h), and the pinpad
// simulator as the terminal; and pinpad-check, which must report the same test
// as the window logs it.
#include "check_command.h"
#include "gui_test.h"
#include "processes.h"
#include "simulator.h"
#include "standin_registration.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace {

// The log of a test up to the point where the connector is ready. It fits only a test over the
// network: on the serial line the SetChannelTerminalParam line falls between InitResources and OK,
// so successOverTheSerialLine spells its lines out.
const QStringList kSetUp = {"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0", "> OK"};
// Logged after the exchange whether it succeeded or failed, but not when InitResources or
// SetChannelTerminalParam fails: those logs end with their Error line.
const QStringList kTearDown = {"DoDone", "> FpINorbexInterface.FreeResources()"};

// The receipt is one field holding line breaks, so it fills three entries of the log: the opening
// quote is on the first and the closing one on the last. The terminal is given as the receipt
// prints it: "0012" typed in the window comes back as "12".
QStringList simulatorAnswer(const QString& terminal)
{
    return {"DoParsing",
            "> FpResponse.Status = 0",
            "> FpResponse.TextResponse = \"CONNECTION OK\"",
            "> FpResponse.CommandResult = 0",
            "> FpResponse.ReceiptData = \"PINPAD SIMULATOR",
            "TERMINAL " + terminal,
            "CONNECTION TEST OK\""};
}

// Host programs among this process's children.
int hostsRunning()
{
    // The kernel lists a child under the thread that started it, so the children of every thread
    // are added up; reading the main thread's list alone could miss a host started from another.
    int hosts = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children("/proc/self/task/" + task + "/children");
        if (!children.open(QIODevice::ReadOnly))
            continue;
        // The list ends with a space, so the split leaves an empty last piece, which the check
        // below drops. A process that ended since the list was read has no comm file any more and
        // is passed over too.
        for (const QByteArray& pid : children.readAll().split(' ')) {
            QFile comm("/proc/" + pid.trimmed() + "/comm");
            if (pid.trimmed().isEmpty() || !comm.open(QIODevice::ReadOnly))
                continue;
            // The kernel cuts comm to 15 characters. The name comrt-wine-host has exactly 15 and
            // still compares equal; a longer host name would have to be compared in its cut form.
            const QByteArray name = comm.readAll().trimmed();
            hosts += name == "comrt-host" || name == "comrt-wine-host";
        }
    }
    return hosts;
}

} // namespace

// Each test writes Norbex.xml into the shared folder, starts a simulator if it needs one, presses
// Button2 in a new window and compares the whole log. The connector is registered once, in
// initTestCase, and its kind holds for the whole run. The folder, the registry and the link
// ttyPinpad5 outlive each test, so a test that needs one of them absent removes it first.
class StandinTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Both are read from the environment once, when the test object is made. Under Wine m_hosted
    // is true as well, so a test that needs an interruptible connector asks m_hosted alone.
    const bool m_wine = standin::underWine();
    const bool m_hosted = standin::hosted();

    // The device the settings give serial port 5: under Wine, COM5, which the
    // prefix maps to the simulator's terminal.
    QString port5() const { return m_wine ? "\\\\.\\COM5" : path("ttyPinpad5"); }

    QString path(const char* name) const { return m_dir.filePath(name); }

    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a window can read it. Opening follows links and waits on a FIFO, so anything special under
    // this name must be removed beforehand.
    void writeSettings(const std::string& xml) { std::ofstream(path("Norbex.xml").toStdString()) << xml; }
    // Serial port 5 is mapped whatever the test uses, so one file serves both channels; a test of
    // the serial line passes a port where no terminal is expected. The connect time-out stays at 2
    // s and only the read time-out varies.
    void writeSettings(int port, int readTimeoutMs = 10000)
    {
        writeSettings("<?xml version=\"1.0\"?>\n<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"" +
                      std::to_string(port) + "\" connectTimeoutMs=\"2000\" readTimeoutMs=\"" +
                      std::to_string(readTimeoutMs) + "\"/>\n  <SerialPorts>\n    <Port number=\"5\" device=\"" +
                      port5().toStdString() + "\"/>\n  </SerialPorts>\n</Norbex>\n");
    }

    // Runs one test in a window of its own and hands back the log by value, since the window is
    // gone on return. Tests that need the check box, the edit fields or a second click make their
    // own window instead.
    static QStringList testLog()
    {
        Window w;
        const QStringList boxes = w.clickCollectingBoxes("Button2");
        // Boxes are only printed, as a hint for reading a failure: the caller judges by the log,
        // and some callers expect a failing test.
        if (!boxes.isEmpty())
            qWarning() << "error boxes:" << boxes;
        return w.log();
    }

private slots:
    void initTestCase()
    {
        // With no valid folder, path() gives no usable name and every later file operation would
        // go astray.
        QVERIFY(m_dir.isValid());
        const standin::Registered registered = standin::registerIn(m_dir.path());
        // A skip in initTestCase skips all tests of the class, so a machine that cannot run 32-bit
        // code reports that rather than a row of failures. It returns here, before the error is
        // looked at.
        if (!registered.skip.isEmpty())
            QSKIP(qPrintable(registered.skip));
        QVERIFY2(registered.error.isEmpty(), qPrintable(registered.error));
    }

    void cleanupTestCase() { standin::unregister(); }

    void successOverTcp()
    {
        // Port 0 leaves the choice to the system, so tests running side by side do not collide.
        // The Simulator constructor waits for the line that names the port, which is why tcpPort()
        // can be asked right after.
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QCOMPARE(testLog(), (kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0"} +
                             simulatorAnswer("40000013") + kTearDown));
        // Out of process, the host stays for the next test of this thread.
        QCOMPARE(hostsRunning() > 0, m_hosted);
        // The terminal's own view of the same test: the preset terminal number reached it, and as
        // the first request of a simulator just started.
        QVERIFY(sim.output().contains("request #1 via tcp: operation 26, terminal \"40000013\" -> answered, status 0"));
    }

    void successOverTheSerialLine()
    {
        // The simulator puts its terminal behind the very path that port5() names, or that COM5 is
        // linked to under Wine, so the settings need no knowledge of the real device name.
        Simulator sim({"--pty", "--link", path("ttyPinpad5")});
        const int readTimeoutMs = 10000;
        writeSettings(1, readTimeoutMs); // the network must not be used
        Window w;
        w.click("CheckBox_Use_COM_Port");
        w.child<QLineEdit>("Edit__TERMINAL_ID").setText("0012");
        QElapsedTimer test;
        test.start();
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        // An answer that has come whole ends the read; the time-out is for one that does not.
        QVERIFY2(test.elapsed() < readTimeoutMs, "the connector waited out its read time-out");
        // The terminal number was typed as "0012", yet the receipt must say 12: it travels as a
        // number and loses its leading zeros.
        QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0",
                                       "> FpINorbexInterface.SetChannelTerminalParam() = 0", "> OK", "DoTestConn",
                                       "> FpINorbexInterface.Exchange() = 0"}) +
                              simulatorAnswer("12") + kTearDown);
        QVERIFY(sim.output().contains("via pty"));
    }

    // In each description %1 stands for the terminal's address, which is known only once the
    // simulator runs; terminalFaults fills it in. The code is what Exchange must return, and it
    // appears again in the Error line.
    void terminalFaults_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("readTimeoutMs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        // The answer is due after 3000 ms and the connector waits 300, so the time-out comes first
        // by a wide margin even on a slow machine.
        QTest::newRow("slower than the time-out")
            << QStringList{"--fault", "delay", "--delay", "3000"} << 300 << 22 << "no answer from %1 in time";
        QTest::newRow("garbage") << QStringList{"--fault", "garbage"} << 5000 << 24
                                 << "%1 sent a malformed frame: not a frame (bad magic)";
        QTest::newRow("hangs up") << QStringList{"--fault", "close"} << 5000 << 23
                                  << "%1 closed the connection before answering";
        QTest::newRow("never answers") << QStringList{"--fault", "silent"} << 300 << 22 << "no answer from %1 in time";
        // As real lines fail: the words say where the answer stopped; the time-out guards all of it.
        QTest::newRow("hangs up mid-answer") << QStringList{"--fault", "partial-close"} << 5000 << 23
                                             << "%1 closed the connection after 52 bytes of an answer";
        // The same 52 bytes as in the row before, but here the line stays open: the read ends by
        // its time-out, code 22, and not by a closed connection, code 23.
        QTest::newRow("stops mid-answer")
            << QStringList{"--fault", "partial-silent", "--idle-timeout", "60000"} << 300 << 22
            << "the answer from %1 stopped after 52 bytes of an answer; no more came in time";
        QTest::newRow("answer without Status") << QStringList{"--fault", "no-status"} << 5000 << 28
                                               << "%1 sent an incomplete answer: response without Status";
        QTest::newRow("answer without CommandResult") << QStringList{"--fault", "no-command-result"} << 5000 << 28
                                                      << "%1 sent an incomplete answer: response without CommandResult";
        QTest::newRow("bad check value") << QStringList{"--fault", "bad-check"} << 5000 << 24
                                         << "%1 sent a malformed frame: check value mismatch";
        // One byte over the limit, 4097 against 4096, so a check that is off by one shows here;
        // theLargestAnswerComesWhole covers the other side of the limit.
        QTest::newRow("past the largest frame")
            << QStringList{"--fault", "oversized"} << 5000 << 25
            << "%1 sent an answer too large: a payload of 4097 bytes exceeds the limit of 4096";
        // An answer on its way but late, 1000 ms against 300, must read exactly like no answer at
        // all.
        QTest::newRow("answer after the time-out")
            << QStringList{"--fault", "late", "--delay", "1000"} << 300 << 22 << "no answer from %1 in time";
    }

    // Answers a correct connector takes as they are: in pieces, with an unknown field, after another
    // request's, of the largest size, and the next test's answer after a late one.
    void terminalPlaysThatAnswer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("tests"); // the last one is the one judged
        QTest::newRow("in three writes, 300 ms apart") << QStringList{"--fault", "pieces"} << 1;
        QTest::newRow("byte by byte") << QStringList{"--fault", "pieces", "--pieces", "100000", "--pause", "2"} << 1;
        QTest::newRow("with an unknown field") << QStringList{"--fault", "unknown-field"} << 1;
        QTest::newRow("after another request's answer") << QStringList{"--fault", "wrong-id"} << 1;
        QTest::newRow("the next test after a late answer") << QStringList{"--fault", "late", "--delay", "1000"} << 2;
    }

    // Each of these answers must give the log of a plain success, line for line.
    void terminalPlaysThatAnswer()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, tests);
        Simulator sim(QStringList{"--tcp", "0"} + arguments);
        // For the late answer the time-out must lie below its delay: 500 ms runs out before the
        // answer due at 1000 ms, so the first test fails and its answer is still to come when the
        // second one asks. A row with one test gets 5000 ms, room for its pauses.
        writeSettings(sim.tcpPort(), tests > 1 ? 500 : 5000);
        Window w;
        for (int i = 0; i < tests; ++i) {
            // Empties the log, so what is compared at the end is the last test alone and the first
            // one's time-out error does not count.
            w.click("Button1");
            w.clickCollectingBoxes("Button2");
        }
        QCOMPARE(w.log(), (kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0"} +
                           simulatorAnswer("40000013") + kTearDown));
    }

    // A close request while the exchange waits on a silent terminal ends the
    // connector's host and the window at once, with no box, not after the time-out.
    void aCloseDuringASilentExchangeEndsTheWindowAtOnce()
    {
        // In process, the call holds the window's own thread until the connector returns, so there
        // is nothing to end from outside.
        if (!m_hosted)
            QSKIP("a connector in process cannot be interrupted");
        Simulator sim({"--tcp", "0", "--fault", "silent"});
        // The read time-out of 30 s is three times the 10 s allowed below, so a close that merely
        // waited it out cannot pass.
        writeSettings(sim.tcpPort(), 30000);
        Window w;
        QString said;
        // output() hands over each piece only once, so the pieces are gathered in said: a line
        // that arrives in two reads is still found.
        const auto seen = w.clickClosingWhen("Button2", [&] { return (said += sim.output()).contains("via tcp"); });
        QVERIFY2(seen.asked, "the request never reached the terminal");
        QCOMPARE(seen.boxes, QStringList());
        QVERIFY2(seen.back < std::chrono::seconds(10), "the close waited for the exchange's time-out");
        QTRY_VERIFY(!w.form().isVisible());
        // Only DoDone follows DoTestConn: a call cut short logs no result of Exchange, and no
        // FreeResources line appears either.
        QCOMPARE(w.log(), (kSetUp + QStringList{"DoTestConn", "DoDone"}));
    }

    // A click that the window system delivers while the exchange waits is held:
    // no second test starts inside the first; it runs once the first has ended.
    void aClickDuringACallIsHeldUntilItReturns()
    {
        if (!m_hosted)
            QSKIP("a connector in process cannot be interrupted");
        // The delay of 1 s keeps the first exchange waiting long enough for the click to land
        // inside it, and is far below the default read time-out of 10 s.
        Simulator sim({"--tcp", "0", "--fault", "delay", "--delay", "1000"});
        writeSettings(sim.tcpPort());
        Window w;
        QString said;
        QStringList logWhenClicked;
        QTimer clicker;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            // A log already saved means that the click was made, so later ticks do nothing and
            // there is one click only. Before that, each tick looks for the request in what the
            // simulator has printed so far.
            if (!logWhenClicked.isEmpty() || !(said += sim.output()).contains("via tcp"))
                return;
            // Taken before the click. It is not empty, as the running test has logged its first
            // lines, so it also serves as the flag that the click was made.
            logWhenClicked = w.log();
            auto& button = w.child<QAbstractButton>("Button2");
            // As the window system delivers it: to the window, not to the button.
            QTest::mouseClick(w.form().windowHandle(), Qt::LeftButton, {},
                              button.mapTo(&w.form(), button.rect().center()));
        });
        clicker.start(20);
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        clicker.stop();
        QVERIFY2(!logWhenClicked.isEmpty(), "the request never reached the terminal");
        const QStringList oneTest = kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0"} +
                                    simulatorAnswer("40000013") + kTearDown;
        // Checked as soon as the first click returns, before events are processed again: a test
        // started inside the first would have left its lines among these.
        QCOMPARE(w.log(), oneTest);
        // The count reaches two as soon as the second test logs its first line; the next wait then
        // gives that test time to finish before the whole log is compared.
        QTRY_COMPARE_WITH_TIMEOUT(w.log().count("=> Test Connection"), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w.log(), oneTest + oneTest, 10000);
    }

    // The largest answer the protocol allows comes whole: no character of its receipt is lost.
    void theLargestAnswerComesWhole()
    {
        Simulator sim({"--tcp", "0", "--fault", "largest"});
        writeSettings(sim.tcpPort());
        const QStringList log = testLog();
        QVERIFY2(log.contains("> FpINorbexInterface.Exchange() = 0"), qPrintable(log.join('\n')));
        // Searching a list by expression matches a whole entry, hence the closing .* for the rest
        // of the line. The entry found is only the receipt's first line; its other lines are
        // entries of their own.
        const qsizetype first = log.indexOf(QRegularExpression("> FpResponse\\.ReceiptData = .*"));
        QVERIFY(first > 0);
        // The receipt's lines as the log shows them, from its opening to its closing quote.
        const QString receipt = log.mid(first, log.size() - first - kTearDown.size()).join("\r\n");
        // Drops everything through the opening quote, then the closing quote. The join put back
        // the two bytes of each line break that the log had turned into separate entries, so the
        // size below can be exact: 4096 - 40 = 4056 bytes.
        const QString text = receipt.mid(receipt.indexOf('"') + 1).chopped(1);
        // 4096 bytes of payload: request id, Status and CommandResult (7 each), the text's 3 + 13, the receipt's 3.
        QCOMPARE(text.toUtf8().size(), 4096 - 7 - 7 - 7 - 3 - 13 - 3);
        QVERIFY(text.startsWith("PINPAD SIMULATOR\r\nTERMINAL 40000013\r\nCONNECTION TEST OK\r\nFILL 0001 "));
    }

    void terminalFaults()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, readTimeoutMs);
        QFETCH(int, code);
        QFETCH(QString, description);
        Simulator sim(QStringList{"--tcp", "0"} + arguments);
        writeSettings(sim.tcpPort(), readTimeoutMs);
        const QString peer = QString("127.0.0.1:%1").arg(sim.tcpPort());
        // A failed exchange skips DoParsing and the response fields but still tears down. The
        // description gets its address before it goes into the Error line, as its own %1 would
        // otherwise stay unfilled.
        QCOMPARE(testLog(), (kSetUp +
                             QStringList{"DoTestConn", QString("> FpINorbexInterface.Exchange() = %1").arg(code),
                                         QString("> Error(%1): \"%2\"").arg(code).arg(description.arg(peer))} +
                             kTearDown));
    }

    void errorStatusIsReportedNotJudged()
    {
        // The exchange itself succeeds here, code 0, and the terminal's failure is only in the
        // fields of its response. Hence the log is searched for those lines and no Error line is
        // expected.
        Simulator sim({"--tcp", "0", "--fault", "error"});
        writeSettings(sim.tcpPort());
        const QStringList log = testLog();
        QVERIFY(log.contains("> FpINorbexInterface.Exchange() = 0"));
        QVERIFY(log.contains("> FpResponse.Status = 99"));
        QVERIFY(log.contains("> FpResponse.TextResponse = \"TERMINAL ERROR\""));
    }

    void simulatorNotRunning()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // Must be read while the probe still listens: once closed, it reports port 0.
        const int port = probe.serverPort();
        probe.close(); // nothing listens there now
        writeSettings(port);
        QCOMPARE(testLog(), (kSetUp +
                             QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 20",
                                         QString("> Error(20): \"connection refused by 127.0.0.1:%1\"").arg(port)} +
                             kTearDown));
    }

    // Here %1 is the path of the settings file, and a number after it is the line at fault. Values
    // beginning with @ are not XML but tell the test which special file to make.
    void settingsProblemsAtInitResources_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        // A null string, unlike an empty one, means that no file is written at all.
        QTest::newRow("missing") << QString() << 1 << "%1: settings file not found or not readable";
        QTest::newRow("malformed") << "<Norbex>\n<Terminal host=\"h\" port=\"1\">\n</Norbex>\n"
                                   << 2 << "%1:3: Start-end tags mismatch";
        // Not XML, though a lenient parser would take it: both builds refuse it alike.
        QTest::newRow("double hyphen in a comment")
            << "<Norbex>\n<!-- pinpad-sim --tcp 8888 -->\n<Terminal host=\"h\" port=\"1\"/>\n</Norbex>\n"
            << 2 << "%1:2: Error parsing comment";
        QTest::newRow("no host") << "<Norbex>\n  <Terminal port=\"8888\"/>\n</Norbex>" << 3
                                 << "%1:2: <Terminal> has no host";
        QTest::newRow("port out of range") << "<Norbex>\n\n  <Terminal host=\"127.0.0.1\" port=\"70000\"/>\n</Norbex>"
                                           << 4 << "%1:3: port \"70000\" is not within 1 to 65535";
        const QString terminal = "<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"1\"/>\n";
        QTest::newRow("attribute twice") << "<Norbex>\n  <Terminal host=\"a\" port=\"1\" port=\"2\"/>\n</Norbex>" << 2
                                         << "%1:2: <Terminal> has the attribute port twice";
        QTest::newRow("second terminal") << terminal + "  <Terminal host=\"b\" port=\"2\"/>\n</Norbex>" << 2
                                         << "%1:3: a second <Terminal>: there is one terminal";
        QTest::newRow("negative serial port")
            << terminal + "  <SerialPorts>\n    <Port number=\"-1\" device=\"/dev/null\"/>\n  </SerialPorts>\n</Norbex>"
            << 4 << "%1:4: serial port number \"-1\" is not within 1 to 256";
        QTest::newRow("serial port twice")
            << terminal +
                   "  <SerialPorts>\n    <Port number=\"5\" device=\"/a\"/>\n    <Port number=\"5\" device=\"/b\"/>\n"
                   "  </SerialPorts>\n</Norbex>"
            << 2 << "%1:5: serial port 5 is mapped twice";
        // Special files: answered at once, never read whole.
        QTest::newRow("a FIFO") << "@fifo" << 1 << "%1: not a regular file";
        QTest::newRow("a link to /dev/zero") << "@zero" << 1 << "%1: not a regular file";
        QTest::newRow("larger than 1 MiB") << "@large" << 2 << "%1: larger than 1048576 bytes; not read";
    }

    void settingsProblemsAtInitResources()
    {
        QFETCH(QString, xml);
        QFETCH(int, code);
        QFETCH(QString, description);
        // The row before may have left a FIFO or a link to /dev/zero under this name. Writing
        // would then wait for a reader or vanish into the device, and making a new link would
        // fail.
        QFile::remove(path("Norbex.xml"));
        const std::string file = path("Norbex.xml").toStdString();
        // The large file is well-formed, one valid element and then 2 MiB of blanks, so its size
        // is the only ground for refusing it.
        if (xml == "@fifo")
            QCOMPARE(::mkfifo(file.c_str(), 0644), 0);
        else if (xml == "@zero")
            QVERIFY(QFile::link("/dev/zero", path("Norbex.xml")));
        else if (xml == "@large")
            writeSettings("<Norbex><Terminal host=\"127.0.0.1\" port=\"1\"/></Norbex>" + std::string(2 << 20, ' '));
        else if (!xml.isNull())
            writeSettings(xml.toStdString());
        // The log ends at the Error line, with neither OK nor the tear-down lines: a connector
        // that did not start is not asked to free anything.
        QCOMPARE(
            testLog(),
            QStringList({"=> Test Connection", "DoInit", QString("> FpINorbexInterface.InitResources() = %1").arg(code),
                         QString("> Error(%1): \"%2\"").arg(code).arg(description.arg(path("Norbex.xml")))}));
    }

    // The command runs the window's test: the same log lines, and a verdict in each of its reports.
    void theCommandReportsWhatTheWindowLogs_data()
    {
        QTest::addColumn<QStringList>("simulator"); // empty: none runs
        QTest::addColumn<QString>("settings");      // "tcp", "serial", "closed port", "missing", "no connector"
        QTest::addColumn<QString>("terminalId");    // empty: the preset
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<int>("exchangeCode"); // -1: the exchange did not run
        // A verdict here ends where the text begins to vary from run to run, such as the time
        // taken or the port. The exit codes are 0 for a passed test, 2 when the connector or the
        // terminal failed, and 3 when the test could not run.
        QTest::newRow("passed over TCP") << QStringList{"--tcp", "0"} << "tcp"
                                         << "" << 0 << "connection test passed in " << 0;
        QTest::newRow("passed over the serial line") << QStringList{"--pty", "--link", path("ttyPinpad5")} << "serial"
                                                     << "$1F" << 0 << "connection test passed in " << 0;
        QTest::newRow("terminal unreachable")
            << QStringList() << "closed port"
            << "" << 2 << "the terminal was not reached: Exchange = 20: connection refused by " << 20;
        // Reached, with a failure status in its response: reported, not judged, as in the window.
        QTest::newRow("terminal answers a failure status") << QStringList{"--tcp", "0", "--fault", "error"} << "tcp"
                                                           << "" << 0 << "connection test passed in " << 0;
        QTest::newRow("terminal answers garbage")
            << QStringList{"--tcp", "0", "--fault", "garbage"} << "tcp"
            << "" << 2 << "the terminal was not reached: Exchange = 24: 127.0.0.1:" << 24;
        QTest::newRow("connector without settings")
            << QStringList() << "missing"
            << "" << 2 << "the connector did not start: InitResources = 1: " << -1;
        QTest::newRow("connector missing") << QStringList() << "no connector"
                                           << "" << 3 << "the test could not run: Class not registered" << -1;
    }

    void theCommandReportsWhatTheWindowLogs()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QString, settings);
        QFETCH(QString, terminalId);
        QFETCH(int, exitCode);
        QFETCH(QString, verdict);
        QFETCH(int, exchangeCode);
        // Optional, so that rows without arguments start no simulator, while one that is started
        // lives to the end of the test and answers both the window and the command.
        std::optional<Simulator> sim;
        if (!simulator.isEmpty())
            sim.emplace(simulator);
        QFile::remove(path("Norbex.xml"));
        // Only the tcp rows have a simulator that listens on the network. The serial, closed port
        // and no connector rows all get a port just given up, so a serial test that strayed to the
        // network would fail.
        if (settings == "tcp") {
            writeSettings(sim->tcpPort());
        } else if (settings != "missing") {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            writeSettings(probe.serverPort()); // closed once the probe goes: nothing listens there
        }
        const QByteArray registry = qgetenv("COMRT_REGISTRY");
        // Declared outside the condition because the folder is deleted with the object, and the
        // command run further down must still find it as its registry.
        QTemporaryDir empty;
        if (settings == "no connector")
            qputenv("COMRT_REGISTRY", empty.path().toLocal8Bit());

        QStringList arguments;
        Window w;
        if (settings == "serial") {
            w.click("CheckBox_Use_COM_Port");
            // The number is read from the window's own field, so the window and the command use
            // the same port whatever the preset is.
            arguments << "--com-port" << w.child<QLineEdit>("Edit_COM_Port").text();
        }
        if (!terminalId.isEmpty()) {
            w.child<QLineEdit>("Edit__TERMINAL_ID").setText(terminalId);
            arguments << "--terminal-id" << terminalId;
        }
        w.clickCollectingBoxes("Button2");
        // The window's test has ended by now, so the command gets the terminal to itself, and the
        // log kept here is what its reports are held against.
        const QStringList windowLog = w.log();
        QVERIFY(windowLog.size() > 2);

        // What the command must call the connector's kind. The server64 kind counts as wine32
        // because registerIn sets its server through COMRT_WINE_SERVER32.
        const QString kind = settings == "no connector" ? ""
                             : m_wine                   ? (qEnvironmentVariable("STANDIN_WINDOWS_KIND") == "dll32" ||
                                                 qEnvironmentVariable("STANDIN_WINDOWS_KIND") == "server64"
                                                               ? "wine32"
                                                               : "wine")
                             : m_hosted                 ? "out of process"
                                                        : "in process";
        checkcommand::checkReports(
            arguments,
            {windowLog, exitCode, verdict, exchangeCode < 0 ? std::nullopt : std::optional<int>(exchangeCode), kind});
        // The registry is an environment variable of the whole process; left at the empty folder,
        // the tests after this one would find no connector.
        qputenv("COMRT_REGISTRY", registry);
    }

    // Past --timeout the command ends with its status line, and its connector (and host) with it.
    void theCommandEndsATestThatDoesNotEnd()
    {
        Simulator sim({"--tcp", "0", "--fault", "silent"});
        // The connector would wait 60 s for its answer while the command is given 2 s, so an end
        // within the 20 s allowed below can only come from the command's own time-out.
        writeSettings(sim.tcpPort(), 60000);
        const auto running = [] {
            return processes::with("comrt-host") + processes::with("comrt-wine-host") +
                   processes::with("comrt-wine-server") + processes::with("norbex_standin");
        };
        // Hosts of earlier tests may still be up and must not count as left over. The call has to
        // come before the command is started, too: it sets the environment entry by which
        // processes started later are known as this test's.
        const QStringList before = running();
        QTemporaryDir dir;
        const QString metrics = dir.filePath("pinpad_check.prom");
        QElapsedTimer took;
        took.start();
        const checkcommand::Result r = checkcommand::run({"--timeout", "2", "--metrics", metrics}, {}, 30000);
        QVERIFY2(r.ended, "the command did not end past its time-out");
        QVERIFY2(took.elapsed() < 20000, "the command waited for the connector's own time-out");
        QCOMPARE(r.exitCode, 3);
        // The log stops at DoTestConn because Exchange never returned, and the lines logged until
        // then must still be printed.
        QCOMPARE(r.log(), kSetUp + QStringList{"DoTestConn"});
        const auto status = checkcommand::parseStatusLine(r.statusLine());
        QVERIFY2(status, qPrintable(r.statusLine()));
        QCOMPARE(status->status, "UNKNOWN");
        QCOMPARE(status->verdict, "the test did not end within 2 s, and its connector was ended");
        QCOMPARE(checkcommand::parseMetrics(metrics)["pinpad_check_success"], 0.0);
        // Ending a host takes a moment, so this looks up to 100 times, 50 ms apart, and returns
        // early once nothing new is left.
        const QStringList left = processes::leftRunning(before, running);
        QVERIFY2(left.isEmpty(), qPrintable("left running: " + left.join(' ')));
    }

    // The names in braces stand for what depends on the run: the test folder's path, the device as
    // port5() gives it, and a hint that is expected only under Wine.
    void serialPortWithoutAUsableDevice_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        // Port 0 is not in the settings, which map port 5 alone, so it fails at the lookup, code
        // 10, before any device is opened; the next row passes the lookup and fails at the open,
        // code 11.
        QTest::newRow("no device") << "0" << 10 << "no device is mapped to serial port 0 in {xml}";
        QTest::newRow("device missing") << "5" << 11 << "cannot open {device}: No such file or directory{hint}";
    }

    void serialPortWithoutAUsableDevice()
    {
        QFETCH(QString, port);
        QFETCH(int, code);
        QFETCH(QString, description);
        // A simulator of an earlier test may have left its link here, and the row needs a mapped
        // port whose device is missing.
        QFile::remove(path("ttyPinpad5"));
        writeSettings(1);
        Window w;
        w.click("CheckBox_Use_COM_Port");
        w.child<QLineEdit>("Edit_COM_Port").setText(port);
        w.click("Button2");
        // A port that cannot be set ends the test before OK: nothing is exchanged, and no
        // tear-down lines follow, although InitResources had succeeded.
        QCOMPARE(
            w.log(),
            QStringList({"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0",
                         QString("> FpINorbexInterface.SetChannelTerminalParam() = %1").arg(code),
                         QString("> Error(%1): \"%2\"")
                             .arg(code)
                             .arg(description.replace("{xml}", path("Norbex.xml"))
                                      .replace("{device}", port5())
                                      .replace("{hint}", m_wine ? " (under Wine the port reaches only the device the "
                                                                  "prefix maps it to, which must be there: comrt-wine "
                                                                  "ports shows it, comrt-wine map-port COM5 DEVICE "
                                                                  "changes it)"
                                                                : ""))}));
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<StandinTest>(); }

#include "standin_test.moc"
