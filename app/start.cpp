/*
 * Holds the process's fatal-error path and its start sequence. fatalError prints the text to
 * stderr, shows a modal error box at most once and only when a QApplication exists, then ends the
 * process at once with status -1. startProgram checks for a display before any QApplication is
 * built, sets up fonts and globals, creates and shows the main window, hands it to an optional
 * callback and runs the event loop; the window is destroyed before the globals are released.
 */
#include "app/start.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "app/main_window.h"
#include "app/program.h"

namespace kestrane {

namespace {

// On Unix other than macOS, a non-empty QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY counts as a
// display, so QT_QPA_PLATFORM=offscreen passes without X.
bool displayAvailable() {
#if defined(__unix__) && !defined(__APPLE__)
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (platform && *platform) || (x11 && *x11) || (wayland && *wayland);
#else
    return true;
#endif
}

}  // namespace

void fatalError(const std::string& message) {
    // Guards against re-entry: a fatal error raised while the box is open only prints and exits.
    static bool inside = false;
    const std::string text = "运行时出错!\r\n\r\n错误信息：" + message + "\r\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    if (!inside && qApp) {
        inside = true;
        QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
    }
    // _Exit runs no destructors or atexit handlers.
    std::_Exit(-1);
}

int startProgram(int argc, char** argv, const std::function<void(MainWindow&, Globals&)>& afterShown) {
    // Runs before the QApplication exists, so qApp is null and only the stderr text appears.
    if (!displayAvailable()) fatalError("载入启动窗口失败");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrane"));
    QApplication::setQuitOnLastWindowClosed(true);
    installFontFaces();
    auto g = initGlobals();
    {
        MainWindow window(*g);
        applyVisualStyle();
        window.runCreatedHandler();
        window.show();
        if (afterShown) afterShown(window, *g);
        QApplication::exec();
    }
    releaseGlobals(g);
    return 0;
}

}  // namespace kestrane
