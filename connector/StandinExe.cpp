// The Windows stand-in as a local-server EXE: the same objects as its DLL, served by
// LocalServerWindows.c, which its objects hold while they live.
#include "LocalServerWindows.h"
#include "Objects.h"

int main(int argc, char** argv)
{
    standin::g_serverHold = {localServerHold, localServerRelease};
    return localServerMain(argc, argv);
}
