// The cost of one log append as the log grows: it must stay flat, since an
// append looks only at the last line; how much of it is the immediate paint;
// what a long receipt costs, and a text of 256 KiB and 1 MiB of each shape
// (no break, LF lines, CR LF lines, one character a line), which grows
// linearly; and the longest single layout step of a long line.
#include <LogFormat.h>
#include <UFMain.h>

#include <appkit/Application.h>

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

#include <benchmark/benchmark.h>

namespace {

appkit::FormHolder<TFMain>* g_form = nullptr;

void BM_AddToLog(benchmark::State& state)
{
    TFMain& form = *g_form->get();
    auto* memo = form.findChild<QPlainTextEdit*>("Memo__LOG");
    const auto lines = static_cast<int>(state.range(0));
    QString text;
    text.reserve(lines * 40);
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("> FpINorbexInterface.Exchange() = %1\n").arg(i);
    memo->setPlainText(text);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        form.AddToLog("> FpResponse.TextResponse = \"APPROVED\"");
        // Keeps the log at its size: the appended line goes again, untimed.
        state.PauseTiming();
        QTextCursor cursor(memo->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::PreviousBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        state.ResumeTiming();
    }
    state.counters["lines"] = lines;
}
BENCHMARK(BM_AddToLog)->Arg(100)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The part of each append that shows the line at once: one repaint of the log
// view, which draws only the lines in sight, so it does not grow with the log.
void BM_ImmediatePaintOfALine(benchmark::State& state)
{
    auto* memo = g_form->get()->findChild<QPlainTextEdit*>("Memo__LOG");
    QString text;
    for (int i = 0; i < state.range(0); ++i)
        text += QStringLiteral("> FpINorbexInterface.Exchange() = %1\n").arg(i);
    memo->setPlainText(text);
    memo->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    for (auto _ : state)
        memo->viewport()->repaint();
    state.counters["lines"] = double(state.range(0));
}
BENCHMARK(BM_ImmediatePaintOfALine)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A connector text as the test steps log it: bounded, then appended.
void appendField(TFMain& form, std::u16string_view text)
{
    const LogText shown = LogField(text);
    form.AddToLog(Format("%s %s = \"%s\"", {'>', "FpResponse.ReceiptData", shown.shown}) + shown.note);
}

// Puts the log back at 100 lines, untimed.
void logOf100Lines(benchmark::State& state, QPlainTextEdit* memo)
{
    state.PauseTiming();
    QString text;
    for (int i = 0; i < 100; ++i)
        text += QStringLiteral("> FpINorbexInterface.Exchange() = %1\n").arg(i);
    memo->setPlainText(text);
    state.ResumeTiming();
}

// A receipt of 40-character lines (38 and CR LF), shown whole: the cost grows
// with its length, line by line, up to the whole-text bound of 1 MiB.
void BM_AppendReceipt(benchmark::State& state)
{
    TFMain& form = *g_form->get();
    auto* memo = form.findChild<QPlainTextEdit*>("Memo__LOG");
    std::u16string receipt;
    while (receipt.size() < size_t(state.range(0)))
        receipt += std::u16string(38, u'R') + u"\r\n";
    receipt.resize(size_t(state.range(0)));
    for (auto _ : state) {
        logOf100Lines(state, memo);
        appendField(form, receipt);
    }
    state.counters["characters"] = double(state.range(0));
}
BENCHMARK(BM_AppendReceipt)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A text of one of four shapes, its length given: whatever its breaks, it is
// shown whole, and appending it costs time linear in its length.
std::u16string shaped(int shape, size_t length)
{
    std::u16string text;
    text.reserve(length);
    switch (shape) {
    case 0: text.assign(length, u'N'); break; // no break at all: one line, shown as rows
    case 1: // lines that end in LF alone: one line of the log, the LFs shown as pictures
        while (text.size() < length)
            text += std::u16string(39, u'F') + u'\n';
        break;
    case 2: // 40-character lines, CR LF
        while (text.size() < length)
            text += std::u16string(38, u'R') + u"\r\n";
        break;
    default: // one character a line
        while (text.size() < length)
            text += u"c\r\n";
        break;
    }
    text.resize(length);
    return text;
}

void BM_AppendText(benchmark::State& state)
{
    TFMain& form = *g_form->get();
    auto* memo = form.findChild<QPlainTextEdit*>("Memo__LOG");
    const std::u16string text = shaped(int(state.range(0)), size_t(state.range(1)));
    for (auto _ : state) {
        logOf100Lines(state, memo);
        appendField(form, text);
    }
    state.counters["characters"] = double(state.range(1));
}
BENCHMARK(BM_AppendText)
    ->ArgNames({"shape", "characters"})
    ->ArgsProduct({{0, 1, 2, 3}, {256 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

// The longest single layout step of a long line: each row of it is laid out on
// its own (as the view does when it comes into sight), and the slowest is
// reported; none may take 100 ms, so that the window answers meanwhile.
void BM_LongestRowLayout(benchmark::State& state)
{
    TFMain& form = *g_form->get();
    auto* memo = form.findChild<QPlainTextEdit*>("Memo__LOG");
    const std::u16string text = shaped(int(state.range(0)), 1 << 20);
    double longestMs = 0;
    for (auto _ : state) {
        logOf100Lines(state, memo);
        appendField(form, text);
        state.PauseTiming();
        QAbstractTextDocumentLayout* layout = memo->document()->documentLayout();
        for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
            QElapsedTimer timer;
            timer.start();
            benchmark::DoNotOptimize(layout->blockBoundingRect(block));
            longestMs = std::max(longestMs, double(timer.nsecsElapsed()) / 1e6);
        }
        state.ResumeTiming();
    }
    state.counters["longest_row_ms"] = longestMs;
}
BENCHMARK(BM_LongestRowLayout)->ArgName("shape")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    appkit::Application application(argc, argv);
    auto form = appkit::createForm<TFMain>();
    form->show();
    g_form = &form;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
