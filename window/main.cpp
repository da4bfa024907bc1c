// Kestrane: the window program (its operator new is in window/allocation.cpp).
#include <cstdio>
#include <cstring>

#include "window/start.h"

int main(int argc, char** argv) {
    // Asked from a terminal, the version needs no window.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::fputs("Kestrane " KESTRANE_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return kestrane::startProgram(argc, argv);
}
