#include "window/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFont>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "lookup/code_rules.h"
#include "lookup/messages.h"
#include "platform/config.h"
#include "platform/converter.h"
#include "window/start.h"

// The icon lives in the window library's resources, which the linker keeps only where they are named.
static void initResources() { Q_INIT_RESOURCE(kestrane); }

namespace kestrane {

namespace {

const QString kKaiFace = QStringLiteral("楷体_GB2312");
const QString kSongFace = QStringLiteral("宋体");
constexpr int kOuterWidth = 860;
constexpr int kOuterHeight = 468;
constexpr Qt::WindowFlags kWindowFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                                         Qt::MSWindowsFixedSizeDialogHint;

QFont controlFont(const QString& face, int pixelHeight, bool bold) {
    QFont f(face);
    f.setPixelSize(pixelHeight);
    f.setBold(bold);
    return f;
}

void setupLabel(QLabel* l, Qt::Alignment horizontal, const QFont& font) {
    l->setTextFormat(Qt::PlainText);  // nothing from a page is ever shown as markup
    l->setAlignment(horizontal | Qt::AlignVCenter);
    l->setWordWrap(false);
    l->setAutoFillBackground(true);
    l->setFont(font);
    l->setFocusPolicy(Qt::NoFocus);
}

void setupProgressBar(QProgressBar* b) {
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    b->setOrientation(Qt::Horizontal);
}

void setupButton(QPushButton* b, const QFont& font) {
    b->setFont(font);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setFocusPolicy(Qt::TabFocus);
}

void setupListView(QTableView* v) {
    v->setShowGrid(true);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setTabKeyNavigation(false);
    v->setSortingEnabled(false);
    v->setWordWrap(false);
    v->setCornerButtonEnabled(false);
    v->setFocusPolicy(Qt::StrongFocus);
}

void setupListHeaders(QTableView* v) {
    v->verticalHeader()->hide();
    v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    v->verticalHeader()->setDefaultSectionSize(16);
    QHeaderView* top = v->horizontalHeader();
    top->setSectionsClickable(true);  // clickable, but nothing sorts
    top->setSortIndicatorShown(false);
    top->setHighlightSections(false);
    top->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    top->setStretchLastSection(false);
    for (int c = 0; c < ListModel::kColumns; ++c) v->setColumnWidth(c, ListModel::widths()[static_cast<size_t>(c)]);
}

QPalette listPalette(QPalette p) {
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    // The selection shows only while the list has the focus.
    p.setColor(QPalette::Inactive, QPalette::Highlight, Qt::white);
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    return p;
}

QIcon programIcon() {
    [[maybe_unused]] static const bool resources = (initResources(), true);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        // Read as the PNG they are: no image plugin is loaded to find out what they might be.
        QImageReader reader(QStringLiteral(":/kestrane/icon-%1.png").arg(size), "PNG");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

// The Windows virtual-key code of a key: Enter on either keyboard is 13; the keypad's digits arrive as
// the main keyboard's, its minus, point and slash as 189, 190 and 191.
int32_t virtualKey(const QKeyEvent* e) {
    const int k = e->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) return 13;
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return 48 + (k - Qt::Key_0);
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return 65 + (k - Qt::Key_A);
    if (e->modifiers() & Qt::KeypadModifier) {
        if (k == Qt::Key_Minus) return 189;
        if (k == Qt::Key_Period) return 190;
        if (k == Qt::Key_Slash) return 191;
    }
    switch (k) {
        case Qt::Key_Backspace:
            return 8;
        case Qt::Key_Tab:
            return 9;
        case Qt::Key_Escape:
            return 27;
        case Qt::Key_Space:
            return 32;
        case Qt::Key_Left:
            return 37;
        case Qt::Key_Up:
            return 38;
        case Qt::Key_Right:
            return 39;
        case Qt::Key_Down:
            return 40;
        case Qt::Key_Delete:
            return 46;
        case Qt::Key_Home:
            return 36;
        case Qt::Key_End:
            return 35;
        case Qt::Key_Minus:
            return 189;
        case Qt::Key_Period:
            return 190;
        case Qt::Key_Slash:
            return 191;
        default:
            return 0;
    }
}

int32_t modifierMask(Qt::KeyboardModifiers m) {
    return ((m & Qt::ControlModifier) ? 1 : 0) | ((m & Qt::ShiftModifier) ? 2 : 0) | ((m & Qt::AltModifier) ? 4 : 0);
}

// The characters of a text that shows in a line (no control characters), each once, in code order. For
// texts from GBK, whose characters all lie in the Basic Multilingual Plane: no surrogate pair is split.
QString eachCharacterOnce(QString text) {
    std::sort(text.begin(), text.end());
    text.erase(std::unique(text.begin(), text.end()), text.end());
    text.removeIf([](QChar c) { return c.unicode() < 0x20; });
    return text;
}

// Width of one character (or surrogate pair) in GBK bytes, -1 when it has no GBK form.
int charWidth(const QString& ch) {
    if (ch.size() == 1 && ch[0].unicode() < 0x80) return 1;
    return gbkLength(ch);
}

}  // namespace

QString fromGbk(const Text& gbk) { return QString::fromStdString(gbkToUtf8(gbk)); }

Text toGbk(const QString& text) {
    Text out;
    const QByteArray utf8 = text.toUtf8();
    if (convertStrict("UTF-8", "GBK", std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), out)) {
        return out;
    }
    // A character without a GBK form (the plate box refuses them) becomes "?".
    out.clear();
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype n = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QByteArray one = text.mid(i, n).toUtf8();
        Text gbk;
        out += convertStrict("UTF-8", "GBK", std::string_view(one.constData(), static_cast<size_t>(one.size())), gbk)
                   ? gbk
                   : Text("?");
        i += n;
    }
    return out;
}

