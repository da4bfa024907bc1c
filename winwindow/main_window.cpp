/*
 * Builds and runs the Win32 main window: it registers a class, creates the child controls from the
 * 96-DPI table kChildren, lays them out again whenever the DPI changes, and routes control
 * notifications, key presses and timer ticks to the program's handler functions. Calls from
 * download threads reach the controls through bridge_: onUi for single operations and inOrder for
 * list changes that keep their order, drained on the window's thread at kDrainMessage. The plate
 * box is subclassed so every typed or pasted character goes through insertIntoPlate, which keeps
 * the text within kPlateMaxBytes GBK bytes. Closing sets closing_, closes the bridge and the
 * download threads' boxes and stops the timers before the window is destroyed. When
 * KESTRANE_WINDOW_STATE_FILE is set, a 50 ms timer writes describe()'s snapshot to that file
 * whenever it changes.
 */
#include "winwindow/main_window.h"

#include <commctrl.h>
#include <objbase.h>
#include <uxtheme.h>

#include <algorithm>
#include <cstdio>

#include "platform/config.h"
#include "winwindow/dpi.h"
#include "winwindow/start.h"
#include "winwindow/wide_text.h"

namespace kestrane {

namespace {

const wchar_t kWindowClass[] = L"KestraneMainWindow";
const wchar_t kKaiFace[] = L"楷体_GB2312";
const wchar_t kSongFace[] = L"宋体";
// The layout is made for 96 DPI (these numbers and those of the tables below) and scaled for the window's.
// The client area; the frame is that of the window's DPI around it.
constexpr int kClientWidth = 854;
constexpr int kClientHeight = 443;
// Fixed single frame with a caption, the system menu and a minimise button.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
// Child ids are kFirstControlId plus the Control value, so onCommand subtracts 100 to get the
// Control back.
constexpr int kFirstControlId = 100;
// The three program timers take ids 10, 11 and 12 in the order StartTimer, DataTimeTimer,
// QueryTimer; kStateTimerId stays apart, so a state write is never taken for a program tick.
constexpr UINT_PTR kFirstTimerId = 10;
constexpr UINT_PTR kStateTimerId = 99;
// Posted by setText, so that the text-changed handler runs once, later, from the message loop and
// not inside the write.
constexpr UINT kPlateChangedMessage = WM_APP + 2;
// A limit in GBK bytes, checked by insertIntoPlate; the same number also serves as the edit box's
// character limit.
constexpr int kPlateMaxBytes = 5;
// The progress bars' colour, as in the program's themed look elsewhere.
constexpr COLORREF kBarColour = RGB(92, 90, 168);

// Indexed by Control value and read only by describe(), so the order follows the enum's.
const wchar_t* const kControlNames[] = {
    L"PlateLabel", L"PlateEdit",     L"QueryButton",   L"DataTimeLabel",      L"DataTimeProgress",
    L"ResultList", L"StatusLabel",   L"QueryProgress", L"OtherQueriesButton", L"HomePageButton",
    L"StartTimer", L"DataTimeTimer", L"QueryTimer",
};

struct ColumnChoice {
    const wchar_t* title;  // the leading blanks are part of it
    int width;
};
// Titles and 96-DPI widths of the result list's columns, in column order: setupList inserts them
// and layOut scales the widths.
const ColumnChoice kColumns[] = {
    {L"                    违章原因", 276},
    {L"      违章时间", 126},
    {L"        违章地点", 155},
    {L"违章代码", 60},
    {L"     采集部门", 115},
    {L" 扣分", 49},
    {L"大约罚款", 60},
};

struct FontChoice {
    const wchar_t* face;
    int height;  // character height in pixels
    int weight;
};
// The fonts in the order of fonts_.
const FontChoice kFonts[] = {
    {kKaiFace, 29, FW_BOLD},     // PlateLabel, PlateEdit
    {kKaiFace, 24, FW_BOLD},     // QueryButton
    {kKaiFace, 19, FW_BOLD},     // OtherQueriesButton, HomePageButton
    {kSongFace, 20, FW_BOLD},    // StatusLabel
    {kSongFace, 14, FW_BOLD},    // DataTimeLabel
    {kSongFace, 12, FW_NORMAL},  // ResultList
};

// One child control: its window class, first text, styles added to kChild, and the place and font
// slot that layOut applies.
struct Child {
    Control control;
    const wchar_t* cls;
    const wchar_t* text;
    DWORD style;
    DWORD exStyle;
    RECT place;  // left, top, width, height
    int font;    // index into fonts_, -1 for none
};
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
constexpr DWORD kLabel = SS_CENTERIMAGE | SS_NOPREFIX;  // one line, vertically centred, plain text
// Push buttons take part in Tab focus; the query button adds WS_DISABLED and so starts disabled.
constexpr DWORD kButton = BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | WS_TABSTOP;
// The controls at 96 DPI, created top to bottom: each new child goes below the ones before it.
const Child kChildren[] = {
    {Control::HomePageButton, WC_BUTTONW, L"软件主页", kButton, 0, {747, 394, 100, 33}, 2},
    {Control::QueryProgress, PROGRESS_CLASSW, L"", PBS_SMOOTH, WS_EX_STATICEDGE, {5, 414, 619, 19}, -1},
    {Control::DataTimeProgress, PROGRESS_CLASSW, L"", PBS_SMOOTH, WS_EX_STATICEDGE, {584, 28, 250, 16}, -1},
    {Control::DataTimeLabel, WC_STATICW, L"", kLabel | SS_CENTER, 0, {584, 10, 250, 16}, 4},
    {Control::QueryButton, WC_BUTTONW, L"查询", kButton | WS_DISABLED, 0, {488, 8, 80, 33}, 1},
    {Control::PlateEdit, WC_EDITW, L"", ES_CENTER | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_STATICEDGE, {393, 8, 88, 33}, 0},
    {Control::PlateLabel, WC_STATICW, L"请输入小型车-车牌号：川E", kLabel | SS_LEFT, 0, {19, 5, 379, 40}, 0},
    {Control::ResultList,
     WC_LISTVIEWW,
     L"",
     LVS_REPORT | LVS_SINGLESEL | WS_TABSTOP | WS_BORDER,
     0,
     {5, 48, 845, 336},
     5},
    {Control::OtherQueriesButton, WC_BUTTONW, L"查询其它", kButton, 0, {631, 394, 100, 33}, 2},
    {Control::StatusLabel, WC_STATICW, L"", kLabel | SS_CENTER, 0, {0, 389, 624, 24}, 3},
};

// Control values serve as indexes into controls_ and kControlNames and as the offset of each child
// id.
int index(Control c) { return static_cast<int>(c); }

bool isTimer(Control c) { return c == Control::StartTimer || c == Control::DataTimeTimer || c == Control::QueryTimer; }

// StartTimer maps to 0, DataTimeTimer to 1 and QueryTimer to 2, the indexes into periods_ and the
// offsets from kFirstTimerId; this holds only while the three timers follow StartTimer in the
// enum.
int timerIndex(Control c) { return index(c) - index(Control::StartTimer); }

// The Windows virtual-key code as the handler takes it: Enter on either keyboard is 13; the keypad's
// digits arrive as the main keyboard's, its minus, point and slash as 189, 190 and 191.
int32_t handlerKey(WPARAM vk) {
    // VK_NUMPAD5 (0x65) comes back as '5', that is 53.
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return static_cast<int32_t>('0' + (vk - VK_NUMPAD0));
    switch (vk) {
        case VK_SUBTRACT:
            return 189;
        case VK_DECIMAL:
            return 190;
        case VK_DIVIDE:
            return 191;
        default:
            return static_cast<int32_t>(vk);
    }
}

// Ctrl adds 1, Shift 2 and Alt 4, so Ctrl+Shift held gives 3; GetKeyState gives the state as of
// the message being handled.
int32_t heldModifiers() {
    return ((GetKeyState(VK_CONTROL) < 0) ? 1 : 0) | ((GetKeyState(VK_SHIFT) < 0) ? 2 : 0) |
           ((GetKeyState(VK_MENU) < 0) ? 4 : 0);
}

// Empty when there is no text or the call fails; the buffer holds n + 1 units so the terminator
// fits, then shrinks to what GetWindowTextW copied.
std::wstring windowText(HWND w) {
    const int n = GetWindowTextLengthW(w);
    if (n <= 0) return {};
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    const int got = GetWindowTextW(w, s.data(), n + 1);
    s.resize(static_cast<size_t>(std::max(got, 0)));
    return s;
}

// A high surrogate followed by another unit counts as a two-unit pair; a high one at the end, or
// any other unit, counts one, so fitting text never splits a pair.
int unitsAt(const std::wstring& w, size_t i) { return (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size()) ? 2 : 1; }

}  // namespace

// homePageAddress() is UTF-8 and is converted before it joins the caption.
std::wstring MainWindow::caption() { return L"KestraneV1.0            软件主页：" + wideFromUtf8(homePageAddress()); }

// uiThread_ is the constructing thread, the one onUi and inOrder compare against; a non-empty
// KESTRANE_WINDOW_STATE_FILE turns on the state dump that create() starts.
MainWindow::MainWindow(ProgramState& program) : program_(program), uiThread_(GetCurrentThreadId()) {
    if (const wchar_t* f = _wgetenv(L"KESTRANE_WINDOW_STATE_FILE"); f && *f) stateFile_ = f;
}

MainWindow::~MainWindow() {
    // Closed first, so no queued call from a download thread runs against a window that is being
    // torn down.
    bridge_.close();
    if (window_) DestroyWindow(window_);
    // Fonts and icons are freed only after the window and its controls, which use them, are
    // destroyed.
    for (HFONT f : fonts_) {
        if (f) DeleteObject(f);
    }
    for (HICON i : icons_) {
        if (i) DestroyIcon(i);
    }
}

bool MainWindow::create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    // The icon group at the system's sizes; the window gets its own at its DPI's (setIcons).
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, L"DEFAULT_ICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, L"DEFAULT_ICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // COLOR_3DFACE + 1 is how a system colour is given as the class background.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_3DFACE + 1);
    wc.lpszClassName = kWindowClass;
    // Without the class no window can be made, and the caller gets false.
    if (!RegisterClassExW(&wc)) return false;
    // Centred on the primary screen, frame included, sized for the system's DPI; once the window is there,
    // for its own (that of the monitor it is on).
    dpi_ = systemDpi();
    SIZE outer = outerSize(dpi_);
    // outer includes the frame, so the whole window is centred on the primary screen, not just its
    // client area.
    const int x = (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2;
    // this goes in as the creation parameter; windowProc stores it at WM_NCCREATE, so window_ is
    // set before CreateWindowExW returns.
    window_ = CreateWindowExW(0, kWindowClass, caption().c_str(), kStyle, x, y, outer.cx, outer.cy, nullptr, nullptr,
                              instance, this);
    if (!window_) return false;
    // Attached as soon as the window exists and before any control does.
    bridge_.attach(window_);
    // Made at a system DPI of 96 on a monitor that reports 144, the window is resized to
    // outerSize(144) and centred again.
    if (const UINT own = windowDpi(window_); own != dpi_) {
        dpi_ = own;
        outer = outerSize(dpi_);
        SetWindowPos(window_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2,
                     (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The order matters: setupList needs the list that createControls made, then layOut replaces
    // the unscaled column widths with scaled ones and sets the fonts, and setIcons uses dpi_ as
    // just settled.
    createControls();
    setupList();
    layOut();
    setIcons();
    // Every 50 ms WM_TIMER calls writeState with this id.
    if (!stateFile_.empty()) SetTimer(window_, kStateTimerId, 50, nullptr);
    return true;
}

// At 120 DPI the client becomes 1068 by 554: 854 × 120 / 96 is 1067.5, rounded up, and 443 gives
// 553.75, rounded to 554; the frame of that DPI then goes around it.
SIZE MainWindow::outerSize(UINT dpi) const {
    const int d = static_cast<int>(dpi);
    return outerSizeForClient(SIZE{scaledForDpi(kClientWidth, d), scaledForDpi(kClientHeight, d)}, kStyle, 0, dpi);
}

void MainWindow::createControls() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // Made without a size: layOut places them.
    for (const Child& s : kChildren) {
        // The menu parameter carries the child id, 100 plus the Control value, which WM_COMMAND's
        // LOWORD brings back.
        HWND w = CreateWindowExW(s.exStyle, s.cls, s.text, kChild | s.style, 0, 0, 0, 0, window_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + index(s.control))),
                                 instance, nullptr);
        // Stored by Control value, so control() finds each window by its enum value.
        controls_[static_cast<size_t>(index(s.control))] = w;
    }
    for (Control bar : {Control::DataTimeProgress, Control::QueryProgress}) {
        // A range of 0 to 100: setPosition never shows more than 100.
        SendMessageW(control(bar), PBM_SETRANGE32, 0, 100);
        SendMessageW(control(bar), PBM_SETPOS, 0, 0);
        // Drawn by the control itself in the program's colour, not by the theme: no theme has a class named
        // " " (Wine does not take the empty names, which Windows also reads as "no theme").
        SetWindowTheme(control(bar), L" ", L" ");
        SendMessageW(control(bar), PBM_SETBARCOLOR, 0, kBarColour);
    }
    HWND plate = control(Control::PlateEdit);
    SendMessageW(plate, EM_SETLIMITTEXT, kPlateMaxBytes, 0);  // never more characters than bytes
    // Subclass id 1 with this as reference data: plateProc casts it back, and onPlateMessage
    // removes the subclass at WM_NCDESTROY.
    SetWindowSubclass(plate, plateProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

void MainWindow::layOut() {
    const int d = static_cast<int>(dpi_);
    auto scaled = [d](LONG px) { return scaledForDpi(static_cast<int>(px), d); };
    // One font per kFonts row: the static_assert keeps fonts_ and the table the same length.
    static_assert(std::size(kFonts) == std::tuple_size_v<decltype(fonts_)>);
    decltype(fonts_) made{};
    for (size_t i = 0; i < std::size(kFonts); ++i) {
        const FontChoice& f = kFonts[i];
        // A negative height asks for the character height, as FontChoice::height gives it; 29 px
        // at 144 DPI becomes 44, because 29 × 144 / 96 is 43.5, rounded up.
        made[i] =
            CreateFontW(-scaled(f.height), 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, f.face);
    }
    for (const Child& s : kChildren) {
        HWND w = control(s.control);
        // right and bottom hold width and height, so all four are scaled as lengths.
        SetWindowPos(w, nullptr, scaled(s.place.left), scaled(s.place.top), scaled(s.place.right),
                     scaled(s.place.bottom), SWP_NOZORDER | SWP_NOACTIVATE);
        // TRUE makes the control redraw with the new font at once.
        if (s.font >= 0) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(made[static_cast<size_t>(s.font)]), TRUE);
    }
    HWND list = control(Control::ResultList);
    for (size_t i = 0; i < std::size(kColumns); ++i) {
        // Scaled again at each DPI change; the widths that setupList inserted only serve until
        // this runs.
        SendMessageW(list, LVM_SETCOLUMNWIDTH, i, MAKELPARAM(scaled(kColumns[i].width), 0));
    }
    // The controls use the new fonts now: the old ones can go.
    for (HFONT f : fonts_) {
        if (f) DeleteObject(f);
    }
    fonts_ = made;
}

void MainWindow::setIcons() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // Row 0 holds the small icon's size and row 1 the big one's, at the window's DPI, matching
    // kinds.
    const int sizes[2][2] = {
        {systemMetricForDpi(SM_CXSMICON, dpi_), systemMetricForDpi(SM_CYSMICON, dpi_)},
        {systemMetricForDpi(SM_CXICON, dpi_), systemMetricForDpi(SM_CYICON, dpi_)},
    };
    const WPARAM kinds[2] = {ICON_SMALL, ICON_BIG};
    for (size_t i = 0; i < 2; ++i) {
        // Loaded without LR_SHARED, so each icon is owned here and destroyed once it is replaced
        // or in the destructor.
        auto icon = static_cast<HICON>(LoadImageW(instance, L"DEFAULT_ICON", IMAGE_ICON, sizes[i][0], sizes[i][1], 0));
        // A size that fails to load leaves the window's current icon in place.
        if (!icon) continue;
        SendMessageW(window_, WM_SETICON, kinds[i], reinterpret_cast<LPARAM>(icon));
        // The old icon goes only after the window holds the new one.
        if (icons_[i]) DestroyIcon(icons_[i]);
        icons_[i] = icon;
    }
}

void MainWindow::setupList() {
    HWND list = control(Control::ResultList);
    // Mask and value are the same bits, so only grid lines and full-row selection are switched on
    // and the other extended styles stay as they were.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT,
                 LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    SendMessageW(list, LVM_SETBKCOLOR, 0, RGB(255, 255, 255));
    SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, RGB(255, 255, 255));
    SendMessageW(list, LVM_SETTEXTCOLOR, 0, RGB(0, 0, 0));
    for (size_t i = 0; i < std::size(kColumns); ++i) {
        LVCOLUMNW col{};
        col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        col.fmt = LVCFMT_LEFT;
        col.cx = kColumns[i].width;
        col.pszText = const_cast<wchar_t*>(kColumns[i].title);
        col.iSubItem = static_cast<int>(i);
        // Inserted at 96-DPI widths, which layOut then overwrites with scaled ones.
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
    }
}

