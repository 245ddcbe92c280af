// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zarnik::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// Strict: MAJOR.MINOR.PATCH, optional "-pre" and "+build", no leading zeros in numbers.
Result<Version> parse_version(std::string_view text);

// Precedence: <0, 0 or >0. Build metadata never counts.
int compare(const Version& a, const Version& b);

}  // namespace zarnik::updater
