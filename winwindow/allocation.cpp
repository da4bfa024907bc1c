// The program's operator new: a failed allocation is fatal, and says how much was asked for.
#include <cstdlib>
#include <new>

#include "winwindow/start.h"

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    kestrane::allocationFailed(size);
}
void* operator new[](std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    kestrane::allocationFailed(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