// The program's created handler runs on the built window before it is shown.
void MainWindow::runCreatedHandler() { onWindowCreated(program_, *this); }

void MainWindow::show() {
    ShowWindow(window_, SW_SHOWNORMAL);
    // UpdateWindow paints at once instead of waiting for the queue.
    UpdateWindow(window_);
}

HWND MainWindow::control(Control c) const {
    const auto i = static_cast<size_t>(index(c));
    // An index outside controls_ gives nullptr, which the callers here check for where it can
    // occur.
    return i < controls_.size() ? controls_[i] : nullptr;
}

bool MainWindow::onUiThread() const { return GetCurrentThreadId() == uiThread_; }

void MainWindow::onUi(const std::function<void()>& f) {
    // Already on the window's thread, f runs at once; from another thread it goes through
    // bridge_.call.
    if (onUiThread()) {
        f();
    } else {
        bridge_.call(f);
    }
}

// List changes from a download thread are queued in order and run as a batch on the window's thread;
// any later operation that waits (a caption, the button, a read) runs only after them.
void MainWindow::inOrder(std::function<void()> f) {
    if (onUiThread()) {
        f();
    } else {
        // f is moved into the queue, so whatever it captured by value lives until it runs.
        bridge_.post(std::move(f));
    }
}

void MainWindow::setDisabled(Control c, int disabled) {
    onUi([&] {
        // Any non-zero disabled disables the control, 0 enables it.
        if (HWND w = control(c)) EnableWindow(w, disabled == 0);
    });
}

