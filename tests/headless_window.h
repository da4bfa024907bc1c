// A model of the main window's controls without any window system: it keeps what the logic writes for
// the tests to look at. Safe to use from any thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <vector>

#include "program/window_ops.h"

namespace kestrane {

inline constexpr int kListColumns = 7;
inline constexpr int kControlCount = static_cast<int>(Control::QueryTimer) + 1;

class HeadlessWindow : public WindowOps {
public:
    struct Box {
        Text text;
        int flags;
        Text caption;
    };
    using Row = std::array<Text, kListColumns>;

    HeadlessWindow();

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

    // Runs after every write of PlateEdit's text (outside the model's lock).
    std::function<void()> onTextChanged;
    // Runs while a message box "is shown"; returning closes it.
    std::function<void(const Box&)> onMessageBox;

    std::vector<Row> rows() const;
    Text caption(Control c) const;
    int32_t period(Control c) const;
    int32_t position(Control c) const;
    Control focus() const;
    std::vector<Box> boxes() const;
    std::vector<Text> openedTargets() const;
    // Cells written to rows that do not exist, and similar misuse; 0 for a well-behaved caller.
    int misuseCount() const;

private:
    mutable std::mutex mutex_;
    std::array<int, kControlCount> disabled_{};
    std::array<Text, kControlCount> texts_{};
    std::array<int32_t, kControlCount> periods_{};
    std::array<int32_t, kControlCount> positions_{};
    std::vector<Row> rows_;
    Control focus_ = Control::PlateLabel;
    std::vector<Box> boxes_;
    std::vector<Text> opened_;
    int misuse_ = 0;
};

}  // namespace kestrane
