// The reference for start-up: a minimal Qt Widgets program that shows one empty window of the main
// window's size and closes it at once.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setFixedSize(860, 468);
    w.show();
    QTimer::singleShot(0, &w, [&w] { w.close(); });
    return QApplication::exec();
}