int MainWindow::getDisabled(Control c) {
    int result = 0;
    onUi([&] {
        // Reports 1 for a disabled control and stays 0 when the control has no window.
        if (HWND w = control(c)) result = IsWindowEnabled(w) ? 0 : 1;
    });
    return result;
}

Text MainWindow::getText(Control c) {
    Text result;
    onUi([&] {
        // Only the plate box gives text, converted from wide to GBK; any other control gives an
        // empty Text.
        if (c == Control::PlateEdit) result = gbkFromWide(windowText(control(c)));
    });
    return result;
}

void MainWindow::setText(Control c, const Text& text) {
    // Writes to any control other than the plate box are ignored.
    if (c != Control::PlateEdit) return;
    const std::wstring wide = wideFromGbk(text);
    onUi([&] {
        // writingPlate_ silences the EN_CHANGE that SetWindowTextW sends during the write, so
        // onCommand does not report it.
        writingPlate_ = true;
        SetWindowTextW(control(c), wide.c_str());
        writingPlate_ = false;
        // Exactly one text-changed event follows a write, as its own message: never nested in the
        // handler that wrote.
        PostMessageW(window_, kPlateChangedMessage, 0, 0);
    });
}

void MainWindow::setCaption(Control c, const Text& text) {
    // Only the two labels take captions; any other control ignores the call.
    if (c != Control::DataTimeLabel && c != Control::StatusLabel) return;
    const std::wstring wide = wideFromGbk(text);
    onUi([&] { SetWindowTextW(control(c), wide.c_str()); });
}

