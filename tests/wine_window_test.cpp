// A Windows connector under Wine, of each kind (WINDOWS_KIND: a DLL or an EXE,
// 64-bit or 32-bit, installed from WINDOWS_FILE), under the real window: a
// failure shows what its kind carries; one that crashes, aborts, exits or hangs
// leaves the window and the failure in its log, no Wine process keeps a
// descriptor of the tester's, and the next press works; nothing is left running
// once the program ends; pinpad-check reports a host that died in the exchange
// as the window logs it. And a technician's path: a vendor's setup program
// (VENDOR_SETUP) installs the DLL, comreg registers it, and the window tests it.
// The test connector reads the fault to act out from the file
// WINDOWS_CONNECTOR_CONTROL names.
#include "check_command.h"
#include "dying_connector.h"
#include "gui_test.h"
#include "processes.h"

#include "WineSupport.h"

#include <comrt/com.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kPrefix = qEnvironmentVariable("WINE_PREFIX");
const QString kKind = qEnvironmentVariable("WINDOWS_KIND");
const bool kExe = kKind.startsWith("exe");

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
    return QString(kKind == "server64" || kKind == "dll32" ? "The 32-bit Wine host for " : "The Wine host for ") +
           kPrefix + " " + how + " during the call of " + (call.contains('.') ? call : "NorbexInterface." + call);
}
// How a local server that failed in a call is named.
QString lostServer(const QString& status)
{
    return "saw its local server " + windowsPath(qEnvironmentVariable("WINDOWS_FILE")) + " fail (" + status + ")";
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

    // Installs `file` as `kind` would be installed, into the registry of this test.
    bool install(const QString& kind, const QString& file, QString& said)
    {
        QProcess installer;
        installer.setProcessChannelMode(QProcess::MergedChannels);
        installer.start(qEnvironmentVariable("INSTALL_KIND"),
                        {COMREG, kPrefix, m_dir.filePath("registry"), kind, file});
        const bool done = installer.waitForFinished(180000) && installer.exitCode() == 0;
        said = QString::fromUtf8(installer.readAll());
        return done;
    }

    // One row of the dying table in `w`: the press shows the death, the window and
    // its log stay, nothing of Wine keeps a descriptor of the tester's, and the
    // next press works.
    void dieThenPressAgain(Window& w)
    {
        QFETCH(QString, told);
        QFETCH(QStringList, log);
        QFETCH(QStringList, boxes);
        // Inherited by whatever is started without care: no Wine process may keep it.
        int marker[2];
        QCOMPARE(::pipe(marker), 0);
        tell(told.toStdString());
        w.click("Button1");
        std::thread killer;
        std::atomic<pid_t> crashed = 0;
        if (told.startsWith("hang")) {
            // The host is killed while the window waits in the middle of the exchange,
            // once the connector says it hangs.
            const QString hanging = m_dir.filePath("control.hanging");
            QFile::remove(hanging);
            killer = std::thread([&crashed, hanging] {
                for (int i = 0; i < 3000 && !crashed && !QFile::exists(hanging); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                pid_t none = 0;
                crashed.compare_exchange_strong(none, wineHost());
                if (crashed > 0)
                    ::kill(crashed, SIGKILL);
            });
        }
        const QStringList shown = w.clickCollectingBoxes("Button2");
        pid_t none = 0;
        crashed.compare_exchange_strong(none, -1); // the killer stops waiting if it has not killed yet
        if (killer.joinable())
            killer.join();
        QCOMPARE(w.log(), log);
        QCOMPARE(shown, boxes);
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

    // Where Debian's Wine keeps the name of the folder of a prefix's wineserver (when the
    // user has no /run/user folder): a file that, found empty, it removes, and then ends
    // at once ("please try running the same command again").
    static QString serverFile() { return kPrefix + "/wineserver"; }

    // Makes the prefix's next Wine process end at once, unheard; `was`: the server folder's old
    // name. Says what kept it from doing so; `skip` when this Wine keeps no such file.
    static QString breakWinesNextStart(QString& was, bool& skip)
    {
        skip = QDir("/run/user/" + QString::number(::getuid())).exists() || !QFile::exists(serverFile());
        if (skip)
            return "this Wine finds its wineserver without the prefix's file";
        QProcess wait;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("WINEPREFIX", kPrefix);
        wait.setProcessEnvironment(environment);
        wait.start("/usr/lib/wine/wineserver", {"-w"});
        if (!wait.waitForFinished(60000))
            return "the prefix's wineserver did not end";
        QFile file(serverFile());
        if (!file.open(QIODevice::ReadOnly))
            return "cannot read " + serverFile();
        was = QString::fromUtf8(file.readAll()).trimmed();
        file.close();
        if (!QFile::remove(serverFile()) || !QFile(serverFile()).open(QIODevice::WriteOnly) ||
            !QFile::setPermissions(serverFile(), QFileDevice::ReadOwner))
            return "cannot empty " + serverFile();
        return {};
    }

    // Whether Wine met the broken file and made a new one, naming a new server folder.
    static bool wineRemadeItsServerFile(const QString& was)
    {
        QFile file(serverFile());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QString now = QString::fromUtf8(file.readAll()).trimmed();
        // The old folder is left behind by Wine; no server runs in it.
        const QString root = qEnvironmentVariableIsSet("TMPDIR") ? qEnvironmentVariable("TMPDIR") : "/tmp";
        if (was.startsWith("wine-") && !was.contains('/') && now != was)
            QDir(root + "/" + was).removeRecursively();
        return !now.isEmpty() && now != was;
    }

    std::unique_ptr<Window> m_shared;

private slots:
    void initTestCase()
    {
        QVERIFY(!kPrefix.isEmpty());
        if (kKind.endsWith("32"))
            if (const auto support = comrt::registry::thirtyTwoBitSupport(); !support)
                QSKIP(("32-bit Windows code does not run here: " + support.why).c_str());
        if (kKind == "server64")
            qputenv("COMRT_WINE_SERVER32", qgetenv("WINE_SERVER64"));
        QString said;
        QVERIFY2(install(kKind, qEnvironmentVariable("WINDOWS_FILE"), said), qPrintable(said));
        qputenv("COMRT_REGISTRY", m_dir.filePath("registry").toLocal8Bit());
        qputenv("WINDOWS_CONNECTOR_CONTROL", windowsPath(m_dir.filePath("control")).toLocal8Bit());
    }

    // A Wine host, and the registration's look into the prefix, that die at once unheard (as a
    // Wine process does that meets its prefix's wineserver going away) are started again; a
    // window's host started ahead is seen dead when it is used, and started again anyway.
    // First: no window of this test keeps a host running in the prefix yet.
    void aWineProcessThatDiesAtItsStartIsStartedAgain()
    {
        const QString scratch = m_dir.filePath("scratch-registry");
        QVERIFY(QDir().mkpath(scratch));
        QFile::setPermissions(scratch, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
        QString was;
        bool skip = false;
        QString why = breakWinesNextStart(was, skip);
        if (skip)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QProcess comreg;
        comreg.setProcessChannelMode(QProcess::MergedChannels);
        comreg.start(COMREG,
                     {"--registry", scratch, "register", "--wine", kPrefix, "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}"});
        QVERIFY(comreg.waitForFinished(120000));
        QVERIFY2(comreg.exitCode() == 0, comreg.readAll().constData());
        QVERIFY2(wineRemadeItsServerFile(was), "the look into the prefix did not meet the broken start");

        why = breakWinesNextStart(was, skip);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // The command starts its host when it creates the class, and waits for it then.
        tell("");
        QProcess check;
        check.start(PINPAD_CHECK, {});
        QVERIFY(check.waitForFinished(120000));
        const QString said = QString::fromUtf8(check.readAllStandardOutput());
        QVERIFY2(check.exitCode() == 0, qPrintable(said + check.readAllStandardError()));
        QVERIFY2(said.startsWith("PINPAD OK"), qPrintable(said));
        QVERIFY2(wineRemadeItsServerFile(was), "the host did not meet the broken start");
    }

    void aFailureShowsWhatItsKindCarries()
    {
        tell("fail:InitResources");
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        // An EXE's error info does not cross Wine's COM: the status's own text is shown.
        QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit",
                                       kExe ? "> Exception: Unspecified error"
                                            : "> Exception: the test connector was told to fail InitResources"}));
    }

    void aWindowsConnectorThatDiesLeavesTheWindowAndItsLog_data()
    {
        if (kExe)
            dying::addRows(kWorked,
                           {lostServer("0x800703E6: No access to memory location"),
                            lostServer("0x800706BE: RPC call failed"), lostServer("0x800706BE: RPC call failed")},
                           died);
        else
            // A Windows program's abort() exits with status 3.
            dying::addRows(kWorked, {"crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005)", "exited with status 3"},
                           died);
    }

    void aWindowsConnectorThatDiesLeavesTheWindowAndItsLog()
    {
        Window w;
        dieThenPressAgain(w);
    }

    // The same rows press after press in one window: a local server that ended
    // with its last object, or died, is started afresh for the next press.
    void oneWindowPressAfterPress_data() { aWindowsConnectorThatDiesLeavesTheWindowAndItsLog_data(); }
    void oneWindowPressAfterPress()
    {
        if (!m_shared) {
            m_shared = std::make_unique<Window>();
            for (int press = 0; press < 2; ++press) {
                m_shared->click("Button1");
                QCOMPARE(m_shared->clickCollectingBoxes("Button2"), QStringList());
                QCOMPARE(m_shared->log(), kWorked);
            }
        }
        dieThenPressAgain(*m_shared);
    }
    void oneWindowPressAfterPressEnds() { m_shared.reset(); }

    // Two windows on one prefix (an EXE serves both): closing one leaves the other working.
    void twoWindowsOnOnePrefix()
    {
        auto first = std::make_unique<Window>();
        Window second;
        for (Window* w : {first.get(), &second}) {
            QCOMPARE(w->clickCollectingBoxes("Button2"), QStringList());
            QCOMPARE(w->log(), kWorked);
        }
        first.reset();
        for (int press = 0; press < 2; ++press) {
            second.click("Button1");
            QCOMPARE(second.clickCollectingBoxes("Button2"), QStringList());
            QCOMPARE(second.log(), kWorked);
        }
    }

    // A close request while a call hangs ends the host and the window at once,
    // with no box and nothing left running.
    void aCloseDuringAHungCallEndsTheWindowAtOnce()
    {
        const QStringList before = processes::with("comrt-wine-host") + processes::with("windows_connector");
        tell("hang:InitResources");
        const QString hanging = m_dir.filePath("control.hanging");
        QFile::remove(hanging);
        Window w;
        const auto seen = w.clickClosingWhen("Button2", [&] { return QFile::exists(hanging); });
        QVERIFY2(seen.asked, "the call never hung");
        QCOMPARE(seen.boxes, QStringList());
        QVERIFY2(seen.back < std::chrono::seconds(10), "the close waited for the hung call");
        QTRY_VERIFY(!w.form().isVisible());
        QCOMPARE(w.log().mid(0, 2), QStringList({"=> Test Connection", "DoInit"}));
        tell("");
        const auto running = [] { return processes::with("comrt-wine-host") + processes::with("windows_connector"); };
        const QStringList left = processes::leftRunning(before, running);
        QVERIFY2(left.isEmpty(), qPrintable("left running: " + left.join(' ')));
    }

    void theCommandReportsAHostThatDiedInTheExchange()
    {
        tell("crash:Exchange");
        Window w;
        w.clickCollectingBoxes("Button2");
        const QString died = ::died(kExe ? lostServer("0x800703E6: No access to memory location")
                                         : "crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005)",
                                    "Exchange");
        checkcommand::checkReports({}, {w.log(), 3, "the test could not run to its end: " + died, std::nullopt,
                                        kKind == "dll32" || kKind == "server64" ? "wine32" : "wine"});
        tell("");
    }

    // One press, for the program that runs this test alone to see what it leaves once it ends.
    void onePress()
    {
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), kWorked);
    }

    void nothingIsLeftRunningOnceTheProgramEnds()
    {
        if (qEnvironmentVariableIsSet("WINE_WINDOW_TEST_ONE_PRESS"))
            QSKIP("the program that runs this one checks it");
        // What this test process runs itself (its own hosts, and what they started) stays.
        const auto running = [] {
            return processes::with("comrt-wine-host") + processes::with("comrt-wine-server") +
                   processes::with("windows_connector");
        };
        const QStringList before = running();
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("WINE_WINDOW_TEST_ONE_PRESS", "1");
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(), {"onePress"});
        QVERIFY(run.waitForFinished(120000));
        QVERIFY2(run.exitCode() == 0, run.readAll().constData());
        const QStringList left = processes::leftRunning(before, running);
        QVERIFY2(left.isEmpty(), qPrintable("left running: " + left.join(' ')));
    }

    // A class that is there but cannot run here is named for what it is and what it needs,
    // never "Class not registered" or "Access is denied".
    void aClassThatCannotRunHereSaysWhyInTheLog_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<HRESULT>("status");
        QTest::newRow("a .NET assembly, no runtime in the prefix") << "dotnet" << COMRT_E_NO_DOTNET;
        QTest::newRow("32-bit, where 32-bit programs do not run") << "wine32" << COMRT_E_NO_32BIT_KERNEL;
    }

    void aClassThatCannotRunHereSaysWhyInTheLog()
    {
        QFETCH(QString, kind);
        QFETCH(HRESULT, status);
        if (kKind != "dll64")
            QSKIP("walked once");
        QTemporaryDir folder;
        const QString registry = folder.filePath("registry");
        if (kind == "dotnet") {
            const QString assembly = folder.filePath("Vendor.Connector.dll");
            QVERIFY(QFile::copy(qEnvironmentVariable("WINDOWS_DLL"), assembly));
            QProcess installer;
            installer.setProcessChannelMode(QProcess::MergedChannels);
            installer.start(qEnvironmentVariable("INSTALL_KIND"), {COMREG, kPrefix, registry, "dotnet", assembly});
            QVERIFY(installer.waitForFinished(180000));
            QVERIFY2(installer.exitCode() == 0, installer.readAll().constData());
        } else {
            // An entry for the 32-bit host, and a probe that the kernel refuses to run in the place of its own.
            QDir().mkpath(registry);
            for (const char* id :
                 {"{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}", "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"}) {
                QFile entry(registry + "/" + id);
                QVERIFY(entry.open(QIODevice::WriteOnly));
                entry.write(("wine32=" + kPrefix + "\n").toUtf8());
            }
            QFile probe(folder.filePath("probe"));
            QVERIFY(probe.open(QIODevice::WriteOnly));
            probe.write("not a program\n");
            probe.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv("COMRT_PROBE32_PROGRAM", folder.filePath("probe").toLocal8Bit());
        }
        const QByteArray previous = qgetenv("COMRT_REGISTRY");
        qputenv("COMRT_REGISTRY", registry.toLocal8Bit());
        {
            Window w;
            QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
            QString text = QString::fromUtf8(CoGetStatusText(status));
            while (text.endsWith('.'))
                text.chop(1);
            QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit", "> Exception: " + text}));
        }
        qputenv("COMRT_REGISTRY", previous);
        qunsetenv("COMRT_PROBE32_PROGRAM");
    }

    // The technician's path of docs/wine.md: the vendor's setup installs the DLL
    // into the program folder of its kind and registers it with the regsvr32 of
    // its kind; comreg registers the classes; the window tests them.
    void aTechniciansPath()
    {
        if (kKind != "dll64" && kKind != "dll32")
            QSKIP("the path is walked once for each DLL kind");
        QProcess setup;
        setup.setProcessChannelMode(QProcess::MergedChannels);
        setup.start(COMRT_WINE, {"--prefix", kPrefix, "install", qEnvironmentVariable("VENDOR_SETUP"),
                                 windowsPath(qEnvironmentVariable("WINDOWS_DLL"))});
        QVERIFY(setup.waitForFinished(180000));
        const QString installed = QString::fromUtf8(setup.readAll());
        QVERIFY2(setup.exitCode() == 0, qPrintable(installed));
        const QString folder = kKind == "dll32" ? "Program Files (x86)" : "Program Files";
        QVERIFY2(installed.contains("installed C:\\" + folder + "\\Pinpad Vendor\\connector.dll"),
                 qPrintable(installed));

        QTemporaryDir registry;
        QProcess comreg;
        comreg.setProcessChannelMode(QProcess::MergedChannels);
        comreg.start(COMREG, {"--registry", registry.path(), "register", "--wine", kPrefix,
                              "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}", "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"});
        QVERIFY(comreg.waitForFinished(120000));
        const QString registered = QString::fromUtf8(comreg.readAll());
        QVERIFY2(comreg.exitCode() == 0, qPrintable(registered));
        QVERIFY2(registered.contains(QString(kKind == "dll32" ? "-> wine32=" : "-> wine=") + kPrefix + " (C:\\" +
                                     folder + "\\Pinpad Vendor\\connector.dll (" + (kKind == "dll32" ? "x86" : "x64") +
                                     "))"),
                 qPrintable(registered));
        const QByteArray previous = qgetenv("COMRT_REGISTRY");
        qputenv("COMRT_REGISTRY", registry.path().toLocal8Bit());
        qunsetenv("COMRT_WINE_SERVER32");
        tell("");
        {
            Window w;
            QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
            QCOMPARE(w.log(), kWorked);
        }
        qputenv("COMRT_REGISTRY", previous);
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<WineWindowTest>(); }

#include "wine_window_test.moc"
