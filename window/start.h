// The program's start routine.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrane {

class MainWindow;
struct ProgramState;

// Starts the platform, creates the global state, loads the main window (its created handler runs before
// it shows), runs the message loop until the window is closed, then releases the program's state. Returns 0.
// afterShown, when given, runs once the window shows (for drivers that act as a user would).
// When no window can be had (no display, a display nobody serves, no usable platform plugin), it is a
// fatal error: "载入启动窗口失败".
int startProgram(int argc, char** argv, const std::function<void(MainWindow&, ProgramState&)>& afterShown = {});

// A fatal platform error: the same text on stderr and, once the message loop is up, in the error box
// on the UI thread (the calling thread, if another, waits there), then the end of the process with
// status -1, without releasing the program's state. Callable from any thread; allocates nothing before the
// first caller is settled, so a failed allocation can reach it. The message is UTF-8.
[[noreturn]] void fatalError(const char* message);

// UI thread: when another thread has met a fatal error and waits for its box, shows it and ends the
// process; else returns at once. For places that would end the process or the message loop.
void showWaitingFatalError();

// The fatal error of a failed allocation of bytes: "分配 <bytes> 字节内存失败!". Allocates nothing.
[[noreturn]] void allocationFailed(std::size_t bytes);

}  // namespace kestrane
