// The log and the error box in a locale whose 8-bit code page is not UTF-8
// (run by CTest under generated ru_RU.CP1251 and ru_RU.KOI8-R locales): every
// character the code page has is shown as itself, every other one as '?'.
#include "gui_test.h"

#include <fake/FakeConnector.h>

#include <QTemporaryDir>

#include <clocale>
#include <cstring>
#include <langinfo.h>

using fake::Connector;

class LocaleTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_emptyRegistry;

    static bool cp1251() { return std::strcmp(nl_langinfo(CODESET), "CP1251") == 0; }
    // CP1251 has the euro sign and the ellipsis, KOI8-R has neither; neither has CJK.
    static QString euro() { return cp1251() ? "€" : "?"; }

private slots:
    void initTestCase()
    {
        qputenv("COMRT_REGISTRY", m_emptyRegistry.path().toLocal8Bit());
        const char* codeset = nl_langinfo(CODESET);
        qInfo("locale %s, code page %s", std::setlocale(LC_CTYPE, nullptr), codeset);
        QVERIFY2(std::strcmp(codeset, "CP1251") == 0 || std::strcmp(codeset, "KOI8-R") == 0,
                 "run with LC_ALL=ru_RU.CP1251 or ru_RU.KOI8-R and LOCPATH at the generated locales");
    }

    void responseFieldsShowWhatTheCodePageCanShow()
    {
        Connector connector;
        connector.script.response = {0, u"Текст €中", 0, u"ЧЕК\r\nОдобрено"};
        Window w;
        w.click("Button2");
        const QStringList log = w.log();
        QCOMPARE(log[8], "> FpResponse.TextResponse = \"Текст " + euro() + "?\"");
        QCOMPARE(log[10], QString("> FpResponse.ReceiptData = \"ЧЕК"));
        QCOMPARE(log[11], QString("Одобрено\""));
    }

    void aCutIsMarkedWithWhatTheCodePageHas()
    {
        Connector connector;
        connector.script.response = {0, std::u16string((1 << 20) + 904, u'Ж'), 0, u""};
        Window w;
        w.click("Button2");
        QCOMPARE(w.log()[8], "> FpResponse.TextResponse = \"" + QString(1 << 20, u'Ж') + (cp1251() ? "…" : "...") +
                                 "\" (904 more characters)");
    }

    void errorTextsShowTheSameWay()
    {
        Connector connector;
        connector.script.exchangeResult = 3;
        connector.script.description = u"Терминал занят";
        connector.script.failures["FreeResources"] = {E_FAIL, u"Ошибка порта €"};
        Window w;
        QCOMPARE(w.clickCollectingBoxes("Button2"), QStringList{"Ошибка порта " + euro() + "."});
        QVERIFY(w.log().contains("> Error(3): \"Терминал занят\""));
    }

    void typedTerminalIdTravelsInTheCodePage()
    {
        Connector connector;
        Window w;
        w.child<QLineEdit>("Edit__TERMINAL_ID").setText("Ж1");
        w.click("Button2");
        QCOMPARE(connector.find("Set_TerminalID")->text, std::u16string(u"0")); // not a number: the default
    }
};

std::unique_ptr<QObject> makeGuiTest() { return std::make_unique<LocaleTest>(); }

#include "locale_test.moc"
