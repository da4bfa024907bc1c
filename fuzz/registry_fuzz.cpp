// The reader of the current user's registry file on fuzzed files (RegistryView::fromBytes): it never
// fails, and a value the file cannot hold reads as the default. Now and then the same bytes are also
// written to the registry file and read through a new RegistryView, which must agree.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
        FUZZ_CHECK(RegistryView().number(kRegistryCurrentUser, q.path, kNumberA) == numberA);
        FUZZ_CHECK(RegistryView().text(kRegistryCurrentUser, q.path, kTextA) == textA);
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

// A registry file made from the input by a small generator that knows what it wrote: keys in any case,
// values of every type (some malformed, some deleted), blanks, comments, continued hex lists, UTF-16 or
// UTF-8. The reader must find exactly the last good definition of each name under its key, and the
// default for every value that was never written.
class ModelFile {
public:
    struct Expected {
        enum class Kind { Number, Text, Other } kind;
        uint32_t number = 0;
        std::string utf8;
    };

    explicit ModelFile(FuzzedDataProvider& in) : in_(in) {
        unicode_ = in_.ConsumeBool();
        utf8Mark_ = !unicode_ && in_.ConsumeBool();
        text_ = unicode_ ? "Windows Registry Editor Version 5.00" : "REGEDIT4";
        newline_ = in_.ConsumeBool() ? "\r\n" : "\n";
        text_ += newline_;
        const int sections = in_.ConsumeIntegralInRange(0, 5);
        for (int i = 0; i < sections; ++i) section();
    }

    Bytes bytes() const {
        if (!unicode_) return (utf8Mark_ ? "\xEF\xBB\xBF" : "") + text_;
        std::string utf16;
        FUZZ_CHECK(convertStrict("UTF-8", "UTF-16LE", text_, utf16));
        return "\xFF\xFE" + utf16;
    }

    // The value last written under key\name, or nothing.
    const Expected* find(std::string_view key, std::string_view name) const {
        for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
            if (it->key == lower(key) && it->name == lower(name)) return &it->value;
        }
        return nullptr;
    }

    static constexpr std::array<const char*, 4> kKeys = {
        "K", "Other", "K\\Sub", "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"};
    static constexpr std::array<const char*, 5> kNames = {"V", "ProxyEnable", "ProxyServer", "", "Missing"};

