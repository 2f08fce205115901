// Baseline: the same controls built with plain Qt, none of our layers.
#include "FirstPaint.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // On the application, the filter sees the events of all widgets; it goes in before show() so
    // that the first paint cannot slip past it.
    application.installEventFilter(new QuitOnFirstPaint(&application));
    QWidget window;
    window.setWindowTitle("Test Marend for Selvo (Norbex >= 1.0.13)");
    window.setFixedSize(576, 534);
    QFont font("Liberation Sans");
    font.setPixelSize(11);
    // Set before the controls exist: they inherit the window's font, and the labels replace it
    // with the bold copy.
    window.setFont(font);
    QFont bold = font;
    bold.setBold(true);

    // The controls are locals declared after their parent, so they are destroyed before it and the
    // window never deletes one itself.
    QGroupBox group("Log list", &window);
    group.setGeometry(123, 3, 446, 420);
    QPlainTextEdit log(&group);
    // Relative to the group: x 2 inside a group at 123 is 125 in the window, and 2 + 442 leaves 2
    // of its 446 pixels free.
    log.setGeometry(2, 15, 442, 403);
    log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPushButton test("Connection Test ", &window);
    test.setGeometry(8, 8, 106, 25);
    QPushButton clear("Clear log", &window);
    clear.setGeometry(8, 40, 106, 25);
    QLineEdit terminal("40000013", &window);
    terminal.setGeometry(223, 497, 121, 21);
    QLineEdit port("5", &window);
    port.setGeometry(223, 457, 121, 21);
    port.setEnabled(false);
    QCheckBox usePort("Use COM Port", &window);
    usePort.setGeometry(352, 460, 97, 17);
    QLabel hint(QString::fromUtf8("IP-параметры подключения пинпада задаются в файле Norbex.xml"), &window);
    hint.setGeometry(125, 432, 441, 13);
    hint.setFont(bold);
    QLabel portLabel("COM Port:", &window);
    portLabel.setGeometry(157, 460, 59, 13);
    portLabel.setFont(bold);
    QLabel terminalLabel("TERMINAL ID:", &window);
    terminalLabel.setGeometry(133, 499, 85, 13);
    terminalLabel.setFont(bold);
    window.show();
    return application.exec();
}
