#include "platform/registry.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gbk.h"
#include "program/program.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using test::gbk;

const Text kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

// The current user's registry, filled from a file in the registry editor's export format: elsewhere the
// registry file itself, in a configuration folder of the test's own; on Windows the real registry, filled
// by the registry editor's own import (reg import) of the same file. The real registry is changed only
// where it is the tests' own (a private Wine prefix): it holds the user's proxy settings.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kestrane-reg-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
#ifdef _WIN32
        if (!std::getenv("KESTRANE_TEST_REGISTRY_WRITABLE")) {
            dir_.clear();
            GTEST_SKIP() << "set KESTRANE_TEST_REGISTRY_WRITABLE=1 where the registry is the tests' own";
        }
        fs::create_directories(dir_);
        clear();
#else
        fs::create_directories(dir_ / "kestrane");
        const char* old = std::getenv("XDG_CONFIG_HOME");
        saved_ = old ? old : "";
        hadOld_ = old != nullptr;
        setenv("XDG_CONFIG_HOME", dir_.string().c_str(), 1);
#endif
    }
    void TearDown() override {
        if (dir_.empty()) return;  // skipped
#ifdef _WIN32
        clear();
#else
        if (hadOld_) {
            setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
#endif
        fs::remove_all(dir_);
    }
    // Replaces what the tests stored with what the file holds (nothing, where the file is not one).
    void write(const std::string& bytes) {
#ifdef _WIN32
        clear();
        const fs::path file = dir_ / "import.reg";
        std::ofstream(file, std::ios::binary) << bytes;
        std::system(("reg import \"" + file.string() + "\" >NUL 2>&1").c_str());
#else
        std::ofstream(file(), std::ios::binary) << bytes;
#endif
    }
    // Removes what the tests stored.
    void clear() {
#ifdef _WIN32
        for (const char* key : {"HKCU\\Software\\Kestrane Test", "HKCU\\Software\\K", "HKCU\\Software\\Other"}) {
            std::system(("reg delete \"" + std::string(key) + "\" /f >NUL 2>&1").c_str());
        }
        const std::string settings = "HKCU\\" + kKey.substr(0, kKey.size() - 1);
        for (const char* value : {"ProxyEnable", "ProxyServer"}) {
            std::system(("reg delete \"" + settings + "\" /v " + value + " /f >NUL 2>&1").c_str());
        }
#else
        fs::remove(file());
#endif
    }
    // A file as the registry editor exports it: UTF-16LE with a byte-order mark and CR LF lines.
    void writeUnicode(const std::string& utf8) {
        std::string crlf;
        for (const char c : utf8) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        std::string utf16;
        ASSERT_TRUE(convertStrict("UTF-8", "UTF-16LE", crlf, utf16));
        write("\xFF\xFE" + utf16);
    }
    fs::path file() const { return dir_ / "kestrane" / "registry.reg"; }
    fs::path dir_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(Registry, TypesAndDefaults) {
    setenv("KESTRANE_TEST_DIR", "/opt/x", 1);
    writeUnicode(
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "; a comment\n"
        "[HKEY_CURRENT_USER\\Software\\Kestrane Test]\n"
        "\"Number\"=dword:0000000a\n"
        "\"Text\"=\"a \\\"quoted\\\" \\\\ text 川\"\n"
        "\"Expand\"=hex(2):25,00,4b,00,45,00,53,00,54,00,52,00,41,00,4e,00,45,00,5f,00,54,00,45,00,53,00,54,00,\\\n"
        "  5f,00,44,00,49,00,52,00,25,00,2f,00,62,00,00,00\n"
        "\"Binary\"=hex:01,02\n"
        "\"Broken\"=dword:xyz\n"
        "\"NoClose=\"x\"\n"
        "\"Later\"=\"first\"\n"
        "\"Later\"=\"second\"\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\n"
        "\"Text\"=\"other key\"\n");
    const Text k = "Software\\Kestrane Test\\";
    EXPECT_EQ(RegistryView().number(3, k + "Number", 9), 10);
    EXPECT_EQ(RegistryView().number(3, k + "number", 9), 10);   // names are not case-sensitive
    EXPECT_EQ(RegistryView().number(3, k + "Text", 9), 9);      // a text is no number
    EXPECT_EQ(RegistryView().text(3, k + "Number", "d"), "d");  // and a number no text
    EXPECT_EQ(RegistryView().text(3, k + "Text", "d"), gbk("a \"quoted\" \\ text 川"));
    EXPECT_EQ(RegistryView().text(3, k + "Expand", "d"), "/opt/x/b");
    EXPECT_EQ(RegistryView().text(3, k + "Binary", "d"), "d");
    EXPECT_EQ(RegistryView().number(3, k + "Broken", 9), 9);
    EXPECT_EQ(RegistryView().text(3, k + "Later", "d"), "second");
    EXPECT_EQ(RegistryView().text(3, k + "Missing", "d"), "d");
    EXPECT_EQ(RegistryView().text(3, "Software\\Nowhere\\Text", "d"), "d");
    EXPECT_EQ(RegistryView().number(2, k + "Number", 9), 9);  // only the current user's values
    unsetenv("KESTRANE_TEST_DIR");
}

TEST_F(Registry, Regedit4AndBadFiles) {
    write(
        "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\K]\r\n\"N\"=dword:00000001\r\n\"E\"=hex(2):25,4e,4f,5f,53,55,43,48,"
        "25,00\r\n");
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\N", 9), 1);
    EXPECT_EQ(RegistryView().text(3, "Software\\K\\E", "d"), "%NO_SUCH%");  // unknown references stay
    for (const std::string& bad :
         {std::string(), std::string("not a registry file\n\"N\"=dword:1\n"), std::string("\xFF\xFE\x00\xD8", 4),
          std::string("REGEDIT4\n[HKEY_CURRENT_USER\\Software\\K\n")}) {
        write(bad);
        EXPECT_EQ(RegistryView().number(3, "Software\\K\\N", 9), 9);
    }
    clear();
    EXPECT_EQ(RegistryView().text(3, "Software\\K\\N", "d"), "d");
}

TEST_F(Registry, NumbersAsFourBytes) {
    // The registry editor may store a 32-bit number as its four bytes, least significant first.
    write(
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\K]\n\"One\"=hex(4):01,00,00,00\n\"Big\"=hex(4):78,56,34,12\n"
        "\"Short\"=hex(4):01,00\n\"Bytes\"=hex:01,00,00,00\n");
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\One", 9), 1);
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\Big", 9), 0x12345678);
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\Short", 9), 9);
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\Bytes", 9), 9);
}

