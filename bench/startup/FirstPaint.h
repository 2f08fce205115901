// Ends the program as soon as its main window has been painted once.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

class QuitOnFirstPaint : public QObject {
public:
    explicit QuitOnFirstPaint(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            QCoreApplication::exit(0);
        return false;
    }
};
