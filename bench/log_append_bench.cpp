// The cost of one log append as the log grows: it must stay flat, since an
// append looks only at the last line; how much of it is the immediate paint;
// and what a long receipt and a runaway line cost.
#include <LogFormat.h>
#include <UFMain.h>

#include <appkit/Application.h>

#include <QPlainTextEdit>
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

// One line without a break: past 4096 characters it is cut, so that a line of
// 1,000,000 costs what one of 4096 does (plus reading it once).
void BM_AppendOneLongLine(benchmark::State& state)
{
    TFMain& form = *g_form->get();
    auto* memo = form.findChild<QPlainTextEdit*>("Memo__LOG");
    const std::u16string line(size_t(state.range(0)), u'L');
    for (auto _ : state) {
        logOf100Lines(state, memo);
        appendField(form, line);
    }
    state.counters["characters"] = double(state.range(0));
}
BENCHMARK(BM_AppendOneLongLine)->Arg(4096)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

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