void MainWindow::setPeriod(Control c, int32_t ms) {
    if (!isTimer(c)) return;
    onUi([&] {
        // A negative period counts as 0, which stops the timer.
        const int32_t period = std::max(ms, 0);
        int32_t& current = periods_[static_cast<size_t>(timerIndex(c))];
        if (period == current) return;  // a running timer keeps its rhythm
        current = period;
        const UINT_PTR id = kFirstTimerId + static_cast<UINT_PTR>(timerIndex(c));
        // Any earlier timer with this id stops before the new period starts, and a closing window
        // starts none.
        KillTimer(window_, id);
        if (period > 0 && !closing_) SetTimer(window_, id, static_cast<UINT>(period), nullptr);
    });
}

void MainWindow::setPosition(Control c, int32_t position) {
    if (c != Control::DataTimeProgress && c != Control::QueryProgress) return;
    onUi([&] {
        // Kept as set within 0..32767 for describe(), while the bar shows at most 100: 250 is
        // stored as 250 and drawn full, and -5 becomes 0.
        const int32_t asSet = std::clamp(position, 0, 32767);
        positionsAsSet_[c == Control::DataTimeProgress ? 0 : 1] = asSet;
        SendMessageW(control(c), PBM_SETPOS, static_cast<WPARAM>(std::min(asSet, 100)), 0);
    });
}

void MainWindow::listDeleteAll(Control) {
    // Clears the rows in order with the other queued list changes; the Control argument is not
    // read.
    inOrder([this] { SendMessageW(control(Control::ResultList), LVM_DELETEALLITEMS, 0, 0); });
}

