/*
 * Implements HeadlessWindow by storing each WindowOps write in per-control arrays indexed by the
 * Control value, all under one mutex, and the const getters return copies for tests to inspect.
 * List rows are a vector of fixed-width rows, while message boxes and opened targets are appended
 * in call order. Both callbacks run after the lock is released, so a callback may call back into
 * the model without deadlocking on the non-recursive mutex.
 */
#include "tests/headless_window.h"

#include <algorithm>

namespace kestrane {

namespace {
// Only controls up to QueryTimer fit, since the arrays hold kControlCount entries.
size_t idx(Control c) { return static_cast<size_t>(c); }
}  // namespace

// The query button starts disabled; every other control starts at 0, enabled.
HeadlessWindow::HeadlessWindow() { disabled_[idx(Control::QueryButton)] = 1; }

void HeadlessWindow::setDisabled(Control c, int disabled) {
    std::lock_guard lock(mutex_);
    disabled_[idx(c)] = disabled ? 1 : 0;
}

int HeadlessWindow::getDisabled(Control c) {
    std::lock_guard lock(mutex_);
    return disabled_[idx(c)];
}

Text HeadlessWindow::getText(Control c) {
    std::lock_guard lock(mutex_);
    return texts_[idx(c)];
}

void HeadlessWindow::setText(Control c, const Text& text) {
    {
        std::lock_guard lock(mutex_);
        texts_[idx(c)] = text;
    }
    // The lock is already released here, so the callback may read or write the model again.
    if (c == Control::PlateEdit && onTextChanged) onTextChanged();
}

void HeadlessWindow::setCaption(Control c, const Text& text) {
    std::lock_guard lock(mutex_);
    texts_[idx(c)] = text;
}

void HeadlessWindow::setPeriod(Control c, int32_t ms) {
    std::lock_guard lock(mutex_);
    // A negative period is stored as 0.
    periods_[idx(c)] = std::max(ms, 0);
}

void HeadlessWindow::setPosition(Control c, int32_t position) {
    std::lock_guard lock(mutex_);
    // For example, -5 is stored as 0 and 40000 as 32767.
    positions_[idx(c)] = std::clamp(position, 0, 32767);
}

void HeadlessWindow::listDeleteAll(Control) {
    std::lock_guard lock(mutex_);
    rows_.clear();
}

void HeadlessWindow::listInsertItem(Control, int32_t index, Text title) {
    std::lock_guard lock(mutex_);
    Row row;
    row[0] = std::move(title);
    // An out-of-range index appends, e.g. -1, or 3 with three rows; otherwise the row is inserted
    // before the one at index.
    if (index < 0 || static_cast<size_t>(index) >= rows_.size()) {
        rows_.push_back(std::move(row));
    } else {
        rows_.insert(rows_.begin() + index, std::move(row));
    }
}

void HeadlessWindow::listSetItemText(Control, int32_t row, int32_t column, Text text) {
    std::lock_guard lock(mutex_);
    // A missing cell changes nothing and only counts as misuse.
    if (row < 0 || static_cast<size_t>(row) >= rows_.size() || column < 0 || column >= kListColumns) {
        ++misuse_;
        return;
    }
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = std::move(text);
}

void HeadlessWindow::setFocus(Control c) {
    std::lock_guard lock(mutex_);
    focus_ = c;
}

void HeadlessWindow::messageBox(const Text& text, int flags, const Text& caption) {
    Box box{text, flags, caption};
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(box);
    }
    if (onMessageBox) onMessageBox(box);
}

// Nothing is queued here, so there is nothing to run.
void HeadlessWindow::processEvents() {}

void HeadlessWindow::shellOpen(int, const Text& target) {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
}

std::vector<HeadlessWindow::Row> HeadlessWindow::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

// This reads the same slot as getText, since setText and setCaption share it; only setText on
// PlateEdit fires onTextChanged.
Text HeadlessWindow::caption(Control c) const {
    std::lock_guard lock(mutex_);
    return texts_[idx(c)];
}

int32_t HeadlessWindow::period(Control c) const {
    std::lock_guard lock(mutex_);
    return periods_[idx(c)];
}

int32_t HeadlessWindow::position(Control c) const {
    std::lock_guard lock(mutex_);
    return positions_[idx(c)];
}

Control HeadlessWindow::focus() const {
    std::lock_guard lock(mutex_);
    return focus_;
}

std::vector<HeadlessWindow::Box> HeadlessWindow::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<Text> HeadlessWindow::openedTargets() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int HeadlessWindow::misuseCount() const {
    std::lock_guard lock(mutex_);
    return misuse_;
}

}  // namespace kestrane
