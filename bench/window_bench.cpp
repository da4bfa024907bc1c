// The window program under measurement, on whatever Qt platform is set:
//   window_bench startup        shows the window as the program does, then closes it at once
//   window_bench query PLATE    types PLATE, clicks 查询, prints the milliseconds from the click to the
//                               end of the query's handling (summary written, button back), then closes
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "window/main_window.h"
#include "window/start.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool query = std::strcmp(argv[1], "query") == 0 && argc == 3;
    const QString plate = query ? QString::fromLocal8Bit(argv[2]) : QString();
    QElapsedTimer clock;
    return kestrane::startProgram(argc, argv, [&](kestrane::MainWindow& w, kestrane::Globals& g) {
        if (!query) {
            kestrane::MainWindow* window = &w;
            QTimer::singleShot(0, window, [window] { window->close(); });
            return;
        }
        auto* edit = static_cast<QLineEdit*>(w.control(kestrane::Control::PlateEdit));
        auto* button = static_cast<QPushButton*>(w.control(kestrane::Control::QueryButton));
        edit->setFocus();
        edit->insert(plate);
        kestrane::MainWindow* window = &w;
        kestrane::Globals* globals = &g;
        QElapsedTimer* started = &clock;
        QTimer::singleShot(0, window, [window, globals, started, button] {
            started->start();
            button->click();
            auto* poll = new QTimer(window);
            poll->setTimerType(Qt::PreciseTimer);
            QObject::connect(poll, &QTimer::timeout, window, [window, globals, started, button, poll] {
                if (globals->query->queryBusy != 0 || !button->isEnabled()) return;
                poll->stop();
                std::printf("%.3f\n", static_cast<double>(started->nsecsElapsed()) / 1e6);
                std::fflush(stdout);
                window->close();
            });
            poll->start(1);
        });
    });
}
