// Ten thousand connection tests in a row through the fake connector in the real
// window: nothing may stay alive and the heap may not creep.
#include "gui_test.h"

#include <fake/FakeConnector.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kTests = 10'000;
constexpr int kBatch = 100;

// Bytes the program holds on the heap now (freed blocks not counted).
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace

class SoakTest : public QObject {
    Q_OBJECT

    // Runs the tests in batches; `between` runs after each batch.
    template <class F>
    static void runTests(Window& w, fake::Connector& connector, F between)
    {
        auto& button = w.child<QPushButton>("Button2");
        for (int i = 1; i <= kTests; ++i) {
            button.click();
            if (i % kBatch == 0) {
                QCOMPARE(fake::Connector::liveLinks(), 0);
                QCOMPARE(fake::Connector::livePackets(), 0);
                connector.calls.clear(); // the fake's own record is not the program's memory
                QCoreApplication::processEvents();
                between(i);
            }
        }
    }

private slots:
    void initTestCase() { qputenv("COMRT_REGISTRY", "/nonexistent"); }

    void manyTestsInARow()
    {
        fake::Connector connector;
        connector.script.response = {0, u"CONNECTION OK", 0, u"PINPAD\r\nTERMINAL 40000013\r\nOK"};
        Window w;
        w.form().hide(); // memory is measured here, not painting: each line would be painted at once
        w.child<QPushButton>("Button2").click();
        connector.calls.clear();
        QCoreApplication::processEvents();
        const size_t start = heapInUse();
        const int linesPerTest = w.log().size();
        runTests(w, connector, [](int) {});
        QCOMPARE(w.log().size(), linesPerTest * (kTests + 1));
        // Only the log itself may grow: a bound per line that it holds.
        const double perLine = double(heapInUse() - std::min(heapInUse(), start)) / (linesPerTest * kTests);
        qInfo("heap growth per log line: %.0f bytes", perLine);
        QVERIFY2(perLine < 1024, qPrintable(QString("%1 bytes per line").arg(perLine)));
    }

    void manyTestsWithTheLogClearedBetweenBatches()
    {
        fake::Connector connector;
        Window w;
        w.form().hide();
        size_t warm = 0;
        size_t peak = 0;
        runTests(w, connector, [&](int done) {
            w.click("Button1");
            QCoreApplication::processEvents();
            if (done == 10 * kBatch)
                warm = heapInUse();
            peak = std::max(peak, heapInUse());
        });
        const size_t end = heapInUse();
        qInfo("heap after warm-up %zu, at the end %zu, peak %zu", warm, end, peak);
        QVERIFY2(end <= warm + 256 * 1024, qPrintable(QString("grew by %1 bytes").arg(qint64(end) - qint64(warm))));
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<SoakTest>(); }

#include "soak_test.moc"
