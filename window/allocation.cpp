// The program's operator new: a failed allocation is fatal, and says how much was asked for. Linked
// into the program (and the driver that tests this), not into the window library.
#include <cstdlib>
#include <new>

#include "window/start.h"

#if defined(__SANITIZE_THREAD__)
#define KESTRANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRANE_TSAN 1
#endif
#endif

#ifdef KESTRANE_TSAN
#include <dlfcn.h>

#include <cstring>

// Qt is not built with ThreadSanitizer, which is told to leave what Qt's libraries allocate and free
// out of its view (tests/tsan.supp); its own operator new does that by its caller, and so does this one.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {
bool fromQt(void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "/libQt6");
}
void* allocate(std::size_t size, void* caller) {
    const bool hide = fromQt(caller);
    if (hide) __tsan_ignore_thread_begin();
    void* p = std::malloc(size ? size : 1);
    if (hide) __tsan_ignore_thread_end();
    return p;
}
void release(void* p, void* caller) {
    const bool hide = fromQt(caller);
    if (hide) __tsan_ignore_thread_begin();
    std::free(p);
    if (hide) __tsan_ignore_thread_end();
}
}  // namespace
#define KESTRANE_ALLOCATE(size) allocate(size, __builtin_return_address(0))
#define KESTRANE_RELEASE(p) release(p, __builtin_return_address(0))
#else
#define KESTRANE_ALLOCATE(size) std::malloc((size) ? (size) : 1)
#define KESTRANE_RELEASE(p) std::free(p)
#endif

void* operator new(std::size_t size) {
    if (void* p = KESTRANE_ALLOCATE(size)) return p;
    kestrane::allocationFailed(size);
}
void* operator new[](std::size_t size) {
    if (void* p = KESTRANE_ALLOCATE(size)) return p;
    kestrane::allocationFailed(size);
}
void operator delete(void* p) noexcept { KESTRANE_RELEASE(p); }
void operator delete[](void* p) noexcept { KESTRANE_RELEASE(p); }
void operator delete(void* p, std::size_t) noexcept { KESTRANE_RELEASE(p); }
void operator delete[](void* p, std::size_t) noexcept { KESTRANE_RELEASE(p); }
