// Baseline: an empty Qt window of the same size.
#include "FirstPaint.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.installEventFilter(new QuitOnFirstPaint(&application));
    QWidget window;
    window.setFixedSize(576, 534);
    window.show();
    return application.exec();
}
