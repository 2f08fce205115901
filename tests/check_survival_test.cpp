// pinpad-check outlives its connector: registered in process or out of
// process, a connector that crashes, aborts, exits or hangs ends that test with
// UNKNOWN and words that name how and in which call, every report is written
// and parsed, the next test of a series runs, and nothing is left in the
// command's session (no host, no zombie).
#include "check_command.h"
#include "dying_connector.h"

#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

#include <fstream>

using dying::kCrashed;

// The rows share one registry and one control file, because Qt Test runs them all on a single
// instance of this class. Each test therefore first writes the registry entries and the fault it
// wants, then starts the command and judges it from outside, by exit code, output, report files
// and what remains in its session.
class CheckSurvivalTest : public QObject {
    Q_OBJECT

    testsupport::PrivateRegistry m_registry{FAULTY_CONNECTOR, {CLASS_NorbexLink, CLASS_SAPacket}};
    std::string file(const char* name) const { return (m_registry.root() / name).string(); }
    // Truncating replaces the previous order instead of adding to it. The stream is a temporary,
    // so the file is flushed and closed when the statement ends, before a command can be started.
    void tell(const std::string& what) { std::ofstream(file("control"), std::ios::trunc) << what << "\n"; }
    // Link and packet get the same entry, so both classes come from the one plugin in the same
    // mode; the key alone, "hosted" or "library", chooses between out of process and in process.
    void registerAs(bool hosted)
    {
        const std::string entry = (hosted ? "hosted=" : "library=") + m_registry.plugin().string() + "\n";
        m_registry.writeEntry(CLASS_NorbexLink, entry);
        m_registry.writeEntry(CLASS_SAPacket, entry);
    }
    // What the check says of the process that died: the connector's host, or the check's own test process.
    QString died(bool hosted, const QString& how, const QString& call) const
    {
        // The text must match the command's wording to the letter, as callers compare it with the
        // start of a verdict. With hosted true, "exited with status 3" and "FreeResources" it
        // reads "The host for <plugin path> exited with status 3 during the call of
        // NorbexInterface.FreeResources".
        const QString plugin = QString::fromStdString(m_registry.plugin().string());
        return (hosted ? "The host for " + plugin
                       : "The connector " + plugin + ", loaded in the check's test process,") +
               " " + how + " during the call of NorbexInterface." + call;
    }

private slots:
    // The path is published once, before the first row; later only the file's contents change.
    void initTestCase() { qputenv("FAULTY_CONTROL", QByteArray::fromStdString(file("control"))); }
    // Runs after each row, including a failed one, so that no fault order stays behind for the
    // next.
    void cleanup() { tell(""); }

    void aDyingConnectorEndsItsTestAlone_data()
    {
        QTest::addColumn<bool>("hosted");
        QTest::addColumn<QString>("told");
        QTest::addColumn<QString>("verdict"); // how each test's verdict begins
        // Three faults in two modes give six rows. The faults strike at the start, in the middle
        // and at the end of a connection test, so the reports differ in how much had happened
        // before.
        for (const bool hosted : {false, true}) {
            const char* where = hosted ? "out of process" : "in process";
            QTest::addRow("crash in Exchange, %s", where)
                << hosted << "crash:Exchange"
                << "the test could not run to its end: " + died(hosted, kCrashed, "Exchange");
            // Only for this fault do the opening words depend on the mode: hosted, the test "could
            // not run"; in process, it "could not run to its end".
            QTest::addRow("abort in InitResources, %s", where)
                << hosted << "abort:InitResources"
                << (hosted ? "the test could not run: " : "the test could not run to its end: ") +
                       died(hosted, "aborted (SIGABRT)", "InitResources");
            QTest::addRow("exit in FreeResources, %s", where)
                << hosted << "exit:FreeResources"
                << "the test could not run to its end: " + died(hosted, "exited with status 3", "FreeResources");
        }
    }

