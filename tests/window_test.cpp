// The main window on the offscreen platform, against the fixture site over loopback.
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fixture_site.h"
#include "platform/files.h"
#include "program/program.h"
#include "window/main_window.h"

using namespace kestrane;

// Runs a program to its end, at most timeoutMs, with the test's environment and output; its exit
// status, or -1. A plain fork and exec: ThreadSanitizer stays out of the child as it starts.
int runProgram(const std::vector<std::string>& args, int timeoutMs) {
    // The argument pointers point into the caller's strings, which stay alive until this function
    // returns. The cast is only there because execv takes non-const pointers. The closing null
    // pointer is what tells execv where the list ends.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // A failed fork returns -1, the same value as a timeout or an abnormal end, so a caller sees
    // only success or not.
    if (pid < 0) return -1;
    if (pid == 0) {
        // execv does no PATH search, so args[0] must already be a path to the program. It inherits
        // this process's environment, so a variable set with qputenv just before reaches the
        // child. On success execv does not return.
        execv(argv[0], argv.data());
        // _exit rather than exit, so the child does not run the parent's exit handlers or flush
        // stdio buffers copied from it. 127 is the usual status for a program that could not be
        // started.
        _exit(127);
    }
    int status = 0;
    QElapsedTimer waited;
    waited.start();
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 20 ms. With
    // timeoutMs of 60000, that is about 3000 checks before giving up.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (waited.elapsed() > timeoutMs) {
            // After SIGKILL, the blocking waitpid reaps the child so it does not stay behind as a
            // zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        // qSleep blocks without running the event loop. Nothing in the window is processed while
        // the child runs.
        QTest::qSleep(20);
    }
    // Only a normal exit yields a status: exit(0) gives 0, while death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Receives the URLs the window opens "in the default browser".
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Filled in the order the handler receives the URLs.
    QList<QUrl> urls;
public slots:
    // Must be a slot named exactly as the method name given to QDesktopServices::setUrlHandler,
    // because Qt invokes it by that name.
    void open(const QUrl& url) { urls.append(url); }
};

// Each test function gets a fresh ProgramState and MainWindow from init and loses them in cleanup.
// The fixture site and the two temporary folders live for the whole run.
class WindowTest : public QObject {
    Q_OBJECT

private:
    // Set as XDG_CONFIG_HOME in initTestCase, before any program state reads the configuration.
    test::TempDir config_;
    test::TempDir cache_;    // the user's cache folder: the work files go to its kestrane folder
    QElapsedTimer created_;  // since the created handler ran
    test::FixtureSite* site_ = nullptr;
    // Declared before w_, so the window, which holds a reference to this state, is destroyed
    // first. cleanup keeps the same order by hand.
    std::unique_ptr<ProgramState> program_;
    std::unique_ptr<MainWindow> w_;

    // These casts take on trust that control() returns a widget of the named kind for each
    // Control; nothing checks it.
    QLineEdit* plate() const { return static_cast<QLineEdit*>(w_->control(Control::PlateEdit)); }
    QPushButton* button(Control c) const { return static_cast<QPushButton*>(w_->control(c)); }
    QLabel* label(Control c) const { return static_cast<QLabel*>(w_->control(c)); }
    QString status() const { return label(Control::StatusLabel)->text(); }
    // Types text into the focused plate box, key by key (a Chinese character as one key press, as an
    // input method delivers it).
    void typeText(const QString& text) {
        // A surrogate pair is taken as one step, so a character outside the BMP goes in as a
        // single key event carrying its whole text.
        for (qsizetype i = 0; i < text.size();) {
            const qsizetype n = text[i].isHighSurrogate() ? 2 : 1;
            const QString ch = text.mid(i, n);
            // ASCII goes through keyClick, which maps the character to a key code. Any other
            // character goes as a raw press and release with key 0 and the text attached, as an
            // input method commits it.
            if (ch[0].unicode() < 0x80) {
                QTest::keyClick(plate(), ch[0].toLatin1());
            } else {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, ch);
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, ch);
                QApplication::sendEvent(plate(), &press);
                QApplication::sendEvent(plate(), &release);
            }
            i += n;
        }
    }
    void typePlate(const QString& text) {
        // Selecting all and pressing Delete clears old text through the editor's own key handling,
        // so the box's change checks run, unlike setText.
        plate()->setFocus();
        plate()->selectAll();
        QTest::keyClick(plate(), Qt::Key_Delete);
        typeText(text);
    }
    // Waits until the query's end handling is over.
    bool waitQueryEnd(int ms = 15000) {
        // Both must hold: the query counter back at zero and the downloader idle. The default
        // gives them 15 s.
        return QTest::qWaitFor(
            [&] { return program_->query->queryBusy == 0 && !program_->query->fetch.downloader.busy(); }, ms);
    }
    QMessageBox* openBox() const {
        // Only visible boxes count, so a box already dismissed but not yet destroyed is not
        // returned.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
        }
        return nullptr;
    }