void MainWindow::listInsertItem(Control, int32_t index, Text title) {
    // The title is converted on the calling thread and owned by the lambda; mutable lets pszText
    // point into it.
    inOrder([this, index, t = wideFromGbk(title)]() mutable {
        HWND list = control(Control::ResultList);
        const auto count = static_cast<int32_t>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        // An index below 0 or past the end appends: with 3 rows, -1 and 7 both insert at 3.
        item.iItem = (index < 0 || index > count) ? count : index;
        item.pszText = t.data();
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    });
}

void MainWindow::listSetItemText(Control, int32_t row, int32_t column, Text text) {
    inOrder([this, row, column, t = wideFromGbk(text)]() mutable {
        LVITEMW item{};
        // Only iSubItem and pszText are filled in; row and column are passed on unchecked.
        item.iSubItem = column;
        item.pszText = t.data();
        SendMessageW(control(Control::ResultList), LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(&item));
    });
}

void MainWindow::setFocus(Control c) {
    onUi([&] {
        if (HWND w = control(c)) {
            // Remembered, so activation and WM_SETFOCUS give focus back to this control.
            savedFocus_ = w;
            SetFocus(w);
        }
    });
}

void MainWindow::messageBox(const Text& text, int flags, const Text& caption) {
    const std::wstring body = wideFromGbk(text);
    const std::wstring title = wideFromGbk(caption);
    // Only the bits 0x70 of flags are read: when they equal kMessageBoxInformation the information
    // icon shows, otherwise no icon, and the box has only OK.
    const UINT icon = (flags & 0x70) == kMessageBoxInformation ? MB_ICONINFORMATION : 0;
    if (onUiThread()) {
        // Owned by the main window, so the box is modal to it.
        MessageBoxW(window_, body.c_str(), title.c_str(), MB_OK | icon);
        return;
    }
    // A box of the download thread, shown on that thread: it holds the thread until it is closed, while
    // the main window, on its own thread, stays usable.
    const DWORD self = GetCurrentThreadId();
    {
        // Checked and registered under boxMutex_, which onClose also holds while it closes the
        // bridge: a box starts either before the close, and closeBoxes then dismisses it, or
        // after, and is never shown.
        std::lock_guard lock(boxMutex_);
        if (bridge_.closed()) return;
        boxThreads_.insert(self);
    }
    // No owner window; MB_SETFOREGROUND brings the box to the foreground.
    MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | icon | MB_SETFOREGROUND);
    std::lock_guard lock(boxMutex_);
    // Deregistered once the box is gone, whether closed by OK or by closeBoxes.
    boxThreads_.erase(self);
}

void MainWindow::closeBoxes() {
    std::lock_guard lock(boxMutex_);
    // Every top-level window of each waiting thread gets IDOK, which ends a message box as its OK
    // button would.
    for (DWORD thread : boxThreads_) {
        EnumThreadWindows(
            thread,
            [](HWND w, LPARAM) -> BOOL {
                PostMessageW(w, WM_COMMAND, IDOK, 0);
                return TRUE;
            },
            0);
    }
}

void MainWindow::processEvents() {
    if (!onUiThread()) return;  // a download thread owns no window: nothing waits for it
    MSG m;
    // Peeks before removing, so a WM_QUIT can be seen without taking it off the queue.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
        if (m.message == WM_QUIT) return;  // stays queued for the message loop
        PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
        // preTranslate looks first, so Tab moves focus even while this pump runs.
        if (!preTranslate(m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
}

void MainWindow::shellOpen(int, const Text& target) {
    // target is UTF-8 and is converted before the UI-thread call.
    const std::wstring address = wideFromUtf8(target);
    onUi([&] {
        // The shell and COM are loaded here, on first use: at start they would cost every run the time
        // of loading two large libraries.
        using ComInit = HRESULT(WINAPI*)(LPVOID, DWORD);
        using Execute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
        // Set up once, on the first call; later calls reuse the function found, and a failed load
        // leaves it null, so opening does nothing.
        static const Execute execute = [] {
            if (HMODULE ole = LoadLibraryW(L"ole32.dll")) {
                if (auto init = reinterpret_cast<ComInit>(
                        reinterpret_cast<void (*)()>(GetProcAddress(ole, "CoInitializeEx")))) {
                    // COM is initialised single-threaded on this thread before the first
                    // ShellExecuteW.
                    init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
                }
            }
            HMODULE shell = LoadLibraryW(L"shell32.dll");
            return shell
                       ? reinterpret_cast<Execute>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "ShellExecuteW")))
                       : nullptr;
        }();
        // Opened with no owner window and no working directory.
        if (execute) execute(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    });
}

bool MainWindow::preTranslate(const MSG& m) {
    // Only Tab key-downs aimed at this window or one of its children are taken here.
    if (m.message != WM_KEYDOWN || m.wParam != VK_TAB || !window_) return false;
    if (m.hwnd != window_ && !IsChild(window_, m.hwnd)) return false;
    // Ctrl+Tab and Alt+Tab pass through untouched.
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) return false;
    // Shift held moves backwards; returning true swallows the key, so it is neither translated nor
    // dispatched.
    moveFocus(GetKeyState(VK_SHIFT) >= 0);
    return true;
}

