// The whole of a file the tests look at, read as the program reads its files.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "platform/files.h"

namespace kestrane {

// The whole file, or empty bytes when it cannot be read or is not a regular file.
inline Bytes readFile(const std::string& path) {
    Bytes out;
    readRegularFile(path, std::numeric_limits<uint64_t>::max() / 2, out);
    return out;
}

}  // namespace kestrane
