// The real program's start-up, ended at its first paint.
#include "FirstPaint.h"

#include <UFMain.h>

#include <appkit/Application.h>

int main(int argc, char** argv)
{
    appkit::Application application(argc, argv);
    application.installEventFilter(new QuitOnFirstPaint(&application));
    application.CreateForm(FMain);
    application.Run();
    return 0;
}