void MainWindow::moveFocus(bool forward) {
    // The reverse of the stacking order over the controls that take part.
    const std::array<HWND, 5> cycle = {control(Control::OtherQueriesButton), control(Control::ResultList),
                                       control(Control::PlateEdit), control(Control::QueryButton),
                                       control(Control::HomePageButton)};
    const auto n = static_cast<int>(cycle.size());
    const auto found = std::find(cycle.begin(), cycle.end(), GetFocus());
    // i is the focused control's place in the cycle, -1 when the focus is anywhere else.
    int i = found == cycle.end() ? -1 : static_cast<int>(found - cycle.begin());
    if (i < 0) {
        if (!forward) return;  // from PlateLabel, Shift+Tab goes nowhere
        // With i = 4, the first step lands on index 0.
        i = n - 1;             // and Tab goes to the first of the cycle
    }
    for (int step = 1; step <= n; ++step) {
        // Wraps both ways: going back from index 0, (-1 % 5 + 5) % 5 is 4. Disabled or hidden
        // controls are skipped, and if all are, the focus stays where it was.
        HWND w = cycle[static_cast<size_t>(((i + (forward ? step : -step)) % n + n) % n)];
        if (IsWindowEnabled(w) && IsWindowVisible(w)) {
            savedFocus_ = w;
            SetFocus(w);
            // Arriving at the plate box selects its whole text.
            if (w == control(Control::PlateEdit)) SendMessageW(w, EM_SETSEL, 0, -1);
            return;
        }
    }
}

void MainWindow::insertIntoPlate(const std::wstring& inserted) {
    HWND plate = control(Control::PlateEdit);
    // Works on the text as it would read with the selection replaced.
    const std::wstring text = windowText(plate);
    DWORD from = 0;
    DWORD to = 0;
    SendMessageW(plate, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    // Both selection ends are clamped to the text, and to is kept no less than from.
    from = std::min<DWORD>(from, static_cast<DWORD>(text.size()));
    to = std::clamp<DWORD>(to, from, static_cast<DWORD>(text.size()));
    const std::wstring kept = text.substr(0, from) + text.substr(to);
    int used = gbkLength(kept);
    // Text that gbkLength cannot measure, a negative count, blocks any insertion.
    if (used < 0) return;
    std::wstring fit;
    for (size_t i = 0; i < inserted.size();) {
        const int n = unitsAt(inserted, i);
        const std::wstring one = inserted.substr(i, static_cast<size_t>(n));
        const int w = gbkLength(one);
        // Adds one character at a time while the GBK total stays within 5 bytes: with "AB1" kept
        // and "2345" pasted, "23" fits, "4" would make 6, and the rest is dropped.
        if (w < 0 || used + w > kPlateMaxBytes) break;
        fit += one;
        used += w;
        i += static_cast<size_t>(n);
    }
    if (fit.empty() && from == to) return;  // nothing of it fits: refused
    // With a selection and nothing that fits, the empty replacement still deletes the selection;
    // TRUE makes the change undoable.
    SendMessageW(plate, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(fit.c_str()));
}

LRESULT CALLBACK MainWindow::plateProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR self) {
    // self is the MainWindow given to SetWindowSubclass as reference data.
    return reinterpret_cast<MainWindow*>(self)->onPlateMessage(hwnd, msg, wp, lp);
}

LRESULT MainWindow::onPlateMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        // Plain and system key-downs both reach the handler, with the key passed through
        // handlerKey and the held modifiers.
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            // The handler gives no verdict: the box always sees the key afterwards.
            onPlateKeyDown(program_, *this, handlerKey(wp), heldModifiers());
            break;
        case WM_CHAR: {
            const auto ch = static_cast<wchar_t>(wp);
            if (ch < 0x20 || ch == 0x7F) {
                if (ch == L'\r' || ch == L'\n') return 0;  // a single-line box inserts nothing for Enter
                break;                                     // Backspace, Ctrl+C/V/X/Z... as the box has them
            }
            // A high surrogate waits for its low half, so the pair is inserted whole and counted
            // as one character.
            if (ch >= 0xD800 && ch <= 0xDBFF) {
                pendingHigh_ = ch;
                return 0;
            }
            std::wstring typed;
            if (ch >= 0xDC00 && ch <= 0xDFFF) {
                // A low surrogate without a pending high one is dropped.
                if (!pendingHigh_) return 0;
                typed = {pendingHigh_, ch};
            } else {
                typed = {ch};
            }
            // Any printable character clears a pending high surrogate, so an unpaired high one is
            // discarded.
            pendingHigh_ = 0;
            insertIntoPlate(typed);
            // No default handling follows: the box never inserts typed text itself, so all of it
            // passes insertIntoPlate's limit.
            return 0;
        }
        case WM_PASTE: {
            std::wstring pasted;
            // Only Unicode text is read; any other clipboard content gives an empty paste.
            if (IsClipboardFormatAvailable(CF_UNICODETEXT) && OpenClipboard(hwnd)) {
                if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
                    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
                        pasted = p;
                        GlobalUnlock(h);
                    }
                }
                CloseClipboard();
            }
            // A single-line box takes the first line.
            pasted = pasted.substr(0, pasted.find_first_of(L"\r\n"));
            // An empty paste over a selection still deletes the selection, as insertIntoPlate
            // handles it.
            insertIntoPlate(pasted);
            return 0;
        }
        case WM_NCDESTROY:
            // The subclass is removed as the box is destroyed.
            RemoveWindowSubclass(hwnd, plateProc, 1);
            break;
        default:
            break;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

void MainWindow::onCommand(int id, int code) {
    // The child id minus 100 gives the Control value.
    const auto c = static_cast<Control>(id - kFirstControlId);
    // Once closing has begun, no control notification reaches the program.
    if (closing_) return;
    if (c == Control::PlateEdit && code == EN_CHANGE) {
        // A change that setText made is reported later through kPlateChangedMessage instead.
        if (!writingPlate_) onPlateTextChanged(program_, *this);
        return;
    }
    // Only clicks count for buttons; other notifications are dropped.
    if (code != BN_CLICKED) return;
    switch (c) {
        case Control::QueryButton:
            onQueryClicked(program_, *this);
            break;
        case Control::OtherQueriesButton:
            onOtherQueriesClicked(program_, *this);
            break;
        case Control::HomePageButton:
            onHomePageClicked(program_, *this);
            break;
        default:
            break;
    }
}

