// File primitives. Paths are byte strings: UTF-8 on Windows (whatever the ANSI code page; the wide calls
// take them), the file system's bytes elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

// The directory of the running executable, without a trailing separator ("C:" for a drive's root).
Text getRunDirectory();
// Where the work files live. On Windows: the run directory when files can be created there, else (an
// installed copy) the local application-data folder's Kestrane. Elsewhere always the user's cache
// folder, $XDG_CACHE_HOME/kestrane or ~/.cache/kestrane, whatever the run directory. Created when missing.
Text workDirectory(const Text& runDirectory);
// 1 when a file or directory of that path exists, else 0.
int fileExists(const std::string& path);
// 1 when the file was deleted, else 0.
int deleteFile(const std::string& path);

// How reading a file ended.
enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };
// Reads a regular file of at most maxBytes into out; with untilZero, only up to its first zero byte (a
// downloaded page's text ends there, and a work file's unwritten tail is all zeros). A file that is not
// regular is never opened for reading (so a FIFO cannot block), and a file that shrinks while it is read
// just ends early.
ReadStatus readRegularFile(const std::string& path, uint64_t maxBytes, Bytes& out, bool untilZero = false);
// The same reading, with the bytes handed to onPiece as they are read, a piece at a time, instead of
// collected, with the file's size when it was opened (held to maxBytes); onPiece returns false to end
// the reading, as a failure.
ReadStatus readRegularFileInPieces(const std::string& path, uint64_t maxBytes, bool untilZero,
                                   const std::function<bool(std::string_view piece, uint64_t fileSize)>& onPiece);

// The directory part of a path, without a trailing separator.
Text directoryOf(const std::string& path);

// Such a path for the file system calls (empty on Windows when it is not UTF-8, which names no file).
std::filesystem::path filePath(const std::string& path);
// A file system path as such a byte string.
std::string pathText(const std::filesystem::path& path);
// std::fopen for such a path.
std::FILE* openFile(const std::string& path, const char* mode);

}  // namespace kestrane
