// One connection test through the real window with each example connector,
// built out of tree from the installed kit by examples_test.sh, which names
// them in EXAMPLE_CONNECTORS (paths apart by colons), with what each answers
// in EXAMPLE_ANSWERS (apart by colons too).
#include "gui_test.h"

#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

class ExamplesTest : public QObject {
    Q_OBJECT

private slots:
    void eachExampleRunsAConnectionTest_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("answer");
        const QStringList libraries = qEnvironmentVariable("EXAMPLE_CONNECTORS").split(':', Qt::SkipEmptyParts);
        const QStringList answers = qEnvironmentVariable("EXAMPLE_ANSWERS").split(':', Qt::SkipEmptyParts);
        QCOMPARE(libraries.size(), answers.size());
        for (qsizetype i = 0; i < libraries.size(); ++i)
            QTest::newRow(qPrintable(libraries[i].section('/', -1))) << libraries[i] << answers[i];
    }

    void eachExampleRunsAConnectionTest()
    {
        QFETCH(QString, library);
        QFETCH(QString, answer);
        testsupport::PrivateRegistry registry(library.toStdString(), {CLASS_NorbexLink, CLASS_SAPacket});
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList());
        const QStringList log = w.log();
        QVERIFY2(log.contains("> FpINorbexInterface.Exchange() = 0"), qPrintable(log.join('\n')));
        QVERIFY2(log.contains("> FpResponse.TextResponse = \"" + answer + "\""), qPrintable(log.join('\n')));
        QCOMPARE(log.last(), QString("> FpINorbexInterface.FreeResources()"));
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<ExamplesTest>(); }

#include "examples_test.moc"
