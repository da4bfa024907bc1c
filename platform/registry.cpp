/*
 * Answers lookups of values under HKEY_CURRENT_USER for a program whose texts are GBK. On Windows
 * readValue queries the live registry through the wide API, converting names and texts between GBK
 * and UTF-16 via GB18030. Elsewhere RegistryView reads a registry export file once and keeps it as
 * UTF-8. Each lookup then scans the whole text line by line, and the last well-formed definition
 * of the name under the key wins. number and text return the caller's default when the view is
 * unusable, the value is absent, or its kind differs.
 */
#include "platform/registry.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/converter.h"
#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrane {

namespace {

struct Split {
    Text key;
    Text name;
};

Split splitPath(const Text& path) {
    // Only the last backslash splits: "Software\\Kestrane\\Size" gives key "Software\\Kestrane"
    // and name "Size"; a path without one is all name, under an empty key.
    const auto slash = path.rfind('\\');
    if (slash == Text::npos) return {Text(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// A value as read: a 32-bit number, or a text.
struct Value {
    // Other marks a value that exists but with a type neither lookup returns, so both give their
    // default for it.
    enum class Kind { Number, Text, Other } kind = Kind::Other;
    uint32_t number = 0;
    Text text;
};

#ifdef _WIN32

// A GBK text as the registry's UTF-16; false when it does not convert.
bool toRegistryText(const Text& gbk, std::wstring& wide) {
    wide.clear();
    std::string bytes;
    if (!convertStrict("GB18030", "UTF-16LE", gbk, bytes)) return false;
    // The UTF-16LE bytes are copied straight into wchar_t, which is two bytes on Windows.
    wide.resize(bytes.size() / 2);
    if (!wide.empty()) std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return true;
}

// The registry's UTF-16 as GBK; false when a character has no GBK form.
bool fromRegistryText(std::wstring_view wide, Text& gbk) {
    gbk.clear();
    const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return convertStrict("UTF-16LE", "GB18030", bytes, gbk);
}

std::optional<Value> readValue(const Bytes&, int root, const Text& path) {
    // Only the current user's hive is read; any other root gives no value.
    if (root != kRegistryCurrentUser) return std::nullopt;
    const Split p = splitPath(path);
    std::wstring keyName;
    std::wstring valueName;
    if (!toRegistryText(p.key, keyName) || !toRegistryText(p.name, valueName)) return std::nullopt;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<Value> result;
    if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // One wchar_t more than reported, so a stored text lacking a terminating zero still gets
        // one.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        // The second query reads size as the room available, so it is set to the buffer's byte
        // length.
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            Value v;
            if (type == REG_DWORD && size == 4) {
                v.kind = Value::Kind::Number;
                std::memcpy(&v.number, data.data(), 4);
                result = v;
            } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
                // The stored text may or may not end in a zero.
                std::wstring text(data.data(), size / sizeof(wchar_t));
                if (const auto zero = text.find(L'\0'); zero != std::wstring::npos) text.resize(zero);
                if (type == REG_EXPAND_SZ) {
                    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
                    std::wstring expanded(n, L'\0');
                    // n counts the terminating zero, which resize drops; when expansion fails, the
                    // unexpanded text is kept.
                    if (n > 0 && ExpandEnvironmentStringsW(text.c_str(), expanded.data(), n) == n) {
                        expanded.resize(n - 1);
                        text = std::move(expanded);
                    }
                }
                v.kind = Value::Kind::Text;
                // A text with a character GBK cannot hold is treated as absent; an empty text
                // counts as read.
                if (fromRegistryText(text, v.text) || text.empty()) result = v;
            } else {
                result = v;  // present, of another type
            }
        }
    }
    RegCloseKey(key);
    return result;
}

#else

// %NAME% replaced by the environment's value; an unknown name stays as it is.
Text expandEnvironment(const Text& s) {
    Text out;
    size_t i = 0;
    while (i < s.size()) {
        const size_t open = s.find('%', i);
        const size_t close = open == Text::npos ? Text::npos : s.find('%', open + 1);
        // With NOPE unset, "%NOPE%HOME%" copies "%NOPE" and restarts at the second "%", so
        // "%HOME%" is still replaced; a "%" without a partner is copied as it is.
        if (close == Text::npos) {
            out.append(s, i, Text::npos);
            break;
        }
        out.append(s, i, open - i);
        const std::string name = s.substr(open + 1, close - open - 1);
        // An empty name, as in "%%", is never looked up and stays in the text.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            out.append(s, open, close - open);
            i = close;  // the closing "%" may open the next reference
        }
    }
    return out;
}

