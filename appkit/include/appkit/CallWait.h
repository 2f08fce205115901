// While a call to a connector in a host of its own waits, the window keeps
// painting and takes a close request, as COM's own apartments do with a message
// filter: the runtime asks it every 50 ms; it lets the toolkit handle what is not
// input, holds input until the wait is over, and cancels the call once a window
// was asked to close (by the program, or by the window manager: its close
// button, Alt+F4). The window then closes as soon as the call has come back; no
// error box is shown meanwhile. A connector in process cannot be interrupted:
// its calls never ask, and a close waits for them.
#pragma once

class QObject;
class QEvent;
class QWidget;

namespace appkit {

class CallWait {
public:
    // Registers the filter for the thread, which must have joined its apartment.
    static void Install();
    static void Uninstall();
    // From the application's notify(): true when `event` is a close request that
    // came during a call's wait, which is taken here instead.
    static bool TakeClose(QObject* receiver, QEvent* event);
    // From the application's notify(): true when `event` is input that came
    // during a call's wait; it is held and delivered, in order, once the wait is
    // over (to no window that a modal box blocks by then).
    static bool HoldInput(QObject* receiver, QEvent* event);
    // Whether a window was asked to close during a call and has not closed yet.
    static bool Closing();
};

} // namespace appkit
