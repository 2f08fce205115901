// The command line: the toolkit's own options change nothing (the program
// gives the toolkit its name alone), --help and --version print a line each
// and exit 0, and anything else is ignored with a one-line warning, beside
// --help and --version too.
#include "gui_test.h"

#include <QProcess>

class ArgumentsTest : public QObject {
    Q_OBJECT

    static QProcess* start(const QStringList& arguments)
    {
        auto* program = new QProcess;
        program->start(PINPADTEST, arguments);
        return program;
    }

private slots:
    void toolkitOptionsHaveNoEffect()
    {
        // main() below handed the application object a command line full of them.
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
        QCOMPARE(QGuiApplication::platformName(), QString("offscreen"));
        QVERIFY(qApp->styleSheet().isEmpty());
        Window w;
        QCOMPARE(w.form().layoutDirection(), Qt::LeftToRight);
        QCOMPARE(QCoreApplication::arguments().size(), 1);
    }

    void helpAndVersionPrintALineAndExit_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("starts");
        QTest::newRow("--version") << "--version"
                                   << "pinpadtest 1.0.0\n";
        QTest::newRow("--help") << "--help"
                                << "Usage: pinpadtest";
    }

    void helpAndVersionPrintALineAndExit()
    {
        QFETCH(QString, argument);
        QFETCH(QString, starts);
        std::unique_ptr<QProcess> program(start({argument}));
        QVERIFY(program->waitForFinished(10000));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        const QString out = QString::fromLocal8Bit(program->readAllStandardOutput());
        QVERIFY2(out.startsWith(starts), qPrintable(out));
        QCOMPARE(out.count('\n'), 1);
    }

    // A stray argument is named whatever else is asked for, before the help or the version.
    void strayArgumentsBesideHelpAreNamedToo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("starts");
        QTest::newRow("foo --help") << QStringList{"foo", "--help"} << "\"foo\""
                                    << "Usage: pinpadtest";
        QTest::newRow("--help foo") << QStringList{"--help", "foo"} << "\"foo\""
                                    << "Usage: pinpadtest";
        QTest::newRow("a --version b") << QStringList{"a", "--version", "b"} << "\"a\" \"b\""
                                       << "pinpadtest 1.0.0";
    }

    void strayArgumentsBesideHelpAreNamedToo()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, warning);
        QFETCH(QString, starts);
        std::unique_ptr<QProcess> program(start(arguments));
        QVERIFY(program->waitForFinished(10000));
        QCOMPARE(program->exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(program->readAllStandardError()),
                 "pinpadtest: ignoring " + warning + ": the program takes no arguments (see --help)\n");
        const QString out = QString::fromLocal8Bit(program->readAllStandardOutput());
        QVERIFY2(out.startsWith(starts), qPrintable(out));
    }

    void otherArgumentsAreIgnoredWithAWarning()
    {
        std::unique_ptr<QProcess> program(start({"-reverse", "-style", "fusion"}));
        QVERIFY(program->waitForStarted());
        QString warning;
        for (int i = 0; i < 100 && !warning.contains('\n'); ++i) {
            program->waitForReadyRead(100);
            warning += QString::fromLocal8Bit(program->readAllStandardError());
        }
        QVERIFY2(program->state() == QProcess::Running, "the program goes on");
        program->kill();
        program->waitForFinished();
        QCOMPARE(warning.section('\n', 0, 0),
                 QString("pinpadtest: ignoring \"-reverse\" \"-style\" \"fusion\": the program takes no arguments "
                         "(see --help)"));
    }
};

int main(int argc, char** argv)
{
    // What a user might type after the program's name; none of it may reach the toolkit.
    char reverse[] = "-reverse", platform[] = "-platform", xcb[] = "xcb", sheet[] = "-stylesheet",
         missing[] = "/nonexistent.qss";
    char* typed[] = {argv[0], reverse, platform, xcb, sheet, missing, nullptr};
    int count = 6;
    appkit::Application application(count, typed);
    ArgumentsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "arguments_test.moc"
