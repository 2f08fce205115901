// What a connector says reaches the window as it said it: hostile texts
// through the fake connector into the log and the error box, the failure
// that is described, and a log that shows each line as it is written.
#include "gui_test.h"

#include <fake/FakeConnector.h>

#include <QTemporaryDir>
#include <QTextBlock>

using fake::Connector;

namespace {

// The log line of the TextResponse field for `text`, as the view shows it.
QString textLine(const QString& shown) { return "> FpResponse.TextResponse = \"" + shown + "\""; }

// Counts the log view's paints and remembers how many lines the last one showed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QPlainTextEdit& memo) : m_memo(memo) { memo.viewport()->installEventFilter(this); }
    int linesAtLastPaint = -1;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            linesAtLastPaint = m_memo.document()->blockCount();
        return false;
    }

private:
    QPlainTextEdit& m_memo;
};

} // namespace

class DisplayTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_emptyRegistry;

private slots:
    void initTestCase() { qputenv("COMRT_REGISTRY", m_emptyRegistry.path().toLocal8Bit()); }

    void hostileTextsStayOnTheirLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString big(100000, u'A');
        const struct {
            const char* row;
            QString text;
            QString shown;
        } rows[] = {
            {"markup", "Port <b>COM5</b> busy <img src=\"/some/file.png\">",
             "Port <b>COM5</b> busy <img src=\"/some/file.png\">"},
            {"paragraph separator", QString::fromUtf16(u"A\u2029B"), "A<U+2029>B"},
            {"line separator", QString::fromUtf16(u"A\u2028B"), "A<U+2028>B"},
            {"next line", QString::fromUtf16(u"A\u0085B"), "A<U+0085>B"},
            {"Qt's frame markers", QString::fromUtf16(u"A\uFDD0B\uFDD1C"), "A<U+FDD0>B<U+FDD1>C"},
            {"lone CR and LF", "a\rb\nc", QString::fromUtf16(u"a\u240Db\u240Ac")},
            {"vertical tab and form feed", "a\vb\fc", QString::fromUtf16(u"a\u240Bb\u240Cc")},
            {"embedded NUL", QString::fromUtf16(u"a\0b", 3), QString::fromUtf16(u"a\u2400b")},
            {"right-to-left override", QString::fromUtf16(u"\u202Eabc\u202C"), "<U+202E>abc<U+202C>"},
            {"isolates and marks", QString::fromUtf16(u"\u2067x\u2069\u200F"), "<U+2067>x<U+2069><U+200F>"},
            {"unpaired surrogate", QString(QChar(0xD800)) + "x", "?x"},
            {"tab stays a tab", "a\tb", "a\tb"},
            {"huge", big, QString(4096, u'A') + "... (95904 more characters)"},
            {"huge of lone CRs", QString("ab\r").repeated(300000),
             QString::fromUtf16(u"ab\u240D").repeated(1365) + "a... (895904 more characters)"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.row) << r.text << r.shown;
    }

    void hostileTextsStayOnTheirLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        Connector connector;
        connector.script.response = {0, text.toStdU16String(), 0, u""};
        Window w;
        w.click("Button2");
        const QStringList log = w.log();
        QCOMPARE(log.size(), 13); // every field on its own one line
        QCOMPARE(log[8], textLine(shown));
    }

    void errorBoxShowsPlainBoundedText_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("box");
        QTest::newRow("markup") << "Port <b>COM5</b> busy <img src=\"/some/file.png\">"
                                << "Port <b>COM5</b> busy <img src=\"/some/file.png\">.";
        QTest::newRow("bidi override") << QString::fromUtf16(u"\u202Eliaf") << "<U+202E>liaf.";
        QTest::newRow("huge") << QString(10000, u'x') << QString(4096, u'x') + "... (5905 more characters)";
    }

    void errorBoxShowsPlainBoundedText()
    {
        QFETCH(QString, description);
        QFETCH(QString, box);
        Connector connector;
        connector.script.failures["Get_Status"] = {E_FAIL, description.toStdU16String()};
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{box});
        QCOMPARE(w.boxFormats, QList<Qt::TextFormat>{Qt::PlainText});
    }

    void aFailureIsDescribedByItsOwnErrorInfo()
    {
        Connector connector;
        Window w;
        // A creation publishes a description that its message does not use...
        connector.script.failures["CreatePacket"] = {E_FAIL, u"left behind by the creation"};
        w.click("Button2");
        QCOMPARE(w.log().last(), QString("> Exception: Unspecified error"));
        // ... and a later operation failing without one shows its own status text.
        connector.script.failures.clear();
        connector.script.failures["Exchange"] = {E_FAIL, u""};
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Unspecified error."});

        // Error info left by a call that succeeded does not describe a later failure either.
        connector.script.failures.clear();
        connector.script.failures["InitResources"] = {S_FALSE, u"left behind by a success"};
        connector.script.failures["Set_OperationCode"] = {E_ACCESSDENIED, u""};
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Access is denied."});
    }

    void unwrittenIntegerFieldsDoNotReadAsZero()
    {
        Connector connector;
        connector.script.writeIntegers = false;
        Window w;
        w.click("Button2");
        QVERIFY(w.log().contains("> FpResponse.Status = -1"));
        QVERIFY(w.log().contains("> FpResponse.CommandResult = -1"));
    }

    void eachLineIsShownBeforeTheConnectorBlocks()
    {
        Connector connector;
        Window w;
        auto& memo = w.child<QPlainTextEdit>("Memo__LOG");
        PaintWatch paints(memo);
        int linesWhenBlocked = -1;
        int paintedWhenBlocked = -1;
        bool busy = false;
        connector.script.duringExchange = [&] {
            linesWhenBlocked = memo.document()->blockCount();
            paintedWhenBlocked = paints.linesAtLastPaint;
            busy = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        };
        w.click("Button2");
        // "=> Test Connection" ... "DoTestConn": 5 lines and the empty one after them,
        // painted although no event was handled in between.
        QCOMPARE(linesWhenBlocked, 6);
        QCOMPARE(paintedWhenBlocked, 6);
        QCOMPARE(paints.linesAtLastPaint, memo.document()->blockCount());
        QVERIFY2(busy, "the busy cursor shows while the connector works");
        QVERIFY(!QApplication::overrideCursor());
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<DisplayTest>(); }

#include "display_test.moc"
