// Kestrane: the window program for Windows (its operator new is in winwindow/allocation.cpp).
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "winwindow/start.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Asked from a terminal, the version needs no window.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const bool version =
        argv && argc == 2 && (std::wcscmp(argv[1], L"--version") == 0 || std::wcscmp(argv[1], L"-V") == 0);
    LocalFree(argv);
    if (version) {
        std::fputs("Kestrane " KESTRANE_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return kestrane::startProgram();
}
