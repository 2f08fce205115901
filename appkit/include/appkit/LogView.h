// A log view: lines appended at its end, each shown whole. Qt lays out a line
// without a break in time that grows with the square of its length, so a long
// line is shown as rows of at most kRowLength characters; each row after the
// first is a continuation of its line, marked so, and a copy of the view gives
// the lines back whole, without the marks.
#pragma once

#include <QPlainTextEdit>

namespace appkit {

class LogView : public QPlainTextEdit {
public:
    // Laid out in a few milliseconds: on two cores 4096 characters took 5 ms,
    // 32,768 took 39 ms and 131,072 took 580 ms.
    static constexpr int kRowLength = 4096;
    // What stands at the start of a continuation row, in bold grey.
    static constexpr char16_t kContinuation = u'\u00BB';

    explicit LogView(QWidget* parent = nullptr);

    // Appends `text` as a new last line (its '\n's start lines of their own),
    // after whatever the view holds, the operator's typing included; the caret
    // goes to its end.
    void appendLine(const QString& text);
    // Paints what the lines appended since the last paint changed, now, without
    // handling any pending input: the next line may be minutes away.
    void paintNewLines();

    // The view's text as its lines are, whole: a copy of everything.
    QString wholeText() const;

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

} // namespace appkit
