// The program's start routine on Windows.
#pragma once

#include <cstddef>

namespace kestrane {

// Initialises the common controls and COM, creates the global state, loads the main window (its
// created handler runs before it shows), runs the message loop until the window is closed, then
// releases the program's state. Returns 0. A window that cannot be had is a fatal error: "载入启动窗口失败".
int startProgram();

// A fatal platform error: the same text on stderr and in the error box, shown on the calling thread
// (any thread), then the end of the process with status -1, without releasing the program's state. A second
// fatal error on another thread waits for the first to end the process. Allocates nothing before the
// first caller is settled, so a failed allocation can reach it. The message is UTF-8.
[[noreturn]] void fatalError(const char* message);

// When another thread has met a fatal error, waits for it to end the process; else returns at once.
// For places that would end the process themselves.
void waitForFatalError();

// The fatal error of a failed allocation of bytes: "分配 <bytes> 字节内存失败!". Allocates nothing.
[[noreturn]] void allocationFailed(std::size_t bytes);

}  // namespace kestrane
