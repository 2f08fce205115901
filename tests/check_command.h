// pinpad-check as the tests run it: every report it writes, parsed as its
// readers parse them (the status line as a monitoring plugin's, JSON, JUnit
// XML, the node exporter's text format), and checked against what the window
// logged for the same test.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <optional>
#include <unistd.h>

namespace checkcommand {

struct Result {
    qint64 pid = 0; // the leader of the session it ran in
    int exitCode = -1;
    bool ended = false;     // it exited by itself, within its time
    QStringList lines;      // standard output
    QString errors;         // standard error
    QStringList log() const // the long output: what comes after the status line
    {
        return lines.mid(1);
    }
    QString statusLine() const { return lines.value(0); }
};

inline Result run(const QStringList& arguments, const QProcessEnvironment& environment = {}, int waitMs = 240000)
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    // Started as its own session's leader, so that what it leaves behind can be found (leftIn).
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(PINPAD_CHECK, arguments);
    Result r;
    r.pid = process.processId();
    r.ended = process.waitForFinished(waitMs) && process.exitStatus() == QProcess::NormalExit;
    if (!r.ended) {
        process.kill();
        process.waitForFinished();
    }
    r.exitCode = process.exitCode();
    QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (out.endsWith('\n'))
        out.chop(1);
    r.lines = out.isEmpty() ? QStringList() : out.split('\n');
    r.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return r;
}

// The processes left in session `sid` (a command started by run()), zombies
// included, once each had 5 s to go: "PID STATE NAME" each.
inline QStringList leftInSession(qint64 sid)
{
    QStringList left;
    for (int waited = 0; waited <= 5000; waited += 50) {
        left.clear();
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat("/proc/" + pid + "/stat");
            if (pid.toInt() == 0 || !stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QByteArray name = text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1);
            // After the name: state, parent, group, session.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.value(3).toLongLong() == sid)
                left << pid + " " + QString::fromUtf8(fields.value(0)) + " " + QString::fromUtf8(name);
        }
        if (left.isEmpty())
            break;
        QTest::qWait(50);
    }
    return left;
}

// A status line in the monitoring plugins' form: "PINPAD STATUS - verdict | time=S.SSSs;warn;;0".
struct StatusLine {
    QString status, verdict;
    double seconds = -1;
};
inline std::optional<StatusLine> parseStatusLine(const QString& line)
{
    static const QRegularExpression form(
        R"(^PINPAD (OK|WARNING|CRITICAL|UNKNOWN) - ([^|]+) \| time=([0-9]+\.[0-9]{3})s;([0-9.]*);;0$)");
    const auto m = form.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    return StatusLine{m.captured(1), m.captured(2), m.captured(3).toDouble()};
}

// The status word of any status line, with or without performance data ("" when it is none).
inline QString statusWord(const QString& line)
{
    static const QRegularExpression form(R"(^PINPAD (OK|WARNING|CRITICAL|UNKNOWN) - [^|]+( \| .*)?$)");
    const auto m = form.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The gauges every metrics file holds.
inline const QStringList kGauges = {"pinpad_check_duration_seconds",
                                    "pinpad_check_failures",
                                    "pinpad_check_first_answer_seconds",
                                    "pinpad_check_last_run_timestamp_seconds",
                                    "pinpad_check_result_code",
                                    "pinpad_check_status",
                                    "pinpad_check_success",
                                    "pinpad_check_terminal_command_result",
                                    "pinpad_check_terminal_status",
                                    "pinpad_check_tests"};

struct JUnitCase {
    QString name, failureKind, message; // failureKind: "failure", "error" or empty
    QStringList systemOut;
};
// The test cases of a JUnit file; none when it is not well-formed XML.
inline QList<JUnitCase> parseJUnit(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    QList<JUnitCase> cases;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testcase") {
            cases.append({xml.attributes().value("name").toString(), {}, {}, {}});
        } else if ((xml.name() == u"failure" || xml.name() == u"error") && !cases.isEmpty()) {
            cases.back().failureKind = xml.name().toString();
            cases.back().message = xml.attributes().value("message").toString();
        } else if (xml.name() == u"system-out" && !cases.isEmpty()) {
            QString text = xml.readElementText();
            if (text.endsWith('\n'))
                text.chop(1);
            cases.back().systemOut = text.split('\n');
        }
    }
    return xml.hasError() ? QList<JUnitCase>() : cases;
}

// A text-file collector's file: the samples by name. Empty when a line breaks the
// format: every sample is a gauge whose HELP and TYPE lines come before it.
inline QMap<QString, double> parseMetrics(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    if (!text.endsWith('\n'))
        return {};
    QMap<QString, double> samples;
    QStringList helped, typed;
    static const QRegularExpression sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*) (\S+)$)");
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("# HELP ")) {
            helped << line.section(' ', 2, 2);
        } else if (line.startsWith("# TYPE ")) {
            if (line.section(' ', 3) != "gauge")
                return {};
            typed << line.section(' ', 2, 2);
        } else if (const auto m = sample.match(line); m.hasMatch()) {
            bool number = false;
            const double value = m.captured(2).toDouble(&number);
            if (!number || !helped.contains(m.captured(1)) || !typed.contains(m.captured(1)))
                return {};
            samples[m.captured(1)] = value;
        } else {
            return {};
        }
    }
    return samples;
}

// What one test reports in each form, for the same test the window ran.
struct Expected {
    QStringList windowLog;
    int exitCode = 0;
    QString verdictStart; // how the status line's verdict begins
    std::optional<int> exchangeCode;
    QString kind; // the connector's kind in the JSON; empty: not found
};

