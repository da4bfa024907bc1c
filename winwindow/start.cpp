#include "winwindow/start.h"

#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/program.h"
#include "winwindow/main_window.h"

namespace kestrane {

namespace {

const char kFatalHead[] = "运行时出错!\r\n\r\n错误信息：";
const char kFatalTail[] = "\r\n";
const char kNoWindow[] = "载入启动窗口失败";

// The first fatal error ends the process; one that comes while a thread is ending it only waits, and
// one on the thread that is ending it (the box failing) ends it at once.
std::atomic<bool> fatalTaken{false};
thread_local bool fatalOnThisThread = false;
char fatalText[600];     // the box's text, UTF-8
wchar_t fatalWide[600];  // and as UTF-16

// The text goes out as it is: "\r\n" stays "\r\n".
void writeFatalText(const char* text) {
    _setmode(_fileno(stderr), _O_BINARY);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

[[noreturn]] void waitForTheEnd() {
    for (;;) Sleep(INFINITE);
}

}  // namespace

void fatalError(const char* message) {
    if (fatalOnThisThread) {  // failing again on the way out: nothing more can be shown
        writeFatalText(message);
        std::_Exit(-1);
    }
    fatalOnThisThread = true;
    if (fatalTaken.exchange(true)) waitForTheEnd();  // another thread is ending the process
    std::snprintf(fatalText, sizeof fatalText, "%s%s%s", kFatalHead, message, kFatalTail);
    writeFatalText(fatalText);
    if (MultiByteToWideChar(CP_UTF8, 0, fatalText, -1, fatalWide, static_cast<int>(std::size(fatalWide))) > 0) {
        MessageBoxW(nullptr, fatalWide, L"错误", MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
    }
    std::_Exit(-1);
}

void waitForFatalError() {
    if (fatalTaken && !fatalOnThisThread) waitForTheEnd();
}

void allocationFailed(std::size_t bytes) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + bytes % 10);
        bytes /= 10;
    } while (bytes > 0);
    const char head[] = "分配 ";
    const char tail[] = " 字节内存失败!";
    char message[sizeof head + sizeof digits + sizeof tail];
    char* out = message;
    std::memcpy(out, head, sizeof head - 1);
    out += sizeof head - 1;
    while (n > 0) *out++ = digits[--n];
    std::memcpy(out, tail, sizeof tail);  // with its terminating zero
    fatalError(message);
}

int startProgram() {
    // The themed controls (the manifest asks for version 6). The shell and COM, which only the two web
    // page buttons need, are loaded by the first of them (MainWindow::shellOpen).
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                        ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    auto program = makeProgramState();
    {
        MainWindow window(*program);
        if (!window.create()) fatalError(kNoWindow);
        // Shown and painted first: the created handler changes nothing that shows (it reads the settings,
        // clears old work files, arms the start timer and puts the focus on the label), and it runs
        // before any message is taken, so nothing the user does can come before it.
        window.show();
        window.runCreatedHandler();
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            if (window.preTranslate(m)) continue;
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        waitForFatalError();  // one that came as the loop ended
    }
    releaseProgramState(program);
    return 0;
}

}  // namespace kestrane