// The file's text as UTF-8: export files are UTF-16LE with a byte-order mark ("Windows Registry Editor
// Version 5.00"), or 8-bit ("REGEDIT4", taken as UTF-8 here).
std::optional<std::string> fileAsUtf8(const Bytes& raw) {
    // FF FE at the start is the UTF-16LE byte-order mark; it is skipped and the rest converted,
    // and a failed conversion makes the file unusable.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::string out;
        if (!convertStrict("UTF-16LE", "UTF-8", std::string_view(raw).substr(2), out)) return std::nullopt;
        return out;
    }
    // A UTF-8 byte-order mark is dropped; any other text is taken as it is.
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
    return raw;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower on single bytes folds only ASCII letters; key and value names match regardless
        // of that case.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trim(std::string_view s) {
    // CR is stripped along with blanks, so CRLF lines compare like LF lines.
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A quoted string at the start of s ("..." with \\ and \" escapes); the rest after it in rest.
std::optional<std::string> quoted(std::string_view s, std::string_view& rest) {
    if (s.empty() || s[0] != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        // A backslash takes the next character literally; a string that never closes gives
        // nullopt.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else if (s[i] == '"') {
            rest = s.substr(i + 1);
            return out;
        } else {
            out += s[i];
        }
    }
    return std::nullopt;
}

// "41,00,42,00" as bytes.
std::optional<std::string> hexBytes(std::string_view s) {
    std::string out;
    std::string digits;
    for (const char c : s) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!digits.empty()) {
                // Each group is one byte, so more than two digits is malformed; "4,1f" gives bytes
                // 04 and 1F.
                if (digits.size() > 2) return std::nullopt;
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
                digits.clear();
            }
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else {
            return std::nullopt;
        }
    }
    if (!digits.empty()) {
        if (digits.size() > 2) return std::nullopt;
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
    }
    return out;
}

// The right-hand side of a value line; nullopt when it is malformed.
std::optional<Value> parseData(std::string_view data, bool unicodeFile) {
    Value v;
    if (data.starts_with("\"")) {
        std::string_view rest;
        auto text = quoted(data, rest);
        // Anything but blanks after the closing quote makes the line malformed.
        if (!text || !trim(rest).empty()) return std::nullopt;
        v.kind = Value::Kind::Text;
        v.text = *text;
        return v;
    }
    if (data.starts_with("dword:")) {
        const std::string digits = trim(data.substr(6));
        // One to eight hex digits: "dword:0000002a" gives 42.
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        v.kind = Value::Kind::Number;
        v.number = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        return v;
    }
    if (data.starts_with("hex(2):")) {
        auto bytes = hexBytes(data.substr(7));
        if (!bytes) return std::nullopt;
        std::string text;
        // In a Unicode export the bytes are UTF-16LE and converted; in a REGEDIT4 file they are
        // taken as they are.
        if (unicodeFile) {
            if (!convertStrict("UTF-16LE", "UTF-8", *bytes, text) && !bytes->empty()) return std::nullopt;
        } else {
            text = *bytes;
        }
        v.kind = Value::Kind::Text;
        v.text = expandEnvironment(bytesToText(text));
        return v;
    }
    if (data.starts_with("hex(4):")) {
        // A 32-bit number as its four bytes, least significant first, as the registry editor may write it.
        auto bytes = hexBytes(data.substr(7));
        if (bytes && bytes->size() == 4) {
            v.kind = Value::Kind::Number;
            // For "hex(4):2a,00,00,00" the loop builds 0x0000002a, which is 42; any length but
            // four leaves the value present with kind Other.
            for (int i = 3; i >= 0; --i) v.number = (v.number << 8) | static_cast<unsigned char>((*bytes)[i]);
        }
        return v;
    }
    // Such a value still replaces an earlier definition, so a later "-" or binary value makes the
    // lookup return its default.
    if (data.starts_with("hex") || data == "-") return v;  // present, of another type (or deleted)
    return std::nullopt;
}

