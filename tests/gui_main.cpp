// Entry of the Qt Test programs: the real application object (apartment joined,
// error box installed), then the test class that the program defines.
#include "gui_test.h"

#include <appkit/Application.h>

#include <QTest>

int main(int argc, char** argv)
{
    appkit::Application application(argc, argv);
    auto test = makeGuiTest();
    return QTest::qExec(test.get(), argc, argv);
}
