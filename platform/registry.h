// Read-only access to the current user's registry values. On Windows, the registry itself; elsewhere,
// the current user's registry file in the registry's own export format:
// $XDG_CONFIG_HOME/kestrane/registry.reg, else ~/.config/kestrane/registry.reg.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text.h"

namespace kestrane {

inline constexpr int kRegistryCurrentUser = 3;

// The largest registry file read; a larger one (or one that is not a regular file) counts as missing.
inline constexpr uint64_t kMaxRegistryFileBytes = uint64_t{4} << 20;

// The current user's values as read once: on Windows the registry itself, elsewhere the registry file,
// read a single time when the view is made, so that several values cost one read.
class RegistryView {
public:
    RegistryView();
    // A view of a registry file's bytes (not on Windows).
    static RegistryView fromBytes(const Bytes& file);
    // path: the key and the value's name, split at the last "\". The number only from a 32-bit number
    // value, else the default.
    int32_t number(int root, const Text& path, int32_t defaultValue) const;
    // The text only from a string or expandable string value (environment references expanded), else
    // the default. Texts are GBK.
    Text text(int root, const Text& path, const Text& defaultValue) const;

private:
    struct FromBytes {};
    RegistryView(FromBytes, const Bytes& file);
    Bytes file_;  // the registry file's text as UTF-8 (not on Windows)
    bool usable_ = false;
};

// Where the registry file is read from (not on Windows).
std::string registryFilePath();

}  // namespace kestrane
