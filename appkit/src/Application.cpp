#include <appkit/Application.h>

#include <appkit/VisibleText.h>

#include <comrt/WideText.h>
#include <comrt/com.h>
#include <pintext/Bound.h>

#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <string_view>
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

ProgramName::ProgramName(const char* name) : m_name(name ? name : "")
{
    m_argv[0] = m_name.data();
    m_argv[1] = nullptr;
}

Application::Application(int&, char** argv) : ProgramName(argv[0]), QApplication(m_argc, m_argv)
{
    DisplayCheck::done();
}

namespace {

// An argument as a warning may show it: a byte that is not printable ASCII as \xNN.
std::string printable(std::string_view argument)
{
    std::string out;
    for (const unsigned char c : argument) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

} // namespace

std::optional<int> Application::TakeArguments(int argc, char** argv, const char* help, const char* version)
{
    std::string ignored;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "--version") {
            std::printf("%s\n", argument == "--help" ? help : version);
            return 0;
        }
        ignored += (ignored.empty() ? "\"" : " \"") + printable(argument) + "\"";
    }
    if (!ignored.empty()) {
        const std::string_view path = argc > 0 && argv[0] ? argv[0] : "pinpadtest";
        const std::string_view name = path.substr(path.find_last_of('/') + 1);
        std::fprintf(stderr, "%s: ignoring %s: the program takes no arguments (see --help)\n", printable(name).c_str(),
                     ignored.c_str());
    }
    return std::nullopt;
}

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

namespace {

// Return and the keypad's Enter click a focused push button, as Space does;
// the toolkit does that only for the buttons of a dialog (auto-default ones),
// which keep their own handling. A key held down clicks once.
bool isEnterOnAPlainButton(QObject* receiver, QEvent* event, QPushButton*& button)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    button = qobject_cast<QPushButton*>(receiver);
    return button && button->isEnabled() && !button->autoDefault() && !button->isDefault();
}

} // namespace

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        if (QPushButton* button = nullptr; isEnterOnAPlainButton(receiver, event, button)) {
            if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
                button->click();
            return true;
        }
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
