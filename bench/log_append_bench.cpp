// The cost of one log append as the log grows: it must stay flat, since an
// append looks only at the last line; and how much of it is the immediate paint.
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