void MainWindow::onClose() {
    if (closing_) return;
    // Set first, so a second WM_CLOSE during the steps below returns at once.
    closing_ = true;
    // Nothing from a download thread reaches the controls any more, and a box of one closes.
    {
        // Closed under boxMutex_, pairing with the check in messageBox.
        std::lock_guard lock(boxMutex_);
        bridge_.close();
    }
    closeBoxes();
    // Stops timer ids 10 to 12; the zeroed periods_ also drop any tick already queued.
    for (int t = 0; t < 3; ++t) KillTimer(window_, kFirstTimerId + static_cast<UINT_PTR>(t));
    periods_ = {};
    if (!onWindowDestroying(program_, *this)) {
        // A download handler still runs and uses the window and the program's state: neither may go, so the
        // process ends here (the work files are deleted), unless that handler met a fatal error.
        waitForFatalError();
        // Output is flushed by hand because _Exit skips the flushing of a normal exit.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Destroying the window leads to WM_DESTROY, which posts the quit message that ends the loop.
    DestroyWindow(window_);
}

LRESULT CALLBACK MainWindow::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        // The this pointer passed to CreateWindowExW; from here on every message reaches
        // onMessage.
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here because messages arrive before CreateWindowExW returns, and onMessage uses
        // window_.
        self->window_ = hwnd;
        scaleFrameWithDpi(hwnd);
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE get default handling.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->onMessage(msg, wp, lp);
}

LRESULT MainWindow::onMessage(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case UiBridge::kDrainMessage:
            // Runs the calls that download threads queued, in their order.
            bridge_.drain();
            return 0;
        case kPlateChangedMessage:
            // The single change event that setText posted; none once closing.
            if (!closing_) onPlateTextChanged(program_, *this);
            return 0;
        case WM_COMMAND:
            // For a control notification lp is the control's window; a zero lp, from a menu or an
            // accelerator, is ignored.
            if (lp != 0) onCommand(LOWORD(wp), HIWORD(wp));
            return 0;
        case WM_TIMER:
            if (wp == kStateTimerId) {
                writeState();
            } else if (wp >= kFirstTimerId && wp < kFirstTimerId + 3 && !closing_) {
                // Timer ids 10..12 map back to StartTimer and the two timers after it.
                const auto t = static_cast<Control>(index(Control::StartTimer) + static_cast<int>(wp - kFirstTimerId));
                // A tick that was already queued when its period went to 0 is dropped here.
                if (periods_[static_cast<size_t>(timerIndex(t))] > 0) onTimerTick(program_, *this, t);
            }
            return 0;
        case WM_CTLCOLORSTATIC: {
            // Labels: black text on the window's face colour.
            auto dc = reinterpret_cast<HDC>(wp);
            SetTextColor(dc, RGB(0, 0, 0));
            SetBkColor(dc, GetSysColor(COLOR_3DFACE));
            // The brush is a system brush, so nothing here frees it.
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_3DFACE));
        }
        case WM_ACTIVATE:
            // On deactivation the focused child is remembered.
            if (LOWORD(wp) == WA_INACTIVE) {
                HWND f = GetFocus();
                if (f && IsChild(window_, f)) savedFocus_ = f;
            } else if (savedFocus_ && !HIWORD(wp)) {
                // Reactivated and not minimised (HIWORD of wp is zero), the window gives that
                // child the focus again.
                SetFocus(savedFocus_);
            }
            return 0;
        case WM_SETFOCUS:
            // The frame passes focus on to the saved child instead of keeping it.
            if (savedFocus_) SetFocus(savedFocus_);
            return 0;
        case WM_GETDPISCALEDSIZE: {
            // The size for another DPI, asked before a move to a monitor of it: the layout's client area
            // in that DPI's frame, which then comes back as WM_DPICHANGED's rectangle.
            *reinterpret_cast<SIZE*>(lp) = outerSize(static_cast<UINT>(wp));
            // TRUE tells Windows that the size is given.
            return TRUE;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another DPI (or that monitor's scale changed): everything laid out again
            // for it, at the place Windows suggests; the size is the layout's.
            const auto* suggested = reinterpret_cast<const RECT*>(lp);
            // HIWORD of wp is the new vertical DPI, the one every scaled length uses from here on.
            dpi_ = HIWORD(wp);
            layOut();
            setIcons();
            const SIZE outer = outerSize(dpi_);
            // The suggested corner is kept, but the size comes from the layout, so it matches
            // scaledForDpi's rounding.
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, outer.cx, outer.cy,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // Not passed to DefWindowProcW: onClose decides whether and when the window is
            // destroyed.
            onClose();
            return 0;
        case WM_DESTROY:
            // The state dump stops with the window, and PostQuitMessage ends the message loop.
            KillTimer(window_, kStateTimerId);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, msg, wp, lp);
    }
}

