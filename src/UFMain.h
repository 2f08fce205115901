// The main window: its controls, the log, and the connection test that runs
// when the operator presses "Connection Test ".
#pragma once

#include "Norbex_TLB.h"

#include <appkit/Form.h>
#include <appkit/LogView.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdint>
#include <string>

class TFMain : public appkit::Form {
public:
    TFMain();
    ~TFMain() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    // Appends `text` as a new last line of the log view.
    void AddToLog(const std::string& text);

private:
    void Button2Click(QObject* sender);
    void Button1Click(QObject* sender);
    void CheckBox_Use_COM_PortClick(QObject* sender);

    void ClearVars();
    bool IsSetVars() const;
    bool DoInit();
    int32_t DoInitResources();
    int32_t DoSetChannelTerminalParam();
    void DoFreeResources();
    void DoDone();
    int32_t DoTestConn();
    bool DoParsing();

    void LogErrorDescription(int32_t code);
    void LogTextField(const char* label, std::u16string_view value);
    ISAPacket& Response() const;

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

    comrt::ComPtr<NorbexInterface> FpINorbexInterface;
    comrt::ComPtr<ISAPacket> FpRequest;
    comrt::ComPtr<ISAPacket> FpResponse;
};

extern TFMain* FMain;
