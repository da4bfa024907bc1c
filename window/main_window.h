// The main window: thirteen controls (ten visible, three timers) at fixed places, wired to the
// program's handlers. It implements the window's operations for the logic; operations that come from
// a download thread are carried to the UI thread in order (see UiBridge).
#pragma once

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QValidator>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "program/program.h"
#include "program/window_ops.h"
#include "window/list_model.h"
#include "window/ui_bridge.h"

class QMessageBox;

namespace kestrane {

QString fromGbk(const Text& gbk);
Text toGbk(const QString& text);
// The length of a text in GBK bytes, or -1 when a character has no GBK form.
int gbkLength(const QString& text);

// Holds the plate box to a number of GBK bytes, as the system's edit box limits its text: inserted
// text is cut to what still fits, and an insertion of which nothing fits is refused.
class GbkLengthValidator : public QValidator {
public:
    GbkLengthValidator(int maxBytes, QObject* parent) : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int& pos) const override;
    // The text the box held before the change being validated.
    void setAccepted(const QString& text) { accepted_ = text; }

private:
    int maxBytes_;
    QString accepted_;
};

class PlateEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit PlateEdit(QWidget* parent);
    std::function<void(int32_t keyCode, int32_t modifiers)> onKeyDown;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    GbkLengthValidator* validator_;
};

// A timer with the period semantics of the program: the current period again changes nothing.
class TimerControl : public QObject {
    Q_OBJECT
public:
    explicit TimerControl(QObject* parent);
    void setPeriod(int32_t ms);
    int32_t period() const { return period_; }
    bool isActive() const { return timer_.isActive(); }
    // Changes whenever the timer is started again.
    int runId() const { return timer_.timerId(); }
signals:
    void tick();

private:
    QTimer timer_;
    int32_t period_ = 0;
};

class MainWindow : public QWidget, public WindowOps {
    Q_OBJECT
public:
    explicit MainWindow(ProgramState& program, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The created handler's place in loading: after the controls exist, before the window is shown.
    void runCreatedHandler();
    // Makes ready ahead, while the user has not acted yet, what the first query would otherwise make
    // ready as it runs: the conversion from GBK to Unicode, and the glyphs of the program's own texts
    // (the status line's, the data time's, the list's digits and the reasons of the code table) in the
    // fonts they show in. Glyphs of other characters a page brings are loaded as they first show.
    void prepareAhead();

    // WindowOps.
    void setDisabled(Control c, int disabled) override;
    int getDisabled(Control c) override;
    Text getText(Control c) override;
    void setText(Control c, const Text& text) override;
    void setCaption(Control c, const Text& text) override;
    void setPeriod(Control c, int32_t ms) override;
    void setPosition(Control c, int32_t position) override;
    void listDeleteAll(Control c) override;
    void listInsertItem(Control c, int32_t index, Text title) override;
    void listSetItemText(Control c, int32_t row, int32_t column, Text text) override;
    void setFocus(Control c) override;
    void messageBox(const Text& text, int flags, const Text& caption) override;
    void processEvents() override;
    void shellOpen(int verb, const Text& target) override;

    // The controls, for tests and screenshots.
    QWidget* control(Control c) const;
    TimerControl* timer(Control c) const;
    ListModel* listModel() const { return model_; }
    int32_t positionAsSet(Control c) const;

    static QString caption();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    bool onUiThread() const;
    // Runs f on the UI thread: at once there, else in order through the bridge, waiting for it.
    void onUi(const std::function<void()>& f);
    // The steps of construction.
    void setupFrame();
    void createControls();
    void placeControls();
    void setupLooks();
    void setupList();
    void wireEvents();
    // Runs f on the UI thread: at once there, else queued through the bridge in order, without waiting.
    void inOrder(std::function<void()> f);
    // A list change: made at once on the UI thread; from another thread it joins the batch of list
    // changes queued last, as long as nothing else was queued after that batch and it has not run yet.
    void changeList(ListChange change);
    // Ends the open batch of list changes: whatever is queued next runs after it.
    void closeListBatch();
    // Draws pieces[next] off the screen, then the next piece once the loop has run again.
    void drawAhead(std::shared_ptr<std::vector<std::pair<QFont, QString>>> pieces, size_t next);
    void placeOnScreen();
    // Keeps the outer size, frame included, at 860 x 468 with the frame the window system gives.
    void fitFrame();

    ProgramState& program_;
    UiBridge bridge_;
    QLabel* plateLabel_;
    PlateEdit* plateEdit_;
    QPushButton* queryButton_;
    QLabel* dataTimeLabel_;
    QProgressBar* dataTimeBar_;
    QTableView* list_;
    ListModel* model_;
    QLabel* statusLabel_;
    QProgressBar* queryBar_;
    QPushButton* otherQueriesButton_;
    QPushButton* homePageButton_;
    TimerControl* startTimer_;
    TimerControl* dataTimeTimer_;
    TimerControl* queryTimer_;
    std::array<int32_t, 2> positionsAsSet_{};  // positions of DataTimeProgress and QueryProgress as set, 0 .. 32767
    std::vector<QMessageBox*> boxes_;
    bool destroyed_ = false;
    struct ListBatch {
        std::vector<ListChange> changes;
    };
    std::mutex listMutex_;
    std::shared_ptr<ListBatch> openListBatch_;  // guarded by listMutex_, as are its changes
};

// Gives a message box's buttons their Chinese texts ("确定").
void labelButtons(QMessageBox& box);

// The themed look of the program: Fusion with a palette of its own.
void applyVisualStyle();
// Maps the font faces the program names to what the system has, where they are missing.
void installFontFaces();

}  // namespace kestrane
