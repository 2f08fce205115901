// The pinpad simulator as the tests run it: a process of the test's own that
// stops by itself if the test does not stop it.
#pragma once

#include <QProcess>
#include <QStringList>

class Simulator {
public:
    explicit Simulator(QStringList arguments)
    {
        m_process.setProgram(PINPAD_SIM);
        m_process.setArguments(arguments + QStringList{"--lifetime", "120"});
        m_process.start();
        if (!m_process.waitForStarted())
            qFatal("cannot start the simulator");
        // It prints where it listens before anything else.
        while (m_ready.size() < arguments.count("--tcp") + arguments.count("--pty") && m_process.waitForReadyRead(5000))
            while (m_process.canReadLine())
                m_ready << QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~Simulator() { stop(); }
    void stop()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    int tcpPort() const
    {
        for (const auto& line : m_ready)
            if (line.startsWith("tcp 127.0.0.1:"))
                return line.mid(14).toInt();
        return 0;
    }
    QString output()
    {
        m_process.waitForReadyRead(200);
        return QString::fromUtf8(m_process.readAll());
    }

private:
    QProcess m_process;
    QStringList m_ready;
};
