/*
 * Creates a directory with a random name under the system's temporary folder, retrying up to 100
 * names, and narrows its permissions to the owner. path_ stays empty when no base folder or usable
 * name was found, and remove() deletes the whole tree and empties path_, so a second call does
 * nothing.
 */
#include "cli/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <system_error>

#include "platform/files.h"

namespace kestrane::cli {

namespace {

std::filesystem::path temporaryBase() {
    namespace fs = std::filesystem;
    std::error_code ec;
#ifdef _WIN32
    const fs::path p = fs::temp_directory_path(ec);
    return (!ec && p.is_absolute() && fs::is_directory(p, ec)) ? p : fs::path();
#else
    // TMPDIR is tried first, then /tmp and /var/tmp; an unset or relative value is skipped.
    for (const char* candidate : std::initializer_list<const char*>{std::getenv("TMPDIR"), "/tmp", "/var/tmp"}) {
        if (!candidate || candidate[0] != '/') continue;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return {};
#endif
}

}  // namespace

PrivateTempDir::PrivateTempDir() {
    namespace fs = std::filesystem;
    const fs::path base = temporaryBase();
    if (base.empty()) return;
    std::random_device rd;
    std::error_code ec;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
        const fs::path p = base / ("kestrane-" + std::to_string(rd()));
        // create_directory returns false when the name already exists, so the loop tries another
        // random name instead of using an existing directory.
        if (fs::create_directory(p, ec)) {
            fs::permissions(p, fs::perms::owner_all, ec);
            // On Windows UTF-8 (a folder whose name the ANSI code page cannot hold included).
            path_ = pathText(p);
            // A directory whose path cannot be turned into text is deleted again, and the loop
            // goes on with another name.
            if (path_.empty()) fs::remove(p, ec);
        }
    }
}

void PrivateTempDir::remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(filePath(path_), ec);
    path_.clear();
}

}  // namespace kestrane::cli
