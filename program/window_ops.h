// The operations the logic performs on the main window's controls. The Qt window and the Win32 window
// implement them; the tests use a headless model of the same controls.
//
// On the UI thread every operation takes effect on its control before it returns. From another thread
// an operation that only writes (a caption, a timer, a position, the button, the focus, the list) may
// return before it takes effect: such changes take effect in order, each before any later operation of
// that thread, and before any later read (getText, getDisabled) returns. Every other operation takes
// effect before it returns.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace kestrane {

// The controls of the main window. The window was first laid out with Chinese control names that say
// little ("label 1", "timer 3"); this table maps each to its name here:
//
//   name here            original      what it is
//   PlateLabel           标签1         the prompt "请输入小型车-车牌号：川E" (takes the focus at start)
//   PlateEdit            编辑框1       the plate box: the five characters after 川E
//   QueryButton          查询按钮      "查询"
//   DataTimeLabel        更新标签      the site's data time ("数据时间:…")
//   DataTimeProgress     进度条1       progress of the data-time fetch
//   ResultList           超级列表框1   the list of violations
//   StatusLabel          状态标签      the status line: fetching, the summary, or the failure
//   QueryProgress        进度条2       progress of the query's download
//   OtherQueriesButton   官网按钮      "查询其它": the site's page of other queries
//   HomePageButton       官网按钮1     "软件主页": the software's home page
//   StartTimer           时钟1         one-shot, 1000 ms after start: starts the data-time fetch
//   DataTimeTimer        时钟2         100 ms while the data time downloads: its progress
//   QueryTimer           时钟3         100 ms while a query downloads: its progress
enum class Control {
    PlateLabel,
    PlateEdit,
    QueryButton,
    DataTimeLabel,
    DataTimeProgress,
    ResultList,
    StatusLabel,
    QueryProgress,
    OtherQueriesButton,
    HomePageButton,
    StartTimer,
    DataTimeTimer,
    QueryTimer,
};

inline constexpr int kMessageBoxInformation = 64;
inline constexpr int kShellOpen = 4;

class WindowOps {
public:
    virtual ~WindowOps() = default;

    // QueryButton: 1 greys it out, 0 enables it.
    virtual void setDisabled(Control c, int disabled) = 0;
    virtual int getDisabled(Control c) = 0;
    // PlateEdit: its text as GBK; setting it raises exactly one text-changed event.
    virtual Text getText(Control c) = 0;
    virtual void setText(Control c, const Text& text) = 0;
    // DataTimeLabel, StatusLabel: shown as plain text.
    virtual void setCaption(Control c, const Text& text) = 0;
    // Timers: a negative period counts as 0; the current period again changes nothing; any other value
    // stops the timer and, above 0, starts it with its first tick one period later.
    virtual void setPeriod(Control c, int32_t ms) = 0;
    // Progress bars: held to 0 .. 32767 and kept, shown held to 0 .. 100.
    virtual void setPosition(Control c, int32_t position) = 0;
    // ResultList: the columns are never changed.
    virtual void listDeleteAll(Control c) = 0;
    // Inserts a row at the 0-based index, at the end when index is negative or past the end.
    virtual void listInsertItem(Control c, int32_t index, Text title) = 0;
    virtual void listSetItemText(Control c, int32_t row, int32_t column, Text text) = 0;
    virtual void setFocus(Control c) = 0;
    // An information box (flags 64) that holds the calling thread until it is closed; the main window
    // stays usable meanwhile.
    virtual void messageBox(const Text& text, int flags, const Text& caption) = 0;
    // Dispatches the calling thread's waiting events; on a download thread there are none.
    virtual void processEvents() = 0;
    // Opens a web address in the default browser (verb 4, "open").
    virtual void shellOpen(int verb, const Text& target) = 0;
};

}  // namespace kestrane
