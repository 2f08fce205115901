// Shared by the window tests: the real window, found by object names.
#pragma once

#include <UFMain.h>

#include <appkit/Application.h>
#include <appkit/LogView.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

std::unique_ptr<QObject> makeGuiTest();

class Window {
public:
    Window() : m_form(appkit::createForm<TFMain>())
    {
        m_form->show();
        if (!QTest::qWaitForWindowExposed(m_form.get()))
            qWarning("the window was not exposed");
    }

    TFMain& form() { return *m_form.get(); }
    void close() { m_form.reset(); }

    template <class W>
    W& child(const char* name)
    {
        W* widget = m_form->findChild<W*>(name);
        if (!widget)
            qFatal("no control named %s", name);
        return *widget;
    }

    // The log as its lines, each whole (as a copy gives them); the empty line after the last line break is not one.
    QStringList log()
    {
        QStringList lines = child<appkit::LogView>("Memo__LOG").wholeText().split(u'\n');
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.pop_back();
        return lines;
    }

    void click(const char* name) { QTest::mouseClick(&child<QAbstractButton>(name), Qt::LeftButton); }

    // Clicks `name` and closes every error box it brings up; returns their texts.
    QStringList clickCollectingBoxes(const char* name)
    {
        QStringList texts;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                boxFormats << box->textFormat();
                box->button(QMessageBox::Ok)->click();
            }
        });
        watcher.start(10);
        click(name);
        return texts;
    }

    // The text format of each box clickCollectingBoxes closed.
    QList<Qt::TextFormat> boxFormats;

    // What clickClosingWhen saw: whether the close was asked, the boxes, and how
    // long the click took to come back after the close was asked.
    struct ClosedDuringClick {
        bool asked = false;
        QStringList boxes;
        std::chrono::steady_clock::duration back{};
    };
    // Clicks `name` and asks the window to close once `ready` says so: it is
    // asked every 20 ms while the click's calls wait. On X11 (tests/desktop.sh)
    // the window manager is asked, which sends the window WM_DELETE_WINDOW as its
    // close button does; elsewhere the window is closed as the program would.
    ClosedDuringClick clickClosingWhen(const char* name, const std::function<bool()>& ready)
    {
        ClosedDuringClick seen;
        std::chrono::steady_clock::time_point asked{};
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (!seen.asked && ready()) {
                seen.asked = true;
                asked = std::chrono::steady_clock::now();
                if (QGuiApplication::platformName() == "xcb")
                    QProcess::startDetached("wmctrl", {"-i", "-c", QString::number(m_form->winId())});
                else
                    m_form->close();
            }
        });
        closer.start(20);
        seen.boxes = clickCollectingBoxes(name);
        seen.back = std::chrono::steady_clock::now() - asked;
        return seen;
    }

private:
    appkit::FormHolder<TFMain> m_form;
};
