// A Windows connector under Wine that crashes, aborts, exits or hangs: the
// window stays up, the log shows the failure as any framework failure, no Wine
// process keeps a descriptor of the tester's, and the next press works.
// WINE_PREFIX names the prefix; WINDOWS_CONNECTOR the test connector's DLL,
// which reads the fault to act out from the file WINDOWS_CONNECTOR_CONTROL names.
#include "dying_connector.h"
#include "gui_test.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kPrefix = qEnvironmentVariable("WINE_PREFIX");

QString windowsPath(QString unixPath) { return "Z:" + unixPath.replace('/', '\\'); }

using dying::kSetUp;
const QStringList kWorked = kSetUp + QStringList{"DoTestConn",
                                                 "> FpINorbexInterface.Exchange() = 0",
                                                 "DoParsing",
                                                 "> FpResponse.Status = 0",
                                                 "> FpResponse.TextResponse = \"EXAMPLE C OK\"",
                                                 "> FpResponse.CommandResult = 0",
                                                 "> FpResponse.ReceiptData = \"EXAMPLE C CONNECTOR",
                                                 "NO TERMINAL WAS ASKED\"",
                                                 "DoDone",
                                                 "> FpINorbexInterface.FreeResources()"};
QString died(const QString& how, const QString& call)
{
    return "The Wine host for " + kPrefix + " " + how + " during the call of NorbexInterface." + call;
}

// The Wine host among this process's children; 0 when there is none.
pid_t wineHost()
{
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children("/proc/self/task/" + task + "/children");
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            QFile cmdline("/proc/" + pid.trimmed() + "/cmdline");
            if (!pid.trimmed().isEmpty() && cmdline.open(QIODevice::ReadOnly) &&
                cmdline.readAll().contains("comrt-wine-host"))
                return pid.trimmed().toInt();
        }
    }
    return 0;
}

} // namespace

class WineWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    void tell(const std::string& what) { std::ofstream(m_dir.filePath("control").toStdString()) << what << "\n"; }

private slots:
    void initTestCase()
    {
        QVERIFY(!kPrefix.isEmpty());
        // The prefix is shared with the Windows stand-in's tests, which register it for the same classes.
        QProcess regsvr32;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("WINEPREFIX", kPrefix);
        environment.insert("WINEDEBUG", "-all");
        environment.remove("DISPLAY");
        regsvr32.setProcessEnvironment(environment);
        regsvr32.setStandardOutputFile(QProcess::nullDevice());
        regsvr32.setStandardErrorFile(QProcess::nullDevice());
        regsvr32.start("/usr/lib/wine/wine64",
                       {"regsvr32", "/s", windowsPath(qEnvironmentVariable("WINDOWS_CONNECTOR"))});
        QVERIFY(regsvr32.waitForFinished(120000));
        QCOMPARE(regsvr32.exitCode(), 0);

        QProcess comreg;
        comreg.start(COMREG, {"--registry", m_dir.filePath("registry"), "register", "--wine", kPrefix,
                              "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}", "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"});
        QVERIFY(comreg.waitForFinished(120000));
        QVERIFY2(comreg.exitCode() == 0, comreg.readAll().constData());
        qputenv("COMRT_REGISTRY", m_dir.filePath("registry").toLocal8Bit());
        qputenv("WINDOWS_CONNECTOR_CONTROL", windowsPath(m_dir.filePath("control")).toLocal8Bit());
    }

    void aWindowsConnectorThatDiesLeavesTheWindowAndItsLog_data()
    {
        dying::addRows(kWorked, "crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005)", died);
    }

    void aWindowsConnectorThatDiesLeavesTheWindowAndItsLog()
    {
        QFETCH(QString, told);
        QFETCH(QStringList, log);
        QFETCH(QStringList, boxes);
        // Inherited by whatever is started without care: no Wine process may keep it.
        int marker[2];
        QCOMPARE(::pipe(marker), 0);
        tell(told.toStdString());
        Window w;
        std::thread killer;
        pid_t crashed = 0;
        if (told.startsWith("hang")) {
            // The host is killed while the window waits in the middle of the exchange.
            killer = std::thread([&crashed] {
                for (int i = 0; i < 3000 && !crashed; ++i) {
                    crashed = wineHost();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ::kill(crashed, SIGKILL);
            });
        }
        QCOMPARE(w.clickCollectingBoxes("Button2"), boxes);
        if (killer.joinable())
            killer.join();
        QCOMPARE(w.log(), log);
        QVERIFY(w.form().isVisible());
        QVERIFY2(wineHost() == 0 || dying::gone(wineHost()), "the dead host is gone, no zombie left");
        ::close(marker[1]);
        pollfd p{marker[0], POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 2000), 1);
        QVERIFY2(p.revents & POLLHUP, "a Wine process holds a descriptor of the tester's");
        ::close(marker[0]);

        tell("");
        w.click("Button1");
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), kWorked);
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<WineWindowTest>(); }

#include "wine_window_test.moc"
