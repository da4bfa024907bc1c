/*
 * Keeps paths as byte strings everywhere: on Windows filePath turns UTF-8 into wide paths and
 * pathText turns them back, so openFile and the std::filesystem calls get the wide form, while
 * elsewhere the bytes pass unchanged. workDirectory chooses where work files go: on Windows it
 * probes the run directory, and otherwise it uses a per-user cache folder that cacheDirectory
 * creates. readRegularFileInPieces checks that a file is regular and within a byte cap, then hands
 * its contents out in pieces of at most 64 KiB. readRegularFile collects those pieces into one
 * buffer.
 */
#include "platform/files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace kestrane {

std::filesystem::path filePath(const std::string& path) {
#ifdef _WIN32
    // The Windows conversion calls take an int count, so an oversized path is refused; it and an
    // empty one give an empty path, which names no file.
    if (path.empty() || path.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
    const int len = static_cast<int>(path.size());
    // The first call has no buffer and only counts; MB_ERR_INVALID_CHARS makes bytes that are not
    // valid UTF-8 fail instead of being replaced.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    // Any count other than the one first reported is treated as a failure.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), len, wide.data(), n) != n) return {};
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(path);
#endif
}

std::string pathText(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    if (wide.empty() || wide.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
    const int len = static_cast<int>(wide.size());
    // Same count-then-fill pattern as filePath, in the other direction; a failed conversion gives
    // an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), n, nullptr, nullptr);
    return out;
#else
    return path.string();
#endif
}

std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    const std::filesystem::path p = filePath(path);
    if (p.empty()) return nullptr;
    std::wstring wideMode;
    // Mode letters are ASCII, so each char widens unchanged ("rb" becomes L"rb").
    for (const char* m = mode; *m; ++m) wideMode.push_back(static_cast<wchar_t>(*m));
    return _wfopen(p.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

Text directoryOf(const std::string& path) {
    // Both separators are searched on every platform, so "a/b\\c.txt" gives "a/b".
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);  // "/prog" gives "", "C:\\prog.exe" gives "C:"
}

Text getRunDirectory() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    // A count equal to the buffer size means the path was cut short, and it is refused like a
    // failure.
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return ".";
    const std::string path = pathText(std::filesystem::path(std::wstring(buf, n)));
    return path.empty() ? Text(".") : directoryOf(path);
#else
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length;
    // filling the whole buffer may mean truncation and is refused.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ".";
    return directoryOf(std::string(buf, static_cast<size_t>(n)));
#endif
}

namespace {

// Creates dir when missing and makes it the owner's to use.
Text madeDirectory(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors land in ec and are ignored: the path's text is returned even when the folder could
    // not be made, and a later open there fails.
    fs::create_directories(dir, ec);
    // perm_options::add keeps the existing bits and only grants the owner read, write and search.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    return pathText(dir);
}

#ifdef _WIN32
bool canCreateFilesIn(const Text& dir) {
    // The probe is created, closed and removed, so only the ability to create a file there counts.
    const std::string probe = dir + "/.kestrane-probe-" + std::to_string(reinterpret_cast<uintptr_t>(&dir));
    std::FILE* f = openFile(probe, "wb");
    if (!f) return false;
    std::fclose(f);
    std::error_code ec;
    std::filesystem::remove(filePath(probe), ec);
    return true;
}

Text cacheDirectory() {
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    // Without LOCALAPPDATA the result is empty, and workDirectory falls back to the run directory.
    if (!base || !*base) return {};
    return madeDirectory(std::filesystem::path(base) / "Kestrane");
}
#else
// $XDG_CACHE_HOME/kestrane (only an absolute path counts), else ~/.cache/kestrane, the home folder taken
// from $HOME or else the user's entry in the password database. With no home at all, a private folder
// of the system's temporary directory (none, when even that cannot be made: the work files then cannot
// be written and a query ends as a failed download).
Text cacheDirectory() {
    namespace fs = std::filesystem;
    // A relative XDG_CACHE_HOME is passed over in favour of the home folder.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return madeDirectory(fs::path(xdg) / "kestrane");
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (home && *home == '/') return madeDirectory(fs::path(home) / ".cache" / "kestrane");
    std::error_code ec;
    // mkdtemp replaces the six X's in place and creates the folder accessible only to its owner;
    // tmpl.data() is writable since C++17.
    std::string tmpl = (fs::temp_directory_path(ec) / "kestrane-XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) return {};
    return tmpl;
}
#endif

}  // namespace

Text workDirectory([[maybe_unused]] const Text& runDirectory) {
#ifdef _WIN32
    // An empty run directory is probed as "/", yet returned empty when the probe succeeds.
    if (canCreateFilesIn(runDirectory.empty() ? Text("/") : runDirectory)) return runDirectory;
    const Text cache = cacheDirectory();
    return cache.empty() ? runDirectory : cache;
#else
    // Never next to the program, even where its folder is writable: an installed program's folder is
    // shared by every user (and /usr/bin is nobody's to write in).
    return cacheDirectory();
#endif
}

ReadStatus readRegularFileInPieces(const std::string& path, uint64_t maxBytes, bool untilZero,
                                   const std::function<bool(std::string_view, uint64_t)>& onPiece) {
#ifdef _WIN32
    std::error_code ec;
    const std::filesystem::path p = filePath(path);
    if (p.empty()) return ReadStatus::Missing;
    // Status is taken before opening, so a FIFO or device is refused without being opened.
    const auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(status)) return ReadStatus::Missing;
    if (!std::filesystem::is_regular_file(status)) return ReadStatus::NotRegular;
    std::FILE* f = openFile(path, "rb");
    if (!f) return ReadStatus::Failed;
    // When the size cannot be read, the early check is skipped; the loop below still enforces
    // maxBytes.
    const uint64_t size = std::filesystem::file_size(p, ec);
    if (!ec && size > maxBytes) {
        std::fclose(f);
        return ReadStatus::TooLarge;
    }
    auto readSome = [&](char* buf, size_t n) -> int64_t {
        const size_t got = std::fread(buf, 1, n, f);
        return (got == 0 && std::ferror(f)) ? -1 : static_cast<int64_t>(got);
    };
    auto finish = [&] { std::fclose(f); };
#else
    // Non-blocking, so that a FIFO without a writer cannot hold the open; it is refused right after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // ENOENT and ENOTDIR mean nothing is there; any other error, such as a refused permission, is
    // Failed.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Missing : ReadStatus::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return ReadStatus::Failed;
    }
    // fstat checks the very file that was opened, so a FIFO opened without blocking is closed here
    // unread.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadStatus::NotRegular;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) {
        ::close(fd);
        return ReadStatus::TooLarge;
    }
    auto readSome = [&](char* buf, size_t n) -> int64_t {
        for (;;) {
            const ssize_t got = ::read(fd, buf, n);
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    };
    auto finish = [&] { ::close(fd); };
#endif
    ReadStatus result = ReadStatus::Ok;
    try {
        // Read, not mapped: a file cut short while it is read just ends early. One that grows is still
        // held to the cap.
        char buf[1 << 16];
        uint64_t total = 0;
        for (;;) {
            const uint64_t room = maxBytes - total;
            // Each read asks for one byte beyond what the cap still allows, so a file that grew
            // past it is caught: with maxBytes 10 and total 0, up to 11 bytes are read, and 11
            // exceeds the cap.
            const int64_t got = readSome(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, room + 1)));
            if (got < 0) {
                result = ReadStatus::Failed;
                break;
            }
            if (got == 0) break;
            auto take = static_cast<size_t>(got);
            bool atZero = false;
            if (untilZero) {
                // The piece stops just before the first zero and reading ends after it; a zero at
                // the start of a read gives take 0, so onPiece is not called.
                if (const void* z = std::memchr(buf, 0, take)) {
                    take = static_cast<size_t>(static_cast<const char*>(z) - buf);
                    atZero = true;
                }
            }
            if (total + take > maxBytes) {
                result = ReadStatus::TooLarge;
                break;
            }
            total += take;
            // onPiece also gets the size stat reported, held to maxBytes; its false ends the read
            // as Failed.
            if (take > 0 && !onPiece(std::string_view(buf, take), std::min<uint64_t>(size, maxBytes))) {
                result = ReadStatus::Failed;
                break;
            }
            if (atZero) break;
        }
    } catch (const std::exception&) {  // more than memory holds
        result = ReadStatus::Failed;
    }
    finish();
    return result;
}

ReadStatus readRegularFile(const std::string& path, uint64_t maxBytes, Bytes& out, bool untilZero) {
    out.clear();
    const ReadStatus result =
        readRegularFileInPieces(path, maxBytes, untilZero, [&](std::string_view piece, uint64_t fileSize) {
            // The reserve happens once, on the first piece; with untilZero the text may stop
            // early, so nothing is reserved.
            if (!untilZero && out.empty()) out.reserve(static_cast<size_t>(fileSize));
            out.append(piece);
            return true;
        });
    // Any status other than Ok leaves out empty, so a partial read never reaches the caller.
    if (result != ReadStatus::Ok) out.clear();
    return result;
}

int fileExists(const std::string& path) {
    std::error_code ec;
    // Errors, including a path that is not UTF-8 on Windows, count as not existing.
    return std::filesystem::exists(filePath(path), ec) ? 1 : 0;
}

int deleteFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = filePath(path);
    // Directories and other non-regular entries are never removed and give 0, like a missing file.
    if (!std::filesystem::is_regular_file(p, ec)) return 0;
    return std::filesystem::remove(p, ec) ? 1 : 0;
}

}  // namespace kestrane
