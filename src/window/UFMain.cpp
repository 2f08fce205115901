#include "UFMain.h"

#include "UConst.h"

#include <appkit/VisibleText.h>
#include <comrt/WideText.h>

#include <QMenu>
#include <QShortcut>
#include <QTimer>

#include <memory>

TFMain* FMain = nullptr;

namespace {

// An 8-point sans at 96 dpi (11 pixels high), metric-compatible with the Windows
// sans faces the layout was drawn for, so captions fit where they are placed.
QFont windowFont()
{
    QFont font("Liberation Sans");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

QFont boldFont()
{
    QFont font = windowFont();
    font.setBold(true);
    return font;
}

void place(QWidget& control, const char* name, int left, int top, int width, int height)
{
    control.setObjectName(name);
    control.setGeometry(left, top, width, height);
}

void useInfoBackground(QLineEdit& edit)
{
    QPalette palette = edit.palette();
    const QColor info = palette.color(QPalette::ToolTipBase);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, info);
    edit.setPalette(palette);
}

// The field's text in the locale's 8-bit encoding, as the log's text is.
std::string textOf(const QLineEdit& edit) { return comrt::toLocal8Bit(edit.text().toStdU16String()); }

} // namespace

TFMain::TFMain()
    : GroupBox1(this), Memo__LOG(&GroupBox1), Button2(this), Label4(this), Edit__TERMINAL_ID(this), Label_HINT(this),
      Label6(this), Edit_COM_Port(this), CheckBox_Use_COM_Port(this), Button1(this),
      FLineTraffic([this] { return m_test.Line().read(); }, this), m_lineTrafficKey(this)
{
    setObjectName("FMain");
    setWindowTitle(UConst::kWindowTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(576, 534);
    setFont(windowFont());
    // The button-face colour as background; set on the Window role so that
    // children keep their usual text roles.
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    place(GroupBox1, "GroupBox1", 123, 3, 446, 420);
    GroupBox1.setTitle("Log list");

    place(Memo__LOG, "Memo__LOG", 2, 15, 442, 403);
    Memo__LOG.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo__LOG.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo__LOG.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo__LOG.setPlainText("Memo__LOG");
    // Tab moves on to the next control, as in the other fields.
    Memo__LOG.setTabChangesFocus(true);
    // Appended lines are the program's record, not edits to take back; an undo
    // history of them would also grow with every line.
    Memo__LOG.setUndoRedoEnabled(false);
    Memo__LOG.setAccessibleName(GroupBox1.title());

    place(Button2, "Button2", 8, 8, 106, 25);
    Button2.setText("Connection Test ");

    place(Edit__TERMINAL_ID, "Edit__TERMINAL_ID", 223, 497, 121, 21);
    Edit__TERMINAL_ID.setText(UConst::kTerminalIdDesignText);
    useInfoBackground(Edit__TERMINAL_ID);
    Edit__TERMINAL_ID.setAccessibleName("TERMINAL ID");

    place(Edit_COM_Port, "Edit_COM_Port", 223, 457, 121, 21);
    Edit_COM_Port.setText(UConst::kComPortText);
    useInfoBackground(Edit_COM_Port);
    Edit_COM_Port.setAccessibleName("COM Port");

    place(CheckBox_Use_COM_Port, "CheckBox_Use_COM_Port", 352, 460, 97, 17);
    CheckBox_Use_COM_Port.setText("Use COM Port");
    CheckBox_Use_COM_Port.setChecked(false);
    CheckBox_Use_COM_Port.setAccessibleName("Use COM Port");

    place(Button1, "Button1", 8, 40, 106, 25);
    Button1.setText("Clear log");

    place(Label_HINT, "Label_HINT", 125, 432, 441, 13);
    Label_HINT.setFont(boldFont());
    Label_HINT.setText(QString::fromUtf8("IP-параметры подключения пинпада задаются в файле Norbex.xml"));
    QPalette green = Label_HINT.palette();
    green.setColor(QPalette::WindowText, QColor(0x00, 0x80, 0x00));
    Label_HINT.setPalette(green);

    place(Label6, "Label6", 157, 460, 59, 13);
    Label6.setFont(boldFont());
    Label6.setText("COM Port:");
    Label6.setBuddy(&Edit_COM_Port);

    place(Label4, "Label4", 133, 499, 85, 13);
    Label4.setFont(boldFont());
    Label4.setText("TERMINAL ID:");
    Label4.setBuddy(&Edit__TERMINAL_ID);

    setTabOrder(&Memo__LOG, &Button2);
    setTabOrder(&Button2, &Edit__TERMINAL_ID);
    setTabOrder(&Edit__TERMINAL_ID, &Edit_COM_Port);
    setTabOrder(&Edit_COM_Port, &CheckBox_Use_COM_Port);
    setTabOrder(&CheckBox_Use_COM_Port, &Button1);

    // "Line traffic" from the log's context menu, and by its key from anywhere in the window.
    Memo__LOG.setContextMenuPolicy(Qt::CustomContextMenu);
    connect(&Memo__LOG, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(Memo__LOG.createStandardContextMenu(at));
        menu->addSeparator();
        QAction* traffic = menu->addAction("Line traffic");
        traffic->setShortcut(QKeySequence(kLineTrafficShortcut));
        connect(traffic, &QAction::triggered, this, [this] { ShowLineTraffic(); });
        menu->exec(Memo__LOG.viewport()->mapToGlobal(at));
    });
    m_lineTrafficKey.setKey(QKeySequence(kLineTrafficShortcut));
    m_lineTrafficKey.setContext(Qt::WindowShortcut);
    connect(&m_lineTrafficKey, &QShortcut::activated, this, [this] { ShowLineTraffic(); });

    connectHandler(&Button2, &QPushButton::clicked, [this] { Button2Click(&Button2); });
    connectHandler(&Button1, &QPushButton::clicked, [this] { Button1Click(&Button1); });
    connectHandler(&CheckBox_Use_COM_Port, &QCheckBox::clicked,
                   [this] { CheckBox_Use_COM_PortClick(&CheckBox_Use_COM_Port); });
}

