#include "cli/notify.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <vector>
#else
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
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

// An icon in the notification area with its balloon, for as long as the balloon is usually shown (or
// until stop is set); a hidden message-only window owns it. The balloon shows plain text: nothing in it
// is read as markup.
std::string showDesktopNotice(const std::string& title, const std::string& body, const std::atomic<bool>& stop) {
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
    while (static_cast<LONG>(until - GetTickCount()) > 0 && !stop) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(owner);
    return {};
}
#else
namespace {

// The few entry points of GIO (and of GLib and GObject under it) that a notice needs: a call to the
// desktop's notification service on the session bus.
struct GError {
    unsigned domain;
    int code;
    char* message;
};
constexpr int kBusSession = 2;        // G_BUS_TYPE_SESSION
constexpr int kIoErrorTimedOut = 24;  // G_IO_ERROR_TIMED_OUT

struct Gio {
    void* (*busGet)(int, void*, GError**);
    void* (*call)(void*, const char*, const char*, const char*, const char*, void*, const char*, int, int, void*,
                  GError**);
    void* (*variant)(const char*, ...);
    void* (*child)(void*, size_t);
    const char** (*strv)(void*, size_t*);
    void (*unrefVariant)(void*);
    void (*free)(void*);
    void* (*cancellableNew)();
    void (*cancel)(void*);
    void* (*ref)(void*);
    void (*unref)(void*);
    void (*freeError)(GError*);
    unsigned (*ioErrorQuark)();
    void (*exitOnClose)(void*, int);
};

// GIO, loaded on first use: queries without a notice never pay for it. It stays loaded: GLib does not
// expect to be unloaded. Null when it is missing.
const Gio* gio() {
    static const Gio* loaded = []() -> const Gio* {
        void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static Gio g;
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)> >(dlsym(lib, name));
            return fn != nullptr;
        };
        const bool all =
            get(g.busGet, "g_bus_get_sync") && get(g.call, "g_dbus_connection_call_sync") &&
            get(g.variant, "g_variant_new") && get(g.child, "g_variant_get_child_value") &&
            get(g.strv, "g_variant_get_strv") && get(g.unrefVariant, "g_variant_unref") && get(g.free, "g_free") &&
            get(g.cancellableNew, "g_cancellable_new") && get(g.cancel, "g_cancellable_cancel") &&
            get(g.ref, "g_object_ref") && get(g.unref, "g_object_unref") && get(g.freeError, "g_error_free") &&
            get(g.ioErrorQuark, "g_io_error_quark") && get(g.exitOnClose, "g_dbus_connection_set_exit_on_close");
        return all ? &g : nullptr;
    }();
    return loaded;
}

// The whole notice, connection included, takes at most this long: a service that never answers holds
// the run no longer.
constexpr int kNoticeMs = 5000;
// After that (or Ctrl+C), how long the call gets to notice that it was cancelled.
constexpr int kCancelMs = 2000;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Text for a service that reads the body as markup: the five characters that markup gives a meaning.
std::string markupEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One notice on a thread of its own, so that the run can stop waiting for it.
struct NoticeCall {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string problem;
};

// The service's answer to a call, or null with the problem set.
void* callService(const Gio& g, void* bus, const char* method, void* parameters, const char* replyType,
                  std::chrono::steady_clock::time_point deadline, void* cancellable, std::string& problem) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    GError* error = nullptr;
    void* reply = g.call(bus, kService, kPath, kService, method, parameters, replyType, 0,
                         static_cast<int>(std::max<int64_t>(left.count(), 1)), cancellable, &error);
    if (!reply) {
        if (error && error->domain == g.ioErrorQuark() && error->code == kIoErrorTimedOut) {
            problem = "桌面通知服务 " + std::to_string(kNoticeMs / 1000) + " 秒内没有回应";
        } else {
            problem = "桌面通知服务不可用";
            if (error && error->message) problem += std::string("：") + error->message;
        }
    }
    if (error) g.freeError(error);
    return reply;
}

std::string notice(const Gio& g, const std::string& title, const std::string& body,
                   std::chrono::steady_clock::time_point deadline, void* cancellable) {
    GError* error = nullptr;
    void* bus = g.busGet(kBusSession, cancellable, &error);
    if (!bus) {
        std::string problem = "无法连接会话总线";
        if (error && error->message) problem += std::string("：") + error->message;
        if (error) g.freeError(error);
        return problem;
    }
    // GLib would raise SIGTERM when the bus goes away: a notice never ends the run.
    g.exitOnClose(bus, 0);
    std::string problem;
    // A service that renders markup in the body gets the site's text escaped, so that a page can put no
    // link or image into a notice; the others get it as it is.
    bool markup = false;
    if (void* caps = callService(g, bus, "GetCapabilities", nullptr, "(as)", deadline, cancellable, problem)) {
        void* list = g.child(caps, 0);
        size_t n = 0;
        const char** names = g.strv(list, &n);
        for (size_t i = 0; i < n; ++i) markup = markup || std::string_view(names[i]) == "body-markup";
        g.free(static_cast<void*>(names));
        g.unrefVariant(list);
        g.unrefVariant(caps);
        const std::string text = markup ? markupEscaped(body) : body;
        // app_name, replaces_id, icon, summary, body, actions, hints, expire_timeout (the server's default).
        void* parameters = g.variant("(susssasa{sv}i)", "kestrane-query", 0u, "dialog-information", title.c_str(),
                                     text.c_str(), nullptr, nullptr, -1);
        if (void* id = callService(g, bus, "Notify", parameters, "(u)", deadline, cancellable, problem))
            g.unrefVariant(id);
    }
    g.unref(bus);
    return problem;
}

}  // namespace

std::string showDesktopNotice(const std::string& title, const std::string& body, const std::atomic<bool>& stop) {
    const Gio* g = gio();
    if (!g) return "无法载入 GIO（请安装 libglib2.0-0）";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoticeMs);
    void* cancellable = g->cancellableNew();
    g->ref(cancellable);  // one for the call's thread, one for this one
    auto call = std::make_shared<NoticeCall>();
    std::thread worker([g, call, title, body, deadline, cancellable] {
        std::string problem = notice(*g, title, body, deadline, cancellable);
        g->unref(cancellable);
        const std::lock_guard<std::mutex> lock(call->mutex);
        call->problem = std::move(problem);
        call->done = true;
        call->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(call->mutex);
    // Woken in short steps to look at the stop flag, which a signal handler sets.
    while (!call->done && !stop && std::chrono::steady_clock::now() < deadline)
        call->ended.wait_for(lock, std::chrono::milliseconds(50));
    std::string problem;
    if (!call->done) {
        // Stopped: the caller tells of the interruption.
        if (!stop) problem = "桌面通知服务 " + std::to_string(kNoticeMs / 1000) + " 秒内没有回应";
        g->cancel(cancellable);
        call->ended.wait_for(lock, std::chrono::milliseconds(kCancelMs), [&] { return call->done; });
    } else {
        problem = call->problem;
    }
    const bool ended = call->done;
    lock.unlock();
    g->unref(cancellable);
    // A call that does not even end when cancelled is left to itself; it holds what it uses.
    if (ended) {
        worker.join();
    } else {
        worker.detach();
    }
    return problem;
}
#endif

}  // namespace kestrane::cli
