// Kestrane: the window program for Windows (its operator new is in winwindow/allocation.cpp).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/library_search.h"
#include "winwindow/start.h"

namespace {

// What follows the program's name on the command line, without the blanks around it. (The shell's
// parser would load the shell's library for this alone, at every start.)
std::wstring arguments() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    std::wstring rest = p;
    while (!rest.empty() && (rest.back() == L' ' || rest.back() == L'\t')) rest.pop_back();
    return rest;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Before anything loads a DLL: the common controls', the themes' and libcurl's system DLLs are
    // delay-loaded, the shell's loaded when needed.
    kestrane::restrictLibrarySearch();
    // Asked from a terminal, the version needs no window.
    const std::wstring args = arguments();
    if (args == L"--version" || args == L"-V") {
        std::fputs("Kestrane " KESTRANE_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return kestrane::startProgram();
}