TFMain::~TFMain() = default;

void TFMain::AfterConstruction()
{
    Form::AfterConstruction();
    CheckBox_Use_COM_PortClick(this);
    Edit__TERMINAL_ID.setText(UConst::kTerminalIdPreset);
    // Nested join; the application joined at start-up. The result needs no check.
    CoInitialize(nullptr);
    Memo__LOG.clear();
    m_test.ClearVars();
    // Once the event loop runs the window is shown; a connector under Wine then
    // starts booting its prefix, so that the first press is as quick as a later one.
    // Not from inside a test: a call's wait lets timers run, and a test that began
    // first has started what this would.
    QTimer::singleShot(0, this, [this] {
        if (!m_testing)
            PrepareConnector();
    });
}

void TFMain::BeforeDestruction()
{
    m_test.ClearVars();
    CoUninitialize();
    Form::BeforeDestruction();
}

void TFMain::CheckBox_Use_COM_PortClick(QObject*)
{
    Edit_COM_Port.setEnabled(CheckBox_Use_COM_Port.isChecked());
    Label_HINT.setVisible(!CheckBox_Use_COM_Port.isChecked());
}

void TFMain::Button1Click(QObject*) { Memo__LOG.clear(); }

void TFMain::AddToLog(const std::string& text)
{
    // Log text is 8-bit in the locale's encoding; CR LF pairs are its only line breaks.
    Memo__LOG.appendLine(appkit::VisibleText(text));
    // Shown at once: the next connector call may hold the thread for minutes.
    Memo__LOG.paintNewLines();
}

void TFMain::ShowLineTraffic()
{
    FLineTraffic.show();
    FLineTraffic.raise();
    FLineTraffic.activateWindow();
}

void TFMain::Button2Click(QObject*)
{
    appkit::BusyCursor busy;
    m_testing = true;
    struct Done {
        bool& testing;
        ~Done() { testing = false; }
    } done{m_testing};
    m_test.Run({textOf(Edit__TERMINAL_ID), CheckBox_Use_COM_Port.isChecked(), textOf(Edit_COM_Port)});
}
