#include "platform/files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

namespace kestrane {

Text directoryOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);  // "/prog" gives "", "C:\\prog.exe" gives "C:"
}

Text getRunDirectory() {
#ifdef _WIN32
    char buf[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return ".";
    return directoryOf(std::string(buf, n));
#else
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ".";
    return directoryOf(std::string(buf, static_cast<size_t>(n)));
#endif
}

namespace {

bool canCreateFilesIn(const Text& dir) {
    const std::string probe = dir + "/.kestrane-probe-" + std::to_string(reinterpret_cast<uintptr_t>(&dir));
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

Text cacheDirectory() {
    namespace fs = std::filesystem;
#ifdef _WIN32
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base || !*base) return {};
    const fs::path dir = fs::path(base) / "Kestrane";
#else
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path dir;
    if (xdg && *xdg == '/') {
        dir = fs::path(xdg) / "kestrane";
    } else if (home && *home) {
        dir = fs::path(home) / ".cache" / "kestrane";
    } else {
        return {};
    }
#endif
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    return dir.string();
}

}  // namespace

Text workDirectory(const Text& runDirectory) {
    if (canCreateFilesIn(runDirectory.empty() ? Text("/") : runDirectory)) return runDirectory;
    const Text cache = cacheDirectory();
    return cache.empty() ? runDirectory : cache;
}

Bytes readFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) return {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    Bytes out;
    bool failed = false;
    try {
        if (const auto size = std::filesystem::file_size(p, ec); !ec) out.reserve(static_cast<size_t>(size));
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        failed = std::ferror(f) != 0;
    } catch (const std::exception&) {  // more than memory holds: it cannot be read
        failed = true;
    }
    std::fclose(f);
    if (failed) return {};
    return out;
}

FileView::FileView(const std::string& path) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                map_ = p;
                mapLength_ = static_cast<size_t>(st.st_size);
                view_ = std::string_view(static_cast<const char*>(p), mapLength_);
            }
        }
        ::close(fd);
        if (map_) return;
    }
#endif
    copy_ = readFile(path);
    view_ = copy_;
}

FileView::~FileView() {
#ifndef _WIN32
    if (map_) ::munmap(map_, mapLength_);
#endif
}

int fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec) ? 1 : 0;
}

int deleteFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p(path);
    if (!std::filesystem::is_regular_file(p, ec)) return 0;
    return std::filesystem::remove(p, ec) ? 1 : 0;
}

}  // namespace kestrane
