/*
 * Surveys the machine and turns the result into server settings. detect_hardware collects memory,
 * processor count and graphics cards, then picks a server build from them; auto_ctx_size and
 * auto_gpu_layers later derive the context size and layer count from that record. Both recognise
 * the build by a word inside its name, so the names in choose_backend and the words searched for
 * must change together. Probing does not report errors: each failed step yields a fallback such as
 * 8192 MB, one processor or no cards. The parsers take plain text, so they work without the real
 * tools.
 */
#include "jan_llm/hardware.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/core/build_target.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

namespace {

// Split at "\n", a "\r" before it dropped; a last piece counts only when not empty.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

// The fields of a line between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t c = 0;
        std::size_t len = text::utf8_seq_len(s, i, &c);
        const bool space = len != 0 && text::is_unicode_space(c);
        // A malformed byte is treated as one ordinary character of a field, which also guarantees
        // progress.
        if (len == 0) len = 1;
        if (space) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // A field that runs to the end of the line has no white space after it to close it.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The value is in kB: "MemTotal: 16777216 kB" splits into three fields and gives 16777216 / 1024 =
// 16384. A matching line without a readable number is passed over, and 8192 is the answer when no
// line fits.
std::uint64_t parse_total_ram_mb(std::string_view meminfo) {
    for (std::string_view line : split_lines(meminfo)) {
        if (line.substr(0, 9) != "MemTotal:") continue;
        const auto fields = split_whitespace(line);
        if (fields.size() < 2) continue;
        if (auto kb = text::parse_u64(fields[1])) return *kb / 1024;
    }
    return 8192;
}

std::uint64_t total_ram_mb_from(const std::filesystem::path& meminfo) {
    std::ifstream in(meminfo, std::ios::binary);
    if (!in) return 8192;
    std::stringstream ss;
    ss << in.rdbuf();
    // Catches a read that fails after a successful open. An empty file gets past this and reaches
    // the same 8192 through the parser.
    if (in.bad()) return 8192;
    return parse_total_ram_mb(text::lossy_utf8(ss.str()));
}

std::uint64_t get_total_ram_mb() { return total_ram_mb_from("/proc/meminfo"); }

std::uint32_t logical_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, which can be fewer than the machine has when
    // affinity is restricted. The call fails if the kernel's mask is larger than cpu_set_t; the
    // online count then serves instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint32_t>(n);
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, and the caller must get at least 1.
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// Reads one card per line: "GeForce RTX 3060, 12288" becomes that name with 12288 MB. Lines
// without a comma, such as an error message, are skipped.
std::vector<GpuInfo> parse_nvidia_smi(std::string_view out) {
    std::vector<GpuInfo> gpus;
    for (std::string_view line : split_lines(out)) {
        const auto comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view rest = line.substr(comma + 1);
        // With no second comma, find gives npos and the whole rest is kept.
        rest = rest.substr(0, rest.find(','));
        GpuInfo g;
        g.name = std::string(text::trim(line.substr(0, comma)));
        if (g.name.empty()) continue;
        // A card whose memory is not a plain number stays in the list with 0 MB, so it still
        // counts as an NVIDIA card but meets no memory threshold.
        g.vram_mb = text::parse_u64(text::trim(rest)).value_or(0);
        g.vendor = "nvidia";
        gpus.push_back(std::move(g));
    }
    return gpus;
}

std::vector<GpuInfo> parse_system_profiler(std::string_view out, std::uint64_t total_ram_mb) {
    constexpr std::string_view PREFIX = "Chipset Model:";
    std::string chipset;
    for (std::string_view raw : split_lines(out)) {
        const std::string_view line = text::trim(raw);
        // When several chipsets are listed, the last one wins.
        if (line.substr(0, PREFIX.size()) == PREFIX) chipset = std::string(text::trim(line.substr(PREFIX.size())));
    }
    if (!chipset.empty() && !contains(chipset, "Apple")) return {GpuInfo{chipset, 0, "amd"}};
    // Unified memory is shared with the processor, so the machine's whole RAM stands as the card's
    // memory. An absent chipset line also ends here, under a generic name, so the list always
    // holds exactly one card.
    return {GpuInfo{chipset.empty() ? "Apple GPU (unified memory)" : chipset, total_ram_mb, "apple"}};
}

std::vector<GpuInfo> detect_gpus(std::string_view os, const Environment& env, std::chrono::milliseconds limit) {
    if (os == "linux" || os == "windows") {
        auto r = process::run(
            {.program = "nvidia-smi", .args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
             .search_path = env.path},
            limit);
        // Output of a tool stopped by the limit may be cut off mid-line, so it is discarded rather
        // than parsed.
        if (!r || r->timed_out) return {};
        return parse_nvidia_smi(text::lossy_utf8(r->out));
    }
    if (os == "macos") {
        auto r = process::run({.program = "system_profiler", .args = {"SPDisplaysDataType"}, .search_path = env.path},
                              limit);
        if (!r || r->timed_out) return {};
        return parse_system_profiler(text::lossy_utf8(r->out), get_total_ram_mb());
    }
    return {};
}

std::pair<std::string, std::string> choose_backend(std::string_view os, std::string_view arch,
                                                   const std::vector<GpuInfo>& gpus) {
    if (os == "macos" && arch == "aarch64") return {"llama-server-metal", "Apple Metal (GPU unified memory)"};
    if (os == "macos" && arch == "x86_64") return {"llama-server-avx2", "macOS Intel (AVX2)"};
    // Stays empty when there is no NVIDIA card, which differs from a card with 0 MB. Otherwise it
    // holds the largest single card's memory, not the sum.
    std::optional<std::uint64_t> v;
    for (const auto& g : gpus)
        if (g.vendor == "nvidia") v = std::max(v.value_or(0), g.vram_mb);
    // The higher threshold must be tested first. Both ranges choose the same build and differ only
    // in the label: 8192 MB takes this one, 5120 MB the next.
    if (v && *v >= 6144) return {"llama-server-cuda12", fmt::format("NVIDIA CUDA ({} MB VRAM)", *v)};
    if (v && *v >= 4096) return {"llama-server-cuda12", fmt::format("NVIDIA CUDA mid ({}MB VRAM)", *v)};
    // An NVIDIA card below 4096 MB does not qualify here; without another vendor's card above 2048
    // MB the choice falls to the CPU build.
    for (const auto& g : gpus)
        if (g.vendor != "nvidia" && g.vram_mb > 2048) return {"llama-server-vulkan", "Vulkan GPU"};
    return {"llama-server-avx2", "CPU (AVX2)"};
}

// Tiers go by system RAM and are tested from the top, each bound inclusive: with a metal build,
// 24576 MB misses 32768 and passes 16384, giving a context of 32768.
std::uint32_t auto_ctx_size(const HardwareInfo& hw) {
    const std::uint64_t r = hw.total_ram_mb;
    if (contains(hw.best_backend, "metal")) {
        if (r >= 65536) return 131072;
        if (r >= 32768) return 65536;
        if (r >= 16384) return 32768;
        return 16384;
    }
    if (contains(hw.best_backend, "cuda")) return r >= 32768 ? 32768 : 16384;
    // Vulkan and CPU builds share these smaller sizes.
    return r >= 16384 ? 4096 : 2048;
}

std::int32_t auto_gpu_layers(const HardwareInfo& hw) {
    if (contains(hw.best_backend, "metal")) return 100;
    if (contains(hw.best_backend, "cuda")) {
        // A CUDA build with no cards listed gets the same 60 layers as the smallest tier.
        if (hw.gpus.empty()) return 60;
        std::uint64_t m = 0;
        // The largest card decides, as in choose_backend: two cards of 6144 MB give 80 layers, not
        // the 100 their sum would reach.
        for (const auto& g : hw.gpus) m = std::max(m, g.vram_mb);
        if (m >= 8192) return 100;
        if (m >= 6144) return 80;
        return 60;
    }
    if (contains(hw.best_backend, "vulkan")) return 60;
    return 0;
}

HardwareInfo detect_hardware(const Environment& env, std::chrono::milliseconds limit) {
    HardwareInfo hw;
    hw.os = std::string(build_target::os());
    hw.arch = std::string(build_target::arch());
    hw.total_ram_mb = get_total_ram_mb();
    hw.cpu_cores = logical_cpus();
    // The order matters from here: the card probe depends on the system name set above, and the
    // build choice depends on the cards.
    hw.gpus = detect_gpus(hw.os, env, limit);
    std::tie(hw.best_backend, hw.backend_label) = choose_backend(hw.os, hw.arch, hw.gpus);
    return hw;
}

}  // namespace zarnik::jan_llm
