#include "UConst.h"
#include "UFMain.h"

#include <appkit/Application.h>

int main(int argc, char** argv)
{
    appkit::Application application(argc, argv);
    application.SetIcon(UConst::kIconName, UConst::kIconResource);
    application.CreateForm(FMain);
    application.Run();
    return 0;
}
