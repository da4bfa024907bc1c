// Carries control changes from download threads to the window's thread, in order: the queue woken
// through the window's message queue.
#pragma once

#include <windows.h>

#include "program/ui_queue.h"

namespace kestrane {

class UiBridge : public UiQueue {
public:
    // The message the window hands to drain() when it arrives.
    static constexpr UINT kDrainMessage = WM_APP + 1;

    UiBridge() : UiQueue([this] { PostMessageW(window_, kDrainMessage, 0, 0); }) {}
    void attach(HWND window) { window_ = window; }

private:
    HWND window_ = nullptr;
};

}  // namespace kestrane
