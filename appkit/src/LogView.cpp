#include <appkit/LogView.h>

#include <QMimeData>
#include <QPaintEvent>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

namespace appkit {

namespace {

// A continuation row: its block carries the one property, its mark the other.
constexpr int kContinuationRow = QTextFormat::UserProperty + 1;
constexpr int kContinuationMark = QTextFormat::UserProperty + 2;

bool isContinuation(const QTextBlock& block)
{
    if (!block.blockFormat().boolProperty(kContinuationRow))
        return false;
    const auto first = block.begin();
    return !first.atEnd() && first.fragment().charFormat().boolProperty(kContinuationMark) &&
           block.text().startsWith(LogView::kContinuation);
}

// Where a row of `text` from `from` ends: kRowLength on, never inside a surrogate pair.
qsizetype rowEnd(const QString& text, qsizetype from, qsizetype end)
{
    qsizetype to = std::min(end, from + LogView::kRowLength);
    if (to < end && to > from + 1 && text.at(to - 1).isHighSurrogate())
        --to;
    return to;
}

bool hasLongParagraph(const QString& text)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype found = text.indexOf(u'\n', start);
        const qsizetype end = found < 0 ? text.size() : found;
        if (end - start > LogView::kRowLength)
            return true;
        if (found < 0)
            return false;
        start = found + 1;
    }
}

// The text of `block` from `from` to `to` (positions in it), as a copy gives it.
QString copyOf(const QTextBlock& block, int from, int to, bool& continuation)
{
    continuation = isContinuation(block);
    if (continuation && from == 0)
        from = 1;
    return block.text().mid(from, std::max(0, to - from));
}

// Qt's plain layout asks for the whole view to be repainted whenever a line is
// added before the last block, which is where a log's lines go (its last line
// stays empty for the caret). An append at the end changes nothing above it, so
// here it asks for its own blocks alone; the view's scroll moves what is above.
// On Xvfb a test's 13 lines took 17 ms painted whole, against 0.7 ms unpainted.
class AppendLayout final : public QPlainTextDocumentLayout {
public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override
    {
        const QTextDocument* text = document();
        if (charsRemoved != 0 || charsAdded == 0 || from + charsAdded < text->characterCount() - 1) {
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
            return;
        }
        {
            const QSignalBlocker quiet(this);
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        }
        // The document has its new lines already, so no size from before is known:
        // the view is told each time, and sets its scroll bar and its scroll by it.
        emit documentSizeChanged(documentSize());
        for (QTextBlock block = text->findBlock(from); block.isValid(); block = block.next())
            emit updateBlock(block);
    }
};

// A scroll bar that repaints what a move changed since it was last painted:
// where its handle was and is, and an arrow whose end it reached or left (a
// style may dim it); nothing when a line moved its handle by less than a pixel,
// as in a long log. Each line moves it, and a whole repaint of its height makes
// Qt's raster engine split every fill over its thread pool, which cost more than
// the rest of a line's paint. What it repaints is one rectangle of its width, as
// a clip of several rectangles is clipped span by span; a log's handle sits by
// its lower arrow. Showing pictures of its groove and of its handle, each
// painted once by the style, took a painted test from 4.6 to 3.7 ms on Xvfb;
// but Fusion's whole bar at the end of its range is not the sum of those parts
// (a row by its upper arrow differs), so the style paints the bar each time.
class LogScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override
    {
        if (change != SliderValueChange && change != SliderRangeChange) {
            QScrollBar::sliderChange(change);
            return;
        }
        const Look now = look();
        if (now == m_painted)
            return;
        // A style may paint the handle's edge outside its rectangle (Fusion: a pixel
        // each way), and that edge must go with it.
        QRect changed = (now.handle | m_painted.handle).adjusted(0, -kSpill, 0, kSpill);
        if (now.atMinimum != m_painted.atMinimum)
            changed |= now.subLine;
        if (now.atMaximum != m_painted.atMaximum)
            changed |= now.addLine;
        update(changed);
    }

    void paintEvent(QPaintEvent* event) override
    {
        m_painted = look();
        QScrollBar::paintEvent(event);
    }

