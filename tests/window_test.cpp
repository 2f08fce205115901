/*
 * Drives the real main window through its named child widgets and checks what a user would see:
 * first display, layout, tab order, the port tick box, the log view and the error box. Each case
 * builds its own window, so no log or setting carries over from one to the next. Log cases feed
 * AddToLog and read the view back, and the error box cases test the text helpers alone before
 * raising a real modal box.
 */
#include "gui_test.h"

#include <UConst.h>

#include <QIcon>

#include <QSignalSpy>
#include <QTextBlock>

#include <stdexcept>

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void firstDisplay()
    {
        Window w;
        QCOMPARE(w.log(), QStringList());
        QCOMPARE(w.child<QLineEdit>("Edit__TERMINAL_ID").text(), QString("40000013"));
        QCOMPARE(w.child<QLineEdit>("Edit_COM_Port").text(), QString("5"));
        // The port field starts disabled because the box that enables it starts unticked; the hint
        // shows in that same state.
        QVERIFY(!w.child<QLineEdit>("Edit_COM_Port").isEnabled());
        QVERIFY(!w.child<QCheckBox>("CheckBox_Use_COM_Port").isChecked());
        QVERIFY(w.child<QLabel>("Label_HINT").isVisible());
        QCOMPARE(w.child<QLabel>("Label_HINT").palette().color(QPalette::WindowText), QColor(0, 0x80, 0));
        QCOMPARE(w.form().windowTitle(), QString("Test Marend for Selvo (Norbex >= 1.0.13)"));
        QCOMPARE(w.child<QPushButton>("Button2").text(), QString("Connection Test "));
        QCOMPARE(w.child<QGroupBox>("GroupBox1").title(), QString("Log list"));
    }

    void theProgramsIconIsBuiltIn()
    {
        // What the window falls back to when no icon theme provides it (a run from the build tree).
        const QIcon icon(UConst::kIconResource);
        // An icon made from a missing resource path still constructs; only asking it for a pixmap
        // shows that nothing was loaded.
        QVERIFY(!icon.pixmap(48, 48).isNull());
    }

    void fixedCentredWindow()
    {
        Window w;
        QCOMPARE(w.form().size(), QSize(576, 534));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(w.form().minimumSize(), w.form().maximumSize());
        QVERIFY(!(w.form().windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(w.form().windowFlags() & Qt::WindowMinimizeButtonHint);
        const QRect screen = w.form().screen()->availableGeometry();
        // One pixel of slack covers integer rounding: the centre of an even-sized rectangle falls
        // between two pixels.
        QVERIFY(qAbs(w.form().frameGeometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(w.form().frameGeometry().center().y() - screen.center().y()) <= 1);
    }

    void controlsAreWhereTheyBelong()
    {
        Window w;
        const struct {
            const char* name;
            QRect geometry;
        } controls[] = {
            {"GroupBox1", {123, 3, 446, 420}},      {"Memo__LOG", {2, 15, 442, 403}},
            {"Button2", {8, 8, 106, 25}},           {"Edit__TERMINAL_ID", {223, 497, 121, 21}},
            {"Edit_COM_Port", {223, 457, 121, 21}}, {"CheckBox_Use_COM_Port", {352, 460, 97, 17}},
            {"Button1", {8, 40, 106, 25}},          {"Label_HINT", {125, 432, 441, 13}},
            {"Label6", {157, 460, 59, 13}},         {"Label4", {133, 499, 85, 13}},
        };
        // geometry() is relative to the direct parent, so moving a control into another container
        // changes the numbers expected here.
        for (const auto& c : controls)
            QCOMPARE(w.child<QWidget>(c.name).geometry(), c.geometry);

        // Captions fit their controls at the chosen font.
        for (const char* label : {"Label_HINT", "Label6", "Label4"}) {
            auto& l = w.child<QLabel>(label);
            QVERIFY2(l.fontMetrics().horizontalAdvance(l.text()) <= l.width(), label);
            QVERIFY(l.font().bold());
        }

        // The focus chain also holds the log view's own parts; the named controls are the tab stops.
        const QStringList stops = {
            "Memo__LOG", "Button2", "Edit__TERMINAL_ID", "Edit_COM_Port", "CheckBox_Use_COM_Port", "Button1"};
        QStringList order;
        // The focus chain is a ring, so the walk starts at the log view and ends on meeting it
        // again. Widgets outside the list are passed over, and the order of the named ones is
        // kept.
        QWidget* widget = &w.child<QWidget>("Memo__LOG");
        do {
            if (stops.contains(widget->objectName()))
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != &w.child<QWidget>("Memo__LOG"));
        // Without this setting the editable log would take Tab as a typed character and hold the
        // focus, whatever the chain says.
        QVERIFY(w.child<QPlainTextEdit>("Memo__LOG").tabChangesFocus());
        QCOMPARE(order, QStringList({"Memo__LOG", "Button2", "Edit__TERMINAL_ID", "Edit_COM_Port",
                                     "CheckBox_Use_COM_Port", "Button1"}));

        QCOMPARE(w.child<QLabel>("Label4").buddy(), &w.child<QWidget>("Edit__TERMINAL_ID"));
        QCOMPARE(w.child<QLabel>("Label6").buddy(), &w.child<QWidget>("Edit_COM_Port"));
        QCOMPARE(w.child<QWidget>("Memo__LOG").accessibleName(), QString("Log list"));
        QVERIFY(!w.child<QPlainTextEdit>("Memo__LOG").isReadOnly());
    }

    void tickingTogglesPortAndHint()
    {
        Window w;
        // setText works on a disabled field. The 3 must survive both toggles, since ticking
        // changes only whether the field is enabled, not its content.
        w.child<QLineEdit>("Edit_COM_Port").setText("3");
        w.click("CheckBox_Use_COM_Port");
        QVERIFY(w.child<QLineEdit>("Edit_COM_Port").isEnabled());
        QVERIFY(!w.child<QLabel>("Label_HINT").isVisible());
        w.click("CheckBox_Use_COM_Port");
        QVERIFY(!w.child<QLineEdit>("Edit_COM_Port").isEnabled());
        QVERIFY(w.child<QLabel>("Label_HINT").isVisible());
        QCOMPARE(w.child<QLineEdit>("Edit_COM_Port").text(), QString("3"));
    }

    void clearLog()
    {
        Window w;
        // Clearing an already empty log must be harmless.
        w.click("Button1");
        QCOMPARE(w.log(), QStringList());
        w.form().AddToLog("DoInit");
        auto& memo = w.child<QPlainTextEdit>("Memo__LOG");
        memo.setFocus();
        memo.moveCursor(QTextCursor::End);
        // Typed text has no line break after it, unlike an appended line; clearing must remove
        // both kinds.
        QTest::keyClicks(&memo, "typed by hand");
        w.click("Button1");
        QCOMPARE(memo.toPlainText(), QString());
        w.form().AddToLog("first");
        QCOMPARE(w.log(), QStringList{"first"});
    }

    void appendKeepsEveryLineOfItsOwn_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("after");
        // An append normally adds the text and a line break. If the view ends in an unfinished
        // line, the break goes in front instead and none follows: "typed" plus "DoInit" gives
        // "typed\nDoInit".
        QTest::newRow("empty view") << "" << QByteArray("DoInit") << "DoInit\n";
        QTest::newRow("after a line") << "DoInit\n" << QByteArray("> OK") << "DoInit\n> OK\n";
        QTest::newRow("typed text without line break") << "typed" << QByteArray("DoInit") << "typed\nDoInit";
        // Each CR LF pair becomes one break and the append adds its own, hence the empty line at
        // the end.
        QTest::newRow("CR LF inside") << "" << QByteArray("a\r\nb\r\n") << "a\nb\n\n";
        // An unpaired LF or CR must not split the line, so each is shown as its visible
        // control-picture symbol.
        QTest::newRow("lone LF and CR stay characters") << "" << QByteArray("a\nb\rc") << "a\u240Ab\u240Dc\n";
        QTest::newRow("empty text") << "x\n" << QByteArray("") << "x\n\n";
        QTest::newRow("negative number") << "" << QByteArray("> Error(-5): \"\"") << "> Error(-5): \"\"\n";
    }

    void appendKeepsEveryLineOfItsOwn()
    {
        QFETCH(QString, before);
        QFETCH(QByteArray, text);
        QFETCH(QString, after);
        Window w;
        auto& memo = w.child<QPlainTextEdit>("Memo__LOG");
        memo.setPlainText(before);
        w.form().AddToLog(text.toStdString());
        QCOMPARE(memo.toPlainText(), after);
        // The caret ends at the end of the inserted text.
        const QString inserted = after.mid(before.size());
        // For "typed" the inserted part is "\nDoInit", so the caret must stand at 5 + 7 = 12, the
        // end of the document.
        QCOMPARE(memo.textCursor().position(), before.size() + inserted.size());
    }

    void typedTextGetsItsOwnLineBeforeTheNextAppend()
    {
        Window w;
        w.form().AddToLog("DoInit");
        auto& memo = w.child<QPlainTextEdit>("Memo__LOG");
        memo.setFocus();
        memo.moveCursor(QTextCursor::End);
        QTest::keyClicks(&memo, "note");
        // This append finds the unfinished "note" and puts its break in front, leaving "DoDone"
        // unfinished too. The next append therefore has to do the same, or the two would run
        // together.
        w.form().AddToLog("DoDone");
        w.form().AddToLog("> FpINorbexInterface.FreeResources()");
        QCOMPARE(w.log(), QStringList({"DoInit", "note", "DoDone", "> FpINorbexInterface.FreeResources()"}));
    }

    void errorBoxTitleAndText()
    {
        // The folder and the last extension are dropped, and letters after the first become lower
        // case. The first stays as it is, so "pinpadtest" gains no capital. A path ending in a
        // slash gives an empty title.
        const struct {
            const char* path;
            const char* title;
        } titles[] = {
            {"/usr/bin/pinpadtest", "pinpadtest"},
            {"/opt/TestMarend.exe", "Testmarend"},
            {"PinPad.Test.bin", "Pinpad.test"},
            {"/x/y/", ""},
        };
        for (const auto& t : titles)
            QCOMPARE(appkit::Application::Title(t.path), QString(t.title));

        // The rows fit a comparison of the last character with the full stop (0x2E): a higher code
        // gets a stop appended, so "a/" (0x2F) does and "a-" (0x2D) does not. Empty text stays
        // empty.
        const struct {
            const char* message;
            const char* text;
        } texts[] = {
            {"Link lost", "Link lost."},
            {"Code 7", "Code 7."},
            {"Done.", "Done."},
            {"Odd (really)", "Odd (really)"},
            {"Stop!", "Stop!"},
            {"trailing ", "trailing "},
            {"", ""},
            {"Ошибка", "Ошибка."},
            {"a/", "a/."},
            {"a-", "a-"},
        };
        for (const auto& t : texts)
            QCOMPARE(appkit::Application::BoxText(t.message), std::string(t.text));

        QCOMPARE(appkit::Application::MessageOf(std::make_exception_ptr(std::runtime_error("x"))), std::string("x"));
        // A thrown value that is not a std::exception carries no message, so a fixed text stands
        // in.
        QCOMPARE(appkit::Application::MessageOf(std::make_exception_ptr(42)), std::string("Unknown exception"));
    }

    void realErrorBoxIsModalAndShowsTheMessage()
    {
        Window w;
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool windowBlocked = false;
        int buttons = 0;
        // HandleException blocks while the box is open, so the inspection must be queued first; it
        // runs inside the box's own event loop. QVERIFY in here leaves only the lambda, so
        // findings are copied out and compared after the box closes.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->buttons().size();
            windowBlocked = QApplication::activeModalWidget() != &w.form() && box->isModal() &&
                            box->windowModality() == Qt::ApplicationModal;
            // Pressing OK comes last: it ends the box's loop and lets HandleException return.
            // Without it the test would hang.
            box->button(QMessageBox::Ok)->click();
        });
        appkit::Application::HandleException(std::make_exception_ptr(std::runtime_error("Link lost")));
        QCOMPARE(text, QString("Link lost."));
        QCOMPARE(title, appkit::Application::Title(QCoreApplication::applicationFilePath()));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, 1);
        QVERIFY(windowBlocked);
        // The window must still accept log lines after the error has been dismissed.
        w.form().AddToLog("still here");
        QCOMPARE(w.log(), QStringList{"still here"});
    }
};

// Passes ownership of the test object to the caller. The moc include below is needed because a
// Q_OBJECT class is defined in this source file.
std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<WindowTest>(); }

#include "window_test.moc"
