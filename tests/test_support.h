// Shared test helpers: a fresh home per test, and running programs of ours.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarnik::test {

// A fresh folder with HOME, TMPDIR, XDG_DATA_HOME and XDG_CACHE_HOME pointing into it, for the
// life of the object. The previous values come back afterwards.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarnik-test-XXXXXX").string();
        char* d = mkdtemp(tmpl.data());
        if (!d) throw std::runtime_error("mkdtemp failed");
        m_root = d;
        std::filesystem::create_directories(m_root / "home");
        std::filesystem::create_directories(m_root / "tmp");
        save_and_set("HOME", (m_root / "home").string());
        save_and_set("TMPDIR", (m_root / "tmp").string());
        save_and_set("XDG_DATA_HOME", (m_root / "home/.local/share").string());
        save_and_set("XDG_CACHE_HOME", (m_root / "home/.cache").string());
    }
    ~TempHome() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path tmp() const { return m_root / "tmp"; }

    void set(const std::string& name, const std::string& value) { save_and_set(name, value); }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    void save_and_set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line (test code only), capturing standard output and standard error.
inline RunResult run_shell(const std::string& cmd) {
    RunResult r;
    const auto errfile = std::filesystem::temp_directory_path() /
                         ("zarnik-test-err-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    FILE* p = popen((cmd + " 2>" + errfile.string()).c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = read_file(errfile);
    std::filesystem::remove(errfile);
    return r;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// zarnik-invoke with the given arguments (each quoted).
inline RunResult invoke(const std::vector<std::string>& args) {
    std::string cmd = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke";
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return run_shell(cmd + " </dev/null");
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space when a program starts,
// and make a failed allocation a fatal report, never std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kSanitizerOptions = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char* kSanitizerOptions = "TSAN_OPTIONS";
#else
inline constexpr const char* kSanitizerOptions = nullptr;
#endif
inline constexpr bool kSanitizerAllocator = kSanitizerOptions != nullptr;

// Shell words that hold the rest of a `bash -c` line to `kib` KiB of memory: an address-space
// limit, or, where a sanitizer's allocator runs and no such limit can, a limit on any single
// allocation, which is what a text or buffer growing without a bound comes to. Past it the
// program ends with a report instead of failing an allocation.
inline std::string memory_limit(long kib) {
    if (!kSanitizerAllocator) return "ulimit -v " + std::to_string(kib) + "; ";
    const std::string var = kSanitizerOptions;
    return "export " + var + "=\"$" + var + ":max_allocation_size_mb=" + std::to_string(kib / 1024) + "\"; ";
}

}  // namespace zarnik::test
