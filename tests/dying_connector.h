// A connector out of process told to crash, abort, exit or hang in a chosen call,
// and what the window shows for each: one table for a Linux connector in its host
// and a Windows one in its Wine host.
#pragma once

#include <QStringList>
#include <QTest>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace dying {

inline const QStringList kSetUp = {"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0", "> OK"};
#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer in the process that takes the fault reports it and exits with 1.
inline const QString kCrashed = "exited with status 1";
#else
inline const QString kCrashed = "was killed by SIGSEGV (Segmentation fault)";
#endif
// Every call after the one the host died in, as the platform words it.
inline const QString kDisconnected = "The RPC server is unavailable.";

// How a host ends for each way its connector dies, in the words of the call it died in.
struct Words {
    QString crashed;                       // it took the fault
    QString aborted = "aborted (SIGABRT)"; // the connector called abort()
    QString exited = "exited with status 3";
    QString killed = "was killed (SIGKILL)"; // a hang, ended from outside
};

// The rows, as columns told, log and boxes. `worked`: the log of a test that
// works; `died(how, call)`: what the call the host died in says (`call` of the
// link, or interface and method). A death in the
// exchange or in reading the response is followed by the tear-down's failure on
// the dead host: the box shows that failure, then the death.
inline void addRows(const QStringList& worked, const Words& words,
                    const std::function<QString(const QString& how, const QString& call)>& died)
{
    QTest::addColumn<QString>("told");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("boxes");
    const auto thenDied = [&](const QString& how, const QString& call) {
        return QStringList{kDisconnected + " " + died(how, call) + "."};
    };
    QTest::newRow("crash in InitResources")
        << "crash:InitResources"
        << QStringList{"=> Test Connection", "DoInit", "> Exception: " + died(words.crashed, "InitResources")}
        << QStringList();
    QTest::newRow("abort in Exchange") << "abort:Exchange" << kSetUp + QStringList{"DoTestConn", "DoDone"}
                                       << thenDied(words.aborted, "Exchange");
    QTest::newRow("crash in Get_Status") << "crash:Get_Status"
                                         << kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0",
                                                                 "DoParsing", "DoDone"}
                                         << thenDied(words.crashed, "ISAPacket.Get_Status");
    QTest::newRow("exit in FreeResources") << "exit:FreeResources" << worked.mid(0, worked.size() - 1)
                                           << QStringList{died(words.exited, "FreeResources") + "."};
    QTest::newRow("hang in Exchange, killed")
        << "hang:Exchange" << kSetUp + QStringList{"DoTestConn", "DoDone"} << thenDied(words.killed, "Exchange");
}

// Whether `pid` ends within 5 s.
inline bool gone(pid_t pid)
{
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::kill(pid, 0) != 0;
}

} // namespace dying
