#include "cli/notify.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <vector>
#else
#include <dlfcn.h>
#endif

namespace kestrane::cli {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

template <size_t N>
void copyTruncated(wchar_t (&to)[N], const std::wstring& from) {
    const size_t n = from.size() < N - 1 ? from.size() : N - 1;
    from.copy(to, n);
    to[n] = L'\0';
}

}  // namespace

// An icon in the notification area with its balloon, for as long as the balloon is usually shown; a
// hidden message-only window owns it.
std::string showDesktopNotice(const std::string& title, const std::string& body) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"kestrane-query", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (!owner) return "无法创建通知窗口（错误 " + std::to_string(GetLastError()) + "）";
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = 1;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    data.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_INFORMATION));
    data.dwInfoFlags = NIIF_INFO;
    copyTruncated(data.szTip, wide(title));
    copyTruncated(data.szInfoTitle, wide(title));
    copyTruncated(data.szInfo, wide(body));
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        DestroyWindow(owner);
        return "通知区域不可用";
    }
    // Long enough to be read; the balloon stays in the action centre on newer systems.
    const DWORD until = GetTickCount() + 6000;
    MSG msg;
    while (static_cast<LONG>(until - GetTickCount()) > 0) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(owner);
    return {};
}
#else
namespace {

// The few entry points of libnotify (and of GLib under it) that a notice needs.
struct GError {
    unsigned domain;
    int code;
    char* message;
};
using NotifyInit = int (*)(const char*);
using NotificationNew = void* (*)(const char*, const char*, const char*);
using NotificationShow = int (*)(void*, GError**);
using ObjectUnref = void (*)(void*);
using ErrorFree = void (*)(GError*);

}  // namespace

std::string showDesktopNotice(const std::string& title, const std::string& body) {
    // Loaded only here: queries without a notice never pay for GLib.
    void* lib = dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return "无法载入 libnotify（请安装 libnotify4）";
    const auto init = reinterpret_cast<NotifyInit>(dlsym(lib, "notify_init"));
    const auto make = reinterpret_cast<NotificationNew>(dlsym(lib, "notify_notification_new"));
    const auto show = reinterpret_cast<NotificationShow>(dlsym(lib, "notify_notification_show"));
    const auto unref = reinterpret_cast<ObjectUnref>(dlsym(lib, "g_object_unref"));
    const auto freeError = reinterpret_cast<ErrorFree>(dlsym(lib, "g_error_free"));
    if (!init || !make || !show || !unref || !freeError) return "libnotify 缺少所需的函数";
    if (!init("kestrane-query")) return "无法初始化 libnotify";
    void* notice = make(title.c_str(), body.c_str(), "dialog-information");
    if (!notice) return "无法创建通知";
    GError* error = nullptr;
    std::string problem;
    if (!show(notice, &error)) {
        problem = "桌面通知服务不可用";
        if (error && error->message) problem += std::string("：") + error->message;
    }
    if (error) freeError(error);
    unref(notice);
    // The library stays loaded: GLib does not expect to be unloaded.
    return problem;
}
#endif

}  // namespace kestrane::cli
