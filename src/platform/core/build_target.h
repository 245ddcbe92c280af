// What the program was built for, fixed when it is compiled.
#pragma once

#include <string_view>

namespace zarnik::build_target {

// The operating system: "linux", "macos" or "windows".
constexpr std::string_view os() {
#if defined(__APPLE__)
    return "macos";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

// The processor: "x86_64", "aarch64", "x86", "arm" or "unknown".
constexpr std::string_view arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

}  // namespace zarnik::build_target
