/* A vendor's installer, as the technician's path meets one: it copies the
 * connector DLL it is given (a Windows path) into the program folder of its
 * own kind (a 32-bit setup's is "Program Files (x86)") and registers it with
 * the regsvr32 of its own kind, then exits with regsvr32's status.
 *
 *   setup.exe DLL */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    wchar_t folder[MAX_PATH], installed[MAX_PATH], command[2 * MAX_PATH];
    /* %ProgramFiles% and the system folder are those of the setup's own kind under WOW64. */
    if (!ExpandEnvironmentStringsW(L"%ProgramFiles%\\Pinpad Vendor", folder, MAX_PATH))
        return 3;
    CreateDirectoryW(folder, NULL);
    swprintf(installed, MAX_PATH, L"%ls\\connector.dll", folder);
    if (!CopyFileW(argv[1], installed, FALSE)) {
        fwprintf(stderr, L"setup: cannot copy %ls to %ls (error %lu)\n", argv[1], installed, GetLastError());
        return 4;
    }
    swprintf(command, 2 * MAX_PATH, L"regsvr32.exe /s \"%ls\"", installed);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &started))
        return 5;
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(started.hProcess, &status);
    wprintf(L"installed %ls\n", installed);
    return (int)status;
}