// The test hook: "name=value" lines, UTF-8, replaced whole whenever they change.
std::wstring MainWindow::describe() const {
    std::wstring s;
    auto line = [&](const std::wstring& name, const std::wstring& value) { s += name + L"=" + value + L"\n"; };
    RECT outer{};
    GetWindowRect(window_, &outer);
    line(L"caption", windowText(window_));
    // Screen left and top, then the outer width and height.
    line(L"window", std::to_wstring(outer.left) + L"," + std::to_wstring(outer.top) + L"," +
                        std::to_wstring(outer.right - outer.left) + L"," + std::to_wstring(outer.bottom - outer.top));
    POINT client{0, 0};
    ClientToScreen(window_, &client);
    // The client area's origin in screen coordinates.
    line(L"client", std::to_wstring(client.x) + L"," + std::to_wstring(client.y));
    RECT area{};
    GetClientRect(window_, &area);
    // GetClientRect's origin is 0,0, so right and bottom are the client width and height.
    line(L"clientSize", std::to_wstring(area.right) + L"," + std::to_wstring(area.bottom));
    line(L"dpi", std::to_wstring(dpi_));
    line(L"awareness", wideFromUtf8(dpiAwarenessName()));
    std::wstring iconSizes;
    for (WPARAM kind : {ICON_SMALL, ICON_BIG}) {
        ICONINFO info{};
        BITMAP bits{};
        const auto icon = reinterpret_cast<HICON>(SendMessageW(window_, WM_GETICON, kind, 0));
        // GetIconInfo hands over copies of the icon's bitmaps, which are freed once their size is
        // read; a missing icon reports 0x0.
        if (icon && GetIconInfo(icon, &info)) {
            GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bits, &bits);
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
        }
        if (!iconSizes.empty()) iconSizes += L",";
        iconSizes += std::to_wstring(bits.bmWidth) + L"x" + std::to_wstring(bits.bmHeight);
    }
    line(L"icons", iconSizes);
    line(L"screen",
         std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) + L"," + std::to_wstring(GetSystemMetrics(SM_CYSCREEN)));
    std::wstring focus = L"none";
    HWND f = GetFocus();
    for (size_t i = 0; i < controls_.size(); ++i) {
        // Focus on a control gives its name, on the frame "window", anywhere else "none".
        if (f && f == controls_[i]) focus = kControlNames[i];
    }
    if (f == window_) focus = L"window";
    line(L"focus", focus);
    for (size_t i = 0; i < controls_.size(); ++i) {
        HWND w = controls_[i];
        const std::wstring name = kControlNames[i];
        RECT r{};
        GetWindowRect(w, &r);
        // Place relative to the window's client area.
        MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
        line(name + L".place", std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L"," +
                                   std::to_wstring(r.right - r.left) + L"," + std::to_wstring(r.bottom - r.top));
        line(name + L".disabled", IsWindowEnabled(w) ? L"0" : L"1");
        if (auto font = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0))) {
            LOGFONTW lf{};
            GetObjectW(font, sizeof lf, &lf);
            // Face, character height as positive pixels, and weight.
            line(name + L".font", std::wstring(lf.lfFaceName) + L"," + std::to_wstring(-lf.lfHeight) + L"," +
                                      std::to_wstring(lf.lfWeight));
        }
    }
    for (Control c : {Control::PlateLabel, Control::PlateEdit, Control::QueryButton, Control::DataTimeLabel,
                      Control::StatusLabel, Control::OtherQueriesButton, Control::HomePageButton}) {
        line(std::wstring(kControlNames[index(c)]) + L".text", windowText(control(c)));
    }
    for (Control c : {Control::DataTimeProgress, Control::QueryProgress}) {
        // The position as set, then as the bar shows it, such as "250,100".
        line(std::wstring(kControlNames[index(c)]) + L".position",
             std::to_wstring(positionsAsSet_[c == Control::DataTimeProgress ? 0 : 1]) + L"," +
                 std::to_wstring(SendMessageW(control(c), PBM_GETPOS, 0, 0)));
    }
    for (Control c : {Control::StartTimer, Control::DataTimeTimer, Control::QueryTimer}) {
        line(std::wstring(kControlNames[index(c)]) + L".period",
             std::to_wstring(periods_[static_cast<size_t>(timerIndex(c))]));
    }
    HWND list = control(Control::ResultList);
    for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
        wchar_t buf[64] = {};
        LVCOLUMNW lc{};
        lc.mask = LVCF_TEXT | LVCF_WIDTH;
        lc.pszText = buf;
        // Titles longer than 63 units are cut.
        lc.cchTextMax = 64;
        SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(col), reinterpret_cast<LPARAM>(&lc));
        line(L"column" + std::to_wstring(col), std::wstring(buf) + L"|" + std::to_wstring(lc.cx));
    }
    const auto style = SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
    line(L"ResultList.grid", (style & LVS_EX_GRIDLINES) ? L"1" : L"0");
    line(L"ResultList.fullRow", (style & LVS_EX_FULLROWSELECT) ? L"1" : L"0");
    const auto rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    line(L"rows", std::to_wstring(rows));
    for (int r = 0; r < rows; ++r) {
        std::wstring cells;
        for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
            wchar_t buf[512] = {};
            LVITEMW item{};
            item.iSubItem = col;
            item.pszText = buf;
            // Cells are cut at 511 units.
            item.cchTextMax = 512;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(&item));
            if (col > 0) cells += L"|";
            cells += buf;
        }
        line(L"row" + std::to_wstring(r), cells);
    }
    return s;
}

void MainWindow::writeState() {
    std::wstring state = describe();
    // A state that has not changed is not written again.
    if (state == lastState_) return;
    const std::string bytes = utf8FromWide(state);
    // Written to a side file and then moved over the target, so a reader sees either the old file
    // or the new one whole.
    const std::wstring temp = stateFile_ + L".new";
    if (FILE* f = _wfopen(temp.c_str(), L"wb")) {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) == 0 && written &&
            MoveFileExW(temp.c_str(), stateFile_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            // Only a complete write updates lastState_, so a failed one is tried again at the next
            // tick.
            lastState_ = std::move(state);
        }
    }
}

}  // namespace kestrane
