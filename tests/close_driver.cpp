// Runs the program as a user would, then closes its window in the middle of something:
//   close_driver PLATE download   closes 300 ms after the query starts (the download still runs)
//   close_driver PLATE box        closes while the no-record box shows
//   close_driver PLATE body       closes once part of the body is in the work file (the transfer still
//                                 runs); prints "work file there, N body bytes in" first ("no work
//                                 file" if none came within 10 s)
//   close_driver PLATE stuck      closes 300 ms after the query starts, while a download handler is held
//                                 inside its gate, using the window, past the close's bound
// Prints "closing" just before it closes, and "window freed" if the window goes while that handler
// still runs; the program's exit status is this process's.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lookup/query.h"
#include "platform/files.h"
#include "window/main_window.h"
#include "window/start.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const QString plate = QString::fromLocal8Bit(argv[1]);
    const bool atBox = std::strcmp(argv[2], "box") == 0;
    const bool stuck = std::strcmp(argv[2], "stuck") == 0;
    const bool atBody = std::strcmp(argv[2], "body") == 0;
    return kestrane::startProgram(argc, argv, [&](kestrane::MainWindow& w, kestrane::ProgramState& program) {
        auto* edit = static_cast<QLineEdit*>(w.control(kestrane::Control::PlateEdit));
        edit->setFocus();
        edit->insert(plate);
        static_cast<QPushButton*>(w.control(kestrane::Control::QueryButton))->click();
        if (stuck) {
            QObject::connect(&w, &QObject::destroyed, [] {
                std::puts("window freed");
                std::fflush(stdout);
            });
            std::thread([&w, gate = program.query->fetch.gate] {
                if (!gate->enter()) return;
                for (;;) {
                    (void)w.getText(kestrane::Control::PlateEdit);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }).detach();
        }
        const std::string workFile = program.settings.runDirectory + kestrane::kQueryWorkFile;
        const kestrane::Download* download = &program.query->fetch.downloader;
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [=, &w, ticks = 0]() mutable {
            bool boxShown = false;
            for (QWidget* t : QApplication::topLevelWidgets())
                boxShown |= qobject_cast<QMessageBox*>(t) && t->isVisible();
            const int32_t received = kestrane::doneLength(*download);
            const bool inBody = received > 0 && kestrane::fileExists(workFile);
            ++ticks;
            if (!(atBody ? inBody || ticks >= 200 : atBox ? boxShown : ticks >= 6)) return;
            if (atBody && inBody) std::printf("work file there, %d body bytes in\n", static_cast<int>(received));
            if (atBody && !inBody) std::puts("no work file");
            poll->stop();
            std::puts("closing");
            std::fflush(stdout);
            w.close();
        });
        poll->start(50);
    });
}
