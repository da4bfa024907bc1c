// The floor for start-up: a minimal Qt Widgets program showing what the main window shows at its first
// paint (the same captions, the list's column titles, in the same fonts, font substitutions, sizes and
// style), as plain labels and buttons. It leaves at the end of the first paint (see first_paint.h).
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QWidget>

#include "first_paint.h"

namespace {

QFont font(const QString& face, int pixelHeight, bool bold) {
    QFont f(face);
    f.setPixelSize(pixelHeight);
    f.setBold(bold);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString kai = QStringLiteral("楷体_GB2312");
    const QString song = QStringLiteral("宋体");
    QFont::insertSubstitutions(kai, {QStringLiteral("KaiTi"), QStringLiteral("AR PL UKai CN"),
                                     QStringLiteral("AR PL UKai TW"), QStringLiteral("AR PL UKai")});
    QFont::insertSubstitutions(song, {QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                                      QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW"),
                                      QStringLiteral("AR PL UMing")});
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    p.setColor(QPalette::Window, QColor(240, 240, 244));
    p.setColor(QPalette::Button, QColor(232, 231, 240));
    QApplication::setPalette(p);

    QWidget w;
    w.setWindowTitle(QStringLiteral("KestraneV1.0            软件主页：http://kestrane.example"));
    w.setFixedSize(860, 468);
    auto* prompt = new QLabel(QStringLiteral("请输入小型车-车牌号：川E"), &w);
    prompt->setFont(font(kai, 29, true));
    prompt->setGeometry(19, 5, 379, 40);
    const std::pair<const char*, QRect> buttons[] = {
        {"查询", {488, 8, 80, 33}}, {"查询其它", {631, 394, 100, 33}}, {"软件主页", {747, 394, 100, 33}}};
    for (const auto& [text, place] : buttons) {
        auto* b = new QPushButton(QString::fromUtf8(text), &w);
        b->setFont(font(kai, place.width() == 80 ? 24 : 19, true));
        b->setGeometry(place);
    }
    const char* titles[] = {"                    违章原因", "      违章时间", "        违章地点", "违章代码",
                            "     采集部门", " 扣分", "大约罚款"};
    const int widths[] = {276, 126, 155, 60, 115, 49, 60};
    int x = 6;
    for (int i = 0; i < 7; ++i) {
        auto* t = new QLabel(QString::fromUtf8(titles[i]), &w);
        t->setFont(font(song, 12, false));
        t->setGeometry(x, 49, widths[i], 18);
        x += widths[i];
    }
    new bench::FirstPaint(&w, [] { bench::printStartAndExit(); });
    w.show();
    return QApplication::exec();
}
