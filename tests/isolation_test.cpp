// A connector hosted out of process that crashes, aborts, exits or hangs: the
// window stays up, the log shows the failure as any framework failure, the host
// is gone, and the next press works against a fresh host. pinpad-check reports
// the same test with the host's death as its verdict.
#include "check_command.h"
#include "dying_connector.h"
#include "gui_test.h"

#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

#include <QFile>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>

namespace {

using dying::kCrashed;
using dying::kSetUp;
const QStringList kWorked = kSetUp + QStringList{"DoTestConn",
                                                 "> FpINorbexInterface.Exchange() = 0",
                                                 "DoParsing",
                                                 "> FpResponse.Status = 0",
                                                 "> FpResponse.TextResponse = \"FAULTY OK\"",
                                                 "> FpResponse.CommandResult = 0",
                                                 "> FpResponse.ReceiptData = \"\"",
                                                 "DoDone",
                                                 "> FpINorbexInterface.FreeResources()"};
} // namespace

class IsolationTest : public QObject {
    Q_OBJECT

    testsupport::PrivateRegistry m_registry{FAULTY_CONNECTOR, {}};

    std::string file(const char* name) const { return (m_registry.root() / name).string(); }
    // What the call the host died in says: how it ended, and in which call.
    QString died(const QString& how, const QString& call) const
    {
        return "The host for " + QString::fromStdString(m_registry.plugin().string()) + " " + how +
               " during the call of " + (call.contains('.') ? call : "NorbexInterface." + call);
    }
    void tell(const std::string& what) { std::ofstream(file("control"), std::ios::trunc) << what << "\n"; }

    // Objects made minus destroyed by each process, from the connector's notes.
    std::map<int, int> alive() const
    {
        std::map<int, int> count;
        std::ifstream in(file("events"));
        std::string what;
        int pid = 0;
        while (in >> what >> pid)
            if (what[0] == '+' || what[0] == '-')
                count[pid] += what[0] == '+' ? 1 : -1;
        return count;
    }
    int hostOf(int test) const
    {
        int n = 0;
        for (const auto& [pid, objects] : alive())
            if (n++ == test)
                return pid;
        return 0;
    }

private slots:
    void initTestCase()
    {
        const std::string hosted = "hosted=" + m_registry.plugin().string() + "\n";
        m_registry.writeEntry(CLASS_NorbexLink, hosted);
        m_registry.writeEntry(CLASS_SAPacket, hosted);
        qputenv("FAULTY_CONTROL", QByteArray::fromStdString(file("control")));
        qputenv("FAULTY_EVENTS", QByteArray::fromStdString(file("events")));
    }

    void aConnectorThatDiesLeavesTheWindowAndItsLog_data()
    {
        dying::addRows(kWorked, {kCrashed},
                       [this](const QString& how, const QString& call) { return died(how, call); });
    }

    void aConnectorThatDiesLeavesTheWindowAndItsLog()
    {
        QFETCH(QString, told);
        QFETCH(QStringList, log);
        QFETCH(QStringList, boxes);
        QFile::remove(QString::fromStdString(file("events")));
        tell(told.toStdString());
        Window w;
        std::thread killer;
        if (told.startsWith("hang")) {
            // The host is killed while the window waits in the middle of the exchange.
            killer = std::thread([this] {
                for (int i = 0; i < 500 && !hostOf(0); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(hostOf(0), SIGKILL);
            });
        }
        QCOMPARE(w.clickCollectingBoxes("Button2"), boxes);
        if (killer.joinable())
            killer.join();
        QCOMPARE(w.log(), log);
        const int crashed = hostOf(0);
        QVERIFY(crashed > 0);
        QVERIFY2(dying::gone(crashed), "the dead host is gone, no zombie left");
        QVERIFY(w.form().isVisible());

        tell("");
        w.click("Button1");
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), kWorked);
        const int fresh = hostOf(1);
        QVERIFY2(fresh > 0 && fresh != crashed, "the next test started a fresh host");
        // Every object the fresh host made is released once the test is over.
        for (int i = 0; i < 200 && alive()[fresh] != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCOMPARE(alive()[fresh], 0);
    }

    // A close request while InitResources hangs ends the host and the window at
    // once, with no box and nothing left running.
    void aCloseDuringAHungCallEndsTheWindowAtOnce()
    {
        QFile::remove(QString::fromStdString(file("events")));
        tell("hang:InitResources");
        Window w;
        const auto hanging = [this] {
            std::ifstream in(file("events"));
            std::string what;
            int pid = 0;
            while (in >> what >> pid)
                if (what == "misbehaving-hang")
                    return pid;
            return 0;
        };
        const auto seen = w.clickClosingWhen("Button2", [&] { return hanging() != 0; });
        QVERIFY2(seen.asked, "the call never hung");
        QCOMPARE(seen.boxes, QStringList());
        QVERIFY2(seen.back < std::chrono::seconds(10), "the close waited for the hung call");
        QTRY_VERIFY(!w.form().isVisible());
        QCOMPARE(w.log().mid(0, 2), QStringList({"=> Test Connection", "DoInit"}));
        tell("");
        QVERIFY2(dying::gone(hanging()), "the hung host is gone, no zombie left");
    }

    void theCommandReportsAHostThatDiedInTheExchange()
    {
        tell("crash:Exchange");
        Window w;
        w.clickCollectingBoxes("Button2");
        checkcommand::checkReports({}, {w.log(), 3,
                                        "the test could not run to its end: " + died(kCrashed, "Exchange") + ", then " +
                                            dying::kDisconnected.chopped(1), // the box adds the full stop
                                        std::nullopt, "out of process"});
        tell("");
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<IsolationTest>(); }

#include "isolation_test.moc"
