#include <appkit/LogView.h>

#include <QMimeData>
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

} // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {}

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
