// The program's start routine.
#pragma once

#include <functional>
#include <string>

namespace kestrane {

class MainWindow;
struct Globals;

// Starts the platform, creates the global state, loads the main window (its created handler runs before
// it shows), runs the message loop until the window is closed, then releases the globals. Returns 0.
// afterShown, when given, runs once the window shows (for drivers that act as a user would).
int startProgram(int argc, char** argv, const std::function<void(MainWindow&, Globals&)>& afterShown = {});

// A fatal platform error: the error box where a display exists, the same text on stderr, and the end
// of the process with status -1, without releasing the globals.
[[noreturn]] void fatalError(const std::string& message);

}  // namespace kestrane
