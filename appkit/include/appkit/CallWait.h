// While a call to a connector in a host of its own waits, the window keeps
// painting and takes a close request, as COM's own apartments do with a message
// filter: the runtime asks it every 50 ms; it lets the toolkit handle what is not
// input, and cancels the call once a window was asked to close. The window then
// closes as soon as the call has come back; no error box is shown meanwhile.
// A connector in process cannot be interrupted: its calls never ask.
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
    // Whether a window was asked to close during a call and has not closed yet.
    static bool Closing();
};

} // namespace appkit