private:
    struct Written {
        std::string key, name;
        Expected value;
    };

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    std::string anyCase(std::string_view s) {
        std::string out(s);
        for (char& c : out) {
            if (in_.ConsumeBool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

    std::string blanks() { return std::string(in_.ConsumeIntegralInRange(0, 2), ' '); }

    // A short text; "%" only where it is never expanded.
    std::string someText(bool percent) {
        static constexpr std::array<const char*, 12> kPieces = {"a", "Z", "0", " ", "\"",           "\\",
                                                                ";", "=", "[", "]", "\xe4\xb8\xad", "%"};
        std::string out;
        const int n = in_.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i) out += kPieces[in_.ConsumeIntegralInRange<size_t>(0, percent ? 11 : 10)];
        return out;
    }

    // Bytes as a hex list, sometimes continued over lines.
    std::string hexList(std::string_view bytes) {
        std::string out;
        for (size_t i = 0; i < bytes.size(); ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, in_.ConsumeBool() ? "%02x" : "%02X", static_cast<unsigned char>(bytes[i]));
            if (i) out += ',';
            if (i && in_.ConsumeIntegralInRange(0, 7) == 0) out += "\\" + newline_ + "  ";
            out += buf;
        }
        return out;
    }

    void section() {
        const std::string key = ModelFile::kKeys[in_.ConsumeIntegralInRange<size_t>(0, kKeys.size() - 1)];
        const bool deleted = in_.ConsumeIntegralInRange(0, 7) == 0;
        if (in_.ConsumeBool()) text_ += newline_;
        if (in_.ConsumeIntegralInRange(0, 3) == 0) text_ += "; a comment [HKEY_CURRENT_USER\\K]" + newline_;
        text_ += std::string(deleted ? "[-" : "[") + anyCase("HKEY_CURRENT_USER\\" + key) + "]" + newline_;
        const int values = in_.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < values; ++i) value(key, deleted);
    }

    void value(const std::string& key, bool deleted) {
        const std::string name = kNames[in_.ConsumeIntegralInRange<size_t>(0, kNames.size() - 2)];  // never Missing
        std::string line = name.empty() ? "@" : "\"" + anyCase(name) + "\"";
        line += blanks() + "=" + blanks();
        std::optional<Expected> v;  // what the line defines, if it is good
        switch (in_.ConsumeIntegralInRange(0, 6)) {
            case 0: {  // a 32-bit number
                const auto n = in_.ConsumeIntegral<uint32_t>();
                char buf[16];
                std::snprintf(buf, sizeof buf, in_.ConsumeBool() ? "%08x" : "%X", n);
                line += "dword:" + std::string(buf);
                v = Expected{Expected::Kind::Number, n, {}};
                break;
            }
            case 1: {  // a 32-bit number as four bytes, least significant first
                const auto n = in_.ConsumeIntegral<uint32_t>();
                const char le[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                    static_cast<char>(n >> 24)};
                line += "hex(4):" + hexList(std::string_view(le, 4));
                v = Expected{Expected::Kind::Number, n, {}};
                break;
            }
            case 2: {  // a string
                const std::string t = someText(true);
                line += '"';
                for (const char c : t) {
                    if (c == '"' || c == '\\') line += '\\';
                    line += c;
                }
                line += '"';
                v = Expected{Expected::Kind::Text, 0, t};
                break;
            }
            case 3: {  // an expandable string: UTF-16 in a Unicode file, else 8-bit, ended by a zero
                const std::string t = someText(false);
                std::string bytes;
                if (unicode_) {
                    FUZZ_CHECK(convertStrict("UTF-8", "UTF-16LE", t, bytes));
                    bytes += std::string(2, '\0');
                } else {
                    bytes = t + '\0';
                }
                line += "hex(2):" + hexList(bytes);
                v = Expected{Expected::Kind::Text, 0, t};
                break;
            }
            case 4:  // another type, or deleted: present, but neither a number nor a text
                line += in_.ConsumeBool() ? "-" : "hex:" + hexList("\x01\x02");
                v = Expected{Expected::Kind::Other, 0, {}};
                break;
            case 5:  // malformed: counts for nothing
                line += in_.PickValueInArray({"dword:1234567890", "dword:xyz", "\"open", "hex(4):01,02", "word:1"});
                if (line.ends_with("hex(4):01,02")) v = Expected{Expected::Kind::Other, 0, {}};  // a hex type
                break;
            default:  // a number with blanks after it
                line += "dword:0000002a  ";
                v = Expected{Expected::Kind::Number, 42, {}};
        }
        text_ += blanks() + line + newline_;
        if (v && !deleted) values_.push_back({lower(key), lower(name), *v});
    }

    FuzzedDataProvider& in_;
    bool unicode_ = false;
    bool utf8Mark_ = false;
    std::string newline_;
    std::string text_;
    std::vector<Written> values_;
};

void checkModel(FuzzedDataProvider& in) {
    const ModelFile file(in);
    const auto view = RegistryView::fromBytes(file.bytes());
    for (const char* key : ModelFile::kKeys) {
        for (const char* name : ModelFile::kNames) {
            const Text path = std::string(key) + "\\" + name;
            const ModelFile::Expected* v = file.find(key, name);
            const bool number = v && v->kind == ModelFile::Expected::Kind::Number;
            const bool text = v && v->kind == ModelFile::Expected::Kind::Text;
            FUZZ_CHECK(view.number(kRegistryCurrentUser, path, kNumberA) ==
                       (number ? static_cast<int32_t>(v->number) : kNumberA));
            Text gbk;
            if (text) FUZZ_CHECK(convertStrict("UTF-8", "GB18030", v->utf8, gbk));
            FUZZ_CHECK(view.text(kRegistryCurrentUser, path, kTextB) == (text ? gbk : kTextB));
        }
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

    FuzzedDataProvider in(data, size);
    checkModel(in);
    return 0;
}