inline const char* statusOf(int exitCode)
{
    static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    return exitCode >= 0 && exitCode <= 3 ? names[exitCode] : "?";
}

// Runs the command once with its default output and the JUnit and metrics
// files, and once with --json; checks every report against `expected`.
inline void checkReports(const QStringList& arguments, const Expected& expected)
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString junit = dir.filePath("report.xml"), metrics = dir.filePath("pinpad_check.prom");
    const double before = QDateTime::currentSecsSinceEpoch();
    const Result plain = run(arguments + QStringList{"--junit", junit, "--metrics", metrics});
    QVERIFY2(plain.ended, qPrintable(plain.lines.join('\n') + plain.errors));
    QCOMPARE(plain.exitCode, expected.exitCode);
    QCOMPARE(plain.log(), expected.windowLog);
    QCOMPARE(statusWord(plain.statusLine()), statusOf(expected.exitCode));
    const auto status = parseStatusLine(plain.statusLine());
    QVERIFY2(status, qPrintable("not a status line: " + plain.statusLine()));
    QCOMPARE(status->status, statusOf(expected.exitCode));
    QVERIFY2(status->verdict.startsWith(expected.verdictStart), qPrintable(status->verdict));
    QVERIFY(status->seconds >= 0);

    const QList<JUnitCase> cases = parseJUnit(junit);
    QCOMPARE(cases.size(), 1);
    QVERIFY2(cases[0].name.startsWith("connection test 1 (terminal "), qPrintable(cases[0].name));
    QVERIFY2(cases[0].name.endsWith(arguments.contains("--com-port")
                                        ? ", COM" + arguments[arguments.indexOf("--com-port") + 1] + ")"
                                        : ", TCP)"),
             qPrintable(cases[0].name));
    QCOMPARE(cases[0].systemOut, expected.windowLog);
    QCOMPARE(cases[0].failureKind, expected.exitCode == 0 ? "" : expected.exitCode == 3 ? "error" : "failure");
    if (expected.exitCode != 0)
        QCOMPARE(cases[0].message, status->verdict);

    const QMap<QString, double> samples = parseMetrics(metrics);
    QCOMPARE(samples.keys(), kGauges);
    QCOMPARE(samples["pinpad_check_success"], expected.exitCode <= 1 ? 1.0 : 0.0);
    QCOMPARE(samples["pinpad_check_status"], double(expected.exitCode));
    QCOMPARE(samples["pinpad_check_tests"], 1.0);
    QCOMPARE(samples["pinpad_check_failures"], expected.exitCode >= 2 ? 1.0 : 0.0);
    QCOMPARE(samples["pinpad_check_result_code"], double(expected.exchangeCode.value_or(-1)));
    QVERIFY(samples["pinpad_check_duration_seconds"] >= 0);
    QVERIFY(samples["pinpad_check_last_run_timestamp_seconds"] >= before);
    QVERIFY(samples["pinpad_check_last_run_timestamp_seconds"] <= QDateTime::currentSecsSinceEpoch() + 1);
    // Nothing but the two reports: no temporary file is left beside them.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"pinpad_check.prom", "report.xml"}));

    const Result json = run(arguments + QStringList{"--json"});
    QVERIFY(json.ended);
    QCOMPARE(json.exitCode, expected.exitCode);
    QJsonParseError error;
    const QJsonObject report = QJsonDocument::fromJson(json.lines.join('\n').toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + ": " + json.lines.join('\n')));
    QCOMPARE(report["format"].toInt(), 1);
    QCOMPARE(report["status"].toString(), statusOf(expected.exitCode));
    QCOMPARE(report["exit_status"].toInt(), expected.exitCode);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    QCOMPARE(report["host"].toString(), QString::fromLocal8Bit(host));
    QVERIFY(QDateTime::fromString(report["time"].toString(), Qt::ISODate).isValid());
    const QJsonObject connector = report["connector"].toObject();
    QCOMPARE(connector["class"].toString(), "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}");
    QCOMPARE(connector["kind"].toString(), expected.kind);
    QCOMPARE(connector["problem"].isNull(), !expected.kind.isEmpty());
    const QJsonArray runs = report["runs"].toArray();
    QCOMPARE(runs.size(), 1);
    const QJsonObject first = runs[0].toObject();
    QStringList log;
    for (const QJsonValue& line : first["log"].toArray())
        log << line.toString();
    QCOMPARE(log, expected.windowLog);
    QCOMPARE(first["status"].toString(), statusOf(expected.exitCode));
    QVERIFY(first["summary"].toString().startsWith(expected.verdictStart));
    if (expected.exchangeCode)
        QCOMPARE(first["exchange_result"].toObject()["code"].toInt(-1), *expected.exchangeCode);
    else
        QVERIFY(first["exchange_result"].isNull());
    // The response's fields are there when the window logged them all (the receipt is the last).
    const bool responded = expected.windowLog.indexOf(QRegularExpression("> FpResponse\\.ReceiptData = .*")) >= 0;
    QCOMPARE(!first["response"].isNull(), responded);
    QCOMPARE(report["summary"].toObject()["tests"].toInt(), 1);
    QCOMPARE(report["summary"].toObject()["asked"].toInt(), 1);
    // What the log says came to be is in the JSON too, whatever ended the test.
    if (expected.windowLog.contains("> FpINorbexInterface.InitResources() = 0"))
        QCOMPARE(first["init_resources"].toInt(-1), 0);
    if (expected.windowLog.indexOf(QRegularExpression("> FpINorbexInterface\\.Exchange\\(\\) = .*")) >= 0)
        QVERIFY(first["terminal_id_sent"].isString());
    QVERIFY(report["com_port"].isNull() || report["com_port"].isDouble());
}

} // namespace checkcommand
