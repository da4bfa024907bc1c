// Takes a picture of the real window after a demo query: screenshot OUT.png PLATE
// (the site comes from KESTRANE_SITE_URL; run it on the offscreen platform or under Xvfb).
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "app/main_window.h"
#include "app/program.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshot OUT.png PLATE\n");
        return 2;
    }
    QApplication app(argc, argv);
    using namespace kestrane;
    installFontFaces();
    auto g = initGlobals();
    int rc = 1;
    {
        MainWindow window(*g);
        applyVisualStyle();
        window.runCreatedHandler();
        window.show();
        auto* plate = static_cast<QLineEdit*>(window.control(Control::编辑框1));
        plate->setFocus();
        plate->insert(QString::fromLocal8Bit(argv[2]));
        static_cast<QPushButton*>(window.control(Control::查询按钮))->click();
        QElapsedTimer t;
        t.start();
        // Wait for the query and the site's data time, then a little for the paint.
        while (t.elapsed() < 15000 &&
               (g->query->queryBusy || window.timer(Control::时钟1)->isActive() || g->time->timeDownloader.busy())) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        QTimer::singleShot(300, [&] {
            rc = window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
            window.close();
        });
        QApplication::exec();
    }
    releaseGlobals(g);
    return rc;
}
