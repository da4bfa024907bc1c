// Takes a picture of the real window after a demo query: screenshot OUT.png PLATE
// (the site comes from KESTRANE_SITE_URL; run it on the offscreen platform or under Xvfb).
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "window/main_window.h"
#include "window/start.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshot OUT.png PLATE\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString plate = QString::fromLocal8Bit(argv[2]);
    bool saved = false;
    kestrane::startProgram(argc, argv, [&](kestrane::MainWindow& w, kestrane::ProgramState& program) {
        auto* edit = static_cast<QLineEdit*>(w.control(kestrane::Control::PlateEdit));
        edit->setFocus();
        edit->insert(plate);
        static_cast<QPushButton*>(w.control(kestrane::Control::QueryButton))->click();
        // Once the query and the site's data time are done (or after 15 s), take the picture.
        kestrane::MainWindow* window = &w;
        kestrane::ProgramState* state = &program;
        auto* poll = new QTimer(window);
        auto* waited = new int(0);
        QObject::connect(poll, &QTimer::timeout, window, [=, &saved] {
            const bool busy = state->query->queryBusy || window->timer(kestrane::Control::StartTimer)->isActive() ||
                              state->time->fetch.downloader.busy();
            if (busy && ++*waited < 300) return;
            poll->stop();
            delete waited;
            QTimer::singleShot(300, window, [=, &saved] {
                saved = window->grab().save(out);
                window->close();
            });
        });
        poll->start(50);
    });
    return saved ? 0 : 1;
}
