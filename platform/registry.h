// Read-only access to the current user's registry values. On Windows, the registry itself; elsewhere,
// the current user's registry file in the registry's own export format:
// $XDG_CONFIG_HOME/kestrane/registry.reg, else ~/.config/kestrane/registry.reg.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text.h"

namespace kestrane {

inline constexpr int kRegistryCurrentUser = 3;

// path: the key and the value's name, split at the last "\". The number only from a 32-bit number
// value, else the default.
int32_t registryNumber(int root, const Text& path, int32_t defaultValue);
// The text only from a string or expandable string value (environment references expanded), else the
// default. Texts are GBK.
Text registryText(int root, const Text& path, const Text& defaultValue);

// Where the registry file is read from (not on Windows).
std::string registryFilePath();

}  // namespace kestrane
