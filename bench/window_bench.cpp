// The window program under measurement, on whatever Qt platform is set:
//   window_bench paint               starts the program as it starts, and leaves at the end of the
//                                    window's first paint (see first_paint.h)
//   window_bench query PLATE [N]     300 ms after the first paint types PLATE and clicks 查询, then N
//                                    times in all (1 by default), each once the last has ended; prints
//                                    the milliseconds from each click to the end of the query's handling
//                                    (summary written, button back), one line each, then leaves
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "first_paint.h"
#include "window/main_window.h"
#include "window/start.h"

namespace {

struct Clicks {
    kestrane::MainWindow* window;
    kestrane::ProgramState* program;
    QPushButton* button;
    int left;
    QElapsedTimer clock;

    void click() {
        clock.start();
        button->click();
        auto* poll = new QTimer(window);
        poll->setTimerType(Qt::PreciseTimer);
        QObject::connect(poll, &QTimer::timeout, window, [this, poll] {
            if (program->query->queryBusy != 0 || !button->isEnabled()) return;
            poll->stop();
            poll->deleteLater();
            std::printf("%.3f\n", static_cast<double>(clock.nsecsElapsed()) / 1e6);
            std::fflush(stdout);
            if (--left > 0) {
                click();
            } else {
                std::_Exit(0);
            }
        });
        poll->start(1);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool query = std::strcmp(argv[1], "query") == 0 && argc >= 3;
    if (!query && std::strcmp(argv[1], "paint") != 0) return 2;
    const QString plate = query ? QString::fromLocal8Bit(argv[2]) : QString();
    Clicks clicks{};
    clicks.left = argc >= 4 ? std::atoi(argv[3]) : 1;
    return kestrane::startProgram(argc, argv, [&](kestrane::MainWindow& w, kestrane::ProgramState& program) {
        if (!query) {
            new bench::FirstPaint(&w, [] { bench::printStartAndExit(); });
            return;
        }
        clicks.window = &w;
        clicks.program = &program;
        clicks.button = static_cast<QPushButton*>(w.control(kestrane::Control::QueryButton));
        auto* edit = static_cast<QLineEdit*>(w.control(kestrane::Control::PlateEdit));
        new bench::FirstPaint(&w, [&clicks, edit, plate] {
            QTimer::singleShot(300, clicks.window, [&clicks, edit, plate] {
                edit->setFocus();
                edit->insert(plate);
                clicks.click();
            });
        });
    });
}