int gbkLength(const QString& text) {
    Text out;
    const QByteArray utf8 = text.toUtf8();
    if (!convertStrict("UTF-8", "GBK", std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), out)) {
        return -1;
    }
    return static_cast<int>(out.size());
}

QValidator::State GbkLengthValidator::validate(QString& input, int& pos) const {
    const int total = gbkLength(input);
    if (total >= 0 && total <= maxBytes_) return Acceptable;
    // Find what the change inserted: the text between what it kept in front and behind. The insertion
    // ends at the cursor, so the kept tail is matched first and never reaches in front of the cursor,
    // then the kept head ("AA" with "A1234" pasted after the first "A": the paste is "A1234", not "1234A").
    const QString& before = accepted_;
    const qsizetype limit = std::min(before.size(), input.size());
    const qsizetype behindCursor = input.size() - std::clamp<qsizetype>(pos, 0, input.size());
    qsizetype back = 0;
    while (back < std::min(limit, behindCursor) && before[before.size() - 1 - back] == input[input.size() - 1 - back]) {
        ++back;
    }
    qsizetype front = 0;
    while (front < limit - back && before[front] == input[front]) ++front;
    const QString inserted = input.mid(front, input.size() - front - back);
    const QString kept = input.left(front) + input.right(back);
    const int keptBytes = gbkLength(kept);
    if (keptBytes < 0) return Invalid;
    QString fit;
    int used = keptBytes;
    for (qsizetype i = 0; i < inserted.size();) {
        const qsizetype n = (inserted[i].isHighSurrogate() && i + 1 < inserted.size()) ? 2 : 1;
        const int w = charWidth(inserted.mid(i, n));
        if (w < 0 || used + w > maxBytes_) break;
        fit += inserted.mid(i, n);
        used += w;
        i += n;
    }
    if (fit.isEmpty() && kept == before) return Invalid;  // nothing of it fits: the change is refused
    input = input.left(front) + fit + input.right(back);
    pos = static_cast<int>(front + fit.size());
    return Acceptable;
}

PlateEdit::PlateEdit(QWidget* parent) : QLineEdit(parent), validator_(new GbkLengthValidator(5, this)) {
    setValidator(validator_);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& t) { validator_->setAccepted(t); });
}

void PlateEdit::keyPressEvent(QKeyEvent* e) {
    if (onKeyDown) onKeyDown(virtualKey(e), modifierMask(e->modifiers()));
    QLineEdit::keyPressEvent(e);  // the handler gives no verdict: the box always sees the key
}

TimerControl::TimerControl(QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, &TimerControl::tick);
}

void TimerControl::setPeriod(int32_t ms) {
    ms = std::max(ms, 0);
    if (ms == period_) return;  // a running timer keeps its rhythm
    period_ = ms;
    timer_.stop();
    if (ms > 0) timer_.start(ms);
}

