// The Windows stand-in as a local-server EXE: the same objects as its DLL, served by LocalServerWindows.c.
#include "LocalServerWindows.h"

int main(int argc, char** argv) { return localServerMain(argc, argv); }