private slots:
    // The environment is set before the site starts and before any init makes program state, so
    // every test reads the same folders and site URL.
    void initTestCase() {
        // No registry file of the user running the tests: no proxy unless a test names one.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_.path()));
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache_.path()));
        site_ = new test::FixtureSite();
        qputenv("KESTRANE_SITE_URL", site_->url().c_str());
        // Fonts and style are installed once for the whole run, not per test.
        installFontFaces();
        applyVisualStyle();
    }
    // Runs after the last cleanup, so no window or program state still uses the site.
    void cleanupTestCase() { delete site_; }
    void init() {
        // Set again before every test, so options changed by one test do not carry into the next.
        setNetworkOptions(20480, 50, 1);
        // The tests count the site's requests from zero, as enterStartsQueryLikeAClick checks
        // before anything is sent.
        site_->reset();
        program_ = makeProgramState();
        w_ = std::make_unique<MainWindow>(*program_);
        w_->runCreatedHandler();
        // Started right after the created handler, so elapsed() measures the delay from it, as
        // dataTimeShownAfterOneSecond needs.
        created_.start();
        w_->show();
        // Waiting for exposure and activation lets later key clicks reach a focused widget of an
        // active window.
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    }
    void cleanup() {
        // Close first, then destroy the window, then release the program state it refers to.
        w_->close();
        w_.reset();
        releaseProgramState(program_);
    }

    void startState() {
        QCOMPARE(w_->frameGeometry().size(), QSize(860, 468));
        const QIcon icon = w_->windowIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}}));
        QVERIFY(!icon.pixmap(32, 32).isNull());
        QCOMPARE(w_->windowTitle(), QStringLiteral("KestraneV1.0            软件主页：") + KESTRANE_HOME_URL);
        QVERIFY(!button(Control::QueryButton)->isEnabled());
        QCOMPARE(plate()->text(), QString());
        // Focus starts on the label, not on the edit box.
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::PlateLabel));
        QCOMPARE(w_->timer(Control::StartTimer)->period(), 1000);
        QVERIFY(w_->timer(Control::StartTimer)->isActive());
        QVERIFY(!w_->timer(Control::DataTimeTimer)->isActive());
        QCOMPARE(w_->control(Control::ResultList)->geometry(), QRect(5, 48, 845, 336));
        QCOMPARE(w_->control(Control::HomePageButton)->geometry(), QRect(747, 394, 100, 33));
        QCOMPARE(label(Control::PlateLabel)->text(), QStringLiteral("请输入小型车-车牌号：川E"));
        QCOMPARE(label(Control::PlateLabel)->textFormat(), Qt::PlainText);
        QCOMPARE(button(Control::OtherQueriesButton)->text(), QStringLiteral("查询其它"));
        QCOMPARE(button(Control::HomePageButton)->text(), QStringLiteral("软件主页"));
        // The edit box lies over the end of the label.
        const QList<QObject*> order = w_->children();
        QVERIFY(order.indexOf(w_->control(Control::PlateEdit)) > order.indexOf(w_->control(Control::PlateLabel)));
    }

    // "A1234" is five bytes and enables the button; one Backspace leaves four bytes and disables
    // it again.
    void buttonFollowsFiveBytes() {
        typePlate("A1234");
        QVERIFY(button(Control::QueryButton)->isEnabled());
        QTest::keyClick(plate(), Qt::Key_Backspace);
        QCOMPARE(plate()->text(), QStringLiteral("A123"));
        QVERIFY(!button(Control::QueryButton)->isEnabled());
    }

    // Lengths are GBK bytes, with 川 taking two. "川A12" is 2+3=5 bytes. In "川川A1" the 1 would make
    // six bytes, so it is refused. The emoji has no GBK form, so it is dropped, leaving "A123",
    // four bytes, with the button disabled.
    void byteLimit_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("six ASCII") << "A12345"
                                   << "A1234" << true;
        QTest::newRow("one Chinese, three ASCII") << "川A12"
                                                  << "川A12" << true;
        QTest::newRow("two Chinese, two ASCII") << "川川A1"
                                                << "川川A" << true;
        QTest::newRow("no GBK form") << "A12😀3"
                                     << "A123" << false;
    }
    void byteLimit() {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(bool, enabled);
        // Typing key by key lets the limit act on each character as it comes.
        typePlate(typed);
        QCOMPARE(plate()->text(), kept);
        QCOMPARE(button(Control::QueryButton)->isEnabled(), enabled);
    }

    // A paste goes in at the cursor, cut to what still fits in five bytes; the cursor stands right after
    // what went in.
    void pasteIsCutToFit_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("from");  // the cursor, or the start of the selection
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("cursor");
        // Nine characters into an empty box: only the first five fit, and the cursor ends after
        // them at 5.
        QTest::newRow("into the empty box") << "" << 0 << 0 << "A12345678"
                                            << "A1234" << 5;
        QTest::newRow("in the middle") << "AB" << 1 << 0 << "123456"
                                       << "A123B" << 4;
        QTest::newRow("at the start") << "AB" << 0 << 0 << "123456"
                                      << "123AB" << 3;
        // "A1" leaves three bytes. 川 takes two and X one, giving "A川X1" with the cursor three
        // characters in.
        QTest::newRow("a Chinese character takes two")
            << "A1" << 1 << 0 << QStringLiteral("川XYZ") << QStringLiteral("A川X1") << 3;
        // The selected "BC" is replaced: "ADE" uses three bytes, so two fit, "12", giving "A12DE".
        QTest::newRow("over a selection") << "ABCDE" << 1 << 2 << "123456"
                                          << "A12DE" << 3;
        // "A" | "A" with three bytes free takes "A12", giving "AA12A" with the cursor at 4.
        QTest::newRow("begins like the text before the cursor") << "AA" << 1 << 0 << "A1234"
                                                                << "AA12A" << 4;
        QTest::newRow("nothing fits: refused") << "A1234" << 2 << 0 << "XY"
                                               << "A1234" << 2;
    }
    void pasteIsCutToFit() {
        QFETCH(QString, before);
        QFETCH(int, from);
        QFETCH(int, selected);
        QFETCH(QString, pasted);
        QFETCH(QString, after);
        QFETCH(int, cursor);
        plate()->setFocus();
        // The starting text is set directly, so only the paste goes through the byte limit.
        plate()->setText(before);
        plate()->setCursorPosition(from);
        if (selected > 0) plate()->setSelection(from, selected);
        QApplication::clipboard()->setText(pasted);
        QTest::keyClick(plate(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(plate()->text(), after);
        QCOMPARE(plate()->cursorPosition(), cursor);
        // Checked only when the paste changed something: the button is enabled exactly when the
        // text is five GBK bytes long.
        if (after != before) QCOMPARE(button(Control::QueryButton)->isEnabled(), gbkLength(after) == 5);
    }

    void enterStartsQueryLikeAClick_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier);
        QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
    void enterStartsQueryLikeAClick() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        typePlate("a123");
        // With four characters, every Enter variant leaves the query counter at zero and sends
        // nothing.
        QTest::keyClick(plate(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(program_->query->queryBusy == 0);
        QCOMPARE(site_->requests().size(), size_t(0));  // four characters: nothing
        QTest::keyClicks(plate(), "4");
        QTest::keyClick(plate(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The query upper-cases the plate, so the typed "a1234" reads "A1234" afterwards.
        QCOMPARE(plate()->text(), QStringLiteral("A1234"));
        QVERIFY(waitQueryEnd());
        QCOMPARE(site_->requests().size(), size_t(1));
        QCOMPARE(status(), QStringLiteral("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
    }

    void nothingStartsWhileAQueryRuns() {
        // The test ends this download itself with cancel, and the status then shows the
        // network-error text.
        typePlate("EHANG");
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        QCOMPARE(status(), QStringLiteral("川EEHANG 违章数据获取中......"));
        QVERIFY(!button(Control::QueryButton)->isEnabled());
        QTest::qWait(50);  // the text-changed event of the upper-cased plate keeps the button disabled
        QVERIFY(!button(Control::QueryButton)->isEnabled());
        // Both Enter and a click during the running query must leave the site with one request, as
        // the check after 100 ms shows.
        QTest::keyClick(plate(), Qt::Key_Return);
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return site_->requests().size() >= 1; }, 5000));
        QTest::qWait(100);
        QCOMPARE(site_->requests().size(), size_t(1));
        // Edited down to three characters while it runs: enabled after the end, until the next change.
        QTest::keyClick(plate(), Qt::Key_Backspace);
        // "EHANG" becomes "EHA", and the failure text at the end names 川EEHA: the plate is read as
        // it stands when the query ends.
        QTest::keyClick(plate(), Qt::Key_Backspace);
        program_->query->fetch.downloader.cancel(2000);
        QVERIFY(waitQueryEnd());
        // The enabling comes with the end handling, so it is polled rather than checked at once.
        QTRY_VERIFY(button(Control::QueryButton)->isEnabled());
        QCOMPARE(status(), QStringLiteral("网络出错，无法获取 川EEHA 违章数据！"));
        // The next edit brings the byte rule back: "EH" is two bytes, so the button is disabled.
        QTest::keyClick(plate(), Qt::Key_Backspace);
        QVERIFY(!button(Control::QueryButton)->isEnabled());
    }

    void tabCycle() {
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::PlateLabel));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::PlateLabel));  // Shift+Tab from PlateLabel: nothing
        // Tab from the label goes to OtherQueriesButton and then around the loop back to it.
        const Control forward[] = {Control::OtherQueriesButton, Control::ResultList, Control::PlateEdit,
                                   Control::HomePageButton,
                                   Control::OtherQueriesButton};  // the disabled QueryButton is skipped
        for (Control c : forward) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), w_->control(c));
        }
        typePlate("A1234");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::QueryButton));
        // Shift+Tab from the enabled query button returns to the edit box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::PlateEdit));
    }

    // The list's model keeps the rules every view relies on, checked by Qt's model tester at each change.
    void listModelKeepsTheRules() {
        // Trace: "first", then "before it" at 0, then index 9 past the end appends, then "in
        // between" at 1. That gives before it, in between, first, past the end. Valid columns are
        // 0 to 6, so column 7 and row 4 are refused.
        ListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // removeAll on an empty model must also keep the tester content.
        model.removeAll();
        model.insertAt(-1, "first");
        model.insertAt(0, "before it");
        model.insertAt(9, "past the end");
        model.insertAt(1, "in between");
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.cell(0, 0), QStringLiteral("before it"));
        QCOMPARE(model.cell(3, 0), QStringLiteral("past the end"));
        QVERIFY(model.setCell(1, 6, "200"));
        QVERIFY(model.setCell(3, 0, QString()));
        QVERIFY(!model.setCell(4, 0, "x"));
        QVERIFY(!model.setCell(0, 7, "x"));
        QVERIFY(!model.setCell(-1, 0, "x"));
        QCOMPARE(model.cell(1, 6), QStringLiteral("200"));
        QCOMPARE(model.data(model.index(1, 6), Qt::DisplayRole).toString(), QStringLiteral("200"));
        model.removeAll();
        QCOMPARE(model.rowCount(), 0);
        model.insertAt(0, "again");
        QCOMPARE(model.rowCount(), 1);
    }

    // Changes made as a batch end as they would one by one, whatever mix of rows at the end, rows in
    // between, cells and removals they are; rows for the end go in filled, with one notice per run.
    void listBatchMakesTheChangesInOrder_data() {
        QTest::addColumn<QStringList>("start");
        QTest::addColumn<QStringList>("changes");  // "+INDEX TITLE", "=ROW COLUMN TEXT", "-"
        // Counts rowsInserted signals from the batch alone.
        QTest::addColumn<int>("insertNotices");
        // Every row goes in at the end, and the change to row 0 falls inside the same run, so one
        // notice covers all three rows. Index 9 is past the end, so it appends too.
        QTest::newRow("rows filled at the end")
            << QStringList{} << QStringList{"+-1 a", "=0 1 a1", "=0 6 a6", "+-1 b", "=1 2 b2", "=0 3 a3", "+9 c"} << 1;
        // "+2 b" goes in before a, which ends the run. The second insert is a notice of its own,
        // after which a sits at row 3.
        QTest::newRow("after rows there were")
            << QStringList{"x", "y"} << QStringList{"+-1 a", "=2 1 a1", "+2 b", "=3 4 ?", "=2 1 b1"} << 2;
        QTest::newRow("a change of an older row ends the run")
            << QStringList{"x"} << QStringList{"+-1 a", "=0 1 x1", "+-1 b", "=1 1 a1"} << 2;
        QTest::newRow("cells that are not there")
            << QStringList{"x"} << QStringList{"+-1 a", "=2 0 no", "=1 7 no", "=-1 0 no", "=1 -1 no", "+-1 b"} << 1;
        // The removal splits a from b, and "+0 c" is an insert in front, so there are three
        // notices. "=1 5 no" finds no second row.
        QTest::newRow("removal in between")
            << QStringList{"x"} << QStringList{"+-1 a", "-", "+-1 b", "=0 5 b5", "=1 5 no", "+0 c"} << 3;
        // a and b go in one at a time, and c and d form one run at the end: 3 notices. c sits at
        // row 4 after a, b, x and y.
        QTest::newRow("inserted in front, then at the end")
            << QStringList{"x", "y"} << QStringList{"+0 a", "=0 2 a2", "+1 b", "+-1 c", "=4 3 c3", "+-5 d"} << 3;
    }
    void listBatchMakesTheChangesInOrder() {
        QFETCH(QStringList, start);
        QFETCH(QStringList, changes);
        QFETCH(int, insertNotices);
        ListModel oneByOne, batched;
        // Only the batched model is watched by the tester; the other serves as the expected
        // result.
        QAbstractItemModelTester tester(&batched, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (const QString& title : start) {
            oneByOne.insertAt(-1, title);
            batched.insertAt(-1, title);
        }
        std::vector<ListChange> batch;
        for (const QString& c : changes) {
            // mid(1) drops the sign character and the fields split on blanks, so titles and texts
            // here contain none.
            const QStringList f = c.mid(1).split(' ');
            if (c[0] == '-') {
                oneByOne.removeAll();
                batch.push_back({ListChange::Kind::RemoveAll, 0, 0, {}});
            } else if (c[0] == '+') {
                oneByOne.insertAt(f[0].toInt(), f[1]);
                batch.push_back({ListChange::Kind::Insert, f[0].toInt(), 0, f[1]});
            } else {
                oneByOne.setCell(f[0].toInt(), f[1].toInt(), f[2]);
                batch.push_back({ListChange::Kind::SetCell, f[0].toInt(), f[1].toInt(), f[2]});
            }
        }
        // Attached after the start rows, so only the batch's own inserts are counted.
        QSignalSpy inserted(&batched, &QAbstractItemModel::rowsInserted);
        batched.apply(batch);
        QCOMPARE(batched.rowCount(), oneByOne.rowCount());
        for (int r = 0; r < oneByOne.rowCount(); ++r) {
            for (int col = 0; col < ListModel::kColumns; ++col) QCOMPARE(batched.cell(r, col), oneByOne.cell(r, col));
        }
        QCOMPARE(inserted.size(), insertNotices);
    }

    // A download thread's writes are queued, not waited for, yet they take effect in the order made,
    // list changes among captions included, and a read of that thread sees all its earlier writes.
    void downloadThreadChangesKeepTheirOrder() {
        QStringList seen;  // the status line each time rows go in
        // The lambda reads the status line at each insert, so seen records the caption in effect
        // when that row arrived. It captures seen by reference, hence the disconnect before the
        // test returns.
        connect(w_->listModel(), &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex&, int first, int last) {
            for (int r = first; r <= last; ++r) seen << QString::number(r) + ":" + status();
        });
        w_->setCaption(Control::StatusLabel, "start");
        QVERIFY(!button(Control::QueryButton)->isEnabled());
        std::atomic<bool> written{false};
        std::atomic<int> disabledSeen{-1};
        std::thread download([&] {
            w_->listInsertItem(Control::ResultList, -1, "r0");
            w_->setCaption(Control::StatusLabel, "after r0");
            w_->listInsertItem(Control::ResultList, -1, "r1");
            w_->listSetItemText(Control::ResultList, 1, 2, "c");
            w_->setCaption(Control::StatusLabel, "after r1");
            w_->listInsertItem(Control::ResultList, -1, "r2");
            // 0 means not disabled: this enables the button from the download thread.
            w_->setDisabled(Control::QueryButton, 0);  // it starts greyed out
            written = true;
            disabledSeen = w_->getDisabled(Control::QueryButton);
        });
        while (!written) std::this_thread::yield();  // all of it queued before the UI thread runs any
        // QTRY runs the event loop while it waits, and that is what applies the queued writes.
        QTRY_VERIFY(disabledSeen != -1);
        download.join();
        disconnect(w_->listModel(), nullptr, this, nullptr);
        QCOMPARE(disabledSeen, 0);
        // Trace: r0 arrives while the caption is still "start", r1 after "after r0", and r2 after
        // "after r1".
        QCOMPARE(seen, (QStringList{"0:start", "1:after r0", "2:after r1"}));
        QCOMPARE(w_->listModel()->cell(1, 2), QStringLiteral("c"));
        QCOMPARE(status(), QStringLiteral("after r1"));
    }

    void wholeQueryFillsList() {
        // The rows come from the download thread through the bridge: the model keeps the rules there too.
        QAbstractItemModelTester tester(w_->listModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        typePlate("a1234");
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        QVERIFY(waitQueryEnd());
        ListModel* m = w_->listModel();
        // Four records, each taking a filled row followed by an empty one, give 8 rows.
        QCOMPARE(m->rowCount(), 8);
        QCOMPARE(m->cell(0, 0), QStringLiteral("驾驶人未按规定使用安全带"));
        QCOMPARE(m->cell(0, 6), QStringLiteral("200"));
        QCOMPARE(m->cell(2, 5), QStringLiteral("3"));
        QCOMPARE(m->cell(6, 0), QStringLiteral("无原因，请查看违章代码！"));
        for (int r = 1; r < 8; r += 2) {
            for (int c = 0; c < 7; ++c) QCOMPARE(m->cell(r, c), QString());
        }
        QCOMPARE(status(), QStringLiteral("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
        QCOMPARE(w_->positionAsSet(Control::QueryProgress), 100);
        QVERIFY(button(Control::QueryButton)->isEnabled());
        // The work folder is the kestrane folder inside the XDG cache set in initTestCase.
        QCOMPARE(program_->settings.runDirectory, cache_.file("kestrane"));
        QVERIFY(!fileExists(cache_.file("kestrane/WZ.txt")));
    }

    // While a page comes in slowly the bar shows how far it is, not just nothing and then all: ESLOW
    // sends 100 bytes of its page, then holds the rest back.
    void queryBarFollowsASlowPage() {
        auto* bar = static_cast<QProgressBar*>(w_->control(Control::QueryProgress));
        // Starts with the current value, so the list also holds what the bar showed before the
        // click.
        QList<int> shown{bar->value()};
        connect(bar, &QProgressBar::valueChanged, this, [&](int v) { shown.append(v); });
        typePlate("ESLOW");
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        const bool between = QTest::qWaitFor(
            [&] { return std::any_of(shown.begin(), shown.end(), [](int v) { return v > 0 && v < 100; }); }, 5000);
        disconnect(bar, nullptr, this, nullptr);  // closing the window ends the download
        QStringList values;
        for (int v : shown) values << QString::number(v);
        QVERIFY2(between, qPrintable("the bar showed only " + values.join(' ')));
    }

    void pageTextIsNeverMarkup() {
        plate()->setText("A1234");
        w_->setCaption(Control::StatusLabel, "<b>bold</b>");
        QCOMPARE(status(), QStringLiteral("<b>bold</b>"));
        // Plain-text format makes markup coming from a page show as literal characters.
        QCOMPARE(label(Control::StatusLabel)->textFormat(), Qt::PlainText);
        QCOMPARE(label(Control::DataTimeLabel)->textFormat(), Qt::PlainText);
    }

    // A failed download, and a page that came but is not valid UTF-8 (no result page: no "no record" box).
    void networkFailure_data() {
        QTest::addColumn<QString>("plate");
        // The fixture site answers these plates with a 404 and with a page that is not valid
        // UTF-8.
        QTest::newRow("HTTP 404") << QStringLiteral("E0404");
        QTest::newRow("not UTF-8") << QStringLiteral("EUTF8");
    }
    void networkFailure() {
        QFETCH(QString, plate);
        typePlate(plate);
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        QVERIFY(waitQueryEnd());
        // The failure text may be set after the query counts as ended, so the comparison is
        // retried.
        QTRY_COMPARE(status(), QStringLiteral("网络出错，无法获取 川E") + plate + QStringLiteral(" 违章数据！"));
        QCOMPARE(w_->listModel()->rowCount(), 0);
        QVERIFY(openBox() == nullptr);
        QVERIFY(button(Control::QueryButton)->isEnabled());
    }

    void noRecordBoxKeepsWindowUsable() {
        typePlate("C0000");
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        // The no-record box appears only once the page has been parsed, so this waits up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(openBox() != nullptr, 10000);
        QMessageBox* box = openBox();
        QCOMPARE(box->windowTitle(), QStringLiteral("无记录原因"));
        QCOMPARE(box->text(), QStringLiteral("1、恭喜你！无违章记录！\n\n2、车型或车牌号输入错误！"));
        QCOMPARE(box->icon(), QMessageBox::Information);
        QCOMPARE(box->button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
        QCOMPARE(status(), QStringLiteral("川EC0000 没有违章记录！"));
        // While it shows, the query is not over, and the window still takes input.
        QCOMPARE(program_->query->queryBusy.load(), 1);
        QVERIFY(!button(Control::QueryButton)->isEnabled());
        // A non-modal box lets the Backspace below reach the plate box.
        QVERIFY(!box->isModal());
        QTest::keyClick(plate(), Qt::Key_Backspace);
        QCOMPARE(plate()->text(), QStringLiteral("C000"));
        // Pressing OK lets the query end, after which the button comes back.
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        QVERIFY(waitQueryEnd());
        QTRY_VERIFY(button(Control::QueryButton)->isEnabled());
    }

    void columnsStayWhenRowsGo() {
        w_->listInsertItem(Control::ResultList, -1, "x");
        w_->listDeleteAll(Control::ResultList);
        auto* view = static_cast<QTableView*>(w_->control(Control::ResultList));
        QCOMPARE(w_->listModel()->rowCount(), 0);
        // Removing every row keeps the seven columns and their set widths.
        QCOMPARE(view->horizontalHeader()->count(), 7);
        const int widths[] = {276, 126, 155, 60, 115, 49, 60};
        for (int c = 0; c < 7; ++c) QCOMPARE(view->columnWidth(c), widths[c]);
        QCOMPARE(w_->listModel()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QString(20, ' ') + QStringLiteral("违章原因"));
        QCOMPARE(w_->listModel()->headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral(" 扣分"));
        QVERIFY(view->showGrid());
        QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(view->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(view->horizontalHeader()->sectionsClickable());
        QVERIFY(!view->isSortingEnabled());
    }

    void timersAndProgress() {
        TimerControl* t3 = w_->timer(Control::QueryTimer);
        w_->setPeriod(Control::QueryTimer, 100);
        QSignalSpy ticks(t3, &TimerControl::tick);
        // runId identifies one start of the timer; setting the same period again must keep it.
        const int run = t3->runId();
        w_->setPeriod(Control::QueryTimer, 100);  // the same period again: the rhythm goes on, not restarted
        QCOMPARE(t3->runId(), run);
        QVERIFY(ticks.wait(1000));
        w_->setPeriod(Control::QueryTimer, 200);  // another period restarts it
        QVERIFY(t3->isActive());
        QCOMPARE(t3->period(), 200);
        // A negative period becomes 0, which stops the timer.
        w_->setPeriod(Control::QueryTimer, -5);
        QCOMPARE(t3->period(), 0);
        QVERIFY(!t3->isActive());
        w_->setPosition(Control::QueryProgress, 150);
        // The bar shows at most 100, yet positionAsSet keeps the 150 that was asked for.
        QCOMPARE(static_cast<QProgressBar*>(w_->control(Control::QueryProgress))->value(), 100);
        QCOMPARE(w_->positionAsSet(Control::QueryProgress), 150);
        w_->setPosition(Control::QueryProgress, 40000);
        // A position of 40000 is held at 32767.
        QCOMPARE(w_->positionAsSet(Control::QueryProgress), 32767);
        w_->setPosition(Control::QueryProgress, -5);
        QCOMPARE(static_cast<QProgressBar*>(w_->control(Control::QueryProgress))->value(), 0);
    }

    void buttonsOpenPagesAndGiveFocusBack() {
        UrlCatcher catcher;
        // Routes http URLs to the catcher's open slot instead of a browser.
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        QTest::mouseClick(button(Control::OtherQueriesButton), Qt::LeftButton);
        QTest::mouseClick(button(Control::HomePageButton), Qt::LeftButton);
        // Removed before the checks, so no later code routes to the catcher once it goes out of
        // scope.
        QDesktopServices::unsetUrlHandler("http");
        QCOMPARE(catcher.urls.size(), 2);
        QCOMPARE(catcher.urls[0].toString(), QString::fromStdString(site_->url()) + "/t_Search.aspx");
        QCOMPARE(catcher.urls[1].toString(), QStringLiteral(KESTRANE_HOME_URL));
        // After either button, focus goes back to the label.
        QCOMPARE(QApplication::focusWidget(), w_->control(Control::PlateLabel));
    }

    void proxyFromRegistryFileCarriesBothDownloads() {
        test::TinyProxy proxy;
        {
            // The registry file exists only while cleanup and init re-run, which is when the proxy
            // settings are read.
            test::RegistryFileScope registry(test::proxyRegistry(proxy.port()));
            cleanup();
            init();  // the created handler reads the proxy settings
        }
        QCOMPARE(program_->settings.proxyEnabled, 1);
        typePlate("A1234");
        QTest::mouseClick(button(Control::QueryButton), Qt::LeftButton);
        QVERIFY(waitQueryEnd());
        QTRY_COMPARE_WITH_TIMEOUT(label(Control::DataTimeLabel)->text(), QStringLiteral("数据时间:2010-10-1908:30"),
                                  5000);
        QCOMPARE(status(), QStringLiteral("川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"));
        // Sorted because the two downloads may reach the proxy in either order. R_WeiFa sorts
        // before index because 'R' comes before 'i'.
        auto lines = proxy.requestLines();
        std::sort(lines.begin(), lines.end());
        QCOMPARE(lines.size(), size_t(2));
        // Through a proxy the request line carries the full URL. The plate is percent-encoded and
        // followed by %20.
        QCOMPARE(QString::fromStdString(lines[0]),
                 QString::fromStdString(
                     "GET " + site_->url() +
                     "/R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1"));
        QCOMPARE(QString::fromStdString(lines[1]),
                 QString::fromStdString("GET " + site_->url() + "/index.aspx HTTP/1.1"));
    }

    // The picture in the README is the window after the demo query: the program that took it
    // (scripts/screenshot), run here the same way, draws the same picture, pixel for pixel.
    void screenshotIsTheReadmePicture() {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer cannot start a program from a process that already runs threads; the picture
        // is the same in every build and is checked in the others.
        QSKIP("not under ThreadSanitizer");
#endif
        test::TempDir dir;
        const QString program = QString::fromStdString(dir.file("screenshot"));  // its work files go next to it
        QVERIFY(QFile::copy(KESTRANE_SCREENSHOT, program));
        const QString out = QString::fromStdString(dir.file("window.png"));
        // Set in this process, the variable reaches the child because execv passes the current
        // environment.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QCOMPARE(runProgram({program.toStdString(), out.toStdString(), "A1234"}, 60000), 0);
        // Both pictures are converted to one format, so pixel() values compare directly.
        const QImage want = QImage(KESTRANE_README_PICTURE).convertToFormat(QImage::Format_ARGB32);
        const QImage got = QImage(out).convertToFormat(QImage::Format_ARGB32);
        QVERIFY(!want.isNull());
        QVERIFY(!got.isNull());
        // Kept in the test's folder to be looked at when it differs.
        const QString kept = QDir::current().absoluteFilePath("window-drawn.png");
        QFile::remove(kept);
        // The drawn picture is kept before QCOMPARE can end the test on a size mismatch.
        if (got.size() != want.size()) QFile::copy(out, kept);
        QCOMPARE(got.size(), want.size());
        int differing = 0;
        QPoint first;
        for (int y = 0; y < got.height(); ++y) {
            for (int x = 0; x < got.width(); ++x) {
                // The position is recorded only at the first mismatch in row-by-row order; later
                // ones only raise the count.
                if (got.pixel(x, y) != want.pixel(x, y) && differing++ == 0) first = {x, y};
            }
        }
        if (differing > 0) QFile::copy(out, kept);
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 pixels differ, the first at (%2, %3); drawn: %4")
                                                .arg(differing)
                                                .arg(first.x())
                                                .arg(first.y())
                                                .arg(kept)));
    }

    void dataTimeShownAfterOneSecond() {
        QCOMPARE(label(Control::DataTimeLabel)->text(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!site_->requests().empty(), 3000);
        // The start timer's period is 1000 ms, and 900 leaves room for timer slack.
        QVERIFY2(created_.elapsed() >= 900, "the fetch starts about a second after creation, not at once");
        QTRY_COMPARE(label(Control::DataTimeLabel)->text(), QStringLiteral("数据时间:2010-10-1908:30"));
        // The first request is the index page, the one that yields the data time.
        QCOMPARE(site_->requests()[0].line, "GET /index.aspx HTTP/1.1");
        // The start timer runs once and is then stopped.
        QVERIFY(!w_->timer(Control::StartTimer)->isActive());
        // Waiting past one more period shows that no second fetch follows.
        QTest::qWait(1200);
        QCOMPARE(site_->requests().size(), size_t(1));  // once per run
    }
};

// Creates the QApplication and runs each private slot as a test, with init and cleanup around each
// one.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
