// The window's scale: lengths laid out for 96 DPI made for the DPI of the window's screen. The functions
// of later Windows versions that this needs (per-monitor DPI, the frame at a DPI) are looked up when the
// program runs, so that Windows 7 starts it too; there, the system's DPI serves.
#pragma once

#include <windows.h>

namespace kestrane {

// A length of px pixels at 96 DPI as pixels at dpi, rounded to the nearest pixel, halves away from
// zero: the one rounding of the window's layout (places, sizes, column widths, font heights).
constexpr int scaledForDpi(int px, int dpi) { return px >= 0 ? (px * dpi + 48) / 96 : -((-px * dpi + 48) / 96); }

// The DPI that window is shown at: its monitor's where Windows has per-monitor DPI, else the system's.
UINT windowDpi(HWND window);
// The system's DPI (that of the primary screen when the user logged on).
UINT systemDpi();
// The outer size of a window of that style whose client area is client, with the frame of that DPI.
SIZE outerSizeForClient(SIZE client, DWORD style, DWORD exStyle, UINT dpi);
// A system metric (SM_CXSMICON...) at that DPI; at the system's DPI where Windows has no other.
int systemMetricForDpi(int index, UINT dpi);
// Asks Windows to scale the frame of a window of a per-monitor (version 1) process with its DPI; called
// for WM_NCCREATE. Nothing where Windows does it itself or has no such function.
void scaleFrameWithDpi(HWND window);
// How the window's thread is aware of DPI: "unaware", "system", "permonitor", "permonitorv2", or
// "unknown" where Windows does not tell (before Windows 10).
const char* dpiAwarenessName();

}  // namespace kestrane
