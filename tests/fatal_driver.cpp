// Runs the program and makes an allocation fail in it, then answers the fatal box:
//   fatal_driver thread BYTES   asks for BYTES with new on a thread of its own, as a download would
//   fatal_driver ui BYTES       asks for BYTES with new on the UI thread, from a timer
//   fatal_driver close BYTES    closes the window while a download handler runs, inside its gate; the
//                               handler asks for BYTES with new while the close waits for it
// Once the error box shows, prints "box: TITLE|TEXT|BUTTON TEXTS" on one line (line breaks as \n) and
// presses its button. The program's exit status is this process's.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "window/main_window.h"
#include "window/start.h"

namespace {

std::atomic<char*> kept{nullptr};  // the allocation is used, so that it cannot be left out

void allocate(std::size_t bytes) { kept = new char[bytes]; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    return kestrane::startProgram(argc, argv, [&](kestrane::MainWindow& w, kestrane::ProgramState& program) {
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [poll] {
            for (QWidget* t : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(t);
                if (!box || !box->isVisible()) continue;
                poll->stop();
                QStringList buttons;
                for (QAbstractButton* b : box->buttons()) buttons << b->text();
                QString line = box->windowTitle() + "|" + box->text() + "|" + buttons.join(",");
                line.replace("\r", "\\r").replace("\n", "\\n");
                std::printf("box: %s\n", line.toUtf8().constData());
                std::fflush(stdout);
                box->buttons().first()->click();
                return;
            }
        });
        poll->start(20);
        if (mode == "thread") {
            std::thread([bytes] { allocate(bytes); }).detach();
        } else if (mode == "ui") {
            QTimer::singleShot(0, &w, [bytes] { allocate(bytes); });
        } else if (mode == "close") {
            static std::atomic<bool> closing{false};
            std::thread([bytes, gate = program.query->fetch.gate] {
                if (!gate->enter()) return;
                while (!closing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close waits for it now
                allocate(bytes);
            }).detach();
            QTimer::singleShot(100, &w, [&w] {
                closing = true;
                w.close();
            });
        }
    });
}
