#include <appkit/LogView.h>

#include <QGuiApplication>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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

// The caret goes to `end`. Most of the time it is there already, carried on by
// the insert: then the view is only kept at its end, and the caret's old and new
// rows, which the new line's paint covers, are not marked once more: a test's
// 13 lines took 280 us against 300 us in a window never shown.
void putCaret(QPlainTextEdit& view, const QTextCursor& end)
{
    const QTextCursor caret = view.textCursor();
    if (!caret.hasSelection() && caret.position() == end.position())
        view.ensureCursorVisible();
    else
        view.setTextCursor(end);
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
// as in a long log. Each line moves it. It shows pictures the style painted
// once, of its groove and of its handle, and has the style paint the arrows
// over them where they are to be repainted, in the style's own order. A style
// strokes and fills the whole groove, and the handle with a gradient, clipped or
// not, and Qt's raster engine splits each of those over its thread pool: on Xvfb
// that came to 70 us of a line's paint, more than the rest of it. A style whose
// parts do not make up its whole bar, or that fades its bar, and a bar under the
// pointer or held (its parts show that) are painted whole by the style each time.
// A painted test took 4.1 ms with it against 4.6 ms (Xvfb, 15 cores); a picture
// of the whole bar where the handle meets an arrow, instead of the style's
// arrows, 4.2 ms: it is painted again each time a short log's handle shrinks.
class LogScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

    // An append sets the range first and the value after it: held over the
    // append, the bar marks where it ends up, not the step between, where a
    // log's handle is not at its end and was repainted for each line. On Xvfb
    // a painted test took 3.6 ms held against 3.9 ms.
    class Hold {
    public:
        explicit Hold(LogScrollBar& bar) : m_bar(bar) { bar.m_held = true; }
        ~Hold()
        {
            m_bar.m_held = false;
            if (std::exchange(m_bar.m_changedWhileHeld, false))
                m_bar.markChanged();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        LogScrollBar& m_bar;
    };

protected:
    void sliderChange(SliderChange change) override
    {
        if (change != SliderValueChange && change != SliderRangeChange) {
            QScrollBar::sliderChange(change);
            return;
        }
        if (m_held)
            m_changedWhileHeld = true;
        else
            markChanged();
    }

    void paintEvent(QPaintEvent* event) override
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        m_painted = look(option);
        if (underMouse() || QGuiApplication::mouseButtons() != Qt::NoButton || !paintsByParts(option)) {
            QScrollBar::paintEvent(event);
            return;
        }
        QPainter painter(this);
        compose(painter, option, m_painted, picture(m_groove, option, m_painted, kGroove),
                picture(m_handle, option, m_painted, QStyle::SC_ScrollBarSlider),
                event->rect().intersects(m_painted.subLine | m_painted.addLine));
    }

private:
    // Marks what a move changed since the bar was last painted.
    void markChanged()
    {
        const Look now = look();
        if (now == m_painted)
            return;
        // A style may paint the handle's edge a little outside its rectangle (Fusion: a pixel).
        QRect changed = (now.handle | m_painted.handle).adjusted(0, -kSpill, 0, kSpill);
        // A style may dim the arrows of a bar with nothing to scroll.
        const bool scrollsOrNot = now.scrolls != m_painted.scrolls;
        if (scrollsOrNot || now.atMinimum != m_painted.atMinimum)
            changed |= now.subLine;
        if (scrollsOrNot || now.atMaximum != m_painted.atMaximum)
            changed |= now.addLine;
        update(changed);
    }

    static constexpr int kSpill = 4;
    static constexpr QStyle::SubControls kGroove =
        QStyle::SubControls(QStyle::SC_ScrollBarGroove) | QStyle::SC_ScrollBarAddPage | QStyle::SC_ScrollBarSubPage;
    static constexpr QStyle::SubControls kArrows =
        QStyle::SubControls(QStyle::SC_ScrollBarAddLine) | QStyle::SC_ScrollBarSubLine;

    struct Look {
        QRect handle, subLine, addLine;
        bool atMinimum = false, atMaximum = false, scrolls = false;
        bool operator==(const Look& other) const
        {
            return handle == other.handle && atMinimum == other.atMinimum && atMaximum == other.atMaximum &&
                   scrolls == other.scrolls;
        }
    };

    // What a picture was painted for: the handle's picture does not change with its place.
    struct Key {
        QSize size;
        qreal ratio = 0;
        QStyle::State state;
        qint64 palette = 0;
        bool atMinimum = false, atMaximum = false;
        const QStyle* style = nullptr;
        bool operator==(const Key&) const = default;
    };

    // The part the style painted, cut to what it covered, and where that lies from the handle's corner.
    struct Picture {
        QPixmap pixmap;
        QPoint offset;
        Key key;
    };

    // The groove, the handle on it, and the arrows over them, as the style paints
    // them (Fusion's handle spills a pixel onto an arrow it meets).
    void compose(QPainter& painter, const QStyleOptionSlider& option, const Look& where, const Picture& groove,
                 const Picture& handle, bool withArrows) const
    {
        painter.drawPixmap(0, 0, groove.pixmap);
        painter.drawPixmap(where.handle.topLeft() + handle.offset, handle.pixmap);
        if (!withArrows)
            return;
        QStyleOptionSlider arrows = option;
        arrows.subControls = kArrows;
        style()->drawComplexControl(QStyle::CC_ScrollBar, &arrows, &painter, this);
    }

    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return look(option);
    }

    Look look(const QStyleOptionSlider& option) const
    {
        const auto part = [&](QStyle::SubControl control) {
            return style()->subControlRect(QStyle::CC_ScrollBar, &option, control, this);
        };
        return {.handle = part(QStyle::SC_ScrollBarSlider),
                .subLine = part(QStyle::SC_ScrollBarSubLine),
                .addLine = part(QStyle::SC_ScrollBarAddLine),
                .atMinimum = option.sliderValue == option.minimum,
                .atMaximum = option.sliderValue == option.maximum,
                .scrolls = option.maximum != option.minimum};
    }

    // `parts` of the bar as the style paints them for `option`, on nothing; the
    // handle alone is cut to what it covered.
    Picture painted(const QStyleOptionSlider& option, QStyle::SubControls parts) const
    {
        const int ratio = qRound(devicePixelRatioF());
        const bool handle = parts == QStyle::SC_ScrollBarSlider;
        // The handle's picture is painted around the handle alone: a short log's
        // handle shrinks with each line, and the style fills all it is given.
        const QRect where = handle ? look(option).handle : QRect();
        const QRect area = handle ? where.adjusted(0, -2 * kSpill, 0, 2 * kSpill) & option.rect : option.rect;
        QImage image(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.translate(-area.topLeft());
            QStyleOptionSlider some = option;
            some.subControls = parts;
            style()->drawComplexControl(QStyle::CC_ScrollBar, &some, &painter, this);
        }
        if (!handle)
            return {QPixmap::fromImage(image), {}, {}};
        int top = image.height(), bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            if (std::any_of(row, row + image.width(), [](QRgb pixel) { return qAlpha(pixel) != 0; })) {
                top = std::min(top, y);
                bottom = y;
            }
        }
        if (bottom < 0)
            return {};
        // Whole logical rows, so that the cut lies on the bar's own pixels.
        top -= top % ratio;
        bottom += ratio - 1 - bottom % ratio;
        QPixmap cut = QPixmap::fromImage(image.copy(0, top, image.width(), bottom - top + 1));
        cut.setDevicePixelRatio(ratio);
        return {cut, area.topLeft() + QPoint(0, top / ratio) - where.topLeft(), {}};
    }

    Key keyOf(const QStyleOptionSlider& option, const Look& where, QStyle::SubControls parts) const
    {
        const bool handle = parts == QStyle::SC_ScrollBarSlider;
        return {handle ? where.handle.size() : size(),
                devicePixelRatioF(),
                option.state,
                option.palette.cacheKey(),
                !handle && option.sliderValue == option.minimum,
                !handle && option.sliderValue == option.maximum,
                style()};
    }

    // `where` is the look of `option`, which the paint has already.
    const Picture& picture(Picture& kept, const QStyleOptionSlider& option, const Look& where,
                           QStyle::SubControls parts)
    {
        const Key key = keyOf(option, where, parts);
        if (!(kept.key == key)) {
            kept = painted(option, parts);
            kept.key = key;
        }
        return kept;
    }

    // Whether the style's groove, and its handle put on it, are the bar it paints
    // whole, the same wherever the handle is: tried once for each style.
    bool paintsByParts(const QStyleOptionSlider& option)
    {
        if (m_triedStyle == style())
            return m_byParts;
        const int span = option.maximum - option.minimum;
        if (span < 3 || option.rect.isEmpty() || style()->styleHint(QStyle::SH_ScrollBar_Transient, &option, this) ||
            devicePixelRatioF() != qRound(devicePixelRatioF()))
            return false;
        m_triedStyle = style();
        // A pixmap may hold an opaque picture in another format than it was given.
        const auto same = [](const QPixmap& one, const QPixmap& other) {
            return one.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
                   other.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        };
        const auto composesWhole = [&](const QStyleOptionSlider& at, const Picture& groove, const Picture& handle) {
            QImage byParts(groove.pixmap.size(), QImage::Format_ARGB32_Premultiplied);
            byParts.setDevicePixelRatio(groove.pixmap.devicePixelRatio());
            byParts.fill(Qt::transparent);
            {
                QPainter painter(&byParts);
                compose(painter, at, look(at), groove, handle, true);
            }
            return !handle.pixmap.isNull() && same(QPixmap::fromImage(byParts), painted(at, QStyle::SC_All).pixmap);
        };
        // In between, and at the end, where a log's handle meets the lower arrow.
        QStyleOptionSlider one = option, other = option, end = option;
        one.sliderPosition = one.sliderValue = option.minimum + span / 3;
        other.sliderPosition = other.sliderValue = option.minimum + 2 * span / 3;
        end.sliderPosition = end.sliderValue = option.maximum;
        const Picture groove = painted(one, kGroove), handle = painted(one, QStyle::SC_ScrollBarSlider),
                      elsewhere = painted(other, QStyle::SC_ScrollBarSlider);
        m_byParts = handle.offset == elsewhere.offset && same(handle.pixmap, elsewhere.pixmap) &&
                    same(groove.pixmap, painted(other, kGroove).pixmap) && composesWhole(one, groove, handle) &&
                    composesWhole(end, painted(end, kGroove), painted(end, QStyle::SC_ScrollBarSlider));
        return m_byParts;
    }

    Look m_painted;
    QPointer<const QStyle> m_triedStyle;
    bool m_byParts = false;
    bool m_held = false, m_changedWhileHeld = false;
    Picture m_groove, m_handle;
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
    std::optional<LogScrollBar::Hold> held;
    if (auto* bar = dynamic_cast<LogScrollBar*>(verticalScrollBar()))
        held.emplace(*bar);
    QTextDocument* document = this->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // Only the last line is looked at, so an append costs the same however long the log is.
    const bool lastLineEmpty = document->lastBlock().length() <= 1;
    if (!hasLongParagraph(text)) {
        cursor.insertText(lastLineEmpty ? text + u'\n' : u'\n' + text);
        putCaret(*this, cursor);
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
    putCaret(*this, cursor);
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
