// pinpad-check on its own: bad input refused before any test runs, repeated
// tests counted and summed up, a metrics file that stays whole when the command
// is killed as it writes it, and the gauges as the node exporter's text-file
// collector reads them. The stand-in runs in process against the simulator.
#include "check_command.h"
#include "simulator.h"

#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <fstream>

namespace {

// A state of a process, as /proc tells it: 'T' for stopped.
char stateOf(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray text = stat.readAll();
    const qsizetype at = text.lastIndexOf(')') + 2;
    return at > 1 && at < text.size() ? text[at] : '?';
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Debian's node exporter with nothing but its text-file collector, on `folder`;
// it stops by itself after a minute if the test does not stop it.
class NodeExporter {
public:
    explicit NodeExporter(const QString& folder) : m_port(freePort())
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("timeout", {"60", kProgram, QString("--web.listen-address=127.0.0.1:%1").arg(m_port),
                                    "--collector.disable-defaults", "--collector.textfile",
                                    "--collector.textfile.directory=" + folder});
    }
    ~NodeExporter()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    static constexpr const char* kProgram = "/usr/bin/prometheus-node-exporter";

    // Its /metrics as a scraper reads them; empty when it does not answer within 10 s.
    QString scrape()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(1000)) {
                socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
                QByteArray answer;
                while (socket.waitForReadyRead(5000) || socket.bytesAvailable())
                    answer += socket.readAll();
                const qsizetype body = answer.indexOf("\r\n\r\n");
                if (answer.startsWith("HTTP/1.0 200") || answer.startsWith("HTTP/1.1 200"))
                    return QString::fromUtf8(answer.mid(body + 4));
            }
            QTest::qWait(100);
        }
        return {};
    }
    QString output() { return QString::fromUtf8(m_process.readAll()); }

private:
    int m_port;
    QProcess m_process;
};

// The value of the sample named `name` (with its labels, if any) in a scrape, or NaN.
double sample(const QString& scrape, const QString& name)
{
    for (const QString& line : scrape.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    return std::nan("");
}

} // namespace

class CheckCommandTest : public QObject {
    Q_OBJECT

    testsupport::PrivateRegistry m_registry{NORBEX_STANDIN, {CLASS_NorbexLink, CLASS_SAPacket}};
    QString path(const char* name) const { return QString::fromStdString((m_registry.root() / name).string()); }

    void writeSettings(int port, int readTimeoutMs = 10000)
    {
        std::ofstream(path("Norbex.xml").toStdString())
            << "<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"" << port
            << "\" connectTimeoutMs=\"2000\" readTimeoutMs=\"" << readTimeoutMs << "\"/>\n</Norbex>\n";
    }

private slots:
    void initTestCase() { qputenv("NORBEX_CONFIG", path("Norbex.xml").toLocal8Bit()); }

