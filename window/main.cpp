// Kestrane: the window program (its operator new is in app/allocation.cpp).
#include "window/start.h"

int main(int argc, char** argv) { return kestrane::startProgram(argc, argv); }
