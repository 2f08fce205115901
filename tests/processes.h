// The processes on the machine, as the tests that see what is left running count them.
#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>

#include <unistd.h>

namespace processes {

// The processes on the machine whose command line holds `text`, but this process's own children.
inline QStringList with(const QByteArray& text)
{
    QStringList found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        QFile stat("/proc/" + pid + "/stat");
        if (pid.toInt() == 0 || !cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray state = stat.readAll();
        const QList<QByteArray> fields = state.mid(state.lastIndexOf(')') + 2).split(' ');
        const bool zombie = fields.value(0) == "Z";
        const bool ours = fields.value(1).toInt() == ::getpid();
        if (cmdline.readAll().contains(text) && !zombie && !ours)
            found << pid;
    }
    return found;
}

// What `running()` finds that it did not find in `before`, once 5 s passed or nothing is.
template <class Running>
QStringList leftRunning(const QStringList& before, Running running)
{
    QStringList left;
    for (int i = 0; i < 100; ++i) {
        left = running();
        for (const QString& pid : before)
            left.removeAll(pid);
        if (left.isEmpty())
            break;
        QTest::qWait(50);
    }
    return left;
}

} // namespace processes
