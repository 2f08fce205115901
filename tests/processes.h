// The processes on the machine, as the tests that see what is left running count them.
#pragma once

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>

#include <unistd.h>

namespace processes {

// The environment entry that marks what this test process started, and what
// those started in turn: tests run side by side, and another's hosts are not ours.
inline const QByteArray& runTag()
{
    static const QByteArray tag = [] {
        const QByteArray value =
            QByteArray::number(::getpid()) + "-" + QByteArray::number(QRandomGenerator::global()->generate());
        qputenv("PINPAD_TEST_RUN", value);
        return QByteArray("PINPAD_TEST_RUN=" + value);
    }();
    return tag;
}

inline bool startedByThisTest(const QString& pid)
{
    QFile environ("/proc/" + pid + "/environ");
    if (!environ.open(QIODevice::ReadOnly))
        return false;
    const QByteArray entries = '\0' + environ.readAll();
    return entries.contains('\0' + runTag() + '\0') || entries.endsWith('\0' + runTag());
}

// The processes on the machine that this test process started (see runTag) whose
// command line holds `text`, but this process's own children.
inline QStringList with(const QByteArray& text)
{
    runTag(); // marks what is started from now on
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
        if (cmdline.readAll().contains(text) && !zombie && !ours && startedByThisTest(pid))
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
