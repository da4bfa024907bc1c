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
