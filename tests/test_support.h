// Shared test helpers: a fresh home per test, and running programs of ours.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/environment.h"

extern char** environ;

namespace zarnik::test {

// A fresh folder, and an environment of the test's own pointing into it: HOME, TMPDIR,
// XDG_DATA_HOME, XDG_CACHE_HOME and ZARNIK_SEARCH_LOG go there, on top of this process's other
// variables without the program's own (a developer's SERPER_API_KEY never reaches a test). The
// process environment itself is never changed: code under test gets environment(), and the
// programs a test starts get the variables as their own (invoke, run_shell with a home,
// FakeServer with child_environment()).
class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarnik-test-XXXXXX").string();
        char* d = mkdtemp(tmpl.data());
        if (!d) throw std::runtime_error("mkdtemp failed");
        m_root = d;
        std::filesystem::create_directories(m_root / "home");
        std::filesystem::create_directories(m_root / "tmp");
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            m_vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
        for (const char* own : {"SERPER_API_KEY", "DESKTOP_FRONTEND_URL", "GOOGLE_OAUTH_CLIENT_ID",
                                "GOOGLE_CLIENT_SECRET", "ZARNIK_SETTINGS", "SSL_CERT_FILE", "no_proxy", "NO_PROXY",
                                "APPIMAGE"})
            m_vars.erase(own);
        set("HOME", (m_root / "home").string());
        set("TMPDIR", (m_root / "tmp").string());
        set("XDG_DATA_HOME", (m_root / "home/.local/share").string());
        set("XDG_CACHE_HOME", (m_root / "home/.cache").string());
        set("ZARNIK_SEARCH_LOG", (m_root / "tmp/jan-search.log").string());
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path tmp() const { return m_root / "tmp"; }
    std::filesystem::path search_log() const { return m_root / "tmp/jan-search.log"; }

    void set(const std::string& name, const std::string& value) { m_vars[name] = value; }
    void unset(const std::string& name) { m_vars.erase(name); }
    const Variables& variables() const { return m_vars; }

    // The record the program would read from these variables. No password database stands
    // behind HOME (without HOME no home is known), and the program's own path is `program`.
    Environment environment(std::optional<std::filesystem::path> program = std::nullopt) const {
        return read_environment(m_vars, std::nullopt, std::move(program));
    }
    // "NAME=VALUE" for each variable, for a child's environment.
    std::vector<std::string> child_environment() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : m_vars) out.push_back(k + "=" + v);
        return out;
    }

private:
    std::filesystem::path m_root;
    Variables m_vars;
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

// The same with the variables of `home` as the whole environment of the command line, so the
// programs it starts see the test's home and nothing of the developer's.
inline RunResult run_shell(const std::string& cmd, const TempHome& home) {
    std::string line = "env -i";
    for (const auto& entry : home.child_environment()) line += " " + shell_quote(entry);
    return run_shell(line + " /bin/sh -c " + shell_quote(cmd));
}

// A program of the test's own at `at` that runs `command` with the arguments it is given and
// with the variables of `home` whose names start with `prefix` added to its environment. For
// fakes that the code under test starts itself: they inherit this process's environment, which
// a test never changes, so their settings travel in the launcher. Write it again after changing
// such a variable.
inline void write_launcher(const std::filesystem::path& at, const std::vector<std::string>& command,
                           const TempHome& home, const std::string& prefix) {
    std::string script = "#!/bin/sh\n";
    for (const auto& [k, v] : home.variables())
        if (k.rfind(prefix, 0) == 0) script += "export " + k + "=" + shell_quote(v) + "\n";
    script += "exec";
    for (const auto& c : command) script += " " + shell_quote(c);
    script += " \"$@\"\n";
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::remove(at, ec);
    write_file(at, script);
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
}

// zarnik-invoke with the given arguments (each quoted), in the environment of `home`.
inline RunResult invoke(const TempHome& home, const std::vector<std::string>& args) {
    std::string cmd = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke";
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return run_shell(cmd + " </dev/null", home);
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space when a program starts,
// and make a failed allocation a fatal report, never std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* SANITIZER_OPTIONS = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char* SANITIZER_OPTIONS = "TSAN_OPTIONS";
#else
inline constexpr const char* SANITIZER_OPTIONS = nullptr;
#endif
inline constexpr bool SANITIZER_ALLOCATOR = SANITIZER_OPTIONS != nullptr;

// Shell words that hold the rest of a `bash -c` line to `kib` KiB of memory: an address-space
// limit, or, where a sanitizer's allocator runs and no such limit can, a limit on any single
// allocation, which is what a text or buffer growing without a bound comes to. Past it the
// program ends with a report instead of failing an allocation.
inline std::string memory_limit(long kib) {
    if (!SANITIZER_ALLOCATOR) return "ulimit -v " + std::to_string(kib) + "; ";
    const std::string var = SANITIZER_OPTIONS;
    return "export " + var + "=\"$" + var + ":max_allocation_size_mb=" + std::to_string(kib / 1024) + "\"; ";
}

}  // namespace zarnik::test
