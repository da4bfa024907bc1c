// A private folder for kestrane-query's work file.
#pragma once

#include <string>

namespace kestrane::cli {

// A directory of our own, readable by no one else, under $TMPDIR when that is a directory, else the
// system's temporary directory (never the current one); removed with the object. path() is empty when
// none could be made.
class PrivateTempDir {
public:
    PrivateTempDir();
    ~PrivateTempDir() { remove(); }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    void remove();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kestrane::cli