QString MainWindow::caption() {
    return QStringLiteral("KestraneV1.0            软件主页：") + QString::fromStdString(homePageAddress());
}

MainWindow::MainWindow(ProgramState& program, QWidget* parent)
    : QWidget(parent, kWindowFlags), program_(program), bridge_(this) {
    setupFrame();
    createControls();
    placeControls();
    setupLooks();
    setupList();
    wireEvents();
    placeOnScreen();
}

void MainWindow::setupFrame() {
    setWindowTitle(caption());
    setWindowIcon(programIcon());
    setFixedSize(kOuterWidth, kOuterHeight);  // the frame is taken off once it is known
    setAttribute(Qt::WA_KeyCompression, false);
}

void MainWindow::createControls() {
    // Created bottom to top, so each lies over the ones before it.
    statusLabel_ = new QLabel(this);
    otherQueriesButton_ = new QPushButton(QStringLiteral("查询其它"), this);
    list_ = new QTableView(this);
    plateLabel_ = new QLabel(QStringLiteral("请输入小型车-车牌号：川E"), this);
    plateEdit_ = new PlateEdit(this);
    queryButton_ = new QPushButton(QStringLiteral("查询"), this);
    dataTimeLabel_ = new QLabel(this);
    dataTimeBar_ = new QProgressBar(this);
    queryBar_ = new QProgressBar(this);
    homePageButton_ = new QPushButton(QStringLiteral("软件主页"), this);
    startTimer_ = new TimerControl(this);
    dataTimeTimer_ = new TimerControl(this);
    queryTimer_ = new TimerControl(this);
}

void MainWindow::placeControls() {
    const std::pair<QWidget*, QRect> places[] = {
        {plateLabel_, {19, 5, 379, 40}},
        {plateEdit_, {393, 8, 88, 33}},
        {queryButton_, {488, 8, 80, 33}},
        {dataTimeLabel_, {584, 10, 250, 16}},
        {dataTimeBar_, {584, 28, 250, 16}},
        {list_, {5, 48, 845, 336}},
        {statusLabel_, {0, 389, 624, 24}},
        {queryBar_, {5, 414, 619, 19}},
        {otherQueriesButton_, {631, 394, 100, 33}},
        {homePageButton_, {747, 394, 100, 33}},
    };
    for (const auto& [w, place] : places) w->setGeometry(place);
    // Raised in the order they were created: each lies over the ones before it.
    for (QWidget* w :
         std::initializer_list<QWidget*>{statusLabel_, otherQueriesButton_, list_, plateLabel_, plateEdit_,
                                         queryButton_, dataTimeLabel_, dataTimeBar_, queryBar_, homePageButton_}) {
        w->raise();
    }
}

// Fonts and looks of all but the list.
void MainWindow::setupLooks() {
    setupLabel(plateLabel_, Qt::AlignLeft, controlFont(kKaiFace, 29, true));
    setupLabel(dataTimeLabel_, Qt::AlignHCenter, controlFont(kSongFace, 14, true));
    setupLabel(statusLabel_, Qt::AlignHCenter, controlFont(kSongFace, 20, true));
    plateEdit_->setFont(controlFont(kKaiFace, 29, true));
    plateEdit_->setAlignment(Qt::AlignCenter);
    plateEdit_->setFocusPolicy(Qt::StrongFocus);
    setupButton(queryButton_, controlFont(kKaiFace, 24, true));
    setupButton(otherQueriesButton_, controlFont(kKaiFace, 19, true));
    setupButton(homePageButton_, controlFont(kKaiFace, 19, true));
    queryButton_->setEnabled(false);
    setupProgressBar(dataTimeBar_);
    setupProgressBar(queryBar_);
}

void MainWindow::setupList() {
    // The font goes first: the header lays its titles out once, in it, when the model comes.
    list_->setFont(controlFont(kSongFace, 12, false));
    model_ = new ListModel(this);
    list_->setModel(model_);
    setupListView(list_);
    setupListHeaders(list_);
    list_->setPalette(listPalette(list_->palette()));
}