    void aDyingConnectorEndsItsTestAlone()
    {
        QFETCH(bool, hosted);
        QFETCH(QString, told);
        QFETCH(QString, verdict);
        registerAs(hosted);
        tell(told.toStdString());

        const checkcommand::Result plain = checkcommand::run({});
        QVERIFY(plain.ended);
        QCOMPARE(plain.exitCode, 3);
        const auto status = checkcommand::parseStatusLine(plain.statusLine());
        QVERIFY2(status, qPrintable(plain.statusLine()));
        QCOMPARE(status->status, "UNKNOWN");
        // Only the beginning is compared, so the verdict may go on after the name of the call.
        QVERIFY2(status->verdict.startsWith(verdict), qPrintable(status->verdict + "\n" + verdict));
        QCOMPARE(plain.log().value(0), "=> Test Connection");
        // The command has ended by now, so its pid serves only to name the session that is
        // searched for leftovers.
        QStringList left = checkcommand::leftInSession(plain.pid);
        QVERIFY2(left.isEmpty(), qPrintable("left: " + left.join(", ")));

        QTemporaryDir dir;
        const QString junit = dir.filePath("report.xml"), metrics = dir.filePath("pinpad_check.prom");
        // The control file is not touched between the tests of the series, so the connector dies
        // in each of the three. Three entries in the report therefore show that a death did not
        // stop the series.
        const checkcommand::Result series =
            checkcommand::run({"--count", "3", "--json", "--junit", junit, "--metrics", metrics});
        QVERIFY(series.ended);
        QCOMPARE(series.exitCode, 3);
        QJsonParseError error;
        const QJsonObject report = QJsonDocument::fromJson(series.lines.join('\n').toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(series.lines.join('\n')));
        QCOMPARE(report["status"].toString(), "UNKNOWN");
        const QJsonArray runs = report["runs"].toArray();
        QCOMPARE(runs.size(), 3);
        for (const QJsonValue& value : runs) {
            const QJsonObject run = value.toObject();
            QCOMPARE(run["status"].toString(), "UNKNOWN");
            QVERIFY2(run["summary"].toString().startsWith(verdict), qPrintable(run["summary"].toString()));
            QVERIFY(run["failure"].toString().contains("during the call of NorbexInterface."));
            // The terminal ID is sent only after InitResources has succeeded. With
            // "abort:InitResources" the field must not be a string, while the two later faults
            // must keep both the ID and the result 0.
            QCOMPARE(run["terminal_id_sent"].isString(), !told.endsWith("InitResources"));
            if (!told.endsWith("InitResources"))
                QCOMPARE(run["init_resources"].toInt(-1), 0);
        }
        QCOMPARE(report["summary"].toObject()["asked"].toInt(), 3);
        QCOMPARE(report["summary"].toObject()["failed"].toInt(), 3);
        const QList<checkcommand::JUnitCase> cases = checkcommand::parseJUnit(junit);
        QCOMPARE(cases.size(), 3);
        for (const auto& c : cases)
            QCOMPARE(c.failureKind, "error");
        const QMap<QString, double> samples = checkcommand::parseMetrics(metrics);
        // The first 3 is the status, the same number as the exit code for UNKNOWN; the other two
        // are counts of tests. Changing --count would alter only the latter.
        QCOMPARE(samples["pinpad_check_status"], 3.0);
        QCOMPARE(samples["pinpad_check_tests"], 3.0);
        QCOMPARE(samples["pinpad_check_failures"], 3.0);
        left = checkcommand::leftInSession(series.pid);
        QVERIFY2(left.isEmpty(), qPrintable("left: " + left.join(", ")));
    }

    // A test that overruns --timeout is ended with all it started; the series goes on in a fresh session,
    // and what the test did before it hung is reported.
    void aHangIsEndedAndTheSeriesGoesOn_data()
    {
        QTest::addColumn<bool>("hosted");
        QTest::newRow("in process") << false;
        QTest::newRow("out of process") << true;
    }

    void aHangIsEndedAndTheSeriesGoesOn()
    {
        QFETCH(bool, hosted);
        registerAs(hosted);
        tell("hang:Exchange");
        const checkcommand::Result r = checkcommand::run({"--count", "2", "--timeout", "1", "--json"}, {}, 30000);
        QVERIFY2(r.ended, "the command did not end past its time-outs");
        QCOMPARE(r.exitCode, 3);
        const QJsonObject report = QJsonDocument::fromJson(r.lines.join('\n').toUtf8()).object();
        const QJsonArray runs = report["runs"].toArray();
        QCOMPARE(runs.size(), 2);
        for (const QJsonValue& value : runs) {
            const QJsonObject run = value.toObject();
            QCOMPARE(run["timed_out"].toBool(), true);
            QCOMPARE(run["summary"].toString(), "the test did not end within 1 s, and its connector was ended");
            // The default -1 keeps a missing value from passing as the successful result 0.
            QCOMPARE(run["init_resources"].toInt(-1), 0);
            QCOMPARE(run["terminal_id_sent"].toString(), "40000013");
            // Exchange never returned, so there is no result to report, although the ID sent
            // before it is known. The log likewise ends with the step that was under way.
            QVERIFY(run["exchange_result"].isNull());
            QCOMPARE(run["log"].toArray().last().toString(), "DoTestConn");
        }
        QCOMPARE(report["summary"].toObject()["asked"].toInt(), 2);
        const QStringList left = checkcommand::leftInSession(r.pid);
        QVERIFY2(left.isEmpty(), qPrintable("left: " + left.join(", ")));
    }
};

// The tests need no window, so the main function creates a QCoreApplication and works without a
// display.
QTEST_GUILESS_MAIN(CheckSurvivalTest)

#include "check_survival_test.moc"
