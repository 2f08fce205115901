// What a connector says reaches the window as it said it: hostile texts
// through the fake connector into the log and the error box, the failure
// that is described, and a log that shows each line as it is written.
#include "gui_test.h"

#include <fake/FakeConnector.h>

#include <QClipboard>
#include <QFontDatabase>
#include <QLabel>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTextBlock>

using fake::Connector;

namespace {

// The log line of the TextResponse field for `text`, as the view shows it,
// with what a cut left out counted after the quotes.
QString textLine(const QString& shown, const QString& note = {})
{
    return "> FpResponse.TextResponse = \"" + shown + "\"" + note;
}

const QString kCut = QString::fromUtf16(u"\u2026");

// Where two pictures first differ, or nothing when they do not.
QString firstDifference(const QImage& shown, const QImage& expected)
{
    if (shown.size() != expected.size())
        return QString("%1x%2 against %3x%4")
            .arg(shown.width())
            .arg(shown.height())
            .arg(expected.width())
            .arg(expected.height());
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) != expected.pixel(x, y))
                return QString("at %1,%2 %3 against %4")
                    .arg(x)
                    .arg(y)
                    .arg(QColor(shown.pixel(x, y)).name(), QColor(expected.pixel(x, y)).name());
    return {};
}

// Counts the paints of the log's view (or of another of its parts) and
// remembers how many lines the log held at the last one, and what they painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QPlainTextEdit& memo, QWidget* part = nullptr) : m_memo(memo)
    {
        (part ? part : memo.viewport())->installEventFilter(this);
    }
    int linesAtLastPaint = -1;
    int paints = 0;
    QRegion painted; // since it was last emptied

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            linesAtLastPaint = m_memo.document()->blockCount();
            ++paints;
            painted |= static_cast<QPaintEvent*>(event)->region();
        }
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
        QTest::addColumn<QString>("line");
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
            {"C1 controls", QString::fromUtf16(u"a\u0080b\u009Bc\u009F"), "a<U+0080>b<U+009B>c<U+009F>"},
            {"object replacement character", QString::fromUtf16(u"a\uFFFCb"), "a<U+FFFC>b"},
            {"tab stays a tab", "a\tb", "a\tb"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.row) << r.text << textLine(r.shown);
        // A line without a break is shown whole, in rows; past the whole-text bound the rest is counted.
        QTest::newRow("huge") << big << textLine(big);
        QTest::newRow("huge of lone CRs")
            << QString("ab\r").repeated(300000) << textLine(QString::fromUtf16(u"ab\u240D").repeated(300000));
        QTest::newRow("past the bound") << QString((1 << 20) + 5, u'A')
                                        << textLine(QString(1 << 20, u'A') + kCut, " (5 more characters)");
    }

    void hostileTextsStayOnTheirLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        Connector connector;
        connector.script.response = {0, text.toStdU16String(), 0, u""};
        Window w;
        w.click("Button2");
        const QStringList log = w.log();
        QCOMPARE(log.size(), 13); // every field on its own one line
        QCOMPARE(log[8], line);
    }

    void longReceiptsReadWholeAndRunawayTextsAreCut_data()
    {
        QTest::addColumn<QString>("receipt");
        QTest::addColumn<QStringList>("lines"); // of the receipt field, as the log shows them
        // A receipt of 115 lines of 40 characters (38 and CR LF), 4,600 in all.
        QStringList slip;
        for (int i = 0; i < 115; ++i)
            slip << QString("%1 %2").arg(i, 3, 10, QChar('0')).arg(QString(34, u'*'));
        const QString crlf = "\r\n";
        QTest::newRow("4,600 characters of 40-character lines") << slip.join(crlf) << slip;
        // 2 MiB of such lines: the first MiB shows (26,214 lines and 16 characters), the rest is counted.
        const QString line = QString(38, u'R');
        const QString twoMiB = (line + crlf).repeated(52428) + QString(32, u'R');
        QStringList firstMiB(26214, line);
        firstMiB << QString(16, u'R') + kCut + "\" (1,048,576 more characters)";
        QTest::newRow("2 MiB") << twoMiB << firstMiB;
        // A bound that falls between CR and LF leaves the pair out whole.
        const QString toThePair = (line + crlf).repeated(26214) + QString(15, u'R');
        QStringList pairKept(26214, line);
        pairKept << QString(15, u'R') + kCut + "\" (3 more characters)";
        QTest::newRow("cut before a CR LF") << toThePair + crlf + "B" << pairKept;
        QTest::newRow("1,000,000 characters on one line")
            << QString(1000000, u'L') << QStringList{QString(1000000, u'L')};
        // Lines that end in LF alone are one line of the log, whole: only CR LF starts a new one.
        const QString lf = (QString(38, u'F') + "\n").repeated(118);
        QTest::newRow("4,484 characters of LF lines")
            << lf << QStringList{QString(QString(38, u'F') + QString::fromUtf16(u"\u240A")).repeated(118)};
        const QString mib((1 << 20) - 64, u'N');
        QTest::newRow("1 MiB without a break") << mib << QStringList{mib};
        QTest::newRow("1 MiB of LF lines")
            << (QString(39, u'F') + "\n").repeated(26212)
            << QStringList{QString(QString(39, u'F') + QString::fromUtf16(u"\u240A")).repeated(26212)};
        QTest::newRow("1 MiB, a character a line")
            << QString("c\r\n").repeated(349500).chopped(2) << QStringList(349500, "c");
    }

    void longReceiptsReadWholeAndRunawayTextsAreCut()
    {
        QFETCH(QString, receipt);
        QFETCH(QStringList, lines);
        Connector connector;
        connector.script.response = {0, u"OK", 0, receipt.toStdU16String()};
        Window w;
        w.click("Button2");
        QStringList log = w.log();
        QCOMPARE(log.mid(log.size() - 2), (QStringList{"DoDone", "> FpINorbexInterface.FreeResources()"}));
        log = log.mid(10, log.size() - 12); // from the receipt's line to the one before "DoDone"
        lines.first().prepend("> FpResponse.ReceiptData = \"");
        if (!lines.last().contains(kCut))
            lines.last().append("\"");
        QCOMPARE(log.size(), lines.size());
        QCOMPARE(log, lines);
        // A long line is rows of the view, each after the first marked as its continuation.
        auto& memo = w.child<appkit::LogView>("Memo__LOG");
        int longest = 0;
        for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next())
            longest = std::max(longest, block.length() - 1);
        QVERIFY2(longest <= appkit::LogView::kRowLength + 1, "a row longer than lays out quickly");
    }

    // A copy of the log gives a long line back whole, without the continuation marks.
    // The pictures the log and the line traffic show for control characters are
    // in a font the program depends on (fonts-freefont-ttf): the toolkit falls
    // back to it, and CR, LF, NUL and STX do not all show as one empty box.
    void everyControlPictureHasAFont()
    {
        QStringList missing;
        const QStringList families = QFontDatabase::families();
        for (char32_t c = 0x2400; c <= 0x2421; ++c) {
            if (c > 0x241F && c < 0x2421)
                continue;
            const bool found = std::any_of(families.begin(), families.end(), [c](const QString& family) {
                return QFontMetrics(QFont(family)).inFontUcs4(c);
            });
            if (!found)
                missing << QString("U+%1").arg(uint(c), 4, 16, QChar(u'0')).toUpper();
        }
        QVERIFY2(missing.isEmpty(), qPrintable("no font has " + missing.join(' ')));
    }

    void aCopyGivesLongLinesBackWhole()
    {
        Connector connector;
        const QString receipt = QString(10000, u'R') + "\r\nEND";
        connector.script.response = {0, u"OK", 0, receipt.toStdU16String()};
        Window w;
        w.click("Button2");
        auto& memo = w.child<appkit::LogView>("Memo__LOG");
        QVERIFY(memo.document()->toPlainText().contains(QChar(appkit::LogView::kContinuation)));
        memo.selectAll();
        memo.copy();
        const QString copied = QApplication::clipboard()->text();
        QVERIFY(copied.contains("> FpResponse.ReceiptData = \"" + QString(10000, u'R') + "\nEND\""));
        QVERIFY(!copied.contains(QChar(appkit::LogView::kContinuation)));
        QCOMPARE(copied, memo.wholeText());
    }

    // However long its text, the box fits the screen's available area, and its button is there and works.
    void theErrorBoxFitsTheScreen_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("key");
        QStringList lines;
        for (int i = 0; i < 2000; ++i)
            lines << QString("line %1").arg(i);
        QTest::newRow("2,000 lines, Enter") << lines.join("\r\n") << int(Qt::Key_Return);
        QTest::newRow("200,000 characters without a break, Enter") << QString(200000, u'w') << int(Qt::Key_Return);
        QTest::newRow("2,000 lines, Esc") << lines.join("\r\n") << int(Qt::Key_Escape);
    }

    void theErrorBoxFitsTheScreen()
    {
        QFETCH(QString, description);
        QFETCH(int, key);
        Connector connector;
        connector.script.failures["Get_Status"] = {E_FAIL, description.toStdU16String()};
        Window w;
        QRect frame, screen;
        bool buttonShown = false;
        QString text;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            watcher.stop();
            frame = box->frameGeometry();
            screen = box->screen()->availableGeometry();
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            buttonShown = ok && ok->isVisible() && box->rect().contains(QRect(ok->mapTo(box, QPoint()), ok->size()));
            text = box->text();
            QTest::keyClick(box, Qt::Key(key));
        });
        watcher.start(10);
        w.click("Button2");
        QVERIFY2(screen.contains(frame), qPrintable(QString("the box %1,%2 %3x%4 is not inside %5x%6")
                                                        .arg(frame.x())
                                                        .arg(frame.y())
                                                        .arg(frame.width())
                                                        .arg(frame.height())
                                                        .arg(screen.width())
                                                        .arg(screen.height())));
        QVERIFY2(buttonShown, "the OK button is not on the box");
        QVERIFY(text.startsWith(description.left(20).replace("\r\n", "\n")));
        QVERIFY2(!QApplication::activeModalWidget(), "the key did not close the box");
    }

    // The box shows all it says: its last character is inside the box, where the
    // text fits, or the text scrolls there in a box of a usable height.
    void theErrorBoxShowsAllItSays_data()
    {
        QTest::addColumn<QString>("description");
        QStringList words, lines;
        for (int i = 0; i < 200; ++i)
            words << QString("word%1").arg(i, 4, 10, QChar(u'0'));
        for (int i = 0; i < 40; ++i)
            lines << QString("line %1").arg(i);
        QString path = "/home/technician";
        while (path.size() < 180)
            path += "/connectors-from-the-vendor";
        QTest::newRow("one 2,000-character line") << words.join(' ');
        QTest::newRow("40 short lines") << lines.join("\r\n");
        QTest::newRow("a host's death under a long path")
            << "The RPC server is unavailable. The host for " + path +
                   "/norbex_standin.so was killed by SIGSEGV during the call of NorbexInterface.Exchange";
    }

    void theErrorBoxShowsAllItSays()
    {
        QFETCH(QString, description);
        Connector connector;
        connector.script.failures["Get_Status"] = {E_FAIL, description.toStdU16String()};
        Window w;
        QString shown, why;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            watcher.stop();
            const QRect inBox = box->rect();
            if (!box->screen()->availableGeometry().contains(box->frameGeometry()))
                why = "the box is larger than the screen";
            auto* edit = box->findChild<QPlainTextEdit*>();
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            if (edit && edit->isVisible()) {
                // Scrolled to its end, as a reader does.
                edit->moveCursor(QTextCursor::End);
                edit->ensureCursorVisible();
                const QRect last = edit->cursorRect().translated(edit->viewport()->mapTo(box, QPoint()));
                if (!edit->viewport()->rect().contains(edit->cursorRect()) || !inBox.contains(last))
                    why = "its last character is not in view";
                if (!inBox.contains(QRect(edit->mapTo(box, QPoint()), edit->size())))
                    why = "its text runs past the box";
                if (edit->verticalScrollBar()->maximum() > 0 &&
                    edit->viewport()->height() < 3 * edit->fontMetrics().lineSpacing())
                    why = "it scrolls in fewer than three lines";
                shown = edit->toPlainText();
            } else if (label && label->isVisible()) {
                if (label->height() < label->heightForWidth(label->width()) ||
                    !inBox.contains(QRect(label->mapTo(box, QPoint()), label->size())))
                    why = "its label is cut off";
                shown = label->text();
            } else {
                why = "no text shown";
            }
            QTest::keyClick(box, Qt::Key_Return);
        });
        watcher.start(10);
        w.click("Button2");
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY2(shown.endsWith(description.right(20).replace("\r\n", "\n") + "."), qPrintable(shown.right(40)));
        QVERIFY2(!QApplication::activeModalWidget(), "Enter did not close the box");
    }

    void errorBoxShowsPlainBoundedText_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("box");
        QTest::newRow("markup") << "Port <b>COM5</b> busy <img src=\"/some/file.png\">"
                                << "Port <b>COM5</b> busy <img src=\"/some/file.png\">.";
        QTest::newRow("bidi override") << QString::fromUtf16(u"\u202Eliaf") << "<U+202E>liaf.";
        // The count is of the message's characters; the full stop follows it.
        QTest::newRow("huge") << QString(10000, u'x') << QString(4096, u'x') + kCut + " (5,904 more characters).";
        QTest::newRow("one more") << QString(4097, u'x') << QString(4096, u'x') + kCut + " (1 more character).";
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

    void aConnectorsCodesShowThePlatformsWords()
    {
        const struct {
            HRESULT status;
            const char* box;
        } rows[] = {
            {makeHResult(0x80070002), "The system cannot find the file specified."},
            {makeHResult(0x8007274D), "No connection could be made because the target machine actively refused it."},
            {makeHResult(0x8007FFFF), "OLE error 8007FFFF."},
        };
        for (const auto& row : rows) {
            Connector connector;
            connector.script.failures["Exchange"] = {row.status, u""};
            Window w;
            QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{row.box});
        }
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

    // A log longer than its view: each line scrolls it, and what is painted at
    // once is the new line's rows, not the whole view, with the newest in sight.
    void aLongLogFollowsItsLastLineAndRepaintsOnlyThat()
    {
        Connector connector;
        Window w;
        auto& memo = w.child<appkit::LogView>("Memo__LOG");
        for (int i = 0; i < 100; ++i)
            memo.appendLine(QString("earlier line %1").arg(i));
        QApplication::processEvents();
        PaintWatch paints(memo);
        QRect lastLine, caret;
        QRegion painted;
        connector.script.duringExchange = [&] {
            const QTextBlock caretBlock = memo.textCursor().block();
            lastLine = memo.cursorRect(QTextCursor(caretBlock.previous()));
            caret = memo.cursorRect();
            painted = paints.painted;
        };
        w.click("Button2");
        const QRect view = memo.viewport()->rect();
        QVERIFY2(view.contains(caret) && view.contains(lastLine), "the view shows the line just written");
        QVERIFY2(painted.contains(lastLine.center()), "the line just written was painted");
        // Five lines were written; each scrolled the view by its height.
        QVERIFY2(
            painted.boundingRect().height() < view.height(),
            qPrintable(
                QString("painted %1 of the view's %2 rows").arg(painted.boundingRect().height()).arg(view.height())));
        QScrollBar& bar = *memo.verticalScrollBar();
        QCOMPARE(bar.value(), bar.maximum());
        // Its scroll bar still pages the view, as a click in its groove does.
        const int bottom = bar.value();
        bar.triggerAction(QAbstractSlider::SliderPageStepSub);
        QVERIFY2(bar.value() < bottom - 5 && !view.contains(memo.cursorRect()), "a page up leaves the last line");
        bar.triggerAction(QAbstractSlider::SliderToMaximum);
        QVERIFY(view.contains(memo.cursorRect()));
    }

    // A line sets the scroll bar's range and then its value; in a long log the
    // handle ends where it was, at the end, and the bar is not repainted.
    void aLineThatLeavesTheScrollBarAsItWasDoesNotRepaintIt()
    {
        Window w;
        auto& memo = w.child<appkit::LogView>("Memo__LOG");
        for (int line = 0; line < 3000; ++line)
            memo.appendLine(QString("earlier line %1").arg(line));
        memo.paintNewLines();
        QApplication::processEvents();
        QScrollBar& bar = *memo.verticalScrollBar();
        const auto handle = [&] {
            QStyleOptionSlider option;
            option.initFrom(&bar);
            option.orientation = bar.orientation();
            option.minimum = bar.minimum();
            option.maximum = bar.maximum();
            option.sliderPosition = option.sliderValue = bar.value();
            option.pageStep = bar.pageStep();
            option.singleStep = bar.singleStep();
            return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
        };
        const QRect before = handle();
        PaintWatch barPaints(memo, &bar);
        PaintWatch viewPaints(memo);
        for (int line = 0; line < 5; ++line) {
            memo.appendLine(QString("line %1").arg(line));
            memo.paintNewLines();
        }
        QCOMPARE(viewPaints.paints, 5);
        QCOMPARE(bar.value(), bar.maximum());
        QCOMPARE(handle(), before); // the minimum length, at the end
        QCOMPARE(barPaints.paints, 0);
    }

    // The log's scroll bar repaints only what a line changed: what is on the
    // screen after each line is what Qt's own scroll bar paints whole for the
    // same place, with nothing left of where its handle was (Fusion paints its
    // edge a pixel outside it), from a short log (the handle shrinks) to a long
    // one (it barely moves).
    void theLogsScrollBarShowsWhatQtsOwnPaintsAfterEachLine_data()
    {
        // Fusion's parts make up its bar; Windows' groove changes with its handle's place.
        QTest::addColumn<QString>("style");
        QTest::newRow("Fusion") << "Fusion";
        QTest::newRow("Windows") << "Windows";
    }

    void theLogsScrollBarShowsWhatQtsOwnPaintsAfterEachLine()
    {
        QFETCH(QString, style);
        const std::unique_ptr<QStyle> look(QStyleFactory::create(style));
        QVERIFY(look);
        Window w;
        auto& memo = w.child<appkit::LogView>("Memo__LOG");
        QScrollBar& bar = *memo.verticalScrollBar();
        bar.setStyle(look.get());
        QScrollBar stock(Qt::Vertical);
        stock.setStyle(look.get());
        stock.resize(bar.size());
        QWidget& window = *memo.window();
        QString differs;
        for (int line = 0; line < 300 && differs.isEmpty(); ++line) {
            memo.appendLine(QString("line %1").arg(line));
            memo.paintNewLines();
            if (line % 7 != 0 && line < 290)
                continue;
            stock.setRange(bar.minimum(), bar.maximum());
            stock.setPageStep(bar.pageStep());
            stock.setValue(bar.value());
            const QPoint at = bar.mapTo(&window, QPoint(0, 0));
            const QImage shown =
                window.screen()->grabWindow(window.winId(), at.x(), at.y(), bar.width(), bar.height()).toImage();
            const QImage whole = stock.grab().toImage();
            differs = firstDifference(shown, whole);
            if (!differs.isEmpty())
                differs += QString(" after line %1 (value %2 of %3)").arg(line).arg(bar.value()).arg(bar.maximum());
        }
        QVERIFY2(differs.isEmpty(), qPrintable("the scroll bar on the screen is not Qt's own " + differs));
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<DisplayTest>(); }

#include "display_test.moc"