void MainWindow::wireEvents() {
    // The Tab cycle is the window's own (focusNextPrevChild); the labels never take part in it.
    connect(plateEdit_, &QLineEdit::textEdited, this, [this] { onPlateTextChanged(program_, *this); });
    plateEdit_->onKeyDown = [this](int32_t key, int32_t mods) { onPlateKeyDown(program_, *this, key, mods); };
    connect(queryButton_, &QPushButton::clicked, this, [this] { onQueryClicked(program_, *this); });
    connect(otherQueriesButton_, &QPushButton::clicked, this, [this] { onOtherQueriesClicked(program_, *this); });
    connect(homePageButton_, &QPushButton::clicked, this, [this] { onHomePageClicked(program_, *this); });
    for (Control c : {Control::StartTimer, Control::DataTimeTimer, Control::QueryTimer}) {
        connect(timer(c), &TimerControl::tick, this, [this, c] { onTimerTick(program_, *this, c); });
    }
}

MainWindow::~MainWindow() {
    bridge_.close();
    for (QMessageBox* b : boxes_) delete b;
}

void MainWindow::runCreatedHandler() { onWindowCreated(program_, *this); }

void MainWindow::prepareAhead() {
    const QString digits = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");  // plates, counts, times
    const auto text = [](std::initializer_list<std::string_view> parts) {
        Text t;
        for (std::string_view p : parts) t += p;
        return fromGbk(t);  // the converter loads now, not at the first query
    };
    const std::pair<QWidget*, QString> texts[] = {
        {statusLabel_, digits + text({msg::kPlatePrefix, msg::kFetchingTail, msg::kSummaryCount, msg::kSummaryPoints,
                                      msg::kSummaryFine, msg::kSummaryFineEnd, msg::kNoRecordTail,
                                      msg::kNetworkFailureHead, msg::kNetworkFailureTail, msg::kUnknownFine})},
        {dataTimeLabel_, digits + text({msg::kFetchingDataTime, msg::kDataTimePrefix, msg::kDataTimeFailure}) + "-"},
        {list_, digits + text({msg::kNoReason}) + ":-" + eachCharacterOnce(text({reasonTable}))},
    };
    // Drawn once where nobody sees them, a few characters at a time with the loop running between: the
    // font engines keep the glyphs, and input that comes meanwhile waits for one piece at most.
    constexpr qsizetype kPiece = 16;
    auto pieces = std::make_shared<std::vector<std::pair<QFont, QString>>>();
    for (const auto& [control, chars] : texts) {
        for (qsizetype at = 0; at < chars.size(); at += kPiece)
            pieces->emplace_back(control->font(), chars.mid(at, kPiece));
    }
    drawAhead(std::move(pieces), 0);
}

void MainWindow::drawAhead(std::shared_ptr<std::vector<std::pair<QFont, QString>>> pieces, size_t next) {
    if (next >= pieces->size()) return;
    {
        QImage scratch(statusLabel_->size(), QImage::Format_RGB32);
        QPainter p(&scratch);
        p.setFont((*pieces)[next].first);
        p.drawText(QPointF(0, 20), (*pieces)[next].second);
    }
    QTimer::singleShot(0, this, [this, pieces = std::move(pieces), next] { drawAhead(pieces, next + 1); });
}

void MainWindow::placeOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect s = screen->geometry();
    move(s.x() + (s.width() - kOuterWidth) / 2, s.y() + (s.height() - kOuterHeight) / 2);
}

// The outer size includes the frame and the caption: once the window system says how big they are,
// the client area gives way to them. A window manager frames the window only after it shows, and the
// window learns of it as it moves into the frame.
void MainWindow::fitFrame() {
    const QRect outer = frameGeometry();
    const QSize client(kOuterWidth - (outer.width() - width()), kOuterHeight - (outer.height() - height()));
    if (client == size() || client.isEmpty()) return;
    setFixedSize(client);
    placeOnScreen();
}

void MainWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    fitFrame();
}

void MainWindow::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    fitFrame();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    fitFrame();
}

bool MainWindow::onUiThread() const { return QThread::currentThread() == thread(); }

void MainWindow::onUi(const std::function<void()>& f) {
    if (onUiThread()) {
        f();
    } else {
        closeListBatch();
        bridge_.call(f);
    }
}

// The controls in the order of Control: the ten visible ones, then the three timers.
static_assert(static_cast<int>(Control::HomePageButton) == 9 && static_cast<int>(Control::StartTimer) == 10 &&
              static_cast<int>(Control::QueryTimer) == 12);

