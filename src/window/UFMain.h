// The main window: its controls, the log, and the connection test that runs
// when the operator presses "Connection Test " (its steps: ConnectionSteps.h).
#pragma once

#include "ConnectionSteps.h"
#include "UFLineTraffic.h"

#include <appkit/Form.h>
#include <appkit/LogView.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include <cstdint>
#include <string>

class TFMain : public appkit::Form, public TestLog {
public:
    TFMain();
    ~TFMain() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    // Appends `text` as a new last line of the log view, shown at once.
    void AddToLog(const std::string& text) override;

    // Opens (or raises) "Line traffic": the last test's traffic on the connector's line.
    void ShowLineTraffic();
    TFLineTraffic& LineTraffic() { return FLineTraffic; }
    // What the log view's context menu offers, and the key that opens it from anywhere in the window.
    static constexpr const char* kLineTrafficShortcut = "Ctrl+L";

private:
    void Button2Click(QObject* sender);
    void Button1Click(QObject* sender);
    void CheckBox_Use_COM_PortClick(QObject* sender);

    QGroupBox GroupBox1;
    appkit::LogView Memo__LOG;
    QPushButton Button2;
    QLabel Label4;
    QLineEdit Edit__TERMINAL_ID;
    QLabel Label_HINT;
    QLabel Label6;
    QLineEdit Edit_COM_Port;
    QCheckBox CheckBox_Use_COM_Port;
    QPushButton Button1;
    TFLineTraffic FLineTraffic;
    QShortcut m_lineTrafficKey;

    // The connector's references and the steps of a test.
    TConnectionTest m_test{*this};
    bool m_testing = false; // Button2Click runs a test
};

extern TFMain* FMain;
