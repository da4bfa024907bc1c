// The watch list: the plates that `kestrane-query --watch` asks for, one a line.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/text.h"

namespace kestrane::cli {

// A plate as the user wrote it (the five characters after "川E", UTF-8) checked and made GBK and upper
// case; returns what is wrong with it (UTF-8), or an empty string. Control characters are refused.
std::string checkPlate(const Text& gbkCandidate, bool converted, Text& plate);

struct WatchList {
    std::vector<Text> plates;           // GBK, in the file's order, each once
    std::vector<std::string> problems;  // "第 3 行：…" for each line that is no plate
};

// $XDG_CONFIG_HOME/kestrane/plates (else ~/.config/...); on Windows %APPDATA%\Kestrane\plates.
std::string watchListPath();
// Reads the list (UTF-8): blank lines and what follows "#" are skipped; a line may start with "川E".
// False, with the reason in error, when the file cannot be read, or when stop is set meanwhile.
bool readWatchList(const std::string& path, WatchList& out, std::string& error,
                   const std::atomic<bool>* stop = nullptr);

}  // namespace kestrane::cli
