// pinpad-check on its own: bad input refused before any test runs, repeated
// tests counted and summed up, a metrics file that stays whole when the command
// is killed as it writes it, and the gauges as the node exporter's text-file
// collector reads them. The stand-in runs in process against the simulator.
#include "check_command.h"
#include "simulator.h"

#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A state of a process, as /proc tells it: 'T' for stopped.
char stateOf(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    // A process that has ended and been reaped has no such file. The '?' it yields then is not
    // 'T', so the loop that waits for a stopped process goes on until its own limit.
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself hold blanks or a ')', so the state is
    // looked for after the last one: in "42 (a) b) T 1" the letter lies two places past it.
    // Without a ')' the search gives -1 and `at` becomes 1, which the next line turns into '?'.
    const qsizetype at = text.lastIndexOf(')') + 2;
    return at > 1 && at < text.size() ? text[at] : '?';
}

// A missing or unreadable file gives the same empty array as an empty one. A caller that compares
// two readings must first make sure the file held something, or two failures would count as equal.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Listening without a port number lets the system pick a free one; 0 comes back if that fails. The
// probe closes as the function returns, so the exporter can bind the number afterwards, or a check
// can find nobody listening there.
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Debian's node exporter with nothing but its text-file collector, on `folder`;
// it stops by itself after a minute if the test does not stop it.
class NodeExporter {
public:
    // The port is settled before the process starts because m_port is declared ahead of m_process.
    // The constructor does not wait for the exporter to listen: scrape() does that by trying
    // again.
    explicit NodeExporter(const QString& folder) : m_port(freePort())
    {
        // Merged, so that output() also holds what the exporter writes to stderr, which is where
        // its reason for not starting would appear.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("timeout", {"60", kProgram, QString("--web.listen-address=127.0.0.1:%1").arg(m_port),
                                    "--collector.disable-defaults", "--collector.textfile",
                                    "--collector.textfile.directory=" + folder});
    }
    ~NodeExporter()
    {
        // The direct child is `timeout`, which passes SIGTERM on to the exporter. The wait gives
        // it time to do so: a QProcess destroyed while its child still runs kills that child with
        // SIGKILL, which `timeout` could not pass on.
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    static constexpr const char* kProgram = "/usr/bin/prometheus-node-exporter";

    // Its /metrics as a scraper reads them; empty when it does not answer within 10 s.
    QString scrape()
    {
        QElapsedTimer waited;
        waited.start();
        // The exporter may not be listening yet at the first attempts, so a refused connection or
        // an answer other than 200 leads to another try with a new socket, 100 ms later.
        while (waited.elapsed() < 10000) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(1000)) {
                // With an HTTP/1.0 request the server closes the connection after its answer, so
                // the end of the stream marks the end of the body and no chunked encoding has to
                // be undone.
                socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
                QByteArray answer;
                // The wait returns false once the server has closed the connection or 5 s pass
                // without data; the second condition still fetches bytes that had arrived by then.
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
    // Reading takes the text out of the process's buffer, so a second call gives just what was
    // written since the first.
    QString output() { return QString::fromUtf8(m_process.readAll()); }

private:
    int m_port;
    QProcess m_process;
};

// The value of the sample named `name` (with its labels, if any) in a scrape, or NaN.
double sample(const QString& scrape, const QString& name)
{
    // The blank after the name keeps a longer name with the same beginning from matching, and the
    // # HELP and # TYPE lines do not start with the name. For "pinpad_check_tests 1" the name has
    // 18 characters, so the value is read from position 19 and gives 1.0.
    for (const QString& line : scrape.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    // NaN fails a comparison with an expected number as well as a >= test, so a gauge that is
    // absent from the scrape cannot pass for one with a fitting value.
    return std::nan("");
}

} // namespace

class CheckCommandTest : public QObject {
    Q_OBJECT

    testsupport::PrivateRegistry m_registry{NORBEX_STANDIN, {CLASS_NorbexLink, CLASS_SAPacket}};
    QString path(const char* name) const { return QString::fromStdString((m_registry.root() / name).string()); }

    // The file is replaced as a whole, and the temporary stream closes it at the end of the
    // statement, so a command started next reads it complete. A longer read time-out is for a test
    // that must hold a connection open without an answer.
    void writeSettings(int port, int readTimeoutMs = 10000)
    {
        std::ofstream(path("Norbex.xml").toStdString())
            << "<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"" << port
            << "\" connectTimeoutMs=\"2000\" readTimeoutMs=\"" << readTimeoutMs << "\"/>\n</Norbex>\n";
    }

private slots:
    // The variable is set once and names a fixed path; from then on the tests change just the
    // contents of that file.
    void initTestCase() { qputenv("NORBEX_CONFIG", path("Norbex.xml").toLocal8Bit()); }

    void helpAndVersion()
    {
        const checkcommand::Result help = checkcommand::run({"--help"});
        QCOMPARE(help.exitCode, 0);
        // value(0) gives an empty string when there is no output, so the check fails instead of
        // reading past the end of the list.
        QVERIFY(help.lines.value(0).startsWith("Usage: pinpad-check [OPTION...]"));
        QVERIFY(help.lines.join('\n').contains("Exit status: 0 OK, 1 WARNING, 2 CRITICAL"));
        const checkcommand::Result version = checkcommand::run({"--version"});
        QCOMPARE(version.exitCode, 0);
        // The whole list is compared, so a second line of output would fail as well.
        QCOMPARE(version.lines, QStringList{"pinpad-check " PINPAD_VERSION});
    }

    // Exit 3 with a status line that names the fault, the same words on stderr; no test runs and no file is left.
    void badInputIsRefusedBeforeATestRuns_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "unknown option --frobnicate";
        QTest::newRow("unknown short option") << QStringList{"-x"} << "unknown option -x";
        QTest::newRow("option without its value") << QStringList{"--count"} << "--count needs a value";
        QTest::newRow("stray argument") << QStringList{"--json", "5"} << "unexpected argument 5";
        QTest::newRow("terminal id the window's rule refuses")
            << QStringList{"--terminal-id", "12ab"}
            << "--terminal-id \"12ab\" is not a number by the window's rule (decimal, or hexadecimal after $, x, X, 0x "
               "or 0X, in 32 bits, with an optional sign and nothing after it)";
        QTest::newRow("terminal id past 32 bits")
            << QStringList{"--terminal-id", "4294967296"} << "--terminal-id \"4294967296\" is not a number";
        QTest::newRow("port that is no number")
            << QStringList{"--com-port", "five"} << "--com-port \"five\" is not a port number the window takes";
        QTest::newRow("port past 32 bits")
            << QStringList{"--com-port", "99999999999"} << "--com-port \"99999999999\" is not a port number";
        QTest::newRow("no time to run") << QStringList{"--timeout", "0"} << "--timeout needs seconds, from 1 to 86400";
        QTest::newRow("no tests") << QStringList{"--count", "0"} << "--count needs a number of tests, from 1";
        QTest::newRow("negative interval") << QStringList{"--interval", "-1"} << "--interval needs seconds";
        QTest::newRow("metrics without a name") << QStringList{"--metrics", ""} << "--metrics needs a file name";
        QTest::newRow("metrics in a missing folder")
            << QStringList{"--metrics", "{dir}/missing/pinpad_check.prom"}
            << "cannot write {dir}/missing/pinpad_check.prom: No such file or directory";
        QTest::newRow("metrics onto a folder")
            << QStringList{"--metrics", "{dir}"} << "cannot write {dir}: it is a folder";
        // Not even root makes a file in /proc.
        QTest::newRow("junit where no file can be made")
            << QStringList{"--junit", "/proc/report.xml"} << "cannot write /proc/report.xml: ";
        QTest::newRow("a report that cannot be written, with --json")
            << QStringList{"--json", "--junit", "{dir}"} << "cannot write {dir}: it is a folder";
        QTest::newRow("a usage error, with --json")
            << QStringList{"--json", "--terminal-id", "abc"} << "--terminal-id \"abc\" is not a number";
        QTest::newRow("an unknown option, with --json")
            << QStringList{"--frobnicate", "--json"} << "unknown option --frobnicate";
    }

    void badInputIsRefusedBeforeATestRuns()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        arguments.replaceInStrings("{dir}", dir.path());
        message.replace("{dir}", dir.path());
        const checkcommand::Result r = checkcommand::run(arguments);
        QCOMPARE(r.exitCode, 3);
        QVERIFY2(r.errors.startsWith("pinpad-check: " + message), qPrintable(r.errors));
        if (arguments.contains("--json")) {
            // A usage error or a report that cannot be written is one of the JSON's problems; the JSON stays alone.
            const QJsonObject report = QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object();
            QCOMPARE(report["status"].toString(), "UNKNOWN");
            QVERIFY(report["problems"].toArray().first().toString().startsWith(message));
            // No test ran: no times, rather than times of 0.
            QCOMPARE(report["summary"].toObject()["tests"].toInt(-1), 0);
            QVERIFY(report["summary"].toObject()["median_seconds"].isNull());
        } else {
            QCOMPARE(r.lines.size(), 1);
            QVERIFY2(r.statusLine().startsWith("PINPAD UNKNOWN - " + message), qPrintable(r.statusLine()));
        }
        QVERIFY2(!sim.output().contains("request"), "a test ran");
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A registration whose library the trust rule refuses still names its kind; its problem says why.
    void aRefusedEntryNamesItsKind()
    {
        const QString library = path("refused.so");
        QFile::remove(library);
        QVERIFY(QFile::copy(NORBEX_STANDIN, library));
        ::chmod(QFile::encodeName(library).constData(), 0775); // writable by its group: refused
        checkcommand::Result r;
        {
            const testsupport::PrivateRegistry refused(NORBEX_STANDIN, {});
            refused.writeEntry(CLASS_NorbexLink, "hosted=" + library.toStdString() + "\n");
            r = checkcommand::run({"--json"});
        }
        // The other registry's end took COMRT_REGISTRY away: this test's own comes back.
        qputenv("COMRT_REGISTRY", QByteArray::fromStdString(m_registry.registry().string()));
        QCOMPARE(r.exitCode, 3);
        const QJsonObject connector =
            QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object()["connector"].toObject();
        QCOMPARE(connector["kind"].toString(), "out of process");
        QCOMPARE(connector["path"].toString(), library);
        QVERIFY2(connector["problem"].toString().contains("writable by its group"),
                 qPrintable(connector["problem"].toString()));
        // Why, and the mend, where an engine keeps it: the status (the summary) and the problems.
        const QJsonObject report = QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object();
        const QString summary = report["runs"].toArray().first().toObject()["summary"].toString();
        QVERIFY2(summary.startsWith("the test could not run: Access is denied, because ") &&
                     summary.contains("writable by its group") && summary.contains("chmod g-w " + library),
                 qPrintable(summary));
        QVERIFY2(report["problems"].toArray().first().toString().contains("chmod g-w " + library),
                 qPrintable(report["problems"].toArray().first().toString()));
    }

    // Nagios reads the first '|' of the whole output as the start of the
    // performance data: only the status line has one. A series' lines carry no
    // figures of their own, and a '|' of a connector's text shows as a broken bar.
    void onlyTheStatusLineCarriesABar()
    {
        Simulator sim({"--tcp", "0", "--receipt", "TOTAL | 10.00 EUR"});
        writeSettings(sim.tcpPort());
        for (const QStringList& arguments : {QStringList{}, QStringList{"--count", "3"}}) {
            const checkcommand::Result r = checkcommand::run(arguments);
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(r.statusLine().count('|'), 1);
            QVERIFY2(!r.statusLine().section('|', 0, 0).contains(';'), qPrintable(r.statusLine()));
            for (const QString& line : r.log())
                QVERIFY2(!line.contains('|'), qPrintable(line));
            if (arguments.isEmpty())
                QVERIFY2(r.log().join('\n').contains(QString::fromUtf8("TOTAL \u00A6 10.00 EUR")),
                         qPrintable(r.log().join('\n')));
            else
                QCOMPARE(r.log().value(2), "test 3: PINPAD OK - " + r.log().value(2).section(" - ", 1));
        }
    }

    // A write of standard output that fails is no success: exit 3, the reason on stderr.
    void aFailedStandardOutputIsUnknown_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("/dev/full") << R"("$0" "$@" >/dev/full)";
        QTest::newRow("/dev/full, JSON") << R"("$0" --json "$@" >/dev/full)";
        QTest::newRow("closed, JSON") << R"("$0" --json "$@" >&-)";
    }

    void aFailedStandardOutputIsUnknown()
    {
        QFETCH(QString, shell);
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QProcess command;
        command.start("sh", {"-c", shell, PINPAD_CHECK});
        QVERIFY(command.waitForFinished(60000));
        QCOMPARE(command.exitCode(), 3);
        const QString errors = QString::fromLocal8Bit(command.readAllStandardError());
        QVERIFY2(errors.contains("pinpad-check: write error on standard output: "), qPrintable(errors));
    }

    // The JUnit file is XML 1.0 whatever a terminal sends: the code points XML
    // cannot hold are written visibly, and xmllint reads the file.
    void theJUnitFileIsXmlWhateverTheTerminalSends()
    {
        if (QStandardPaths::findExecutable("xmllint").isEmpty())
            QSKIP("xmllint is not installed (./test installs libxml2-utils)");
        const QString text = QString::fromUtf16(u"A\uFFFEB\uFFFFC\u0001D\u001FE&<]]>\u00E9");
        Simulator sim({"--tcp", "0", "--text", text});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        const QString junit = dir.filePath("junit.xml");
        QCOMPARE(checkcommand::run({"--junit", junit}).exitCode, 0);
        QProcess lint;
        lint.start("xmllint", {"--noout", junit});
        QVERIFY(lint.waitForFinished(30000));
        QVERIFY2(lint.exitCode() == 0, lint.readAllStandardError().constData());
        const QString xml = QString::fromUtf8(contents(junit));
        QVERIFY2(
            xml.contains(QString::fromUtf16(u"A&lt;U+FFFE&gt;B&lt;U+FFFF&gt;C\u2401D\u241FE&amp;&lt;]]&gt;\u00E9")),
            qPrintable(xml));
    }

    // As root, a report follows a symbolic link only as the kernel's own rule
    // would (fs.protected_symlinks), whatever the machine's setting; a replaced
    // file keeps its narrower mode.
    void aReportFollowsOnlyLinksTheKernelWouldFollow_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("followed");
        QTest::newRow("another user's link, in a sticky folder") << "other" << false;
        QTest::newRow("another user's dangling link, in a sticky folder") << "other dangling" << false;
        QTest::newRow("the folder owner's link") << "folder owner" << true;
        QTest::newRow("root's own link") << "own" << true;
    }

    void aReportFollowsOnlyLinksTheKernelWouldFollow()
    {
        QFETCH(QString, link);
        QFETCH(bool, followed);
        if (::geteuid() != 0)
            QSKIP("links of other users need root to make");
        const uid_t nobody = 65534;
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        const QByteArray shared = QFile::encodeName(dir.filePath("shared"));
        const QByteArray target = QFile::encodeName(dir.filePath("passwd-like"));
        const QByteArray planted = shared + "/planted.prom";
        QVERIFY(::mkdir(shared.constData(), 0777) == 0 && ::chmod(shared.constData(), 01777) == 0);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        if (link == "folder owner")
            QVERIFY(::chown(shared.constData(), nobody, nobody) == 0);
        if (link != "other dangling") {
            std::ofstream(target.constData()) << "root's own\n";
            QVERIFY(::chmod(target.constData(), 0600) == 0);
        }
        QVERIFY(::symlink("../passwd-like", planted.constData()) == 0);
        if (link != "own")
            QVERIFY(::lchown(planted.constData(), nobody, nobody) == 0);
        const checkcommand::Result r = checkcommand::run({"--metrics", QString::fromLocal8Bit(planted)});
        struct stat st {};
        const bool there = ::stat(target.constData(), &st) == 0;
        if (followed) {
            QCOMPARE(r.exitCode, 0);
            QVERIFY(contents(QString::fromLocal8Bit(target)).startsWith("# HELP"));
            QCOMPARE(st.st_mode & 0777, mode_t(0600));
        } else {
            QCOMPARE(r.exitCode, 3);
            QVERIFY2(r.statusLine().contains("which only its owner or the folder's owner may follow"),
                     qPrintable(r.statusLine()));
            if (link == "other dangling")
                QVERIFY2(!there, "a file was made where the dangling link pointed");
            else
                QCOMPARE(contents(QString::fromLocal8Bit(target)), QByteArray("root's own\n"));
        }
        QVERIFY(::unlink(planted.constData()) == 0);
    }

    // A usage error in a timer's drop-in still leaves metrics that say so: a fleet sees UNKNOWN, not a stale OK.
    void aUsageErrorStillWritesItsMetrics()
    {
        QTemporaryDir dir;
        const QString metrics = dir.filePath("pinpad_check.prom");
        const checkcommand::Result r = checkcommand::run({"--metrics", metrics, "--count", "zero"});
        QCOMPARE(r.exitCode, 3);
        QCOMPARE(r.lines.size(), 1);
        QVERIFY(r.statusLine().startsWith("PINPAD UNKNOWN - --count needs a number of tests, from 1"));
        const QMap<QString, double> samples = checkcommand::parseMetrics(metrics);
        // No test ran: its duration has no sample.
        QStringList gauges = checkcommand::kGauges;
        gauges.removeAll("pinpad_check_duration_seconds");
        QCOMPARE(samples.keys(), gauges);
        QCOMPARE(samples["pinpad_check_status"], 3.0);
        QCOMPARE(samples["pinpad_check_success"], 0.0);
        QCOMPARE(samples["pinpad_check_tests"], 0.0);
        QCOMPARE(samples["pinpad_check_result_code"], -1.0);
    }

    // A report replaces a regular file only: through a link, the link's target; anything else is refused by kind.
    void reportsNeverReplaceWhatIsNotTheirs_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("refusal"); // empty: written
        QTest::newRow("character device") << "device"
                                          << "it is a character device, and a report is written only as a regular file";
        QTest::newRow("FIFO") << "fifo"
                              << "it is a FIFO, and a report is written only as a regular file";
        QTest::newRow("socket") << "socket"
                                << "it is a socket, and a report is written only as a regular file";
        QTest::newRow("link to a device")
            << "link to device"
            << "it is a character device ({dir}/target), and a report is written only as a "
               "regular file";
        QTest::newRow("link to a file") << "link to file"
                                        << "";
        QTest::newRow("dangling link") << "dangling link"
                                       << "";
        QTest::newRow("link to a link to a file") << "link to link"
                                                  << "";
    }

    void reportsNeverReplaceWhatIsNotTheirs()
    {
        QFETCH(QString, made);
        QFETCH(QString, refusal);
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        // Both report options go through the same case, with a new folder for each pass, so the
        // file written for --metrics cannot influence the pass for --junit.
        for (const char* option : {"--metrics", "--junit"}) {
            QTemporaryDir dir;
            const QString report = dir.filePath("report"), target = dir.filePath("target");
            const auto node = [](const QString& path, mode_t mode, dev_t device) {
                return ::mknod(QFile::encodeName(path).constData(), mode, device) == 0;
            };
            // The server has to outlive the run and the lstat below, because QLocalServer removes
            // its socket file when it closes. Declared after `dir`, it is destroyed before the
            // folder is.
            std::optional<QLocalServer> socket;
            if (made == "device" || made == "link to device") {
                // The same device as /dev/null, made in the test's own folder: creating one needs root.
                if (!node(made == "device" ? report : target, S_IFCHR | 0666, makedev(1, 3)))
                    QSKIP("making a device node needs root");
            } else if (made == "fifo") {
                QVERIFY(node(report, S_IFIFO | 0600, 0));
            } else if (made == "socket") {
                socket.emplace();
                QVERIFY(socket->listen(report));
            }
            // An empty target is enough for the link to lead to a regular file. The "dangling
            // link" row leaves this out, so there the command itself has to create the target.
            if (made == "link to file") {
                QVERIFY(QFile(target).open(QIODevice::WriteOnly));
            }
            // This makes a chain, report to middle to target, with relative names at both steps.
            // The command has to follow it to the end, not just one step.
            if (made == "link to link") {
                QVERIFY(QFile(target).open(QIODevice::WriteOnly));
                QVERIFY(QFile::link("target", dir.filePath("middle")));
                QVERIFY(QFile::link("middle", report));
            } else if (made.startsWith("link") || made == "dangling link") {
                QVERIFY(QFile::link("target", report)); // relative, as ln -s makes it
            }
            const QFileInfo before(report);
            const checkcommand::Result r = checkcommand::run({option, report});
            if (!refusal.isEmpty()) {
                QCOMPARE(r.exitCode, 3);
                const QString expected =
                    "cannot write " + report + ": " + QString(refusal).replace("{dir}", dir.path());
                QVERIFY2(r.statusLine() == "PINPAD UNKNOWN - " + expected, qPrintable(r.statusLine()));
                QVERIFY2(!sim.output().contains("request"), "a test ran");
            } else {
                QCOMPARE(r.exitCode, 0);
                // Renaming a finished file onto the report's own path would have replaced the link
                // by a regular file; that it is still a link shows that the path was resolved
                // first.
                QVERIFY(QFileInfo(report).isSymLink());
                // symLinkTarget() follows a single step, so in the chain it gives `middle`, not
                // the file at the end.
                QCOMPARE(QFileInfo(report).symLinkTarget(),
                         QFileInfo(made == "link to link" ? dir.filePath("middle") : target).absoluteFilePath());
                // The report is read at the target's own path, not through the link, which shows
                // where the data went.
                if (QByteArray(option) == "--metrics")
                    QCOMPARE(checkcommand::parseMetrics(target)["pinpad_check_status"], 0.0);
                else
                    QCOMPARE(checkcommand::parseJUnit(target).size(), 1);
            }
            // What was there is still there, and of its kind.
            const QFileInfo after(report);
            QCOMPARE(after.isSymLink(), before.isSymLink());
            struct stat st {};
            if (made == "device" || made == "fifo" || made == "socket") {
                // lstat looks at the entry itself: had the path become a link, stat would report
                // whatever that link leads to.
                QCOMPARE(::lstat(QFile::encodeName(report).constData(), &st), 0);
                QVERIFY(made == "device" ? S_ISCHR(st.st_mode)
                        : made == "fifo" ? S_ISFIFO(st.st_mode)
                                         : S_ISSOCK(st.st_mode));
            }
        }
    }

    // The summary is the first line, each test's status line follows; the exit status is the worst one.
    void repeatedTestsAreCountedInOneSession()
    {
        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QProcess command;
        command.start(PINPAD_CHECK, {"--count", "3", "--interval", "2", "--warn-ms", "60000"});
        // Once the first has passed, the terminal goes away: the rest cannot reach it.
        QString seen;
        for (int i = 0; i < 300 && !seen.contains("request #1"); ++i)
            seen += sim.output();
        QVERIFY2(seen.contains("request #1"), qPrintable(seen));
        sim.stop();
        QVERIFY(command.waitForFinished(60000));
        QCOMPARE(command.exitCode(), 2);
        const QStringList lines = QString::fromUtf8(command.readAll()).trimmed().split('\n');
        QCOMPARE(lines.size(), 4);
        static const QRegularExpression summary(
            R"(^PINPAD CRITICAL - 1 of 3 connection tests passed, 2 failed, (\d+)/(\d+)/(\d+) ms min/median/max \| )"
            R"(passed=1;;;0;3 failed=2;;;0;3 time_min=[0-9.]+s;60.000;;0 time_median=[0-9.]+s;60.000;;0 )"
            R"(time_max=[0-9.]+s;60.000;;0$)");
        const auto m = summary.match(lines[0]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
        QVERIFY(m.captured(1).toInt() <= m.captured(2).toInt() && m.captured(2).toInt() <= m.captured(3).toInt());
        QVERIFY2(lines[1].startsWith("test 1: PINPAD OK - connection test passed in "), qPrintable(lines[1]));
        for (int i = 2; i < 4; ++i)
            QVERIFY2(
                lines[i].startsWith(QString("test %1: PINPAD CRITICAL - the terminal was not reached: Exchange = 20: "
                                            "connection refused by 127.0.0.1:")
                                        .arg(i)),
                qPrintable(lines[i]));
    }

    // A terminal sees one line of progress on stderr; standard output keeps the plugins' layout.
    void aTerminalSeesProgress()
    {
        Simulator sim({"--tcp", "0", "--fault", "delay", "--delay", "200"});
        writeSettings(sim.tcpPort());
        QProcess script;
        // Through a variable: the checkout's path may hold blanks, which the command line of script splits.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PINPAD_CHECK", PINPAD_CHECK);
        script.setProcessEnvironment(environment);
        script.start("script", {"-qec", "\"$PINPAD_CHECK\" --count 3 --warn-ms 100", "/dev/null"});
        QVERIFY(script.waitForFinished(60000));
        const QString shown = QString::fromUtf8(script.readAll());
        QCOMPARE(script.exitCode(), 1); // each passed, slower than --warn-ms
        QVERIFY2(shown.contains("\r\033[Ktest 1 of 3: 1 passed, 0 failed\r\033[Ktest 2 of 3: 2 passed, 0 failed"
                                "\r\033[Ktest 3 of 3: 3 passed, 0 failed\r\033[K"
                                "PINPAD WARNING - 3 of 3 connection tests passed, 0 failed, "),
                 qPrintable(shown));
        QVERIFY(shown.contains("\r\ntest 1: PINPAD WARNING - connection test passed in "));
    }

    void aSlowPassIsAWarning()
    {
        Simulator sim({"--tcp", "0", "--fault", "delay", "--delay", "300"});
        writeSettings(sim.tcpPort());
        const checkcommand::Result r = checkcommand::run({"--warn-ms", "100"});
        QCOMPARE(r.exitCode, 1);
        const auto status = checkcommand::parseStatusLine(r.statusLine());
        // Checked before the first dereference: if the line cannot be parsed, the test returns
        // here and shows it.
        QVERIFY2(status, qPrintable(r.statusLine()));
        QCOMPARE(status->status, "WARNING");
        QVERIFY(status->verdict.endsWith(" ms, slower than 100 ms"));
        // The end of the performance data holds the warning limit, an empty critical limit, the
        // minimum and no maximum: 100 ms is written as 0.100 s.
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
        // This also proves that `old` was read from a complete file, so the comparison at the end
        // is not one of two empty arrays.
        QCOMPARE(checkcommand::parseMetrics(metrics).size(), checkcommand::kGauges.size());

        QProcess command;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LD_PRELOAD splits at blanks: the shim goes where its path has none, wherever the build tree is.
        QTemporaryDir shimDir(QDir::tempPath() + "/shim-XXXXXX");
        const QString shim = shimDir.filePath("pause_before_rename.so");
        QVERIFY(QFile::copy(PAUSE_BEFORE_RENAME, shim));
        // The system's temporary folder could have a blank in its path as well. Without this check
        // the library would not be loaded, and the test would fail later with a less helpful
        // message.
        QVERIFY2(!shim.contains(' '), qPrintable(shim));
        // The variable goes into the environment of the command alone, so the test's own process
        // does not load the shim.
        environment.insert("LD_PRELOAD", shim);
        // The shim is not instrumented; AddressSanitizer must not insist on coming first.
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        command.setProcessEnvironment(environment);
        command.start(PINPAD_CHECK, {"--metrics", metrics});
        QVERIFY(command.waitForStarted());
        // The wait lasts up to 3000 times 10 ms, about 30 s. The check after it tells a stopped
        // command from one that ran through or is still busy.
        for (int i = 0; i < 3000 && stateOf(command.processId()) != 'T'; ++i)
            QTest::qWait(10);
        QCOMPARE(stateOf(command.processId()), 'T');
        // What it was about to rename is whole, and hidden from a collector that reads *.prom.
        const QStringList written = QDir(dir.path()).entryList({".pinpad_check.prom.*"}, QDir::Files | QDir::Hidden);
        QCOMPARE(written.size(), 1);
        // All gauges are already in the temporary file at this point, so the rename can put a
        // finished file in place in one step.
        QCOMPARE(checkcommand::parseMetrics(dir.filePath(written[0])).size(), checkcommand::kGauges.size());
        ::kill(static_cast<pid_t>(command.processId()), SIGKILL);
        // SIGKILL also ends a stopped process, and it cannot be caught, so the command gets no
        // chance to tidy up.
        QVERIFY(command.waitForFinished());
        QCOMPARE(contents(metrics), old);
        // Hidden files are left out on purpose: the temporary file may well remain after a kill,
        // and what matters is which names a collector would pick up.
        QCOMPARE(QDir(dir.path()).entryList({"*.prom"}, QDir::Files), QStringList{"pinpad_check.prom"});
    }

    // The node exporter reads the file as a fleet's monitoring would, without a parse error, and every state shows.
    void theCollectorReadsTheGauges_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<double>("resultCode");
        QTest::addColumn<double>("terminalStatus");
        // A WARNING row has the same codes as an OK one, since a slow test still passed. 20 is the
        // result of Exchange when the terminal is not reached; -1 stands for a value that was
        // never obtained, so without a connector both codes are -1.
        QTest::newRow("OK") << "passed" << 0 << 0.0 << 0.0;
        QTest::newRow("WARNING") << "slow" << 1 << 0.0 << 0.0;
        QTest::newRow("CRITICAL") << "unreachable" << 2 << 20.0 << -1.0;
        QTest::newRow("UNKNOWN") << "no connector" << 3 << -1.0 << -1.0;
    }

    void theCollectorReadsTheGauges()
    {
        QFETCH(QString, state);
        QFETCH(int, status);
        QFETCH(double, resultCode);
        QFETCH(double, terminalStatus);
        if (!QFile::exists(NodeExporter::kProgram))
            QSKIP("prometheus-node-exporter is not installed (./test installs it)");
        std::optional<Simulator> sim;
        if (state == "passed" || state == "slow")
            sim.emplace(state == "slow" ? QStringList{"--tcp", "0", "--fault", "delay", "--delay", "200"}
                                        : QStringList{"--tcp", "0"});
        // Without a simulator the settings get a port on which nobody listens, so the connection
        // is refused at once instead of timing out.
        writeSettings(sim ? sim->tcpPort() : freePort());
        QTemporaryDir dir, empty;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // An empty folder as registry means that no connector is registered. It is passed to this
        // one run, so the process's own variable stays as it is.
        if (state == "no connector")
            environment.insert("COMRT_REGISTRY", empty.path());
        // Taken in whole seconds, rounded down, so a run that ends within the same second is not
        // counted as earlier.
        const double before = QDateTime::currentSecsSinceEpoch();
        const checkcommand::Result r = checkcommand::run(
            {"--metrics", dir.filePath("pinpad_check.prom"), "--warn-ms", state == "slow" ? "100" : "60000"},
            environment);
        QCOMPARE(r.exitCode, status);
        // Started after the run, so the metrics file is already in its folder at the first scrape.
        NodeExporter exporter(dir.path());
        const QString scrape = exporter.scrape();
        QVERIFY2(!scrape.isEmpty(), qPrintable("the node exporter did not answer: " + exporter.output()));
        // The collector's own gauge: it is 0 when the files were read and parsed without an error.
        QCOMPARE(sample(scrape, "node_textfile_scrape_error"), 0.0);
        QCOMPARE(sample(scrape, "pinpad_check_status"), double(status));
        // A WARNING counts as a success, as the test passed: statuses 0 and 1 give 1, statuses 2
        // and 3 give 0. With a single test, the failures below are the exact opposite.
        QCOMPARE(sample(scrape, "pinpad_check_success"), status <= 1 ? 1.0 : 0.0);
        QCOMPARE(sample(scrape, "pinpad_check_tests"), 1.0);
        QCOMPARE(sample(scrape, "pinpad_check_failures"), status >= 2 ? 1.0 : 0.0);
        QCOMPARE(sample(scrape, "pinpad_check_result_code"), resultCode);
        QCOMPARE(sample(scrape, "pinpad_check_terminal_status"), terminalStatus);
        QCOMPARE(sample(scrape, "pinpad_check_terminal_command_result"), terminalStatus);
        QVERIFY(sample(scrape, "pinpad_check_duration_seconds") >= 0);
        QVERIFY(sample(scrape, "pinpad_check_last_run_timestamp_seconds") >= before);
        for (const QString& gauge : checkcommand::kGauges) {
            QVERIFY2(scrape.contains("# TYPE " + gauge + " gauge"), qPrintable(gauge));
            QVERIFY2(scrape.contains("# HELP " + gauge + " "), qPrintable(gauge));
        }
    }

    // The page's JSON has the fields and types of the command's own; the metrics are what Prometheus reads.
    void theManPageShowsWhatTheCommandGives()
    {
        QFile page(PINPAD_CHECK_MAN);
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(page.readAll());
        // The first .nf/.fi block after a heading, with roff's escapes undone.
        const auto block = [&](const QString& after) {
            const qsizetype from = text.indexOf(".nf\n", text.indexOf(after)) + 4;
            QString b = text.mid(from, text.indexOf("\n.fi", from) - from);
            return b.replace("\\e", "\\").replace("\\-", "-").replace("\\&", "");
        };
        QJsonParseError error;
        const QJsonObject shown = QJsonDocument::fromJson(block(".SH JSON").toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));

        Simulator sim({"--tcp", "0"});
        writeSettings(sim.tcpPort());
        QTemporaryDir dir;
        const QString metrics = dir.filePath("pinpad_check.prom");
        // Hosted, as the page's example: a host records the line, whose fields then hold values.
        for (const CLSID& clsid : {CLASS_NorbexLink, CLASS_SAPacket})
            m_registry.writeEntry(clsid, "hosted=" + m_registry.plugin().string() + "\n");
        const checkcommand::Result r = checkcommand::run({"--json", "--metrics", metrics});
        for (const CLSID& clsid : {CLASS_NorbexLink, CLASS_SAPacket})
            m_registry.writeEntry(clsid, "library=" + m_registry.plugin().string() + "\n");
        QCOMPARE(r.exitCode, 0);
        const QJsonObject given = QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object();
        // Every field with its type, at every depth (an array by its first element).
        std::function<void(const QJsonValue&, const QJsonValue&, const QString&)> same;
        same = [&](const QJsonValue& a, const QJsonValue& b, const QString& where) {
            QVERIFY2(a.type() == b.type(), qPrintable(where + ": the page and the command differ in type"));
            if (a.isObject()) {
                QCOMPARE(a.toObject().keys(), b.toObject().keys());
                for (const QString& key : a.toObject().keys())
                    same(a.toObject()[key], b.toObject()[key], where + "." + key);
            } else if (a.isArray() && !a.toArray().isEmpty() && !b.toArray().isEmpty()) {
                same(a.toArray().first(), b.toArray().first(), where + "[0]");
            }
        };
        same(shown, given, "");
        QCOMPARE(shown["runs"].toArray()[0].toObject()["log"], given["runs"].toArray()[0].toObject()["log"]);

        // The alert rules are a file of their own, tested as rules (the alert_rules test).
        if (QStandardPaths::findExecutable("promtool").isEmpty())
            QSKIP("promtool is not installed (./test installs Debian's prometheus)");
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.setStandardInputFile(metrics);
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, qPrintable(promtool.readAll()));
    }

    // Stopped by SIGTERM in the middle of a test: a status line that says so, the old metrics whole, nothing left.
    void aSignalEndsTheCheckAndLeavesTheOldReports()
    {
        Simulator sim({"--tcp", "0", "--fault", "silent"});
        writeSettings(sim.tcpPort(), 60000);
        QTemporaryDir dir;
        const QString metrics = dir.filePath("pinpad_check.prom");
        QFile old(metrics);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("# the old file\n");
        old.close();
        QProcess command;
        command.setChildProcessModifier([] { ::setsid(); });
        command.start(PINPAD_CHECK, {"--metrics", metrics, "--count", "2"});
        QString seen;
        for (int i = 0; i < 300 && !seen.contains("request #1"); ++i)
            seen += sim.output();
        QVERIFY2(seen.contains("request #1"), qPrintable(seen));
        const qint64 sid = command.processId();
        ::kill(static_cast<pid_t>(sid), SIGTERM);
        QVERIFY(command.waitForFinished(10000));
        QCOMPARE(command.exitCode(), 3);
        const QStringList lines = QString::fromUtf8(command.readAll()).trimmed().split('\n');
        QCOMPARE(lines.value(0), "PINPAD UNKNOWN - the check was stopped by SIGTERM after 0 of 2 tests, and its "
                                 "reports were not written");
        QCOMPARE(contents(metrics), QByteArray("# the old file\n"));
        const QStringList left = checkcommand::leftInSession(sid);
        QVERIFY2(left.isEmpty(), qPrintable("left: " + left.join(", ")));
    }
};

QTEST_GUILESS_MAIN(CheckCommandTest)

#include "check_command_test.moc"
