#include <appkit/Application.h>

#include <appkit/VisibleText.h>

#include <comrt/WideText.h>
#include <comrt/com.h>
#include <pintext/Bound.h>

#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace appkit {

ApartmentMembership::ApartmentMembership() : m_joined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ApartmentMembership::~ApartmentMembership()
{
    if (m_joined)
        CoUninitialize();
}

namespace {

QtMessageHandler g_previousHandler = nullptr;

void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (g_previousHandler)
            g_previousHandler(type, context, message);
        return;
    }
    // The toolkit gives up only when no display (platform) could be opened.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    std::fprintf(stderr,
                 "%s: no display could be opened (DISPLAY=%s, WAYLAND_DISPLAY=%s).\n"
                 "Start it from a desktop session, or set DISPLAY or WAYLAND_DISPLAY to a running display; "
                 "QT_QPA_PLATFORM=offscreen runs it without one.\n",
                 program.isEmpty() ? "pinpadtest" : qPrintable(program), std::getenv("DISPLAY") ?: "(unset)",
                 std::getenv("WAYLAND_DISPLAY") ?: "(unset)");
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace

DisplayCheck::DisplayCheck() { g_previousHandler = qInstallMessageHandler(startupMessage); }

void DisplayCheck::done() { qInstallMessageHandler(g_previousHandler); }

Application::Application(int& argc, char** argv) : QApplication(argc, argv) { DisplayCheck::done(); }

Application::~Application()
{
    // The window goes (its tear-down hook first) while the toolkit still exists.
    m_mainForm.reset();
}

void Application::SetIcon(const char* name, const char* fallback)
{
    setWindowIcon(QIcon::fromTheme(QString::fromUtf8(name), QIcon(QString::fromUtf8(fallback))));
}

void Application::Run()
{
    if (!m_mainForm)
        return;
    m_mainForm->show();
    exec();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return true;
    }
}

QString Application::Title(const QString& programPath)
{
    const QString name = QFileInfo(programPath).completeBaseName();
    return name.left(1) + name.mid(1).toLower();
}

std::string Application::BoxText(std::string message)
{
    const bool stop = !message.empty() && static_cast<unsigned char>(message.back()) > '.';
    const auto bounded =
        pintext::bound(comrt::fromLocal8Bit(message), kBoxLineLimit, kBoxTextLimit, comrt::cutMarker());
    if (bounded.more)
        message = comrt::toLocal8Bit(bounded.text + pintext::moreNote(bounded.more));
    if (stop)
        message.push_back('.');
    return message;
}

std::string Application::MessageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

void Application::HandleException(std::exception_ptr error)
{
    // The message is shown as the text it is: never as markup, and readable however long.
    const std::string message = BoxText(MessageOf(error));
    QMessageBox box(QMessageBox::Critical, Title(QCoreApplication::applicationFilePath()), QString(), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setText(VisibleText(message));
    // Application-modal: every window of the program is disabled while it shows.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace appkit
