#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrane-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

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

TEST_F(FilesTest, DirectoriesExistButAreNotFiles) {
    EXPECT_EQ(fileExists(dir_.string()), 1);
    EXPECT_EQ(readFile(dir_.string()), "");
    EXPECT_EQ(deleteFile(dir_.string()), 0);
    EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(FilesTest, WorkDirectoryFallsBackToUserCache) {
    EXPECT_EQ(workDirectory(dir_.string()), dir_.string());  // writable: the run directory itself
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    const Text fallback = workDirectory((dir_ / "no such folder").string());
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(fallback, (dir_ / "cache" / "kestrane").string());
    EXPECT_TRUE(fs::is_directory(fallback));
}

TEST(RunDirectory, IsTheExecutablesDirectoryWithoutSeparator) {
    const Text dir = getRunDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(fs::exists(fs::path(dir) / "core_tests"));
    EXPECT_EQ(directoryOf("/prog"), "");
    EXPECT_EQ(directoryOf("C:\\prog.exe"), "C:");
    EXPECT_EQ(directoryOf("/a/b/prog"), "/a/b");
}

}  // namespace
}  // namespace kestrane
