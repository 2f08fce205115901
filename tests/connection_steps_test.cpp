/*
 * Presses the buttons of the real window against a scripted fake connector and compares what the
 * user would see, the log and the message boxes, with what the connector received. A test usually
 * creates the fake, scripts its results or failures, then creates the window and clicks Button2,
 * which runs one whole connection test. The fake records its calls in order and counts the links
 * and packets still alive, which shows whether references were let go. The fake is declared before
 * the window, so the window is destroyed first and can still reach it.
 */
#include "gui_test.h"

#include <fake/FakeConnector.h>

#include <QTemporaryDir>

using fake::Connector;
using fake::PacketChange;

namespace {

// Valid only without the serial channel, whose line would stand between InitResources and OK.
const QStringList kSetUp = {"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0", "> OK"};
const QStringList kTearDown = {"DoDone", "> FpINorbexInterface.FreeResources()"};

// Builds the log of a test that succeeds from end to end; the caller supplies only the lines
// logged for the response. With four of them the log has 3 + 4 + 4 + 2 = 13 lines, and 14 with the
// serial channel.
QStringList successLog(bool serial, const QStringList& fields)
{
    QStringList log = {"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0"};
    if (serial)
        log << "> FpINorbexInterface.SetChannelTerminalParam() = 0";
    log += QStringList{"> OK", "DoTestConn", "> FpINorbexInterface.Exchange() = 0", "DoParsing"};
    log << fields << kTearDown;
    return log;
}

} // namespace

class ConnectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_emptyRegistry;

