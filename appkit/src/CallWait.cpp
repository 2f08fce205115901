#include <appkit/CallWait.h>

#include <comrt/ComPtr.h>
#include <comrt/Object.h>
#include <comrt/com.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace appkit {

namespace {

int g_waiting = 0; // nested waits handling events now
bool g_closing = false;

class Filter final : public comrt::Object<IMessageFilter> {
public:
    DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, INTERFACEINFO*) override { return 0; }
    DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
    DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override
    {
        if (!g_closing) {
            // Paint, expose, resize, a close request; input waits for the call to end,
            // so that no second test starts inside this one.
            ++g_waiting;
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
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

void CallWait::Uninstall() { CoRegisterMessageFilter(nullptr, nullptr); }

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
