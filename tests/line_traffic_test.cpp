// The line traffic end to end: the stand-in connector in each kind a host
// records (standin_registration.h) against the simulator, which logs every
// read and write it made. What the host recorded must be those bytes, each
// way, whatever the host's own channel carried; the window's "Line traffic"
// and pinpad-check's JSON and capture (read back with tshark) say the same.
// In process, nothing records the line, and the window says how to change that.
#include "check_command.h"
#include "gui_test.h"
#include "processes.h"
#include "simulator.h"
#include "standin_registration.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace {

// The bytes the simulator logged in one direction ("in": what it received), as hex.
QByteArray simulatorBytes(const QString& output, const QString& direction)
{
    QByteArray hex;
    for (const QString& line : output.split('\n'))
        if (line.startsWith(direction + " "))
            hex += line.section(' ', 2).trimmed().toLatin1();
    return hex;
}

// The recorded bytes in one direction, as hex.
QByteArray recordedBytes(const line::Traffic& traffic, uint16_t kind)
{
    QByteArray bytes;
    for (const line::Event& e : traffic.events)
        if (e.kind == kind)
            bytes += QByteArray::fromStdString(e.data);
    return bytes.toHex();
}

QByteArray jsonBytes(const QJsonObject& traffic, const QString& event)
{
    QByteArray hex;
    for (const QJsonValue& e : traffic["events"].toArray())
        if (e["event"].toString() == event)
            hex += e["hex"].toString().remove(' ').toLatin1();
    return hex;
}

QString tshark(const QStringList& arguments)
{
    QProcess p;
    p.start("tshark", arguments);
    if (!p.waitForFinished(60000))
        return "tshark did not end";
    return QString::fromUtf8(p.readAllStandardOutput());
}

const char* const kInProcess = "the line is recorded only for connectors in a host";

// Whether the kind under test runs its connector where its host records: a Windows
// EXE and a 32-bit DLL (the 32-bit server) run in processes of Wine's own.
bool recorded()
{
    const QString kind = qEnvironmentVariable("STANDIN_WINDOWS_KIND");
    return standin::hosted() && (kind.isEmpty() || kind == "dll64");
}

// What the summary of a kind that is not recorded says.
bool saysNotRecorded(const QString& summary)
{
    return summary.startsWith("the line is not recorded: ") &&
           (summary.contains("Windows EXE") || summary.contains("32-bit"));
}

} // namespace

class LineTrafficTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const char* name) const { return m_dir.filePath(name); }
    void writeSettings(int port, int readTimeoutMs = 10000)
    {
        const QString port5 = standin::underWine() ? "\\\\.\\COM5" : path("ttyPinpad5");
        std::ofstream(path("Norbex.xml").toStdString())
            << "<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"" << port
            << "\" connectTimeoutMs=\"2000\" readTimeoutMs=\"" << readTimeoutMs
            << "\"/>\n  <SerialPorts>\n    <Port number=\"5\" device=\"" << port5.toStdString()
            << "\"/>\n  </SerialPorts>\n</Norbex>\n";
    }
    QJsonObject checkJson(const QStringList& arguments, checkcommand::Result* out = nullptr)
    {
        const checkcommand::Result r = checkcommand::run(QStringList{"--json"} + arguments);
        if (out)
            *out = r;
        return QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object()["runs"].toArray()[0].toObject();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        processes::runTag(); // what this test starts is marked from now on
        const standin::Registered registered = standin::registerIn(m_dir.path());
        if (!registered.skip.isEmpty())
            QSKIP(qPrintable(registered.skip));
        QVERIFY2(registered.error.isEmpty(), qPrintable(registered.error));
    }

    void cleanupTestCase() { standin::unregister(); }

    // The window opened before the press follows the test: the request shows while the answer is awaited.
    void theWindowShowsTheLineAsTheTestRuns()
    {
        Simulator sim({"--tcp", "0", "--log-bytes", "--fault", "delay", "--delay", "1500"});
        writeSettings(sim.tcpPort());
        Window w;
        QTest::keyClick(&w.form(), Qt::Key_L, Qt::ControlModifier);
        TFLineTraffic& traffic = w.form().LineTraffic();
        QVERIFY(traffic.isVisible());
        QCOMPARE(traffic.windowTitle(), QString("Line traffic"));
        auto& rows = *traffic.findChild<QTreeWidget*>("Tree_EVENTS");
        bool sentWhileWaiting = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!rows.findItems("sent", Qt::MatchExactly, 1).isEmpty() &&
                rows.findItems("received", Qt::MatchExactly, 1).isEmpty())
                sentWhileWaiting = true;
        });
        watch.start(50);
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        watch.stop();
        traffic.Refresh();
        const QString summary = traffic.findChild<QLabel*>("Label_SUMMARY")->text();
        if (!standin::hosted()) {
            QVERIFY2(summary.startsWith(kInProcess), qPrintable(summary));
            QVERIFY(summary.contains("comreg register --out-of-process"));
            QCOMPARE(rows.topLevelItemCount(), 0);
            return;
        }
        if (!recorded()) {
            QVERIFY2(saysNotRecorded(summary), qPrintable(summary));
            return;
        }
        QVERIFY(sentWhileWaiting);
        const QString output = sim.output();
        // Exactly what the terminal received and sent: the host's own channel is not in it.
        QCOMPARE(recordedBytes(traffic.Shown(), COMRT_LINE_SENT), simulatorBytes(output, "in"));
        QCOMPARE(recordedBytes(traffic.Shown(), COMRT_LINE_RECEIVED), simulatorBytes(output, "out"));
        const QString endpoint = QString("127.0.0.1:%1").arg(sim.tcpPort());
        const std::vector<line::Row> shown = line::rows(traffic.Shown());
        for (size_t i = 0; i < shown.size(); ++i)
            if (traffic.Shown().events[i].bytes())
                QCOMPARE(QString::fromStdString(shown[i].endpoint), endpoint);
        QVERIFY2(QRegularExpression("^sent 35 bytes to " + QRegularExpression::escape(endpoint) +
                                    ", received 105 bytes; the first answer byte came 1[0-9]{3} ms after the last byte "
                                    "sent$")
                     .match(summary)
                     .hasMatch(),
                 qPrintable(summary));
        const QStringList log = w.log();
        QVERIFY(log.contains("> FpINorbexInterface.Exchange() = 0")); // the log is as it always was

        // Saved for its owner only, whatever the file it replaces allowed.
        const QString saved = path("traffic.txt");
        QVERIFY(QFile(saved).open(QIODevice::WriteOnly));
        QFile::setPermissions(saved, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        QString why;
        QVERIFY2(traffic.SaveTo(saved, why), qPrintable(why));
        QCOMPARE(QFileInfo(saved).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll()).startsWith(summary + "\n"));
    }

    // pinpad-check's JSON and capture hold the same bytes, over TCP and over the serial line.
    void theCommandReportsAndCapturesTheLine_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::newRow("tcp") << false;
        QTest::newRow("serial line") << true;
    }
    void theCommandReportsAndCapturesTheLine()
    {
        QFETCH(bool, serial);
        Simulator sim(serial ? QStringList{"--pty", "--link", path("ttyPinpad5"), "--log-bytes"}
                             : QStringList{"--tcp", "0", "--log-bytes"});
        writeSettings(serial ? 1 : sim.tcpPort());
        const QString capture = path("line.pcapng");
        QStringList arguments{"--pcap", capture};
        if (serial)
            arguments << "--com-port"
                      << "5";
        checkcommand::Result result;
        const QJsonObject run = checkJson(arguments, &result);
        QCOMPARE(result.exitCode, 0);
        const QJsonObject traffic = run["traffic"].toObject();
        if (!standin::hosted()) {
            QCOMPARE(traffic["recorded"].toBool(), false);
            QVERIFY(traffic["summary"].toString().startsWith(kInProcess));
            return;
        }
        if (!recorded()) {
            QCOMPARE(traffic["recorded"].toBool(), false);
            QVERIFY2(saysNotRecorded(traffic["summary"].toString()), qPrintable(traffic["summary"].toString()));
            return;
        }
        const QString output = sim.output();
        QCOMPARE(traffic["recorded"].toBool(), true);
        QCOMPARE(jsonBytes(traffic, "sent"), simulatorBytes(output, "in"));
        QCOMPARE(jsonBytes(traffic, "received"), simulatorBytes(output, "out"));
        QCOMPARE(traffic["sent_bytes"].toInt(), 35);
        QCOMPARE(traffic["received_bytes"].toInt(), 105);
        QCOMPARE(traffic["connections"].toInt(), 1);
        QVERIFY(traffic["first_answer_seconds"].toDouble() > 0);
        QVERIFY(traffic["after_answer_seconds"].toDouble() >= 0);
        QVERIFY(!traffic["after_answer_seconds"].isNull());
        if (serial) {
            QVERIFY2(traffic["endpoint"].toString().startsWith("/dev/pts/"),
                     qPrintable(traffic["endpoint"].toString()));
        } else {
            QCOMPARE(traffic["endpoint"].toString(), QString("127.0.0.1:%1").arg(sim.tcpPort()));
            if (!standin::underWine()) // under Wine its server connects
                QVERIFY(traffic["connect_seconds"].toDouble() > 0);
        }

        // The capture is its owner's alone, and tshark reads the dialogue from it.
        QCOMPARE(QFileInfo(capture).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        if (serial) {
            const QStringList packets = tshark({"-r", capture, "-Y", "data", "-T", "fields", "-e",
                                                "frame.packet_flags_direction", "-e", "data.data"})
                                            .split('\n', Qt::SkipEmptyParts);
            QByteArray out, in;
            for (const QString& p : packets)
                (p.startsWith("0x00000002") ? out : in) += p.section('\t', 1).toLatin1();
            QCOMPARE(out, simulatorBytes(output, "in"));
            QCOMPARE(in, simulatorBytes(output, "out"));
        } else {
            const QString stream = tshark({"-r", capture, "-q", "-z", "follow,tcp,raw,0"});
            QByteArray out, in;
            for (const QString& l : stream.split('\n'))
                if (QRegularExpression("^\t?[0-9a-f]+$").match(l).hasMatch())
                    (l.startsWith('\t') ? in : out) += l.trimmed().toLatin1();
            QCOMPARE(out, simulatorBytes(output, "in"));
            QCOMPARE(in, simulatorBytes(output, "out"));
        }
    }

    // What a technician sees when the line fails: the host's own view of it.
    void faultsShowOnTheLine_data()
    {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("row");
        QTest::newRow("nothing listening") << QStringList()
                                           << "^the connection to 127\\.0\\.0\\.1:[0-9]+ failed after "
                                              "[.0-9]+ ms: Connection refused$"
                                           << "failed";
        QTest::newRow("a silent terminal") << QStringList{"--fault", "silent"}
                                           << "^sent 35 bytes to 127\\.0\\.0\\.1:[0-9]+, received nothing in [0-9]+ ms$"
                                           << "waited";
        QTest::newRow("a hang-up mid-answer")
            << QStringList{"--fault", "partial-close"}
            << "^sent 35 bytes to 127\\.0\\.0\\.1:[0-9]+, received 52 bytes; the first answer byte came"
            << "hung up";
    }
    void faultsShowOnTheLine()
    {
        if (!recorded())
            QSKIP("nothing records this kind's line");
        QFETCH(QStringList, simulator);
        QFETCH(QString, summary);
        QFETCH(QString, row);
        // Wine makes the connection and waits for the line in its server: there, the bytes are what is seen.
        if (standin::underWine() && simulator.isEmpty())
            QSKIP("under Wine, a connection that fails is not seen");
        if (standin::underWine() && row == "waited")
            row = "sent";
        std::optional<Simulator> sim;
        if (!simulator.isEmpty())
            sim.emplace(QStringList{"--tcp", "0", "--log-bytes"} + simulator);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int unused = probe.serverPort();
        probe.close();
        writeSettings(sim ? sim->tcpPort() : unused, 300);
        const QJsonObject traffic = checkJson({})["traffic"].toObject();
        QVERIFY2(QRegularExpression(summary).match(traffic["summary"].toString()).hasMatch(),
                 qPrintable(traffic["summary"].toString()));
        bool found = false;
        for (const QJsonValue& e : traffic["events"].toArray())
            found = found || e["event"].toString() == row;
        QVERIFY2(found, qPrintable(QJsonDocument(traffic).toJson()));
        if (sim)
            QCOMPARE(jsonBytes(traffic, "received"), simulatorBytes(sim->output(), "out"));
    }

    // A host killed mid-exchange: what it recorded until then is kept and reported.
    void aHostThatDiesMidExchangeLeavesWhatItSent()
    {
        if (!recorded())
            QSKIP("nothing records this kind's line");
        Simulator sim({"--tcp", "0", "--log-bytes", "--fault", "silent"});
        writeSettings(sim.tcpPort(), 20000);
        QProcess check;
        check.start(PINPAD_CHECK, {"--json"});
        QString output;
        for (int waited = 0; waited < 60000 && !output.contains("\nin tcp") && !output.startsWith("in tcp");
             waited += 50) {
            QTest::qWait(50);
            output += sim.output();
        }
        // Killed as it waits for the answer: the terminal's read can come before the host's own record
        // of the write, so it is given a moment to be in its wait.
        QTest::qWait(500);
        const QStringList hosts = processes::with(standin::underWine() ? "comrt-wine-host" : "comrt-host");
        QVERIFY2(!hosts.isEmpty(), "no host runs");
        for (const QString& host : hosts)
            ::kill(host.toInt(), SIGKILL);
        QVERIFY(check.waitForFinished(60000));
        const QJsonObject run = QJsonDocument::fromJson(check.readAllStandardOutput()).object()["runs"][0].toObject();
        QVERIFY2(!run["died"].isNull() || !run["failure"].isNull(), qPrintable(QJsonDocument(run).toJson()));
        const QJsonObject traffic = run["traffic"].toObject();
        QCOMPARE(jsonBytes(traffic, "sent"), simulatorBytes(output, "in"));
        QVERIFY(traffic["summary"].toString().startsWith("sent 35 bytes to 127.0.0.1:"));
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<LineTrafficTest>(); }
#include "line_traffic_test.moc"
