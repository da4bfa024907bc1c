// File primitives. Paths are byte strings in the system's narrow encoding.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

// The directory of the running executable, without a trailing separator ("C:" for a drive's root).
Text getRunDirectory();
// Where the work files live: the run directory when files can be created there, else (an installed
// copy) the per-user cache directory: $XDG_CACHE_HOME/kestrane or ~/.cache/kestrane, or the local
// application-data folder on Windows. Created when missing.
Text workDirectory(const Text& runDirectory);
// The whole file, or empty bytes when it cannot be read.
Bytes readFile(const std::string& path);
// 1 when a file or directory of that path exists, else 0.
int fileExists(const std::string& path);
// 1 when the file was deleted, else 0.
int deleteFile(const std::string& path);
// A whole file as a read-only view, mapped where the system allows it, so that a big file costs no
// copy. Empty when the file cannot be read.
class FileView {
public:
    explicit FileView(const std::string& path);
    ~FileView();
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    std::string_view bytes() const { return view_; }

private:
    void* map_ = nullptr;
    size_t mapLength_ = 0;
    Bytes copy_;
    std::string_view view_;
};

// The directory part of a path, without a trailing separator.
Text directoryOf(const std::string& path);

}  // namespace kestrane
