/*
 * Gives the window's DPI and frame measures, looking up the newer user32 functions at run time and
 * falling back to the system's DPI and the older calls where they are missing. Each lookup is
 * cached in a function-local static, so GetProcAddress runs once per function.
 */
#include "winwindow/dpi.h"

namespace kestrane {

namespace {

// A function of user32.dll by name, or nullptr where this Windows has none.
template <typename F>
F user32Function(const char* name) {
    // GetModuleHandleW does not load the library: if it is not loaded, this is null and every
    // lookup gives nullptr.
    static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // Cast through a plain function pointer type to the wanted signature; a name this Windows
    // lacks gives nullptr.
    return user32 ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(user32, name))) : nullptr;
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using MetricForDpiFn = int(WINAPI*)(int, UINT);
using EnableScalingFn = BOOL(WINAPI*)(HWND);
using ThreadContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
using AwarenessFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
using ContextsEqualFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);

}  // namespace

UINT systemDpi() {
    // Measured once from the screen's device context; 96 when there is no context or no positive
    // value.
    static const UINT dpi = [] {
        HDC screen = GetDC(nullptr);
        const int got = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
        if (screen) ReleaseDC(nullptr, screen);
        return got > 0 ? static_cast<UINT>(got) : 96u;
    }();
    return dpi;
}

UINT windowDpi(HWND window) {
    static const auto forWindow = user32Function<GetDpiForWindowFn>("GetDpiForWindow");
    // A null window, a Windows without GetDpiForWindow, or a 0 result all fall back to the
    // system's DPI.
    const UINT dpi = forWindow && window ? forWindow(window) : 0;
    return dpi > 0 ? dpi : systemDpi();
}

SIZE outerSizeForClient(SIZE client, DWORD style, DWORD exStyle, UINT dpi) {
    static const auto adjustForDpi = user32Function<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    RECT r{0, 0, client.cx, client.cy};
    // If the DPI-aware call is missing or fails, the rectangle is reset first and the older call
    // adds a frame without any DPI argument.
    if (!(adjustForDpi && adjustForDpi(&r, style, FALSE, exStyle, dpi))) {
        r = RECT{0, 0, client.cx, client.cy};
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    }
    return SIZE{r.right - r.left, r.bottom - r.top};
}

int systemMetricForDpi(int index, UINT dpi) {
    static const auto forDpi = user32Function<MetricForDpiFn>("GetSystemMetricsForDpi");
    return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

void scaleFrameWithDpi(HWND window) {
    static const auto enable = user32Function<EnableScalingFn>("EnableNonClientDpiScaling");
    if (enable) enable(window);
}

const char* dpiAwarenessName() {
    static const auto context = user32Function<ThreadContextFn>("GetThreadDpiAwarenessContext");
    static const auto awareness = user32Function<AwarenessFn>("GetAwarenessFromDpiAwarenessContext");
    static const auto equal = user32Function<ContextsEqualFn>("AreDpiAwarenessContextsEqual");
    // Either lookup missing gives "unknown".
    if (!context || !awareness) return "unknown";
    const DPI_AWARENESS_CONTEXT now = context();
    switch (awareness(now)) {
        case DPI_AWARENESS_UNAWARE:
            return "unaware";
        case DPI_AWARENESS_SYSTEM_AWARE:
            return "system";
        case DPI_AWARENESS_PER_MONITOR_AWARE:
            // Both per-monitor versions report the same awareness; only a comparison with the V2
            // context tells them apart, and without that call the answer is "permonitor".
            return equal && equal(now, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ? "permonitorv2" : "permonitor";
        default:
            return "unknown";
    }
}

}  // namespace kestrane