private:
    static constexpr int kSpill = 4;

    struct Look {
        QRect handle, subLine, addLine;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look& other) const
        {
            return handle == other.handle && atMinimum == other.atMinimum && atMaximum == other.atMaximum;
        }
    };

    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const auto part = [&](QStyle::SubControl control) {
            return style()->subControlRect(QStyle::CC_ScrollBar, &option, control, this);
        };
        return {part(QStyle::SC_ScrollBarSlider), part(QStyle::SC_ScrollBarSubLine), part(QStyle::SC_ScrollBarAddLine),
                value() == minimum(), value() == maximum()};
    }

    Look m_painted;
};

} // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent)
{
    // Owned by the view as its child; the document owns its layout.
    auto* text = std::make_unique<QTextDocument>(this).release();
    text->setDocumentLayout(std::make_unique<AppendLayout>(text).release());
    setDocument(text);
    setVerticalScrollBar(std::make_unique<LogScrollBar>(Qt::Vertical).release()); // the view owns it
    // The view pages by its lines when the groove is clicked; it tied that to the
    // scroll bar it made, so the one that replaced it is tied the same way.
    connect(verticalScrollBar(), SIGNAL(actionTriggered(int)), this, SLOT(_q_verticalScrollbarActionTriggered(int)));
    // Each line moves the scroll bar, and the style fills all of its rectangle:
    // what lies under it (the frames around the view) need not be painted first.
    verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
}

void LogView::paintNewLines()
{
    // A repaint paints all that is marked in the window: the new lines' blocks,
    // the rows a scroll uncovered and the scroll bar; the caret's row starts it.
    const QRect caret = cursorRect().intersected(viewport()->rect());
    viewport()->repaint(caret.isEmpty() ? viewport()->rect() : caret);
}

void LogView::appendLine(const QString& text)
{
    QTextDocument* document = this->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // Only the last line is looked at, so an append costs the same however long the log is.
    const bool lastLineEmpty = document->lastBlock().length() <= 1;
    if (!hasLongParagraph(text)) {
        cursor.insertText(lastLineEmpty ? text + u'\n' : u'\n' + text);
        setTextCursor(cursor);
        return;
    }
    const QTextBlockFormat line;
    QTextBlockFormat row;
    row.setProperty(kContinuationRow, true);
    const QTextCharFormat plain;
    QTextCharFormat mark;
    mark.setProperty(kContinuationMark, true);
    mark.setForeground(QColor(0x80, 0x80, 0x80));
    mark.setFontWeight(QFont::Bold);
    cursor.beginEditBlock();
    if (!lastLineEmpty)
        cursor.insertBlock(line, plain);
    for (qsizetype start = 0;;) {
        const qsizetype found = text.indexOf(u'\n', start);
        const qsizetype end = found < 0 ? text.size() : found;
        for (qsizetype from = start; from < end || from == start;) {
            const qsizetype to = rowEnd(text, from, end);
            if (from > start) {
                cursor.insertBlock(row, plain);
                cursor.insertText(QString(QChar(kContinuation)), mark);
            }
            cursor.insertText(text.mid(from, to - from), plain);
            from = to;
            if (from == end)
                break;
        }
        if (found < 0)
            break;
        cursor.insertBlock(line, plain);
        start = found + 1;
    }
    if (lastLineEmpty)
        cursor.insertBlock(line, plain);
    cursor.endEditBlock();
    setTextCursor(cursor);
}

QString LogView::wholeText() const
{
    QString out;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        bool continuation = false;
        const QString part = copyOf(block, 0, block.length() - 1, continuation);
        if (block != document()->begin() && !continuation)
            out += u'\n';
        out += part;
    }
    return out;
}

QMimeData* LogView::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    const int start = selection.selectionStart(), end = selection.selectionEnd();
    QString out;
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        const int from = std::max(0, start - block.position());
        const int to = std::min(block.length() - 1, end - block.position());
        bool continuation = false;
        const QString part = copyOf(block, from, to, continuation);
        if (block.position() > start && !continuation)
            out += u'\n';
        out += part;
    }
    auto data = std::make_unique<QMimeData>();
    data->setText(out);
    return data.release(); // the view owns what it is given
}

} // namespace appkit
