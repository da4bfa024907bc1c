/*
 * Tests the file helpers from platform/files.h against a temporary folder of each test's own,
 * covering existence, whole reads, deletes, bounded reads that take only regular files, the choice
 * of work directory and the run directory. Each FilesTest makes its folder in SetUp and removes it
 * with everything under it in TearDown, so cases never see each other's files.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "read_file.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the run's random seed and the test's name, for example
        // kestrane-files-1234-ReadExistsDelete, so each test of a run gets a folder of its own.
        dir_ = fs::temp_directory_path() /
               ("kestrane-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// A missing file is absent, reads as "" and is not deleted (0); the written content holds a zero
// byte, so the read must return all three bytes rather than stop at it.
TEST_F(FilesTest, ReadExistsDelete) {
    const std::string p = path("WZ.txt");
    EXPECT_EQ(fileExists(p), 0);
    EXPECT_EQ(readFile(p), "");
    EXPECT_EQ(deleteFile(p), 0);
    std::ofstream(p, std::ios::binary) << std::string("a\0b", 3);
    EXPECT_EQ(fileExists(p), 1);
    EXPECT_EQ(readFile(p), std::string("a\0b", 3));
    EXPECT_EQ(deleteFile(p), 1);
    EXPECT_EQ(fileExists(p), 0);
}

// A folder counts for fileExists, yet readFile gives "" for it and deleteFile refuses it, and the
// folder is still there afterwards.
TEST_F(FilesTest, DirectoriesExistButAreNotFiles) {
    EXPECT_EQ(fileExists(dir_.string()), 1);
    EXPECT_EQ(readFile(dir_.string()), "");
    EXPECT_EQ(deleteFile(dir_.string()), 0);
    EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(FilesTest, OnlyRegularFilesOfBoundedSizeAreRead) {
#ifndef _WIN32
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
    const std::string big = path("big");
    std::ofstream(big, std::ios::binary) << "x";
    // The file holds one "x" followed by zeros up to a gigabyte that are never written, so it is
    // large in size but cheap on disk.
    fs::resize_file(big, uint64_t{1} << 30);  // sparse
    const std::string page = path("page");
    std::ofstream(page, std::ios::binary) << std::string("ab\0cd", 5);
    struct Case {
        std::string path;
        uint64_t cap;
        bool untilZero;
        ReadStatus status;
        std::string bytes;
    };
    // Each case gives a cap and whether to stop at the first zero byte: page has 5 bytes, so cap 5
    // reads them all, cap 4 is TooLarge, and untilZero yields "ab"; the gigabyte file passes its
    // own cap only when read up to its zeros.
    std::vector<Case> cases = {
#ifndef _WIN32                                           // Windows has no FIFOs and no /dev
        {fifo, 100, false, ReadStatus::NotRegular, ""},  // a FIFO without a writer never blocks
        {"/dev/zero", 100, false, ReadStatus::NotRegular, ""},
#endif
        {dir_.string(), 100, false, ReadStatus::NotRegular, ""},
        {path("missing"), 100, false, ReadStatus::Missing, ""},
        {big, uint64_t{1} << 20, false, ReadStatus::TooLarge, ""},
        {page, 5, false, ReadStatus::Ok, std::string("ab\0cd", 5)},
        {page, 4, false, ReadStatus::TooLarge, ""},
        {page, 5, true, ReadStatus::Ok, "ab"},
        {big, uint64_t{1} << 30, true, ReadStatus::Ok, "x"},  // a gigabyte, but read only up to its zeros
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
        // out starts as "stale" so that every case also checks that readRegularFile replaces it,
        // leaving it empty on each failure.
        Bytes out = "stale";
        EXPECT_EQ(readRegularFile(c.path, c.cap, out, c.untilZero), c.status);
        EXPECT_EQ(out, c.bytes);
    }
#ifndef _WIN32
    // The whole-file read turns down the FIFO and the endless device too, returning "".
    EXPECT_EQ(readFile(fifo), "");
    EXPECT_EQ(readFile("/dev/zero"), "");
#endif
}

// Work files go to the user's cache folder, never next to the program, even a writable one.
TEST_F(FilesTest, WorkDirectoryIsTheUsersCache) {
    // SavedEnv records a variable when made and sets it back, or unsets it, at the end of the
    // test, so the setenv calls below do not carry into later tests.
    struct SavedEnv {
        const char* name;
        std::optional<std::string> value;
        explicit SavedEnv(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) value = v;
        }
        ~SavedEnv() { value ? setenv(name, value->c_str(), 1) : unsetenv(name); }
    } xdg("XDG_CACHE_HOME"), home("HOME");
#ifdef _WIN32
    // On Windows, next to the program where its folder is writable, else in the local application-data
    // folder.
    SavedEnv local("LOCALAPPDATA");
    setenv("LOCALAPPDATA", (dir_ / "local").string().c_str(), 1);
    // A writable run folder is the work directory itself; a missing one falls back to Kestrane
    // under LOCALAPPDATA, which has to be created.
    EXPECT_EQ(workDirectory(dir_.string()), dir_.string());
    const Text work = workDirectory((dir_ / "no such folder").string());
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_TRUE(fs::equivalent(work, dir_ / "local" / "Kestrane", ec)) << work;
#else
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").string().c_str(), 1);
    const std::string cache = (dir_ / "cache").string();
    // XDG_CACHE_HOME counts only when set to an absolute path; unset, empty and relative values
    // all fall back to HOME/.cache, and kestrane is added under either.
    const struct {
        const char* xdg;  // nullptr: unset
        fs::path want;
    } cases[] = {
        {cache.c_str(), dir_ / "cache" / "kestrane"},
        {nullptr, dir_ / "home" / ".cache" / "kestrane"},
        {"", dir_ / "home" / ".cache" / "kestrane"},
        {"relative/cache", dir_ / "home" / ".cache" / "kestrane"},  // only an absolute path counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        c.xdg ? setenv("XDG_CACHE_HOME", c.xdg, 1) : unsetenv("XDG_CACHE_HOME");
        // The answer must not depend on the run folder: one that exists and one that does not give
        // the same cache path.
        for (const fs::path& run : {dir_, dir_ / "no such folder"}) {  // writable or not
            const Text work = workDirectory(run.string());
            EXPECT_EQ(work, c.want.string());
            EXPECT_TRUE(fs::is_directory(work));
        }
    }
#endif
}

// getRunDirectory is the folder of the test binary without a trailing separator; directoryOf drops
// the last component and its separator, taking a backslash as a separator too, so "/prog" gives ""
// and "C:\\prog.exe" gives "C:".
TEST(RunDirectory, IsTheExecutablesDirectoryWithoutSeparator) {
    const Text dir = getRunDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(fs::path(dir) / "core_tests.exe"));
#else
    EXPECT_TRUE(fs::exists(fs::path(dir) / "core_tests"));
#endif
    EXPECT_EQ(directoryOf("/prog"), "");
    EXPECT_EQ(directoryOf("C:\\prog.exe"), "C:");
    EXPECT_EQ(directoryOf("/a/b/prog"), "/a/b");
}

}  // namespace
}  // namespace kestrane
