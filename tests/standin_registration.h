// The stand-in connector registered in a private registry in `folder`, as the
// end-to-end tests run it: in process; hosted out of process when
// STANDIN_OUT_OF_PROCESS is set; or its Windows build STANDIN_WINDOWS_FILE in the
// Wine prefix STANDIN_WINE_PREFIX, installed as STANDIN_WINDOWS_KIND says (a DLL
// or an EXE, 64-bit or 32-bit). Its settings are folder/Norbex.xml, and its
// serial port 5 is folder/ttyPinpad5 (under Wine, COM5 mapped there).
#pragma once

#include "WineSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace standin {

inline QString winePrefix() { return qEnvironmentVariable("STANDIN_WINE_PREFIX"); }
inline bool underWine() { return !winePrefix().isEmpty(); }
inline bool hosted() { return underWine() || qEnvironmentVariableIsSet("STANDIN_OUT_OF_PROCESS"); }

struct Registered {
    QString skip;  // why this machine cannot run the kind asked for
    QString error; // what went wrong
};

inline Registered registerIn(const QString& folder)
{
    QDir().mkpath(folder + "/registry");
    qputenv("COMRT_REGISTRY", (folder + "/registry").toLocal8Bit());
    qputenv("NORBEX_CONFIG", (folder + "/Norbex.xml").toLocal8Bit());
    // A copy with known permissions: the runtime refuses group-writable plugins.
    const QString plugin = folder + "/norbex_standin.so";
    if (!QFile::copy(NORBEX_STANDIN, plugin))
        return {{}, "cannot copy the stand-in"};
    QFile::setPermissions(plugin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QProcess comreg;
    QStringList arguments = {"--registry", folder + "/registry", "register", plugin};
    if (qEnvironmentVariableIsSet("STANDIN_OUT_OF_PROCESS"))
        arguments.prepend("--out-of-process");
    if (underWine()) {
        const QString kind = qEnvironmentVariable("STANDIN_WINDOWS_KIND");
        if (kind.endsWith("32"))
            if (const auto support = comrt::registry::thirtyTwoBitSupport(); !support)
                return {QString::fromStdString("32-bit Windows code does not run here: " + support.why), {}};
        if (kind == "server64")
            qputenv("COMRT_WINE_SERVER32", qgetenv("WINE_SERVER64"));
        const QString com5 = winePrefix() + "/dosdevices/com5";
        QFile::remove(com5);
        if (!QFile::link(folder + "/ttyPinpad5", com5))
            return {{}, "cannot map COM5"};
        // Installed as its installer would (the prefix is shared: other kinds are removed), and registered.
        comreg.start(qEnvironmentVariable("INSTALL_KIND"),
                     {COMREG, winePrefix(), folder + "/registry", kind, qEnvironmentVariable("STANDIN_WINDOWS_FILE")});
    } else {
        comreg.start(COMREG, arguments);
    }
    if (!comreg.waitForFinished(120000))
        return {{}, "the registration did not end"};
    const QString registered = QString::fromUtf8(comreg.readAll());
    if (comreg.exitCode() != 0 || !registered.contains("{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}") ||
        registered.contains("-> hosted=") != qEnvironmentVariableIsSet("STANDIN_OUT_OF_PROCESS"))
        return {{}, "the registration failed: " + registered};
    return {};
}

// COM5 points into the test's folder: it goes with it.
inline void unregister()
{
    if (underWine())
        QFile::remove(winePrefix() + "/dosdevices/com5");
}

} // namespace standin
