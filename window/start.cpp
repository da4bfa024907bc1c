#include "window/start.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/download.h"
#include "program/program.h"
#include "window/main_window.h"

namespace kestrane {

namespace {

const char kFatalHead[] = "运行时出错!\r\n\r\n错误信息：";
const char kFatalTail[] = "\r\n";
const char kNoWindow[] = "载入启动窗口失败";

// The first fatal error ends the process; one that comes while a thread is ending it only waits, and
// one on the thread that is ending it (the box failing) ends it at once.
std::atomic<bool> fatalTaken{false};
thread_local bool fatalOnThisThread = false;
char fatalMessage[512];  // the first fatal error's message, written once, before the box is asked for

// Where the error box can show: the application object while the message loop can run, and its thread.
std::mutex uiMutex;
QObject* uiObject = nullptr;
std::thread::id uiThread;
bool boxAsked = false;    // a box was asked for from another thread
bool boxShowing = false;  // UI thread only

void writeFatalText(const char* message) {
    std::fputs(kFatalHead, stderr);
    std::fputs(message, stderr);
    std::fputs(kFatalTail, stderr);
    std::fflush(stderr);
}

[[noreturn]] void waitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// UI thread only.
[[noreturn]] void showFatalBox() {
    boxShowing = true;
    fatalOnThisThread = true;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"),
                    QString::fromUtf8(kFatalHead) + QString::fromUtf8(fatalMessage) + QString::fromUtf8(kFatalTail),
                    QMessageBox::Ok);
    labelButtons(box);
    box.exec();
    std::_Exit(-1);
}

// Qt ends the process with a message of its own when it cannot reach the window system (no display, a
// display nobody serves, a platform plugin that is missing or fails). While the application object is
// made, Qt's messages are held back: a fatal one is the program's failure to load its window, the
// others go out as usual once the application stands.
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};
std::mutex heldMutex;
std::vector<HeldMessage> held;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) fatalError(kNoWindow);
    std::lock_guard lock(heldMutex);
    held.push_back({type, context.file, context.line, context.function, context.category, text});
}

void releaseMessages(QtMessageHandler previous) {
    qInstallMessageHandler(previous);
    std::vector<HeldMessage> messages;
    {
        std::lock_guard lock(heldMutex);
        messages.swap(held);
    }
    for (const HeldMessage& m : messages) qt_message_output(m.type, {m.file, m.line, m.function, m.category}, m.text);
}

// Calls then() once, as soon as the window's first paint is over.
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                then_();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> then_;
};

}  // namespace

void fatalError(const char* message) {
    if (fatalOnThisThread) {  // failing again on the way out: nothing more can be shown
        writeFatalText(message);
        std::_Exit(-1);
    }
    fatalOnThisThread = true;
    if (fatalTaken.exchange(true)) waitForTheEnd();  // another thread is ending the process
    std::strncpy(fatalMessage, message, sizeof fatalMessage - 1);
    writeFatalText(fatalMessage);
    std::unique_lock lock(uiMutex);
    if (uiObject) {
        if (std::this_thread::get_id() == uiThread) {
            lock.unlock();
            showFatalBox();
        }
        // Widgets live on the UI thread: the box shows there, and this thread waits for the end.
        boxAsked = true;
        QMetaObject::invokeMethod(
            uiObject, [] { showWaitingFatalError(); }, Qt::QueuedConnection);
        lock.unlock();
        waitForTheEnd();
    }
    std::_Exit(-1);
}

void showWaitingFatalError() {
    if (!fatalTaken || boxShowing) return;
    // The thread that took the fatal path asks for the box in a moment, unless it ends the process itself.
    for (;;) {
        {
            std::lock_guard lock(uiMutex);
            if (boxAsked) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    showFatalBox();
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

int startProgram(int argc, char** argv, const std::function<void(MainWindow&, ProgramState&)>& afterShown) {
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    QApplication app(argc, argv);
    releaseMessages(previous);
    {
        std::lock_guard lock(uiMutex);
        uiObject = &app;
        uiThread = std::this_thread::get_id();
    }
    QApplication::setApplicationName(QStringLiteral("Kestrane"));
    // The installed desktop entry's name without ".desktop": the Wayland app id, and what the desktop
    // matches the window to its entry by.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRANE_APP_ID));
    QApplication::setQuitOnLastWindowClosed(true);
    installFontFaces();
    applyVisualStyle();  // before any control exists: none is polished twice
    auto program = makeProgramState();
    {
        // libcurl and the libraries it needs load on a thread of their own once the window has painted
        // for the first time, and the window makes ready what its first query needs: neither the start
        // nor the first click waits for them.
        std::jthread preload;
        MainWindow window(*program);
        new AfterFirstPaint(&window, [&preload, &window] {
            preload = std::jthread(preloadDownloads);
            window.prepareAhead();
        });
        window.runCreatedHandler();
        window.show();
        if (afterShown) afterShown(window, *program);
        QApplication::exec();
        showWaitingFatalError();  // one that came as the loop ended
        std::lock_guard lock(uiMutex);
        uiObject = nullptr;  // from here on a fatal error ends the process without the box
    }
    releaseProgramState(program);
    return 0;
}

}  // namespace kestrane
