// The main window over the Windows controls: thirteen controls (ten visible, three timers) at fixed
// places, scaled with the DPI of the window's screen, wired to the program's handlers. It implements the window's
// operations for the logic; operations that come from a download thread are carried to the window's thread in order
// (UiBridge).
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "program/program.h"
#include "program/window_ops.h"
#include "winwindow/ui_bridge.h"

namespace kestrane {

class MainWindow : public WindowOps {
public:
    explicit MainWindow(ProgramState& program);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the window and its controls, hidden, at the centre of the primary screen. False when the
    // window system gives no window.
    bool create();
    // The created handler's place in loading: after the controls exist, before the window is shown.
    void runCreatedHandler();
    void show();
    // The window's own keys, looked at before a message is dispatched: true when msg was one (Tab and
    // Shift+Tab move the focus along the window's cycle).
    bool preTranslate(const MSG& msg);
    HWND handle() const { return window_; }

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

    static std::wstring caption();

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK plateProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
    LRESULT onMessage(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT onPlateMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void createControls();
    // Places and sizes the controls, their fonts and the list's columns for dpi_.
    void layOut();
    // The window's small and large icons at the system's sizes for dpi_.
    void setIcons();
    // The window's outer size at dpi: the layout's client area in that DPI's frame.
    SIZE outerSize(UINT dpi) const;
    void setupList();
    void onCommand(int id, int code);
    void onClose();
    // The plate box takes what still fits in its five GBK bytes of an insertion; nothing, when nothing fits.
    void insertIntoPlate(const std::wstring& inserted);
    void moveFocus(bool forward);
    bool onUiThread() const;
    // Runs f on the window's thread: at once there, else in order through the bridge, waiting for it.
    void onUi(const std::function<void()>& f);
    // Runs f on the window's thread: at once there, else queued through the bridge in order.
    void inOrder(std::function<void()> f);
    HWND control(Control c) const;
    // Ends the boxes that download threads show (the window is closing).
    void closeBoxes();
    // Test hook: the controls' state, written to a file whenever it changes.
    void writeState();
    std::wstring describe() const;

    ProgramState& program_;
    UiBridge bridge_;
    HWND window_ = nullptr;
    DWORD uiThread_ = 0;
    std::array<HWND, 10> controls_{};          // the visible controls, in the order of Control
    UINT dpi_ = 96;                            // the DPI the window is laid out for
    std::array<HFONT, 6> fonts_{};             // made for the controls at dpi_, freed with the window
    std::array<HICON, 2> icons_{};             // the window's small and large icons at dpi_
    std::array<int32_t, 3> periods_{};         // the three timers' periods
    std::array<int32_t, 2> positionsAsSet_{};  // DataTimeProgress, QueryProgress as set, 0 .. 32767
    HWND savedFocus_ = nullptr;                // where the focus returns when the window is activated
    bool writingPlate_ = false;                // a write of the program, not the user's change
    wchar_t pendingHigh_ = 0;                  // the first half of a typed surrogate pair
    bool closing_ = false;
    std::mutex boxMutex_;
    std::set<DWORD> boxThreads_;  // download threads that show a box
    std::wstring stateFile_;
    std::wstring lastState_;
};

}  // namespace kestrane
