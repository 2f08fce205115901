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
// Every call after the one the host died in, as the platform words it.
inline const QString kDisconnected = "The RPC server is unavailable.";

// The rows, as columns told, log and boxes. `worked`: the log of a test that
// works; `crashed`: how a host that took the fault ended, `exited` one whose
// connector exited; `died(how, call)`: what the call the host died in says.
inline void addRows(const QStringList& worked, const QString& crashed,
                    const std::function<QString(const QString& how, const QString& call)>& died,
                    const QString& exited = "exited with status 3")
{
    QTest::addColumn<QString>("told");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("crash in InitResources")
        << "crash:InitResources"
        << QStringList{"=> Test Connection", "DoInit", "> Exception: " + died(crashed, "InitResources")}
        << QStringList();
    QTest::newRow("abort in Exchange") << "abort:Exchange" << kSetUp + QStringList{"DoTestConn", "DoDone"}
                                       << QStringList{kDisconnected};
    QTest::newRow("crash in Get_Status") << "crash:Get_Status"
                                         << kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0",
                                                                 "DoParsing", "DoDone"}
                                         << QStringList{kDisconnected};
    QTest::newRow("exit in FreeResources")
        << "exit:FreeResources" << worked.mid(0, worked.size() - 1) << QStringList{died(exited, "FreeResources") + "."};
    QTest::newRow("hang in Exchange, killed")
        << "hang:Exchange" << kSetUp + QStringList{"DoTestConn", "DoDone"} << QStringList{kDisconnected};
}

// Whether `pid` ends within 5 s.
inline bool gone(pid_t pid)
{
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::kill(pid, 0) != 0;
}

} // namespace dying