QWidget* MainWindow::control(Control c) const {
    const std::array<QWidget*, 10> visible = {plateLabel_,         plateEdit_,     queryButton_, dataTimeLabel_,
                                              dataTimeBar_,        list_,          statusLabel_, queryBar_,
                                              otherQueriesButton_, homePageButton_};
    const auto i = static_cast<size_t>(c);
    return i < visible.size() ? visible[i] : nullptr;
}

TimerControl* MainWindow::timer(Control c) const {
    const std::array<TimerControl*, 3> timers = {startTimer_, dataTimeTimer_, queryTimer_};
    const auto i = static_cast<size_t>(c) - static_cast<size_t>(Control::StartTimer);
    return i < timers.size() ? timers[i] : nullptr;
}

int32_t MainWindow::positionAsSet(Control c) const { return positionsAsSet_[c == Control::DataTimeProgress ? 0 : 1]; }

void MainWindow::setDisabled(Control c, int disabled) {
    inOrder([this, c, disabled] {
        if (QWidget* w = control(c)) w->setEnabled(disabled == 0);
    });
}

int MainWindow::getDisabled(Control c) {
    int result = 0;
    onUi([&] {
        if (QWidget* w = control(c)) result = w->isEnabled() ? 0 : 1;
    });
    return result;
}

Text MainWindow::getText(Control c) {
    Text result;
    onUi([&] {
        if (c == Control::PlateEdit) result = toGbk(plateEdit_->text());
    });
    return result;
}

