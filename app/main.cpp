// Kestrane: the window program.
#include <cstdlib>
#include <new>
#include <string>

#include "app/start.h"

// A failed allocation is fatal, and says how much was asked for.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    kestrane::fatalError("分配 " + std::to_string(size) + " 字节内存失败!");
}
void* operator new[](std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    kestrane::fatalError("分配 " + std::to_string(size) + " 字节内存失败!");
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) { return kestrane::startProgram(argc, argv); }
