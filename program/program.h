// The program's global state and the handlers of the main window, without any window system: the
// window calls these, and they reach the controls only through WindowOps.
#pragma once

#include <cstdint>
#include <memory>

#include "program/data_time_handlers.h"
#include "program/download_settings.h"
#include "program/query_handlers.h"
#include "program/window_ops.h"

namespace kestrane {

struct ProgramState {
    DownloadSettings settings;          // runDirectory, proxyEnabled, proxyHost, proxyPort, the site
    std::unique_ptr<QueryState> query;  // the query's fetch, queryBusy, pageText and the four counters
    std::unique_ptr<TimeState> time;    // the data time's fetch
};

// Creates the query's state, then the data time's.
std::unique_ptr<ProgramState> makeProgramState();
// Releases everything, downloads included (each waits at most its stopWaitMs). A state whose download
// handler is still running is left alone rather than freed under it.
void releaseProgramState(std::unique_ptr<ProgramState>& program);

// Reads the current user's proxy settings; 1 when a proxy for http is set (host and port stored).
int32_t detectProxy(DownloadSettings& settings);

// The main window's created handler: runs before the window is shown.
void onWindowCreated(ProgramState& program, WindowOps& ui);
// The main window's will-be-destroyed handler: stops both downloads (their end events no longer reach
// the window or the state) and asks a running scrape to stop at its next record, then deletes the work
// files. Returns within the downloads' stopWaitMs and a little more: true when no download handler is
// running any more, false when one still is (it then still uses the window and the state, so neither
// may be freed; the caller ends the process instead).
bool onWindowDestroying(ProgramState& program, WindowOps& ui);

void onPlateTextChanged(ProgramState& program, WindowOps& ui);
// keyCode: a Windows virtual-key code (Enter is 13); modifiers: 1 Ctrl, 2 Shift, 4 Alt.
void onPlateKeyDown(ProgramState& program, WindowOps& ui, int32_t keyCode, int32_t modifiers);
void onQueryClicked(ProgramState& program, WindowOps& ui);
void onOtherQueriesClicked(ProgramState& program, WindowOps& ui);
void onHomePageClicked(ProgramState& program, WindowOps& ui);
void onTimerTick(ProgramState& program, WindowOps& ui, Control timer);

}  // namespace kestrane
