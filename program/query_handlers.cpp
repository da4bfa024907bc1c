/*
 * Runs one plate query for the window. startQuery resets the controls and queues a page fetch
 * whose events come back through onQueryDownloadEvent, which fills the list through showRecord and
 * then ends the query. QueryState carries the fetch, busy flag, page text and counters between
 * these calls.
 */
#include "program/query_handlers.h"

#include "lookup/messages.h"
#include "platform/files.h"

namespace kestrane {

namespace {

Text workFile(const DownloadSettings& settings) { return settings.runDirectory + kQueryWorkFile; }

void endQuery(QueryState& query, WindowOps& ui) {
    ui.setDisabled(Control::QueryButton, 0);
    query.queryBusy = 0;
}

}  // namespace

void startQuery(QueryState& query, const DownloadSettings& settings, WindowOps& ui) {
    ui.setDisabled(Control::QueryButton, 1);
    query.queryBusy = 1;
    // The box itself is upper-cased, so the URL below and each later status line, which all read
    // the box again, see the same plate.
    ui.setText(Control::PlateEdit, toUpperCase(ui.getText(Control::PlateEdit)));
    ui.listDeleteAll(Control::ResultList);
    ui.setPosition(Control::QueryProgress, 0);
    deleteFile(workFile(settings));

    const Text plate = ui.getText(Control::PlateEdit);
    preparePageFetch(query.fetch, settings, queryUrl(settings.siteUrl, plate), workFile(settings),
                     [&query, &settings, &ui](const DownloadEvent& event) {
                         return onQueryDownloadEvent(query, settings, ui, event);
                     });
    ui.setCaption(Control::StatusLabel, concatText(msg::kPlatePrefix, plate, msg::kFetchingTail));

    // The end handling enables the button just before the slot is free again: a query started in that
    // moment is queued and starts once the slot is free, without holding up the window meanwhile.
    if (queueTask(query.fetch.downloader, query.fetch.task)) return;
    // When the task cannot be queued, the query ends at once with the status line of an empty
    // result.
    ui.setCaption(Control::StatusLabel, queryStatusLine(QueryResult{}, ui.getText(Control::PlateEdit)));
    endQuery(query, ui);
}

int32_t onQueryDownloadEvent(QueryState& query, const DownloadSettings& settings, WindowOps& ui,
                             const DownloadEvent& event) {
    DownloadOutcome outcome;
    if (!followFetchEvent(query.fetch, ui, Control::QueryTimer, event, outcome)) return 0;
    const Text path = workFile(settings);
    if (fileExists(path)) ui.setPosition(Control::QueryProgress, 100);
    // finishQuery passes records to the lambda in turn, so shown runs 0, 1, 2 and places them at
    // rows 0, 2, 4.
    int32_t shown = 0;
    const QueryResult result = finishQuery(
        outcome, path, [&](ViolationRecord& record) { showRecord(ui, shown++, record); }, query.pageText,
        &query.fetch.stop);
    query.counters = result.counters;
    // A stopped query keeps the old status line and shows no box, though its counters were still
    // stored above.
    if (result.kind != QueryResult::Kind::Stopped) {
        ui.setCaption(Control::StatusLabel, queryStatusLine(result, ui.getText(Control::PlateEdit)));
        if (result.kind == QueryResult::Kind::NoRecord) {
            ui.messageBox(Text(msg::kNoRecordBoxText), kMessageBoxInformation, Text(msg::kNoRecordBoxCaption));
        }
    }
    endQuery(query, ui);
    return 0;
}

void onQueryProgressTick(QueryState& query, WindowOps& ui) {
    ui.setPosition(Control::QueryProgress, fetchProgress(query.fetch));
}

void showRecord(WindowOps& ui, int32_t index, ViolationRecord& record) {
    // Each record takes two rows, its own and an empty one appended after it: records 0 and 1 fill
    // rows 0 to 3, so index 2 starts at row 4.
    const int32_t row = 2 * index;
    // The texts are moved out, so the record must not be read after this call.
    ui.listInsertItem(Control::ResultList, row, std::move(record[kReason]));
    for (int column = 1; column < kRecordFields; ++column) {
        ui.listSetItemText(Control::ResultList, row, column, std::move(record[static_cast<size_t>(column)]));
    }
    ui.listInsertItem(Control::ResultList, -1, Text());
    ui.processEvents();
}

}  // namespace kestrane