void MainWindow::setText(Control c, const Text& text) {
    if (c != Control::PlateEdit) return;
    onUi([&] {
        plateEdit_->setText(fromGbk(text));
        // Exactly one text-changed event follows a write, as its own event: never nested in the
        // handler that wrote.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!destroyed_) onPlateTextChanged(program_, *this);
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::setCaption(Control c, const Text& text) {
    inOrder([this, c, t = fromGbk(text)] {
        if (auto* l = qobject_cast<QLabel*>(control(c))) l->setText(t);
    });
}

void MainWindow::setPeriod(Control c, int32_t ms) {
    inOrder([this, c, ms] {
        if (TimerControl* t = timer(c)) t->setPeriod(ms);
    });
}

void MainWindow::setPosition(Control c, int32_t position) {
    inOrder([this, c, position] {
        if (c != Control::DataTimeProgress && c != Control::QueryProgress) return;
        const int32_t asSet = std::clamp(position, 0, 32767);
        positionsAsSet_[c == Control::DataTimeProgress ? 0 : 1] = asSet;
        static_cast<QProgressBar*>(control(c))->setValue(std::min(asSet, 100));
    });
}

// Changes that only write (captions, timers, positions, the button, the focus, the list) come from a
// download thread queued in order and run on the UI thread without holding that thread up; anything
// that reads or must be seen at once (a read, the plate's text, a box) waits, and runs only after all
// of them, so the handler never goes on to depend on a change that has not taken effect.
void MainWindow::inOrder(std::function<void()> f) {
    if (onUiThread()) {
        f();
    } else {
        closeListBatch();
        bridge_.post(std::move(f));
    }
}

void MainWindow::closeListBatch() {
    std::lock_guard lock(listMutex_);
    openListBatch_.reset();
}

void MainWindow::changeList(ListChange change) {
    if (onUiThread()) {
        std::vector<ListChange> one{std::move(change)};
        model_->apply(one);
        return;
    }
    std::lock_guard lock(listMutex_);
    if (!openListBatch_) {
        auto batch = std::make_shared<ListBatch>();
        const bool queued = bridge_.post([this, batch] {
            std::vector<ListChange> changes;
            {
                std::lock_guard lock(listMutex_);
                changes.swap(batch->changes);
                if (openListBatch_ == batch) openListBatch_.reset();  // later changes make a new batch
            }
            model_->apply(changes);
        });
        if (!queued) return;  // the window is closing: no batch is kept that would never run
        openListBatch_ = std::move(batch);
    }
    openListBatch_->changes.push_back(std::move(change));
}

void MainWindow::listDeleteAll(Control) { changeList({ListChange::Kind::RemoveAll, 0, 0, {}}); }

void MainWindow::listInsertItem(Control, int32_t index, Text title) {
    changeList({ListChange::Kind::Insert, index, 0, fromGbk(title)});
}

void MainWindow::listSetItemText(Control, int32_t row, int32_t column, Text text) {
    changeList({ListChange::Kind::SetCell, row, column, fromGbk(text)});
}

void MainWindow::setFocus(Control c) {
    inOrder([this, c] {
        if (QWidget* w = control(c)) w->setFocus(Qt::OtherFocusReason);
    });
}

void MainWindow::messageBox(const Text& text, int flags, const Text& caption) {
    QString body = fromGbk(text);
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString title = fromGbk(caption);
    const QMessageBox::Icon icon =
        (flags & 0x70) == kMessageBoxInformation ? QMessageBox::Information : QMessageBox::NoIcon;
    if (onUiThread()) {
        QMessageBox box(icon, title, body, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        labelButtons(box);
        box.exec();
        return;
    }
    // A box of the download thread: it holds that thread until it is closed, while the main window
    // stays usable.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    closeListBatch();
    const bool shown = bridge_.call([&] {
        auto* box = new QMessageBox(icon, title, body, QMessageBox::Ok);
        box->setTextFormat(Qt::PlainText);
        labelButtons(*box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        boxes_.push_back(box);
        connect(box, &QMessageBox::finished, this, [this, box, closed] {
            boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), box), boxes_.end());
            *closed = true;
            bridge_.notify();
        });
        box->show();
    });
    if (shown) bridge_.waitFor([&] { return closed->load(); });
}

void MainWindow::processEvents() {
    if (onUiThread()) QCoreApplication::processEvents();  // a download thread has nothing to dispatch
}

void MainWindow::shellOpen(int, const Text& target) {
    const QUrl url(QString::fromStdString(target), QUrl::StrictMode);
    onUi([&] {
        if (url.isValid()) QDesktopServices::openUrl(url);
    });
}

bool MainWindow::focusNextPrevChild(bool next) {
    // The window's own Tab cycle, the reverse of the stacking order over the controls that take part.
    const std::array<QWidget*, 5> cycle = {otherQueriesButton_, list_, plateEdit_, queryButton_, homePageButton_};
    const auto n = static_cast<int>(cycle.size());
    const auto found = std::find(cycle.begin(), cycle.end(), focusWidget());
    int i = found == cycle.end() ? -1 : static_cast<int>(found - cycle.begin());
    if (i < 0) {
        if (!next) return true;  // from PlateLabel, Shift+Tab goes nowhere
        i = n - 1;               // and Tab goes to the first of the cycle
    }
    for (int step = 1; step <= n; ++step) {
        QWidget* w = cycle[static_cast<size_t>(((i + (next ? step : -step)) % n + n) % n)];
        if (w->isEnabled() && w->isVisible()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return true;
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (destroyed_) {
        e->accept();
        return;
    }
    destroyed_ = true;
    // Nothing from a download thread reaches the controls any more, and a box of one closes.
    bridge_.close();
    for (QMessageBox* b : std::vector<QMessageBox*>(boxes_)) b->close();
    for (TimerControl* t : {startTimer_, dataTimeTimer_, queryTimer_}) t->setPeriod(0);
    if (!onWindowDestroying(program_, *this)) {
        // A download handler still runs and uses the window and the program's state: neither may go, so the
        // process ends here (the work files are deleted), unless that handler met a fatal error.
        showWaitingFatalError();
        std::_Exit(0);
    }
    e->accept();
}

void labelButtons(QMessageBox& box) {
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
}

void applyVisualStyle() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor face(240, 240, 244);
    p.setColor(QPalette::Window, face);
    p.setColor(QPalette::Button, QColor(232, 231, 240));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(246, 246, 250));
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::Highlight, QColor(92, 90, 168));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Mid, QColor(198, 197, 215));  // the frames of the themed look
    p.setColor(QPalette::Dark, QColor(160, 158, 184));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(150, 150, 160));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(150, 150, 160));
    QApplication::setPalette(p);
}

void installFontFaces() {
    // The faces the program names, mapped to the free Kai and Ming faces where they are missing.
    QFont::insertSubstitutions(kKaiFace, {QStringLiteral("KaiTi"), QStringLiteral("AR PL UKai CN"),
                                          QStringLiteral("AR PL UKai TW"), QStringLiteral("AR PL UKai")});
    QFont::insertSubstitutions(kSongFace,
                               {QStringLiteral("SimSun"), QStringLiteral("NSimSun"), QStringLiteral("AR PL UMing CN"),
                                QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL UMing")});
}

}  // namespace kestrane
