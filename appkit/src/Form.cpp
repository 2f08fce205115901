/*
 * Centres a form on its first show only, hands whatever a connected handler throws to the
 * application's error box, and pairs each override cursor pushed with one pop.
 */
#include <appkit/Form.h>

#include <appkit/Application.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

namespace appkit {

Form::Form() = default;
Form::~Form() = default;

void Form::showEvent(QShowEvent* event)
{
    if (!m_shown) {
        m_shown = true;
        if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
            // move() places the frame's corner, not the client area's, so the rectangle centred
            // here includes the title bar.
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

BusyCursor::BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }

void Form::runGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        Application::HandleException(std::current_exception());
    }
}

} // namespace appkit