private slots:
    void initTestCase()
    {
        // Nothing from the user's own registry may answer these tests.
        qputenv("COMRT_REGISTRY", m_emptyRegistry.path().toLocal8Bit());
    }

    // Runs after each test and data row, when the test's local window is already destroyed. A
    // reference that outlives its window thus fails the very test that leaked it.
    void cleanup()
    {
        QCOMPARE(Connector::liveLinks(), 0);
        QCOMPARE(Connector::livePackets(), 0);
    }

    // No fake is created here and the registry is empty, so the class cannot be found. Like other
    // set-up failures, this one goes to the log and opens no message box.
    void connectorNotInstalled()
    {
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit", "> Exception: Class not registered"}));
    }

    // A result other than 0 ends the set-up: the connector's description is logged in quotes, "OK"
    // is missing and DoTestConn does not start. FreeResources is not called, as InitResources did
    // not succeed.
    void initResourcesFails()
    {
        Connector connector;
        connector.script.initResult = 5;
        connector.script.description = u"Norbex.xml not found";
        Window w;
        w.click("Button2");
        QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 5",
                                       "> Error(5): \"Norbex.xml not found\""}));
        QVERIFY(!connector.find("FreeResources"));
        // Checked while the window is still open, so the release must come from the failed set-up
        // and not from the window's destruction.
        QCOMPARE(Connector::liveLinks(), 0);
    }

    // Text that is no number, or no text, gives port 1. A leading $ marks hexadecimal, so "$A"
    // becomes 10, and a negative number is passed on unchanged.
    void channelValuesFromThePortField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<qint64>("port");
        QTest::newRow("letters") << "COM" << qint64(1);
        QTest::newRow("seven") << "7" << qint64(7);
        QTest::newRow("negative") << "-2" << qint64(-2);
        QTest::newRow("hex") << "$A" << qint64(10);
        QTest::newRow("empty") << "" << qint64(1);
    }

    void channelValuesFromThePortField()
    {
        QFETCH(QString, field);
        QFETCH(qint64, port);
        Connector connector;
        Window w;
        w.click("CheckBox_Use_COM_Port");
        w.child<QLineEdit>("Edit_COM_Port").setText(field);
        w.click("Button2");
        const auto call = connector.find("SetChannelTerminalParam");
        QVERIFY(call);
        // Only the first number comes from the field; the other five are fixed and must arrive in
        // this order.
        QCOMPARE(call->numbers, (std::vector<int64_t>{port, 115200, 8, 0, 1, 0}));
        QVERIFY(w.log().contains("> FpINorbexInterface.SetChannelTerminalParam() = 0"));
    }

    // InitResources has returned 0 here, yet a refused channel still counts as a failed set-up: no
    // "OK", no exchange and no call of FreeResources.
    void channelFailsWithResultCode()
    {
        Connector connector;
        connector.script.channelResult = 12;
        connector.script.description = u"No device for port 5";
        Window w;
        w.click("CheckBox_Use_COM_Port");
        w.click("Button2");
        QCOMPARE(w.log(), QStringList({"=> Test Connection", "DoInit", "> FpINorbexInterface.InitResources() = 0",
                                       "> FpINorbexInterface.SetChannelTerminalParam() = 12",
                                       "> Error(12): \"No device for port 5\""}));
        QVERIFY(!connector.find("FreeResources"));
    }

    // The box starts unchecked, which is why the serial tests have to click it first.
    void uncheckedBoxLeavesTheChannelAlone()
    {
        Connector connector;
        Window w;
        w.click("Button2");
        QVERIFY(!connector.find("SetChannelTerminalParam"));
        QVERIFY(!w.log().join('\n').contains("SetChannelTerminalParam"));
    }

    void fullSuccess_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::newRow("network") << false;
        QTest::newRow("serial") << true;
    }

    void fullSuccess()
    {
        QFETCH(bool, serial);
        Connector connector;
        // The order is Status, TextResponse, CommandResult, ReceiptData, the same as that of the
        // log lines below.
        connector.script.response = {1, u"APPROVED", 0, u"TEST CONNECTION OK"};
        Window w;
        if (serial)
            w.click("CheckBox_Use_COM_Port");
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), successLog(serial, {"> FpResponse.Status = 1", "> FpResponse.TextResponse = \"APPROVED\"",
                                              "> FpResponse.CommandResult = 0",
                                              "> FpResponse.ReceiptData = \"TEST CONNECTION OK\""}));
        // The log does not show what was sent, so the values are taken from the recorded calls:
        // integers in numbers, strings in text. The terminal ID is the one the window starts with,
        // as the field is not edited here.
        QCOMPARE(connector.find("Set_OperationCode")->numbers, std::vector<int64_t>{26});
        QCOMPARE(connector.find("Set_TerminalID")->text, std::u16string(u"40000013"));
        QCOMPARE(connector.find("Exchange")->numbers, std::vector<int64_t>{180000});
    }

    // Each row makes one operation fail and lists the whole log expected up to that point. For
    // CreatePacket the number tells which creation fails: 1 is the request, 2 the response.
    void setUpFailsAtTheFramework_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("failingPacket");
        QTest::addColumn<int>("initResult");
        QTest::addColumn<QStringList>("log");
        const QStringList start = {"=> Test Connection", "DoInit"};
        // A creation shows the status text even when error info was published.
        QTest::newRow("link creation") << "CreateLink" << 1 << 0
                                       << (start + QStringList{"> Exception: Unspecified error"});
        QTest::newRow("request creation")
            << "CreatePacket" << 1 << 0 << (start + QStringList{"> Exception: Unspecified error"});
        QTest::newRow("response creation")
            << "CreatePacket" << 2 << 0 << (start + QStringList{"> Exception: Unspecified error"});
        // The text for a missing interface is its own, not the scripted "Terminal busy".
        QTest::newRow("interface missing")
            << "NorbexInterface" << 1 << 0 << (start + QStringList{"> Exception: Interface not supported"});
        QTest::newRow("InitResources") << "InitResources" << 1 << 0
                                       << (start + QStringList{"> Exception: Terminal busy"});
        // InitResources must return 5 here, because the description is asked for only after a
        // result other than 0.
        QTest::newRow("GetErrorDescription")
            << "GetErrorDescription" << 1 << 5
            << (start + QStringList{"> FpINorbexInterface.InitResources() = 5", "> Exception: Terminal busy"});
        QTest::newRow("SetChannelTerminalParam")
            << "SetChannelTerminalParam" << 1 << 0
            << (start + QStringList{"> FpINorbexInterface.InitResources() = 0", "> Exception: Terminal busy"});
    }

    void setUpFailsAtTheFramework()
    {
        QFETCH(QString, operation);
        QFETCH(int, failingPacket);
        QFETCH(int, initResult);
        QFETCH(QStringList, log);
        Connector connector;
        // The same failure is scripted for every row. The log shows its text without the final
        // full stop, as "Terminal busy".
        connector.script.failures[operation.toStdString()] = {E_FAIL, u"Terminal busy."};
        connector.script.failingPacket = failingPacket;
        connector.script.initResult = initResult;
        Window w;
        // Without the box SetChannelTerminalParam would not be called and its row could not fail.
        // The other rows fail earlier, so the box makes no difference to their logs.
        w.click("CheckBox_Use_COM_Port");
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        QCOMPARE(w.log(), log);
        QVERIFY(!connector.find("FreeResources"));
        QCOMPARE(Connector::liveLinks(), 0);
        QCOMPARE(Connector::livePackets(), 0);
    }

    // When FreeResources fails, the tear-down stops there and the window still holds the link and
    // both packets, request and response. The test then shows the two ways they are let go: by the
    // next test's set-up and by closing the window.
    void freeResourcesFailureKeepsTheReferences()
    {
        Connector connector;
        connector.script.failures["FreeResources"] = {E_FAIL, u"Port stuck"};
        Window w;
        // The message box adds the full stop that the scripted text lacks, so "Port stuck" becomes
        // "Port stuck.".
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Port stuck."});
        QCOMPARE(w.log().mid(w.log().size() - 2), QStringList({"> FpResponse.ReceiptData = \"\"", "DoDone"}));
        QCOMPARE(Connector::liveLinks(), 1);
        QCOMPARE(Connector::livePackets(), 2);

        // The next test's DoInit lets them go before it creates new ones.
        connector.script.failures.clear();
        // Button1 empties the log; otherwise the comparison below would also find the lines of the
        // failed test.
        w.click("Button1");
        w.click("Button2");
        QCOMPARE(w.log(), successLog(false, {"> FpResponse.Status = 0", "> FpResponse.TextResponse = \"\"",
                                             "> FpResponse.CommandResult = 0", "> FpResponse.ReceiptData = \"\""}));

        // The successful test has released everything, so the failure is scripted again to leave
        // references for the window to release.
        connector.script.failures["FreeResources"] = {E_FAIL, u"Port stuck"};
        w.clickCollectingBoxes("Button2");
        QCOMPARE(Connector::liveLinks(), 1);
        w.close(); // the window's tear-down releases them
        QCOMPARE(Connector::liveLinks(), 0);
        QCOMPARE(Connector::livePackets(), 0);
    }

    // Reading the status fails first, and the tear-down still runs and fails too. Only one box
    // appears, with the later text, so the first failure is shown nowhere, neither in a box nor at
    // the end of the log.
    void laterFailureInTearDownIsTheOneShown()
    {
        Connector connector;
        connector.script.failures["Get_Status"] = {E_FAIL, u"first failure"};
        connector.script.failures["FreeResources"] = {E_FAIL, u"second failure"};
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"second failure."});
        QCOMPARE(w.log().mid(w.log().size() - 2), QStringList({"DoParsing", "DoDone"}));
        w.close();
    }

    // The live count is checked after each press, since a check at the end alone would miss a link
    // that the second test's set-up had cleaned up.
    void twoPressesRunTwoIndependentTests()
    {
        Connector connector;
        Window w;
        w.click("Button2");
        QCOMPARE(Connector::liveLinks(), 0);
        w.click("Button2");
        QCOMPARE(Connector::liveLinks(), 0);
        // Calls are compared whole, so this counts calls of InitResources recorded with no numbers
        // and no text.
        QCOMPARE(std::count(connector.calls.begin(), connector.calls.end(), fake::Call{"InitResources", {}, {}}), 2);
        QCOMPARE(w.log().count("=> Test Connection"), 2);
        QCOMPARE(w.log().count("> FpINorbexInterface.FreeResources()"), 2);
    }

    // The log is not emptied between presses, so the expected counts are running totals: 1, 2, 3.
    void enterAndSpaceOnTheFocusedButtonRunOneTestEach()
    {
        Connector connector;
        Window w;
        auto& button = w.child<QPushButton>("Button2");
        button.setFocus();
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int tests; // run so far
        } presses[] = {
            {Qt::Key_Return, Qt::NoModifier, 1},
            {Qt::Key_Enter, Qt::KeypadModifier, 2},
            {Qt::Key_Space, Qt::NoModifier, 3},
        };
        for (const auto& press : presses) {
            QTest::keyClick(&button, press.key, press.modifiers);
            QCOMPARE(w.log().count("=> Test Connection"), press.tests);
        }
        // A key held down repeats; the button clicks once per press.
        QKeyEvent repeated(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        // The event is built by hand because keyClick cannot mark a press as auto-repeat; the last
        // constructor argument does so. The total must stay at 3.
        QApplication::sendEvent(&button, &repeated);
        QCOMPARE(w.log().count("=> Test Connection"), 3);

        // Enter elsewhere does nothing new.
        auto& box = w.child<QCheckBox>("CheckBox_Use_COM_Port");
        // Enter must neither toggle the box nor reach Button2 as a default button would; the same
        // holds for the text field below.
        box.setFocus();
        QTest::keyClick(&box, Qt::Key_Return);
        QVERIFY(!box.isChecked());
        auto& edit = w.child<QLineEdit>("Edit__TERMINAL_ID");
        edit.setFocus();
        QTest::keyClick(&edit, Qt::Key_Return);
        QCOMPARE(w.log().count("=> Test Connection"), 3);
    }

    // The field is read as a signed 32-bit integer and sent as its decimal text, so leading zeros
    // and a plus sign vanish and "$1F" becomes 1 * 16 + 15 = 31. Whatever does not parse as a
    // whole is sent as "0", including a number with a trailing blank and 2147483648, one more than
    // the largest value.
    void terminalIdTravelsInCanonicalForm_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("sent");
        const struct {
            const char* row;
            const char* field;
            const char* sent;
        } cases[] = {
            {"preset", "40000013", "40000013"},
            {"leading zeros", "0040000013", "40000013"},
            {"plus sign", "+40000013", "40000013"},
            {"design text", "00000000", "0"},
            {"letters", "T1", "0"},
            {"empty", "", "0"},
            {"trailing blank", "40000013 ", "0"},
            {"minus one", "-1", "-1"},
            {"hex", "$1F", "31"},
            {"largest", "2147483647", "2147483647"},
            {"one beyond", "2147483648", "0"},
        };
        for (const auto& c : cases)
            QTest::newRow(c.row) << QString(c.field) << QString(c.sent);
    }

    void terminalIdTravelsInCanonicalForm()
    {
        QFETCH(QString, field);
        QFETCH(QString, sent);
        Connector connector;
        Window w;
        w.child<QLineEdit>("Edit__TERMINAL_ID").setText(field);
        w.click("Button2");
        QCOMPARE(QString::fromStdU16String(connector.find("Set_TerminalID")->text), sent);
    }

    // Unlike a failed set-up, a failed exchange is followed by the full tear-down with
    // FreeResources, because InitResources had succeeded. Parsing is skipped, and the description
    // goes to the log.
    void exchangeFailsWithResultCode()
    {
        Connector connector;
        connector.script.exchangeResult = 2;
        connector.script.description = u"Connection refused by 127.0.0.1:8888";
        Window w;
        w.click("Button2");
        QCOMPARE(w.log(), (kSetUp +
                           QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 2",
                                       "> Error(2): \"Connection refused by 127.0.0.1:8888\""} +
                           kTearDown));
    }

    // Exchange may put other packets in place of the two it was given. The window must read the
    // response through the reference as it stands after the call, and cleanup then requires that
    // no packet is left alive.
    void connectorReplacesBothPackets()
    {
        Connector connector;
        connector.script.requestChange = PacketChange::Replace;
        connector.script.responseChange = PacketChange::Replace;
        connector.script.response = {3, u"NEW", 4, u"R"};
        Window w;
        w.click("Button2");
        QCOMPARE(w.log(), successLog(false, {"> FpResponse.Status = 3", "> FpResponse.TextResponse = \"NEW\"",
                                             "> FpResponse.CommandResult = 4", "> FpResponse.ReceiptData = \"R\""}));
    }

    void connectorEmptiesAReferenceAfterAFailure_data()
    {
        QTest::addColumn<bool>("request");
        QTest::newRow("request") << true;
        QTest::newRow("response") << false;
    }

    // Losing either packet is enough to change the tear-down: DoDone is logged, but FreeResources
    // is not called. The error of the exchange itself is still logged before that.
    void connectorEmptiesAReferenceAfterAFailure()
    {
        QFETCH(bool, request);
        Connector connector;
        connector.script.exchangeResult = 3;
        (request ? connector.script.requestChange : connector.script.responseChange) = PacketChange::Clear;
        Window w;
        w.click("Button2");
        QCOMPARE(w.log(), (kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 3",
                                                "> Error(3): \"fake description\"", "DoDone"}));
        QVERIFY(!connector.find("FreeResources"));
    }

    // A result of 0 leads on to DoParsing, so the missing packet is noticed only there and is
    // reported in a message box. The tear-down then ends after DoDone, without the line for
    // FreeResources.
    void successWithoutAResponsePacketIsAFailure()
    {
        Connector connector;
        connector.script.responseChange = PacketChange::Clear;
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"),
                 QStringList{"The connector reported success but returned no response packet."});
        QCOMPARE(w.log(),
                 (kSetUp + QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0", "DoParsing", "DoDone"}));
    }

    // Each line break in the receipt starts a new log line, so the opening quote stands on the
    // first line and the closing quote on the last.
    void receiptOverSeveralLines()
    {
        Connector connector;
        connector.script.response = {0, u"", 0, u"SHOP 12\r\nTERMINAL 40000013\r\nLINK OK"};
        Window w;
        w.click("Button2");
        QCOMPARE(w.log(), successLog(false, {"> FpResponse.Status = 0", "> FpResponse.TextResponse = \"\"",
                                             "> FpResponse.CommandResult = 0", "> FpResponse.ReceiptData = \"SHOP 12",
                                             "TERMINAL 40000013", "LINK OK\""}));
    }

    // Fields are logged one by one as they are read, so Status and TextResponse remain in the log
    // when CommandResult fails, and ReceiptData is not reached. The tear-down still runs in full.
    void frameworkFailureInTheMiddleOfParsing()
    {
        Connector connector;
        connector.script.response = {7, u"Текст", 0, u""};
        connector.script.failures["Get_CommandResult"] = {E_FAIL, u"Reader error"};
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Reader error."});
        QCOMPARE(w.log(), (kSetUp +
                           QStringList{"DoTestConn", "> FpINorbexInterface.Exchange() = 0", "DoParsing",
                                       "> FpResponse.Status = 7", "> FpResponse.TextResponse = \"Текст\""} +
                           kTearDown));
        // The window carries on: the next test runs normally.
        connector.script.failures.clear();
        w.click("Button1");
        w.click("Button2");
        // Only the number of lines is compared, so four empty strings can stand for the response
        // fields: 13 lines in all, which also shows that all four were logged this time.
        QCOMPARE(w.log().size(), successLog(false, QStringList(4, "")).size());
    }

    void exchangeFailsAtTheFramework()
    {
        Connector connector;
        // The cast is needed because the constant exceeds the range of a signed 32-bit HRESULT,
        // and braces would reject the narrowing.
        connector.script.failures["Exchange"] = {static_cast<HRESULT>(0x80070005), u""};
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Access is denied."});
        // The call failed without giving a result, so there is no "Exchange() =" line at all; the
        // tear-down follows DoTestConn directly.
        QCOMPARE(w.log(), (kSetUp + QStringList{"DoTestConn"} + kTearDown));
    }
};

// Hands the test object to the caller, who owns it from then on; no main function is defined here.
std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<ConnectionTest>(); }

#include "connection_steps_test.moc"