    void helpAndVersion()
    {
        const checkcommand::Result help = checkcommand::run({"--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.lines.value(0).startsWith("Usage: pinpad-check [OPTION...]"));
        QVERIFY(help.lines.join('\n').contains("Exit status: 0 OK, 1 WARNING, 2 CRITICAL"));
        const checkcommand::Result version = checkcommand::run({"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.lines, QStringList{"pinpad-check " PINPAD_VERSION});
    }

    // Exit 3 with a message that names the fault; no test runs and no file is left.
    void badInputIsRefusedBeforeATestRuns_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "unknown option --frobnicate";
        QTest::newRow("unknown short option") << QStringList{"-x"} << "unknown option -x";
        QTest::newRow("option without its value") << QStringList{"--count"} << "--count needs a value";
        QTest::newRow("stray argument") << QStringList{"--json", "5"} << "unexpected argument 5";
        QTest::newRow("terminal id the window refuses")
            << QStringList{"--terminal-id", "12ab"} << "--terminal-id \"12ab\" is not a number the window takes";
        QTest::newRow("terminal id past 32 bits")
            << QStringList{"--terminal-id", "4294967296"} << "--terminal-id \"4294967296\" is not a number";
        QTest::newRow("port that is no number")
            << QStringList{"--com-port", "five"} << "--com-port \"five\" is not a port number the window takes";
        QTest::newRow("port past 32 bits")
            << QStringList{"--com-port", "99999999999"} << "--com-port \"99999999999\" is not a port number";
        QTest::newRow("no time to run") << QStringList{"--timeout", "0"} << "--timeout needs seconds, from 1 to 86400";
        QTest::newRow("no tests") << QStringList{"--count", "0"} << "--count needs a number of tests, from 1";
        QTest::newRow("negative interval") << QStringList{"--interval", "-1"} << "--interval needs seconds";
        QTest::newRow("metrics in a missing folder")
            << QStringList{"--metrics", "{dir}/missing/pinpad_check.prom"}
            << "cannot write {dir}/missing/pinpad_check.prom: No such file or directory";
        QTest::newRow("metrics onto a folder")
            << QStringList{"--metrics", "{dir}"} << "cannot write {dir}: it is a folder";
        // Not even root makes a file in /proc.
        QTest::newRow("junit where no file can be made")
            << QStringList{"--junit", "/proc/report.xml"} << "cannot write /proc/report.xml: ";
    }

    void badInputIsRefusedBeforeATestRuns()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        arguments.replaceInStrings("{dir}", dir.path());
        const checkcommand::Result r = checkcommand::run(arguments);
        QCOMPARE(r.exitCode, 3);
        QVERIFY2(r.errors.startsWith("pinpad-check: " + message.replace("{dir}", dir.path())), qPrintable(r.errors));
        QCOMPARE(r.lines, QStringList());
        QVERIFY2(!sim.output().contains("request"), "a test ran");
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A pipe gets a line per test, then the summary; the exit status is the worst one.
    void repeatedTestsAreCountedInOneSession()
    {
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QProcess command;
        command.start(PINPAD_CHECK, {"--count", "3", "--interval", "2"});
        // Once the first has passed, the terminal goes away: the rest cannot reach it.
        QVERIFY(command.waitForReadyRead(30000));
        const QString first = QString::fromUtf8(command.readLine());
        QVERIFY2(first.startsWith("test 1: PINPAD OK - connection test passed in "), qPrintable(first));
        sim.stop();
        QVERIFY(command.waitForFinished(60000));
        QCOMPARE(command.exitCode(), 2);
        const QStringList rest = QString::fromUtf8(command.readAll()).trimmed().split('\n');
        QCOMPARE(rest.size(), 3);
        for (int i = 0; i < 2; ++i)
            QVERIFY2(
                rest[i].startsWith(QString("test %1: PINPAD CRITICAL - the terminal was not reached: Exchange = 20: "
                                           "connection refused by 127.0.0.1:")
                                       .arg(i + 2)),
                qPrintable(rest[i]));
        static const QRegularExpression summary(
            R"(^PINPAD CRITICAL - 1 of 3 connection tests passed, 2 failed; (\d+)/(\d+)/(\d+) ms min/median/max \| )"
            R"(passed=1;;;0;3 failed=2;;;0;3 time_min=[0-9.]+s;;;0 time_median=[0-9.]+s;;;0 time_max=[0-9.]+s;;;0$)");
        const auto m = summary.match(rest[2]);
        QVERIFY2(m.hasMatch(), qPrintable(rest[2]));
        QVERIFY(m.captured(1).toInt() <= m.captured(2).toInt() && m.captured(2).toInt() <= m.captured(3).toInt());
    }

    // A terminal sees one line of progress, and each failure on a line of its own.
    void aTerminalSeesProgress()
    {
        Simulator sim({"--tcp", "0", "--fault", "delay", "--delay", "200"});
        writeSettings(sim.tcpPort());
        QProcess script;
        script.start("script", {"-qec", QString(PINPAD_CHECK) + " --count 3 --warn-ms 100", "/dev/null"});
        QVERIFY(script.waitForFinished(60000));
        QCOMPARE(script.exitCode(), 1); // each passed, slower than --warn-ms
        const QString shown = QString::fromUtf8(script.readAll());
        QVERIFY2(shown.contains("\r\033[Ktest 1 of 3: 1 passed, 0 failed\r\033[Ktest 2 of 3: 2 passed, 0 failed"
                                "\r\033[Ktest 3 of 3: 3 passed, 0 failed\r\n"
                                "PINPAD WARNING - 3 of 3 connection tests passed, 0 failed; "),
                 qPrintable(shown));
        QVERIFY(!shown.contains("test 1: "));
    }

    void aSlowPassIsAWarning()
    {
        Simulator sim({"--tcp", "0", "--fault", "delay", "--delay", "300"});
        writeSettings(sim.tcpPort());
        const checkcommand::Result r = checkcommand::run({"--warn-ms", "100"});
        QCOMPARE(r.exitCode, 1);
        const auto status = checkcommand::parseStatusLine(r.statusLine());
        QVERIFY2(status, qPrintable(r.statusLine()));
        QCOMPARE(status->status, "WARNING");
        QVERIFY(status->verdict.endsWith(" ms, slower than 100 ms"));
        QVERIFY(r.statusLine().endsWith(";0.100;;0"));
    }

    // Killed between writing its metrics and putting them in place: the collector still reads the old file whole.
    void killedAsItWritesItsMetricsTheOldFileStaysWhole()
    {
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        const QString metrics = dir.filePath("pinpad_check.prom");
        QCOMPARE(checkcommand::run({"--metrics", metrics}).exitCode, 0);
        const QByteArray old = contents(metrics);
        QCOMPARE(checkcommand::parseMetrics(metrics).size(), 4);

        QProcess command;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", PAUSE_BEFORE_RENAME);
        // The shim is not instrumented; AddressSanitizer must not insist on coming first.
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        command.setProcessEnvironment(environment);
        command.start(PINPAD_CHECK, {"--metrics", metrics});
        QVERIFY(command.waitForStarted());
        for (int i = 0; i < 3000 && stateOf(command.processId()) != 'T'; ++i)
            QTest::qWait(10);
        QCOMPARE(stateOf(command.processId()), 'T');
        // What it was about to rename is whole, and hidden from a collector that reads *.prom.
        const QStringList written = QDir(dir.path()).entryList({".pinpad_check.prom.*"}, QDir::Files | QDir::Hidden);
        QCOMPARE(written.size(), 1);
        QCOMPARE(checkcommand::parseMetrics(dir.filePath(written[0])).size(), 4);
        ::kill(static_cast<pid_t>(command.processId()), SIGKILL);
        QVERIFY(command.waitForFinished());
        QCOMPARE(contents(metrics), old);
        QCOMPARE(QDir(dir.path()).entryList({"*.prom"}, QDir::Files), QStringList{"pinpad_check.prom"});
    }

    // The node exporter reads the file as a fleet's monitoring would, without a parse error.
    void theCollectorReadsTheGauges_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("passed") << true;
        QTest::newRow("terminal unreachable") << false;
    }

    void theCollectorReadsTheGauges()
    {
        QFETCH(bool, reachable);
        if (!QFile::exists(NodeExporter::kProgram))
            QSKIP("prometheus-node-exporter is not installed (./test installs it)");
        std::optional<Simulator> sim;
        if (reachable)
            sim.emplace(QStringList{"--tcp", "0"});
        writeSettings(reachable ? sim->tcpPort() : freePort());
        QTemporaryDir dir;
        const double before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(checkcommand::run({"--metrics", dir.filePath("pinpad_check.prom")}).exitCode, reachable ? 0 : 2);
        NodeExporter exporter(dir.path());
        const QString scrape = exporter.scrape();
        QVERIFY2(!scrape.isEmpty(), qPrintable("the node exporter did not answer: " + exporter.output()));
        QCOMPARE(sample(scrape, "node_textfile_scrape_error"), 0.0);
        QCOMPARE(sample(scrape, "pinpad_check_success"), reachable ? 1.0 : 0.0);
        QCOMPARE(sample(scrape, "pinpad_check_result_code"), reachable ? 0.0 : 20.0);
        QVERIFY(sample(scrape, "pinpad_check_duration_seconds") > 0);
        QVERIFY(sample(scrape, "pinpad_check_last_run_timestamp_seconds") >= before);
        QVERIFY(scrape.contains("# TYPE pinpad_check_success gauge"));
        QVERIFY(scrape.contains("# HELP pinpad_check_result_code "));
    }
};

QTEST_GUILESS_MAIN(CheckCommandTest)

#include "check_command_test.moc"
