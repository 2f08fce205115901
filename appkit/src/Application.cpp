#include <appkit/Application.h>

#include <appkit/CallWait.h>
#include <appkit/VisibleText.h>

#include <comrt/WideText.h>
#include <comrt/com.h>
#include <pintext/Bound.h>

#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextLayout>

#include <cmath>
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
    CallWait::Install();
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
    // Every stray argument is named, whatever else the command line asks for.
    std::string ignored;
    const char* asked = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "--version") {
            if (!asked)
                asked = argument == "--help" ? help : version;
            continue;
        }
        ignored += (ignored.empty() ? "\"" : " \"") + printable(argument) + "\"";
    }
    if (!ignored.empty()) {
        const std::string_view path = argc > 0 && argv[0] ? argv[0] : "pinpadtest";
        const std::string_view name = path.substr(path.find_last_of('/') + 1);
        std::fprintf(stderr, "%s: ignoring %s: the program takes no arguments (see --help)\n", printable(name).c_str(),
                     ignored.c_str());
    }
    if (asked) {
        std::printf("%s\n", asked);
        return 0;
    }
    return std::nullopt;
}

Application::~Application()
{
    // The window goes (its tear-down hook first) while the toolkit still exists.
    m_mainForm.reset();
    CallWait::Uninstall();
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
        if (CallWait::TakeClose(receiver, event) || CallWait::HoldInput(receiver, event))
            return true;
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

namespace {

// The lines `text` takes laid out `width` wide in `font`, wrapped as the box's
// scrolling text wraps it (at a word's end, or anywhere in a word too long).
int wrappedLines(const QString& text, const QFont& font, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    int lines = 0;
    for (const QString& paragraph : text.split(u'\n')) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
    }
    return lines;
}

// A box shows all it says and never grows past the screen. Text the toolkit's
// box would wrap goes, in `scrolling`, where the box's label stood (the label
// keeps the text, hidden): the box sizes its label from lines it wrapped at
// word ends, and a word it must break (a long path) leaves it lines short,
// cut off. `scrolling` is as tall as its wrapped lines, up to three quarters of
// the screen, where it scrolls; text that fits there shows as a label does.
void fitOnScreen(QMessageBox& box, QPlainTextEdit& scrolling)
{
    // The toolkit's box keeps a line this wide unwrapped.
    constexpr int kUnwrapped = 500;
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
    if (!label || !grid || !screen)
        return;
    const QRect available = screen->availableGeometry();
    // The toolkit's box is never wider than this, whatever it holds: 1000 pixels
    // and 480 less than the screen, or the screen where that is 1024 or less.
    const int boxLimit = available.width() <= 1024 ? available.width() : std::min(available.width() - 480, 1000);
    int beside = 0; // what stands beside the text: the icon, the margins, the spacing
    if (auto* icon = box.findChild<QLabel*>("qt_msgboxex_icon_label"))
        beside += icon->sizeHint().width();
    const QMargins margins = grid->contentsMargins();
    beside += margins.left() + margins.right() + std::max(grid->horizontalSpacing(), 0) + 8;
    const QSize room(std::min(available.width() * 3 / 4, boxLimit - beside), available.height() * 3 / 4);
    const QFontMetrics metrics(label->font());
    const QString text = label->text();
    const QStringList paragraphs = text.split(u'\n');
    int widest = 0;
    for (const QString& line : paragraphs)
        widest = std::max(widest, metrics.horizontalAdvance(line.left(room.width())));
    // Room for the buttons below; at least a few lines to scroll through.
    const int tallest = std::max(room.height() - 80, 4 * metrics.lineSpacing());
    if (widest <= std::min(kUnwrapped, room.width()) && int(paragraphs.size()) * metrics.lineSpacing() <= tallest)
        return;
    int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rowSpan, &columnSpan);
    scrolling.setReadOnly(true);
    scrolling.setFont(label->font());
    scrolling.setPlainText(text);
    scrolling.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    scrolling.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The button keeps the keyboard: Enter and Esc close the box.
    scrolling.setFocusPolicy(Qt::ClickFocus);
    const int margin = int(std::ceil(scrolling.document()->documentMargin()));
    const auto sized = [&](bool scrolls) {
        const int frame = scrolls ? 2 * scrolling.frameWidth() : 0;
        const int chrome = frame + 2 * margin + 4 + (scrolls ? scrolling.verticalScrollBar()->sizeHint().width() : 0);
        const int width = std::min(widest + chrome, room.width());
        const int tall = wrappedLines(text, label->font(), width - chrome) * metrics.lineSpacing() + frame + 2 * margin;
        return QSize(width, tall + 2);
    };
    QSize size = sized(false);
    if (size.height() <= tallest) {
        // All of it fits: no frame, no scroll bar, the box's own colour.
        scrolling.setFrameShape(QFrame::NoFrame);
        scrolling.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrolling.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QPalette palette = scrolling.palette();
        palette.setColor(QPalette::Base, box.palette().color(QPalette::Window));
        scrolling.setPalette(palette);
    } else {
        size = sized(true);
        size.setHeight(tallest);
    }
    scrolling.setFixedSize(size);
    label->hide();
    grid->addWidget(&scrolling, row, column, rowSpan, columnSpan);
}

} // namespace

void Application::HandleException(std::exception_ptr error)
{
    // The message is shown as the text it is: never as markup, and readable however long.
    const std::string message = BoxText(MessageOf(error));
    // A window closed during a call closes at once: what failed after it is not held up in a box.
    if (CallWait::Closing()) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Critical, Title(QCoreApplication::applicationFilePath()), QString(), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setText(VisibleText(message));
    // Goes before the box, whose child it becomes.
    QPlainTextEdit scrolling;
    fitOnScreen(box, scrolling);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // Application-modal: every window of the program is disabled while it shows.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace appkit
