// What kestrane-query prints about a page that was read: a table for a terminal, or JSON.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lookup/scraper.h"
#include "tests/headless_window.h"

namespace kestrane::cli {

// The window of the command line: captions and message boxes are kept as in the headless model, but
// the list is not: each record's row is handed on as soon as it is complete (the scraper fills a row,
// then appends the empty row that follows it), so a long list is printed without being held.
class StreamingWindow : public HeadlessWindow {
public:
    using RecordSink = std::function<void(const Row&)>;
    explicit StreamingWindow(RecordSink sink) : sink_(std::move(sink)) {}

    void listDeleteAll(Control c) override;
    void listInsertItem(Control c, int32_t index, Text title) override;
    void listSetItemText(Control c, int32_t row, int32_t column, Text text) override;
    // Hands on a record whose empty row never came.
    void finish();

private:
    void handOn();
    RecordSink sink_;
    int32_t rowCount_ = 0;
    int32_t pendingIndex_ = -1;
    Row pending_;
};

// Records as an aligned table: collected, then printed with the summary line (and the message box's
// text, if one showed).
class TableReport {
public:
    void add(const HeadlessWindow::Row& record);
    std::string format(const HeadlessWindow& ui) const;

private:
    std::vector<HeadlessWindow::Row> records_;
};

// One JSON object, UTF-8, written as the records come.
class JsonReport {
public:
    JsonReport(std::FILE* out, const Text& plate);
    void add(const HeadlessWindow::Row& record);
    void finish(const HeadlessWindow& ui, const PageCounters& counters);

private:
    void flushIfBig();
    std::FILE* file_;
    std::string out_;
    bool first_ = true;
};

}  // namespace kestrane::cli