// The value from the registry file's text: the last good definition of the name under the key wins.
std::optional<Value> readValue(const std::string& fileText, int root, const Text& path) {
    if (root != kRegistryCurrentUser) return std::nullopt;
    const std::string* text = &fileText;
    // Paths and names from the program are GBK; the file is read as UTF-8.
    std::string wanted;
    // An empty path is searched even if its conversion fails; any other unconvertible path gives
    // no value.
    if (!convertStrict("GB18030", "UTF-8", path, wanted) && !path.empty()) return std::nullopt;
    const Split p = splitPath(wanted);
    // Section headers carry the hive's full name, so the wanted key gets that prefix.
    const std::string wantedKey = "HKEY_CURRENT_USER\\" + p.key;

    std::optional<Value> found;
    bool inKey = false;
    bool unicodeFile = false;
    std::string line;
    size_t pos = 0;
    bool first = true;
    // "<=" lets a last line without a newline be read; a trailing newline adds one empty line,
    // which is skipped.
    while (pos <= text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        line = trim(std::string_view(*text).substr(pos, end - pos));
        pos = end + 1;
        // A line ending in "\" goes on on the next one (long hex data).
        while (!line.empty() && line.back() == '\\' && pos <= text->size()) {
            line.pop_back();
            size_t next = text->find('\n', pos);
            if (next == std::string::npos) next = text->size();
            line += trim(std::string_view(*text).substr(pos, next - pos));
            pos = next + 1;
        }
        // The first line, after any byte-order mark, must be one of the two export headers.
        if (first) {
            first = false;
            if (line == "Windows Registry Editor Version 5.00") {
                unicodeFile = true;
                continue;
            }
            if (line == "REGEDIT4") continue;
            return std::nullopt;  // not a registry file
        }
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const auto close = line.rfind(']');
            // Sections starting with "[-" delete a key and never match; the text between "[" and
            // the last "]" is compared without case.
            inKey = close != std::string::npos && line.size() > 1 && line[1] != '-' &&
                    equalsNoCase(std::string_view(line).substr(1, close - 1), wantedKey);
            continue;
        }
        if (!inKey) continue;
        std::string name;
        std::string_view rest;
        // "@" is the key's default value and matches an empty name.
        if (line[0] == '@') {
            rest = std::string_view(line).substr(1);
        } else {
            auto q = quoted(line, rest);
            if (!q) continue;  // a malformed line counts for nothing
            name = *q;
        }
        const std::string after = trim(rest);
        if (after.empty() || after[0] != '=' || !equalsNoCase(name, p.name)) continue;
        // A malformed right-hand side keeps the earlier definition.
        if (auto v = parseData(trim(std::string_view(after).substr(1)), unicodeFile)) found = v;
    }
    if (found && found->kind == Value::Kind::Text) {
        // Back to GBK, as the program's texts are.
        Text gbk;
        // A text that cannot go back into GBK fails the whole lookup, unless it is empty.
        if (!convertStrict("UTF-8", "GB18030", found->text, gbk) && !found->text.empty()) return std::nullopt;
        found->text = gbk;
    }
    return found;
}

#endif

}  // namespace

#ifdef _WIN32
RegistryView::RegistryView() : usable_(true) {}
// On Windows the given bytes are ignored and the live registry is read.
RegistryView::RegistryView(FromBytes, const Bytes&) : usable_(true) {}
#else
RegistryView::RegistryView() {
    Bytes raw;
    // A missing, oversized or unreadable file leaves usable_ false, so every lookup returns its
    // default.
    if (readRegularFile(registryFilePath(), kMaxRegistryFileBytes, raw) != ReadStatus::Ok) return;
    if (auto text = fileAsUtf8(raw)) {
        file_ = std::move(*text);
        usable_ = true;
    }
}
RegistryView::RegistryView(FromBytes, const Bytes& file) {
    if (auto text = fileAsUtf8(file)) {
        file_ = std::move(*text);
        usable_ = true;
    }
}
#endif

RegistryView RegistryView::fromBytes(const Bytes& file) { return RegistryView(FromBytes{}, file); }

int32_t RegistryView::number(int root, const Text& path, int32_t defaultValue) const {
    const auto v = usable_ ? readValue(file_, root, path) : std::nullopt;
    // The DWORD's bits are reinterpreted: 0xFFFFFFFF comes back as -1.
    return (v && v->kind == Value::Kind::Number) ? static_cast<int32_t>(v->number) : defaultValue;
}

Text RegistryView::text(int root, const Text& path, const Text& defaultValue) const {
    const auto v = usable_ ? readValue(file_, root, path) : std::nullopt;
    return (v && v->kind == Value::Kind::Text) ? v->text : defaultValue;
}

std::string registryFilePath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over in favour of the path under HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/kestrane/registry.reg";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/kestrane/registry.reg";
}

}  // namespace kestrane
