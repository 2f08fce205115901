#include "UFMain.h"

#include "ConnectorError.h"
#include "LogFormat.h"
#include "StrToIntDef.h"
#include "UConst.h"

#include <appkit/VisibleText.h>
#include <comrt/BStr.h>
#include <comrt/WideText.h>

#include <QTimer>

#include <exception>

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
      Label6(this), Edit_COM_Port(this), CheckBox_Use_COM_Port(this), Button1(this)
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
    ClearVars();
    // Once the event loop runs the window is shown; a connector under Wine then
    // starts booting its prefix, so that the first press is as quick as a later one.
    QTimer::singleShot(0, this, [] { PrepareConnector(); });
}

void TFMain::BeforeDestruction()
{
    ClearVars();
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
    // A repaint draws without handling any pending input.
    Memo__LOG.viewport()->repaint();
}

void TFMain::Button2Click(QObject*)
{
    appkit::BusyCursor busy;
    AddToLog(Format("%s", {"=> Test Connection"}));
    if (!DoInit())
        return;
    // Tear-down runs on every way out, and not from a destructor: a failure of
    // DoDone itself must replace the earlier one, not end the program.
    std::exception_ptr failure;
    try {
        if (DoTestConn() == 0)
            DoParsing();
    } catch (...) {
        failure = std::current_exception();
    }
    DoDone();
    if (failure)
        std::rethrow_exception(failure);
}

void TFMain::ClearVars()
{
    FpINorbexInterface = nullptr;
    FpRequest = nullptr;
    FpResponse = nullptr;
}

bool TFMain::IsSetVars() const { return FpINorbexInterface && FpRequest && FpResponse; }

bool TFMain::DoInit()
{
    AddToLog(Format("%s", {"DoInit"}));
    bool succeeded = false;
    try {
        try {
            ClearVars();
            FpINorbexInterface = Query<NorbexInterface>(CoNorbexLink::Create());
            FpRequest = Query<ISAPacket>(CoSAPacket::Create());
            FpResponse = Query<ISAPacket>(CoSAPacket::Create());
            if (DoInitResources() == 0 && (!CheckBox_Use_COM_Port.isChecked() || DoSetChannelTerminalParam() == 0)) {
                AddToLog(Format("%s %s", {'>', "OK"}));
                succeeded = true;
            }
        } catch (...) {
            // The references go before the failure is logged.
            ClearVars();
            throw;
        }
        if (!succeeded)
            ClearVars();
    } catch (const std::exception& e) {
        const LogText message = LogField(e.what());
        AddToLog(Format("%s Exception: %s", {'>', message.shown}) + message.note);
    } catch (...) {
        AddToLog(Format("%s Exception: %s", {'>', "Unknown exception"}));
    }
    return succeeded;
}

int32_t TFMain::DoInitResources()
{
    int32_t result = -1;
    if (!IsSetVars())
        return result;
    Check([&] { return FpINorbexInterface->InitResources(&result); });
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.InitResources()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

int32_t TFMain::DoSetChannelTerminalParam()
{
    int32_t result = -1;
    if (!IsSetVars())
        return result;
    const int64_t port = StrToIntDef(textOf(Edit_COM_Port), UConst::kDefaultComPort);
    Check([&] {
        return FpINorbexInterface->SetChannelTerminalParam(port, UConst::kLineSpeed, UConst::kLineSetting3,
                                                           UConst::kLineSetting4, UConst::kLineSetting5,
                                                           UConst::kLineSetting6, &result);
    });
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.SetChannelTerminalParam()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

void TFMain::LogErrorDescription(int32_t code)
{
    comrt::BStr description;
    Check([&] { return FpINorbexInterface->GetErrorDescription(description.put()); });
    const LogText shown = LogField(description.view());
    AddToLog(Format("%s Error(%d): \"%s\"", {'>', code, shown.shown}) + shown.note);
}

void TFMain::LogTextField(const char* label, std::u16string_view value)
{
    // A note of what was left out stands after the quotes, never inside them.
    const LogText shown = LogField(value);
    AddToLog(Format("%s %s = \"%s\"", {'>', label, shown.shown}) + shown.note);
}

void TFMain::DoFreeResources()
{
    if (!IsSetVars())
        return;
    Check([&] { return FpINorbexInterface->FreeResources(); });
    AddToLog(Format("%s %s", {'>', "FpINorbexInterface.FreeResources()"}));
}

void TFMain::DoDone()
{
    AddToLog(Format("%s", {"DoDone"}));
    DoFreeResources();
    ClearVars();
}

int32_t TFMain::DoTestConn()
{
    int32_t result = -1;
    AddToLog(Format("%s", {"DoTestConn"}));
    if (!IsSetVars())
        return result;
    Check([&] { return FpRequest->Set_OperationCode(UConst::kTestConnectionOperation); });
    // Sent in canonical decimal form: "00000000" sends "0", "$1F" sends "31".
    const int32_t terminal = StrToIntDef(textOf(Edit__TERMINAL_ID), UConst::kDefaultTerminalId);
    comrt::BStr terminalId(comrt::fromLocal8Bit(std::to_string(terminal)));
    Check([&] { return FpRequest->Set_TerminalID(terminalId.get()); });
    Check([&] {
        return FpINorbexInterface->Exchange(FpRequest.inout(), FpResponse.inout(), UConst::kExchangeTimeout, &result);
    });
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.Exchange()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

ISAPacket& TFMain::Response() const
{
    if (!FpResponse)
        throw ConnectorError(E_POINTER, "The connector reported success but returned no response packet");
    return *FpResponse.get();
}

bool TFMain::DoParsing()
{
    AddToLog(Format("%s", {"DoParsing"}));
    // A field the connector leaves unwritten must not read as a real 0.
    int32_t status = -1;
    Check([&] { return Response().Get_Status(&status); });
    AddToLog(Format("%s %s = %d", {'>', "FpResponse.Status", status}));
    comrt::BStr text;
    Check([&] { return Response().Get_TextResponse(text.put()); });
    LogTextField("FpResponse.TextResponse", text.view());
    int32_t commandResult = -1;
    Check([&] { return Response().Get_CommandResult(&commandResult); });
    AddToLog(Format("%s %s = %d", {'>', "FpResponse.CommandResult", commandResult}));
    comrt::BStr receipt;
    Check([&] { return Response().Get_ReceiptData(receipt.put()); });
    LogTextField("FpResponse.ReceiptData", receipt.view());
    return true;
}
