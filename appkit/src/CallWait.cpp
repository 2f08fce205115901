#include <appkit/CallWait.h>

#include <comrt/ComPtr.h>
#include <comrt/Object.h>
#include <comrt/com.h>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <memory>

namespace appkit {

namespace {

int g_waiting = 0; // nested waits handling events now
bool g_closing = false;

// Input that came during a wait, in order, for the window it came to.
struct HeldInput {
    QPointer<QObject> window;
    std::unique_ptr<QEvent> event;
};
std::deque<HeldInput> g_held;
bool g_replayArmed = false;

// What a person does to a window: held during a wait. Hovering (enter, leave)
// changes nothing and passes.
bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture: return true;
    default: return false;
    }
}

// Whether a modal window other than `window`'s own blocks it now, as the
// toolkit blocks the input of a window system to it.
bool blocked(QObject* window)
{
    const QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return false;
    const QWindow* handle = modal->window()->windowHandle();
    for (auto* w = qobject_cast<QWindow*>(window); w; w = w->transientParent())
        if (w == handle)
            return false;
    return true;
}

void replayHeld()
{
    g_replayArmed = false;
    if (g_waiting) {
        // Still inside a wait (a timer of its event handling): later.
        g_replayArmed = true;
        QTimer::singleShot(20, qApp, replayHeld);
        return;
    }
    // One at a time from the front: input replayed may start a call whose wait
    // holds newer input behind what is left here.
    while (!g_held.empty() && !g_waiting) {
        HeldInput held = std::move(g_held.front());
        g_held.pop_front();
        if (held.window && !blocked(held.window))
            // notify() itself, as the window system's input came: spontaneous, so
            // that a click gives focus as a live one does.
            QCoreApplication::instance()->notify(held.window, held.event.get());
    }
}

class Filter final : public comrt::Object<IMessageFilter> {
public:
    DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, INTERFACEINFO*) override { return 0; }
    DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
    DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override
    {
        if (!g_closing) {
            // Paint, expose, resize, a close request; input waits for the call to
            // end (HoldInput), so that no second test starts inside this one. The
            // toolkit's own exclusion of input is not used: its X11 platform counts
            // the window manager's close request (WM_DELETE_WINDOW: the close
            // button, Alt+F4) as input, and held it until the call returned.
            ++g_waiting;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            --g_waiting;
        }
        return g_closing ? PENDINGMSG_CANCELCALL : PENDINGMSG_WAITDEFPROCESS;
    }
};

} // namespace

void CallWait::Install()
{
    auto filter = comrt::make<Filter>();
    if (filter)
        CoRegisterMessageFilter(filter.get(), nullptr);
}

void CallWait::Uninstall()
{
    CoRegisterMessageFilter(nullptr, nullptr);
    g_held.clear();
}

bool CallWait::HoldInput(QObject* receiver, QEvent* event)
{
    if (!g_waiting)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Taken as the focused widget's own key, so that no shortcut fires now:
        // the key goes on to its window, which holds it.
        event->accept();
        return true;
    }
    // Held where the window system delivers it, at the window, before the
    // toolkit finds the widget it is for.
    if (!receiver->isWindowType() || !isInput(event->type()))
        return false;
    g_held.push_back({receiver, std::unique_ptr<QEvent>(event->clone())});
    if (!g_replayArmed) {
        g_replayArmed = true;
        QTimer::singleShot(0, qApp, replayHeld);
    }
    return true;
}

bool CallWait::TakeClose(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::Close || (!g_waiting && !g_closing))
        return false;
    auto* window = qobject_cast<QWidget*>(receiver);
    if (!window || !window->isWindow())
        return false;
    if (!g_waiting) {
        // The call has come back: the window closes now, as it was asked.
        g_closing = false;
        return false;
    }
    event->ignore();
    if (!g_closing) {
        g_closing = true;
        // Runs once the cancelled call and what follows it have come back to the event loop.
        QTimer::singleShot(0, window, [window] { window->close(); });
    }
    return true;
}

bool CallWait::Closing() { return g_closing; }

} // namespace appkit
