// Tells the running Kestrane window that it was moved to a monitor of another DPI, as Windows does:
// first WM_GETDPISCALEDSIZE (the size it wants at that DPI), then WM_DPICHANGED with a suggested
// rectangle at the given place and of that size. The two messages carry pointers, so their data is
// put into the window's process. Prints "size=WIDTH,HEIGHT", the size the window asked for.
//   dpi_change_driver DPI LEFT TOP
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: dpi_change_driver DPI LEFT TOP\n", stderr);
        return 2;
    }
    const int dpi = std::atoi(argv[1]);
    const int left = std::atoi(argv[2]);
    const int top = std::atoi(argv[3]);
    HWND window = FindWindowW(L"KestraneMainWindow", nullptr);
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid)) {
        std::fputs("no window\n", stderr);
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    void* remote =
        process ? VirtualAllocEx(process, nullptr, sizeof(RECT), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) : nullptr;
    if (!remote) {
        std::fputs("no memory in the window's process\n", stderr);
        return 1;
    }
    auto send = [&](UINT msg, WPARAM wp) {
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(window, msg, wp, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 20000,
                                   &result) != 0;
    };
    SIZE size{0, 0};
    if (!WriteProcessMemory(process, remote, &size, sizeof size, nullptr) ||
        !send(WM_GETDPISCALEDSIZE, static_cast<WPARAM>(dpi)) ||
        !ReadProcessMemory(process, remote, &size, sizeof size, nullptr)) {
        std::fputs("WM_GETDPISCALEDSIZE failed\n", stderr);
        return 1;
    }
    const RECT suggested{left, top, left + size.cx, top + size.cy};
    if (!WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr) ||
        !send(WM_DPICHANGED, MAKEWPARAM(dpi, dpi))) {
        std::fputs("WM_DPICHANGED failed\n", stderr);
        return 1;
    }
    std::printf("size=%ld,%ld\n", size.cx, size.cy);
    return 0;
}
