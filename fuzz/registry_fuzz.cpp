// The reader of the current user's registry file on fuzzed files (RegistryView::fromBytes): it never
// fails, and a value the file cannot hold reads as the default. Now and then the same bytes are also
// written to the registry file and read through registryNumber and registryText, which must agree.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/converter.h"
#include "platform/registry.h"

namespace kestrane::fuzz {
namespace {

std::string registryDir;  // $XDG_CONFIG_HOME for the run
std::string registryFile;

void removeRegistryDir() {
    std::error_code ignored;
    std::filesystem::remove_all(registryDir, ignored);
}

void writeRegistryFile(std::string_view bytes) {
    std::FILE* f = std::fopen(registryFile.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

// What the reader makes of the file's bytes before it reads lines: UTF-16 after a byte-order mark,
// else UTF-8 (a UTF-8 mark dropped); nothing when the UTF-16 does not convert.
std::optional<std::string> fileText(std::string_view raw) {
    if (raw.starts_with("\xFF\xFE")) {
        std::string out;
        if (!convertStrict("UTF-16LE", "UTF-8", raw.substr(2), out)) return std::nullopt;
        return out;
    }
    if (raw.starts_with("\xEF\xBB\xBF")) return std::string(raw.substr(3));
    return std::string(raw);
}

// The text without what the reader can drop between the characters of a key or a value name (blanks,
// line ends, continuation and escape backslashes), lower-cased as names compare.
std::string squeezed(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '\\' || c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// True when the file's first line is, for sure, not a registry file's header.
bool surelyNoHeader(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t' || first.front() == '\r')) {
        first.remove_prefix(1);
    }
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r')) {
        first.remove_suffix(1);
    }
    if (first.ends_with('\\')) return false;  // continued on the next line
    return first != "Windows Registry Editor Version 5.00" && first != "REGEDIT4";
}

struct Query {
    const char* path;  // GBK
    bool mayExist;     // false: no file can hold it
};

// The proxy values the program reads, short ones the fuzzer can reach, a GBK name, a value name with
// no key, and a path that is not GBK at all.
constexpr std::array<Query, 7> kQueries = {{
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ProxyEnable", true},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ProxyServer", true},
    {"K\\V", true},
    {"K\\\xd6\xd0", true},
    {"V", true},
    {"K\\\x81", false},
    {"K\\Missing", true},
}};

constexpr int32_t kNumberA = 7;
constexpr int32_t kNumberB = -9;
const Text kTextA = "a";
const Text kTextB = "\xce\xde";

void checkQuery(const RegistryView& view, const std::optional<std::string>& text, const Query& q, bool onDisk) {
    const int32_t numberA = view.number(kRegistryCurrentUser, q.path, kNumberA);
    const int32_t numberB = view.number(kRegistryCurrentUser, q.path, kNumberB);
    const Text textA = view.text(kRegistryCurrentUser, q.path, kTextA);
    const Text textB = view.text(kRegistryCurrentUser, q.path, kTextB);

    // The value does not depend on the default: either both defaults come back, or the same value.
    const bool numberFound = !(numberA == kNumberA && numberB == kNumberB);
    const bool textFound = !(textA == kTextA && textB == kTextB);
    FUZZ_CHECK(!numberFound || numberA == numberB);
    FUZZ_CHECK(!textFound || textA == textB);
    FUZZ_CHECK(!(numberFound && textFound));  // a value has one type
    // Reading again reads the same.
    FUZZ_CHECK(view.number(kRegistryCurrentUser, q.path, kNumberA) == numberA);
    FUZZ_CHECK(view.text(kRegistryCurrentUser, q.path, kTextA) == textA);
    // Other roots are never read.
    FUZZ_CHECK(view.number(kRegistryCurrentUser + 1, q.path, kNumberA) == kNumberA);
    FUZZ_CHECK(view.text(kRegistryCurrentUser - 1, q.path, kTextA) == kTextA);
    if (onDisk) {
        // The same file read from disk.
        FUZZ_CHECK(registryNumber(kRegistryCurrentUser, q.path, kNumberA) == numberA);
        FUZZ_CHECK(registryText(kRegistryCurrentUser, q.path, kTextA) == textA);
    }

    if (!numberFound && !textFound) return;
    // Found: the file must be able to hold it.
    FUZZ_CHECK(q.mayExist && text && !surelyNoHeader(*text));
    const std::string pathText(q.path);
    const auto slash = pathText.rfind('\\');
    const std::string key = "HKEY_CURRENT_USER\\" + (slash == std::string::npos ? "" : pathText.substr(0, slash));
    std::string name = slash == std::string::npos ? pathText : pathText.substr(slash + 1);
    std::string nameUtf8;
    FUZZ_CHECK(convertStrict("GB18030", "UTF-8", name, nameUtf8));
    const std::string all = squeezed(*text);
    FUZZ_CHECK(all.find(squeezed(key)) != std::string::npos);
    FUZZ_CHECK(all.find(squeezed(nameUtf8)) != std::string::npos);
    if (numberFound) FUZZ_CHECK(all.find("dword:") != std::string::npos || all.find("hex(4):") != std::string::npos);
    if (textFound) {
        FUZZ_CHECK(all.find("=\"") != std::string::npos || all.find("hex(2):") != std::string::npos);
        std::string utf8;
        FUZZ_CHECK(convertStrict("GB18030", "UTF-8", textA, utf8));  // the program's texts are GBK
    }
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace kestrane::fuzz;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kestrane-fuzz-registry-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    registryDir = pattern;
    std::atexit(removeRegistryDir);
    FUZZ_CHECK(mkdir((registryDir + "/kestrane").c_str(), 0700) == 0);
    FUZZ_CHECK(setenv("XDG_CONFIG_HOME", registryDir.c_str(), 1) == 0);
    registryFile = kestrane::registryFilePath();
    FUZZ_CHECK(registryFile == registryDir + "/kestrane/registry.reg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrane::fuzz;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto view = kestrane::RegistryView::fromBytes(kestrane::Bytes(bytes));
    // One input in sixteen also goes through the file (slower by far).
    const bool onDisk = size > 0 && (data[0] ^ size) % 16 == 0;
    if (onDisk) writeRegistryFile(bytes);
    const auto text = fileText(bytes);
    for (const Query& q : kQueries) checkQuery(view, text, q, onDisk);
    return 0;
}