// What can go wrong with a registry file; the real registry has no file.
TEST_F(Registry, OddFilesGiveTheDefaults) {
#ifdef _WIN32
    GTEST_SKIP() << "the real registry is not read from a file";
#endif
    const fs::path file = dir_ / "kestrane" / "registry.reg";
    const std::string good = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\K]\n\"N\"=dword:00000001\n";
    // A FIFO with no writer (it would block a plain open for ever), and a file far larger than any
    // settings file (sparse: it costs nothing to make, and would cost gigabytes to read).
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\N", 9), 9);
    fs::remove(file);
#endif
    write(good);
    fs::resize_file(file, uint64_t{1} << 30);
    EXPECT_EQ(RegistryView().number(3, "Software\\K\\N", 9), 9);
    // The view reads the file once: what it read stays, whatever happens to the file afterwards.
    write(good);
    const RegistryView view;
    fs::remove(file);
    EXPECT_EQ(view.number(3, "Software\\K\\N", 9), 1);
    EXPECT_EQ(RegistryView::fromBytes(good).number(3, "Software\\K\\N", 9), 1);
}

struct ProxyCase {
    const char* name;
    const char* values;  // lines under the Internet Settings key
    int32_t result;
    const char* host;
    const char* port;
};

const ProxyCase kProxyCases[] = {
    {"disabled", "\"ProxyEnable\"=dword:00000000\n\"ProxyServer\"=\"10.1.2.3:8080\"\n", 0, "", ""},
    {"enable missing", "\"ProxyServer\"=\"10.1.2.3:8080\"\n", 0, "", ""},
    {"enable as text", "\"ProxyEnable\"=\"1\"\n\"ProxyServer\"=\"10.1.2.3:8080\"\n", 0, "", ""},
    {"enable 2", "\"ProxyEnable\"=dword:00000002\n\"ProxyServer\"=\"10.1.2.3:8080\"\n", 0, "", ""},
    {"http entry first", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=10.1.2.3:8080;https=10.1.2.3:8443\"\n",
     1, "10.1.2.3", "8080"},
    {"http entry later", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"ftp=10.0.0.9:21;http=10.0.0.8:3128\"\n", 1,
     "10.0.0.8", "3128"},
    {"no semicolon", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=10.1.2.3:8080\"\n", 1, "10.1.2.3", "8080"},
    // One proxy for all protocols: the whole first entry, not ".0.0.1".
    {"one for all", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"127.0.0.1:8080\"\n", 1, "127.0.0.1", "8080"},
    {"one for all, more", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"proxy.lan:3128;<local>\"\n", 1,
     "proxy.lan", "3128"},
    // A bracketed IPv6 address: the port is after the last ":".
    {"IPv6 one for all", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"[::1]:8080\"\n", 1, "[::1]", "8080"},
    {"IPv6 http entry", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"ftp=[fe80::2]:21;http=[::1]:3128\"\n", 1,
     "[::1]", "3128"},
    // No usable proxy for http: direct, not ":".
    {"server missing", "\"ProxyEnable\"=dword:00000001\n", 0, "", ""},
    {"only https", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"https=10.1.2.3:8443;ftp=10.0.0.9:21\"\n", 0, "",
     ""},
    {"empty host", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=:8080\"\n", 0, "", ""},
    {"empty port", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=10.1.2.3:\"\n", 0, "", ""},
    {"no port", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"10.1.2.3\"\n", 0, "", ""},
    // With a scheme: http:// is the proxy's own; another scheme names no proxy the downloads can use.
    {"http scheme", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http://127.0.0.1:8888\"\n", 1, "127.0.0.1",
     "8888"},
    {"http entry with scheme",
     "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=HTTP://10.1.2.3:8080/;https=10.1.2.3:8443\"\n", 1,
     "10.1.2.3", "8080"},
    {"socks scheme", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"socks5://10.1.2.3:1080\"\n", 0, "", ""},
    {"https scheme", "\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"http=https://10.1.2.3:8443\"\n", 0, "", ""},
    {"enable as hex(4)", "\"ProxyEnable\"=hex(4):01,00,00,00\n\"ProxyServer\"=\"10.1.2.3:8080\"\n", 1, "10.1.2.3",
     "8080"},
};

TEST_F(Registry, DetectProxy) {
    for (const auto& c : kProxyCases) {
        SCOPED_TRACE(c.name);
        writeUnicode(std::string("Windows Registry Editor Version 5.00\n\n") +
                     "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n" +
                     c.values);
        DownloadSettings settings;
        EXPECT_EQ(detectProxy(settings), c.result);
        EXPECT_EQ(settings.proxyHost, c.host);
        EXPECT_EQ(settings.proxyPort, c.port);
    }
}

}  // namespace
}  // namespace kestrane
