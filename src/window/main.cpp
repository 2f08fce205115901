#include "UConst.h"
#include "UFMain.h"

#include <appkit/Application.h>

int main(int argc, char** argv)
{
    if (const auto status = appkit::Application::TakeArguments(argc, argv, UConst::kHelp, UConst::kVersion))
        return *status;
    appkit::Application application(argc, argv);
    application.SetIcon(UConst::kIconName, UConst::kIconResource);
    application.CreateForm(FMain);
    application.Run();
    return 0;
}
