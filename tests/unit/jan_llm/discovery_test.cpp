// Hardware detection, Jan folders and models, the catalogue and the code-signing step, with
// stand-in probe programs first on PATH and a fresh home per test.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "jan_llm/catalogue.h"
#include "jan_llm/codesign.h"
#include "jan_llm/hardware.h"
#include "jan_llm/jan_paths.h"
#include "platform/app_files/app_files.h"
#include "platform/core/build_target.h"
#include "platform/fs/paths.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "test_support.h"
#include "unit/jan_search/in_time.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using jan_llm::GpuInfo;
using jan_llm::HardwareInfo;

// Gives a test its own home, a bin folder searched before the rest of PATH and a log file to read
// back. Library functions are called directly with home.environment(); test::invoke runs the
// command program instead, where its printed JSON, error output and exit status matter.
class Discovery : public ::testing::Test {
protected:
    Discovery() {
        sfs::create_directories(bin());
        const auto path = home.variables().find("PATH");
        home.set("PATH", bin().string() + ":" + (path != home.variables().end() ? path->second : "/usr/bin:/bin"));
        // The size bound of the log file is raised to 2^30 bytes for the test. Log settings belong
        // to the whole process, so the destructor puts back error output and the usual bound.
        log::init({log::Console::None, log_file(), log::Level::Info, 1 << 30});
    }
    ~Discovery() override { log::init({log::Console::Stderr, {}, log::Level::Info, log::MAX_FILE_BYTES}); }

    sfs::path bin() const { return home.root() / "bin"; }
    sfs::path log_file() const { return home.root() / "test.log"; }
    sfs::path h() const { return home.home(); }
    // The macOS folder of the application. The search looks here on Linux too, which is what lets
    // these tests use it.
    sfs::path app() const { return h() / "Library" / "Application Support" / "Jan"; }
    std::string logs() const { return test::read_file(log_file()); }

    // A stand-in program first on PATH.
    void tool(const std::string& name, const std::string& script) {
        test::write_file(bin() / name, "#!/bin/sh\n" + script);
        // Without the execute permission the script could not be started, and the probe would
        // count as missing.
        sfs::permissions(bin() / name, sfs::perms::owner_all);
    }
    // The file is emptied first and then extended, so calling this again for the same path sets
    // the new size exactly. Files of 200 MB cost almost no disk space this way.
    static void file(const sfs::path& p, std::uintmax_t size = 0) {
        test::write_file(p, "");
        if (size) sfs::resize_file(p, size);  // sparse
    }
    static std::string t(const sfs::path& p) { return fs::path_text(p); }

    test::TempHome home;
};

// ---- hardware ----

TEST_F(Discovery, MeminfoRules) {
    // The first MemTotal line with a usable number wins, and kB become MB by division by 1024:
    // 16384000 / 1024 = 16000. A line whose number is a word, missing or too large for 64 bits is
    // passed over for the next one. A plus sign is accepted and a minus sign is not. The name must
    // start the line in exactly this case. If nothing fits, the answer is 8192.
    const struct {
        std::string text;
        std::uint64_t mb;
    } cases[] = {
        {"MemFree: 1 kB\nMemTotal:       16384000 kB\n", 16000},
        {"MemTotal: lots kB\nMemTotal: 2048 kB\n", 2},
        {"MemTotal: +4096 kB", 4},
        {"MemTotal:\r\nMemTotal:\t3072\tkB\r\n", 3},
        {"MemTotal: 99999999999999999999 kB\nMemTotal: 1024 kB\n", 1},
        {"memtotal: 2048 kB\n MemTotal: 2048 kB\n", 8192},
        {"MemTotal: -2048 kB\n", 8192},
        {"MemFree: 2048 kB\n", 8192},
        {"", 8192},
    };
    for (const auto& c : cases) EXPECT_EQ(jan_llm::parse_total_ram_mb(c.text), c.mb) << c.text;
    // A file that cannot be read gives the same default as a text without the line.
    EXPECT_EQ(jan_llm::total_ram_mb_from(home.root() / "no-meminfo"), 8192u);
    // The real machine's memory is unknown to the test, so it can ask only for a value above zero.
    EXPECT_GT(jan_llm::get_total_ram_mb(), 0u);
}

TEST_F(Discovery, NvidiaSmiLines) {
    // Seven lines, four cards. A line needs a comma and a name that is not blank, which drops
    // three of them. A memory that is no number keeps the card with 0 MB, and pieces after the
    // second are ignored.
    const auto gpus = jan_llm::parse_nvidia_smi(
        "  NVIDIA GeForce RTX 4090 , 24564\r\n"
        "Tesla T4, lots\n"
        ", 8192\n"
        "no comma here\n"
        "A100,40960,extra,pieces\n"
        "   ,1\n"
        "Last, +16");
    ASSERT_EQ(gpus.size(), 4u);
    EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(gpus[0].vram_mb, 24564u);
    EXPECT_EQ(gpus[0].vendor, "nvidia");
    EXPECT_EQ(gpus[1].name, "Tesla T4");
    EXPECT_EQ(gpus[1].vram_mb, 0u);
    EXPECT_EQ(gpus[2].name, "A100");
    EXPECT_EQ(gpus[2].vram_mb, 40960u);
    EXPECT_EQ(gpus[3].name, "Last");
    EXPECT_EQ(gpus[3].vram_mb, 16u);
}

TEST_F(Discovery, NvidiaProbeRunsWithItsArgumentsAndItsStatusIsIgnored) {
    // The stand-in answers only for the exact arguments, and fails with output anyway.
    tool("nvidia-smi",
         "[ \"$#\" = 2 ] && [ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] "
         "|| exit 9\nread x && echo 'stdin not empty'\necho 'GPU A, 4096'\necho 'GPU B, 8192'\necho oops >&2\nexit 3\n");
    // The system is passed in as text, so the Windows path can be tested on Linux; both run the
    // same program.
    for (const char* os : {"linux", "windows"}) {
        const auto gpus = jan_llm::detect_gpus(os, home.environment());
        // Both cards are kept although the script wrote to its error output and ended with status
        // 3.
        ASSERT_EQ(gpus.size(), 2u) << os;
        EXPECT_EQ(gpus[1].name, "GPU B");
        EXPECT_EQ(gpus[1].vram_mb, 8192u);
        const auto [backend, label] = jan_llm::choose_backend(os, "x86_64", gpus);
        EXPECT_EQ(backend, "llama-server-cuda12");
        // The label shows the 8192 MB of the second card, not the 4096 MB of the first.
        EXPECT_EQ(label, "NVIDIA CUDA (8192 MB VRAM)");
    }
    EXPECT_TRUE(jan_llm::detect_gpus("freebsd", home.environment()).empty());
}

TEST_F(Discovery, MissingOrHungProbeGivesNoGpus) {
    // bin is now the whole search path and still empty, so a probe program installed on the
    // machine cannot be found.
    home.set("PATH", bin().string());
    EXPECT_TRUE(jan_llm::detect_gpus("linux", home.environment()).empty());
    // A probe that cannot run gives no card at all. One that runs but names no chipset gives the
    // unified-memory entry instead, as the chipset test shows.
    EXPECT_TRUE(jan_llm::detect_gpus("macos", home.environment()).empty());
    // A hung probe is killed at its bound and counts as not startable, even with output.
    tool("nvidia-smi", "echo 'GPU A, 8192'\nexec /bin/sleep 30\n");
    // exec turns the shell itself into sleep, so killing the started process ends the sleeper too,
    // and no child is left holding the output open. The full path is needed because PATH holds
    // nothing but bin.
    tool("system_profiler", "echo 'Chipset Model: X'\nexec /bin/sleep 30\n");
    // The bound is 200 ms against a sleep of 30 s. The line printed beforehand is thrown away.
    EXPECT_TRUE(jan_llm::detect_gpus("linux", home.environment(), 200ms).empty());
    EXPECT_TRUE(jan_llm::detect_gpus("macos", home.environment(), 200ms).empty());
}

TEST_F(Discovery, MacosChipsetRules) {
    const std::uint64_t ram = 32768;
    // One card comes out in each case, and with several chipset lines the last one decides. A name
    // with "Apple" in this spelling gets vendor "apple" and the whole RAM as its memory; another
    // name gets "amd" and 0 MB. A blank name counts as no name and leads to the unified-memory
    // entry.
    const struct {
        std::string out;
        GpuInfo gpu;
    } cases[] = {
        {"Graphics/Displays:\n    Apple M2 Pro:\n      Chipset Model: Apple M2 Pro\n", {"Apple M2 Pro", ram, "apple"}},
        {"      Chipset Model:   AMD Radeon Pro 5500M  \n", {"AMD Radeon Pro 5500M", 0, "amd"}},
        {"Chipset Model: Intel UHD\nChipset Model: Apple M1\n", {"Apple M1", ram, "apple"}},
        {"Chipset Model: Apple M1\nChipset Model: AMD Radeon\n", {"AMD Radeon", 0, "amd"}},
        {"Chipset Model: apple lowercase\n", {"apple lowercase", 0, "amd"}},
        {"Displays: none\n", {"Apple GPU (unified memory)", ram, "apple"}},
        {"Chipset Model:   \n", {"Apple GPU (unified memory)", ram, "apple"}},
    };
    for (const auto& c : cases) {
        const auto gpus = jan_llm::parse_system_profiler(c.out, ram);
        ASSERT_EQ(gpus.size(), 1u) << c.out;
        EXPECT_EQ(gpus[0].name, c.gpu.name) << c.out;
        EXPECT_EQ(gpus[0].vram_mb, c.gpu.vram_mb) << c.out;
        EXPECT_EQ(gpus[0].vendor, c.gpu.vendor) << c.out;
    }
    tool("system_profiler", "[ \"$*\" = SPDisplaysDataType ] || exit 9\necho '  Chipset Model: Apple M3'\n");
    const auto gpus = jan_llm::detect_gpus("macos", home.environment());
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "Apple M3");
    // Apple chips share memory with the processor, so the machine's RAM is reported as the card's.
    EXPECT_EQ(gpus[0].vram_mb, jan_llm::get_total_ram_mb());
}

TEST_F(Discovery, BackendRules) {
    auto nv = [](std::uint64_t mb) { return GpuInfo{"n", mb, "nvidia"}; };
    auto amd = [](std::uint64_t mb) { return GpuInfo{"a", mb, "amd"}; };
    // The NVIDIA limits are 4096 and 6144 MB: 4095 gets no CUDA, 4096 to 6143 the "mid" label and
    // 6144 the plain one. Vulkan needs a card of another vendor above 2048 MB, so 2048 falls to
    // the CPU and 2049 does not. An NVIDIA card below its limit does not count for Vulkan either.
    // macOS is decided by the processor alone, and its name must match in case. The two CUDA
    // labels differ in the blank before MB.
    const struct {
        std::string os, arch;
        std::vector<GpuInfo> gpus;
        std::string backend, label;
    } cases[] = {
        {"macos", "aarch64", {nv(24000)}, "llama-server-metal", "Apple Metal (GPU unified memory)"},
        {"macos", "x86_64", {nv(24000)}, "llama-server-avx2", "macOS Intel (AVX2)"},
        {"linux", "x86_64", {nv(4096), nv(8192)}, "llama-server-cuda12", "NVIDIA CUDA (8192 MB VRAM)"},
        {"linux", "x86_64", {nv(6143)}, "llama-server-cuda12", "NVIDIA CUDA mid (6143MB VRAM)"},
        {"linux", "x86_64", {nv(6144)}, "llama-server-cuda12", "NVIDIA CUDA (6144 MB VRAM)"},
        {"linux", "x86_64", {nv(4096)}, "llama-server-cuda12", "NVIDIA CUDA mid (4096MB VRAM)"},
        {"linux", "x86_64", {nv(4095)}, "llama-server-avx2", "CPU (AVX2)"},
        // Only NVIDIA memory counts for CUDA; a large AMD card does not lift a small NVIDIA one.
        {"linux", "x86_64", {amd(16384), nv(4095)}, "llama-server-vulkan", "Vulkan GPU"},
        {"linux", "x86_64", {amd(2048)}, "llama-server-avx2", "CPU (AVX2)"},
        {"linux", "x86_64", {amd(2049)}, "llama-server-vulkan", "Vulkan GPU"},
        {"linux", "x86_64", {GpuInfo{"m", 65536, "apple"}}, "llama-server-vulkan", "Vulkan GPU"},
        {"linux", "aarch64", {}, "llama-server-avx2", "CPU (AVX2)"},
        {"MacOS", "aarch64", {}, "llama-server-avx2", "CPU (AVX2)"},
    };
    for (const auto& c : cases) {
        const auto [backend, label] = jan_llm::choose_backend(c.os, c.arch, c.gpus);
        EXPECT_EQ(backend, c.backend) << c.os << " " << c.label;
        EXPECT_EQ(label, c.label) << c.os << " " << c.label;
    }
}

TEST_F(Discovery, ContextSizeAndGpuLayers) {
    // The vendor is set to "amd" throughout, as these two functions look at the memory and the
    // backend rather than the maker.
    auto hw = [](std::string backend, std::uint64_t ram, std::vector<std::uint64_t> vram) {
        HardwareInfo h;
        h.best_backend = std::move(backend);
        h.total_ram_mb = ram;
        for (auto v : vram) h.gpus.push_back(GpuInfo{"g", v, "amd"});
        return h;
    };
    // Metal goes by RAM in steps at 16384, 32768 and 65536 MB, and one MB less gives the next
    // smaller context. CUDA gives 32768 from 32768 MB of RAM and 16384 below. CUDA layers go by
    // card memory: 100 from 8192 MB, 80 from 6144 and 60 below or with no card. Cards of 4096 and
    // 6144 MB give 80, so the largest counts and not the sum of 10240.
    const struct {
        HardwareInfo hw;
        std::uint32_t ctx;
        std::int32_t layers;
    } cases[] = {
        {hw("llama-server-metal", 65536, {}), 131072, 100},
        {hw("llama-server-metal", 65535, {}), 65536, 100},
        {hw("llama-server-metal", 32768, {}), 65536, 100},
        {hw("llama-server-metal", 16384, {}), 32768, 100},
        {hw("llama-server-metal", 16383, {}), 16384, 100},
        {hw("llama-server-cuda12", 32768, {}), 32768, 60},
        {hw("llama-server-cuda12", 32767, {8192}), 16384, 100},
        {hw("llama-server-cuda12", 8192, {8191}), 16384, 80},
        // M counts every vendor.
        {hw("llama-server-cuda12", 8192, {4096, 6144}), 16384, 80},
        {hw("llama-server-cuda12", 8192, {6143}), 16384, 60},
        {hw("llama-server-vulkan", 16384, {3000}), 4096, 60},
        {hw("llama-server-avx2", 16384, {}), 4096, 0},
        {hw("llama-server-avx2", 16383, {}), 2048, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jan_llm::auto_ctx_size(c.hw), c.ctx) << c.hw.best_backend << " " << c.hw.total_ram_mb;
        EXPECT_EQ(jan_llm::auto_gpu_layers(c.hw), c.layers) << c.hw.best_backend << " " << c.hw.total_ram_mb;
    }
}

TEST_F(Discovery, DetectHardwareCommand) {
    tool("nvidia-smi", "echo 'RTX, 6143'\n");
    auto r = test::invoke(home, {"jan_detect_hardware"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Processor type, memory and core count depend on the machine, so they come from the program's
    // own functions; the rest is literal text, with doubled braces where the format needs a real
    // one. The expected system is Linux.
    const auto expected = fmt::format(
        "{{\"ok\":{{\"os\":\"linux\",\"arch\":\"{}\",\"total_ram_mb\":{},\"cpu_cores\":{},\"gpus\":[{{\"name\":\"RTX\","
        "\"vram_mb\":6143,\"vendor\":\"nvidia\"}}],\"best_backend\":\"llama-server-cuda12\","
        "\"backend_label\":\"NVIDIA CUDA mid (6143MB VRAM)\"}}}}\n",
        build_target::arch(), jan_llm::get_total_ram_mb(), jan_llm::logical_cpus());
    // The whole output is compared, which also fixes the order of the keys and the line feed at
    // the end.
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << "detection logs nothing";
}

TEST_F(Discovery, LogicalCpusFollowTheAffinityMask) {
    // taskset ties the process to one processor, so the count must be 1 however many the machine
    // has.
    const auto r = test::run_shell("taskset -c 0 " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke jan_detect_hardware", home);
    // Skipped only when nothing was printed. A program that ran, printed and then failed is still
    // checked.
    if (r.status != 0 && r.out.empty()) GTEST_SKIP() << "taskset unavailable";
    EXPECT_NE(r.out.find("\"cpu_cores\":1,"), std::string::npos) << r.out;
}

// ---- Jan folders ----

TEST_F(Discovery, DataAndModelsFoldersFirstFound) {
    // The data folder is looked for under Library first, then .jan, then AppData/Roaming/Jan. The
    // models folder has its own order: Library, then jan/models, then .jan/models. The two are
    // chosen separately, so the sixth case takes its data from .jan and its models from jan.
    const struct {
        std::vector<sfs::path> present;
        std::optional<sfs::path> data, models;
    } cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{h() / ".jan", app()}, app(), std::nullopt},
        {{h() / "AppData/Roaming/Jan"}, h() / "AppData/Roaming/Jan", std::nullopt},
        {{h() / ".jan", h() / "AppData/Roaming/Jan"}, h() / ".jan", std::nullopt},
        {{h() / ".jan/models", app() / "models"}, app(), app() / "models"},
        {{h() / ".jan/models", h() / "jan/models"}, h() / ".jan", h() / "jan/models"},
        {{h() / ".jan/models"}, h() / ".jan", h() / ".jan/models"},
    };
    for (const auto& c : cases) {
        // The home is emptied before each case, or folders of an earlier one would be found again.
        sfs::remove_all(h());
        sfs::create_directories(h());
        for (const auto& p : c.present) sfs::create_directories(p);
        const auto paths = jan_llm::resolve_jan_paths(home.environment());
        EXPECT_EQ(paths.jan_data_dir, c.data ? std::optional(t(*c.data)) : std::nullopt);
        EXPECT_EQ(paths.models_dir, c.models ? std::optional(t(*c.models)) : std::nullopt);
        // No case creates an engines folder, so both fields must stay empty whatever else is
        // found.
        EXPECT_EQ(paths.engines_dir, std::nullopt);
        EXPECT_EQ(paths.llama_server_bin, std::nullopt);
    }
}

TEST_F(Discovery, ServerProgramSearchOrder) {
    const sfs::path engines = h() / ".jan/engines/llama.cpp";
    // Names in table order within one folder.
    file(engines / "server");
    file(engines / "llama-server.exe");
    // Both names exist in the folder, and the .exe name stands earlier in the table than the plain
    // "server".
    EXPECT_EQ(jan_llm::find_llama_server_bin(engines, home.environment()), t(engines / "llama-server.exe"));
    // A subfolder's program comes before the engines folder's own; a folder named like the
    // program counts (nothing checks kind or permissions).
    sfs::create_directories(engines / "linux-avx2" / "server");
    EXPECT_EQ(jan_llm::find_llama_server_bin(engines, home.environment()), t(engines / "linux-avx2" / "server"));
    // Files directly in engines are not subfolders.
    EXPECT_EQ(jan_llm::find_llama_server_bin(std::nullopt, home.environment()), std::nullopt);
    // The newer layout comes first of all, and is logged.
    const sfs::path newer = app() / "data/llamacpp/backends/b5000/linux-cpu/build/bin/llama-server";
    file(newer);
    // A plain file among the version folders must be passed over and not end the search.
    file(app() / "data/llamacpp/backends/stray-file");
    EXPECT_EQ(jan_llm::find_llama_server_bin(engines, home.environment()), t(newer));
    // The newer layout is searched even when no engines folder was found.
    EXPECT_EQ(jan_llm::find_llama_server_bin(std::nullopt, home.environment()), t(newer));
    EXPECT_NE(logs().find("[INFO] Found llama-server (new Jan layout): " + t(newer) + "\n"), std::string::npos);
}

TEST_F(Discovery, ResolveLogsTheDebugForms) {
    // Creating this one file also creates .jan and the engines folder, so three of the four
    // results come from it.
    file(h() / ".jan/engines/llama.cpp/server");
    sfs::create_directories(h() / "jan/models");
    const auto paths = jan_llm::resolve_jan_paths(home.environment());
    EXPECT_EQ(paths.jan_data_dir, t(h() / ".jan"));
    EXPECT_EQ(paths.engines_dir, t(h() / ".jan/engines/llama.cpp"));
    EXPECT_EQ(paths.llama_server_bin, t(h() / ".jan/engines/llama.cpp/server"));
    // A found path is logged as Some with the path in quotes and a missing one as None, so the
    // line must be matched with those quotes.
    EXPECT_NE(logs().find("[INFO] Jan paths: data=Some(\"" + t(h() / ".jan") + "\"), models=Some(\"" +
                          t(h() / "jan/models") + "\"), bin=Some(\"" + t(h() / ".jan/engines/llama.cpp/server") +
                          "\")\n"),
              std::string::npos)
        << logs();
}

TEST_F(Discovery, FindPathsCommand) {
    file(app() / "data/llamacpp/backends/v1/b/build/bin/llama-server");
    // The command prints its answer on standard output and its log on the error output, so the two
    // are checked apart.
    auto r = test::invoke(home, {"jan_find_paths"});
    EXPECT_EQ(r.status, 0);
    // No data folder, yet the newer layout finds the program. The Jan application folder itself
    // exists now, so it is the data folder.
    EXPECT_EQ(r.out, "{\"ok\":{\"jan_data_dir\":" + json::dump(json::Value(t(app()))) +
                         ",\"engines_dir\":null,\"models_dir\":null,\"llama_server_bin\":" +
                         json::dump(json::Value(t(app() / "data/llamacpp/backends/v1/b/build/bin/llama-server"))) +
                         "}}\n");
    EXPECT_NE(r.err.find("Jan paths: data=Some("), std::string::npos);
}

TEST_F(Discovery, NoJanAtAll) {
    auto r = test::invoke(home, {"jan_find_paths"});
    // Finding nothing is a successful answer full of nulls, not an error.
    EXPECT_EQ(r.out, "{\"ok\":{\"jan_data_dir\":null,\"engines_dir\":null,\"models_dir\":null,\"llama_server_bin\":null}}\n");
    EXPECT_NE(r.err.find("[INFO] Jan paths: data=None, models=None, bin=None\n"), std::string::npos) << r.err;
}

// ---- models ----

TEST_F(Discovery, CustomModelsDirFromJanConfig) {
    const auto cfg = h() / ".zarnik-desktop/jan-config.json";
    // The value counts only when the file is a JSON object and the entry is a string that is not
    // empty. Blanks around the path are kept, since they may belong to the folder's name. A
    // number, null, an array at the top or a missing closing brace gives the same result as no
    // file.
    const struct {
        std::optional<std::string> content;
        std::optional<std::string> dir;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {R"({"custom_models_dir":"/m"})", "/m"},
        {R"({"serper_api_key":"k","custom_models_dir":" /with spaces "})", " /with spaces "},
        {R"({"custom_models_dir":""})", std::nullopt},
        {R"({"custom_models_dir":5})", std::nullopt},
        {R"({"custom_models_dir":null})", std::nullopt},
        {R"(["custom_models_dir"])", std::nullopt},
        {R"({"custom_models_dir":"/m")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The first case needs the file to be absent, and removing a missing file is no error.
        sfs::remove(cfg);
        if (c.content) test::write_file(cfg, *c.content);
        EXPECT_EQ(jan_llm::get_custom_models_dir(home.environment()), c.dir) << c.content.value_or("(no file)");
    }
}

// jan-config.json is read as the key store reads it: a FIFO under its name never holds a
// listing, and a file over 1 MiB counts as no config.
TEST_F(Discovery, CustomModelsDirOfAConfigThatCannotBeRead) {
    const auto cfg = h() / ".zarnik-desktop/jan-config.json";
    // The folder holds a model that would be listed if the config were read, so the empty lists
    // below show that the config was ignored.
    file(home.root() / "custom/gemma.gguf");
    const std::string custom = json::dump(json::Value(t(home.root() / "custom")));
    // The padding alone is as long as the limit and the rest takes the file over it. The JSON
    // stays valid, so the size is the only reason to refuse it.
    test::write_file(cfg, "{\"custom_models_dir\":" + custom + ",\"pad\":\"" + std::string(app_files::MAX_CONFIG_BYTES, 'x') + "\"}");
    EXPECT_EQ(jan_llm::get_custom_models_dir(home.environment()), std::nullopt);
    EXPECT_TRUE(jan_llm::list_models(home.environment()).empty());

    sfs::remove(cfg);
    // Opening a FIFO for reading normally waits until someone opens it for writing, which here
    // could hold the call without end.
    test::make_fifo(cfg);
    // Starts with a text that cannot be the result, so that an empty value afterwards shows the
    // call really stored one.
    std::optional<std::string> dir = "not run";
    EXPECT_TRUE(test::returns_within(1s, cfg, [&] { dir = jan_llm::get_custom_models_dir(home.environment()); }));
    EXPECT_EQ(dir, std::nullopt);
    test::RunResult r;
    // The wider bound leaves time to start the command program.
    EXPECT_TRUE(test::returns_within(5s, cfg, [&] { r = test::invoke(home, {"jan_list_models"}); }));
    EXPECT_EQ(r.out, "{\"ok\":[]}\n") << r.err;
}

TEST_F(Discovery, FamilyTable) {
    // Names are searched for a known word in any letter case, and the first family that fits wins.
    // Qwen is tried before DeepSeek and Llama before Phi, which settles the names holding two
    // words. "dolphin" becomes Phi because it contains "phi". A name without a known word gets
    // "GGUF".
    const struct {
        std::string name, family;
    } cases[] = {
        {"Qwen3-1.7B-Q4_K_M.gguf", "Qwen"},
        {"deepseek-r1-distill-qwen-7b.gguf", "Qwen"},
        {"Meta-Llama-3-8B.gguf", "Llama"},
        {"MIXTRAL-8x7b.gguf", "Mistral"},
        {"MiXtRaL.gguf", "Mistral"},
        {"mistral-7b.gguf", "Mistral"},
        {"gemma-2b.gguf", "Gemma"},
        {"dolphin.gguf", "Phi"},
        {"DeepSeek-Coder.gguf", "DeepSeek"},
        {"tinyllama-phi.gguf", "Llama"},
        {"something.gguf", "GGUF"},
    };
    for (const auto& c : cases) EXPECT_EQ(jan_llm::guess_family(c.name), c.family) << c.name;
}

TEST_F(Discovery, CollectFollowsTheDepthAndExtensionRules) {
    const sfs::path root = h() / "jan/models";
    // Three MiB and five bytes: the size is given in whole MiB, rounded down, so 3 is expected
    // below.
    file(root / "top.GGUF", 3 * 1048576 + 5);
    // Folder c lies three levels below the root, which is the depth passed to the scan; d, one
    // level further, is not entered.
    file(root / "a/b/c/deep.gguf");
    file(root / "a/b/c/d/too-deep.gguf");
    file(root / "x.gguf.part");
    // A name that is nothing but a dot and letters has no extension, so this is not a model. For
    // "x.gguf.part" the extension is "part".
    file(root / ".gguf");
    file(root / "noext");
    sfs::create_directories(root / "folder.gguf");
    // A link back to the root: the root is not scanned again.
    sfs::create_directory_symlink(root, root / "a/loop");
    // A link to a file is a file; a FIFO, a socket's place or a device is none, linked or not.
    sfs::create_symlink(root / "top.GGUF", root / "link.gguf");
    ASSERT_EQ(mkfifo((root / "pipe.gguf").c_str(), 0600), 0);
    // The link's own name ends in .gguf, so the kind of its target has to be what rules it out.
    sfs::create_symlink("/dev/zero", root / "zero.gguf");
    std::vector<jan_llm::ModelInfo> models;
    // Found models are added to the caller's list, which is empty here.
    jan_llm::collect_gguf_files(root, models, 3);
    std::vector<std::string> paths;
    for (const auto& m : models) paths.push_back(m.path);
    // A folder's entries come in no fixed order, so the paths are sorted before the comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{t(root / "a/b/c/deep.gguf"), t(root / "link.gguf"),
                                               t(root / "top.GGUF")}));
    const auto top = std::find_if(models.begin(), models.end(), [&](auto& m) { return m.path == t(root / "top.GGUF"); });
    ASSERT_NE(top, models.end());
    // The path also serves as the id, which keeps models with equal file names apart.
    EXPECT_EQ(top->id, top->path);
    EXPECT_EQ(top->name, "top.GGUF");
    EXPECT_EQ(top->size_mb, 3u);
    EXPECT_EQ(top->family, "GGUF");
}

TEST_F(Discovery, ListModelsSortsAndRemovesDuplicates) {
    const sfs::path jm = h() / "jan/models";
    file(jm / "zeta/qwen.gguf");
    file(jm / "Alpha.gguf");
    file(jm / "alpha/b.gguf");
    file(app() / "models/llama.gguf");
    file(h() / ".jan/models/phi.gguf");
    // Four folders below the models folder, one too deep to be listed.
    file(jm / "a/b/c/d/hidden.gguf");
    // The custom folder names the first models folder again.
    test::write_file(h() / ".zarnik-desktop/jan-config.json", json::dump(json::Value{{"custom_models_dir", t(jm)}}));
    const auto models = jan_llm::list_models(home.environment());
    std::vector<std::string> paths;
    for (const auto& m : models) paths.push_back(m.path);
    // Sorted by the bytes of the whole path: "." comes before "L" and "L" before "j", which orders
    // the three folders, and "Alpha.gguf" comes before "alpha/b.gguf" because capitals sort first.
    // The folder named twice adds nothing, since equal paths are kept once.
    EXPECT_EQ(paths, (std::vector<std::string>{t(h() / ".jan/models/phi.gguf"), t(app() / "models/llama.gguf"),
                                               t(jm / "Alpha.gguf"), t(jm / "alpha/b.gguf"), t(jm / "zeta/qwen.gguf")}));
    // The number is taken after duplicates are removed.
    EXPECT_NE(logs().find("[INFO] Found 5 GGUF models\n"), std::string::npos);

    auto r = test::invoke(home, {"jan_list_models"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 8), "{\"ok\":[{");
    EXPECT_NE(r.out.find("{\"id\":" + json::dump(json::Value(t(jm / "Alpha.gguf"))) + ",\"name\":\"Alpha.gguf\",\"path\":" +
                         json::dump(json::Value(t(jm / "Alpha.gguf"))) + ",\"size_mb\":0,\"family\":\"GGUF\"}"),
              std::string::npos)
        << r.out;
}

TEST_F(Discovery, ListModelsScansAnUncheckedCustomFolder) {
    test::write_file(h() / ".zarnik-desktop/jan-config.json", R"({"custom_models_dir":"/no/such/folder"})");
    // A configured folder that does not exist gives an empty list, not a failure.
    EXPECT_TRUE(jan_llm::list_models(home.environment()).empty());
    file(home.root() / "custom/gemma.gguf");
    test::write_file(h() / ".zarnik-desktop/jan-config.json",
                     json::dump(json::Value{{"custom_models_dir", t(home.root() / "custom")}}));
    const auto models = jan_llm::list_models(home.environment());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].family, "Gemma");
    // A folder text that the system would cut at a NUL names no folder at all.
    test::write_file(h() / ".zarnik-desktop/jan-config.json",
                     "{\"custom_models_dir\":\"" + t(home.root() / "custom") + "\\u0000/x\"}");
    // Cut at the NUL, the text would name the custom folder, which does hold a model; the empty
    // list shows that it is not cut.
    EXPECT_TRUE(jan_llm::list_models(home.environment()).empty());
}

// ---- catalogue ----

TEST_F(Discovery, QuantEntriesInByteOrder) {
    // Nothing has been downloaded into the fresh home, so no entry has a path. Tests below use
    // fixed positions: 1, 5 and 8 are the Q4_K_M entries of the three families, and 9 is the
    // Q5_K_M entry of qwen3-1.7b.
    const auto entries = jan_llm::list_nano_quants(Settings::defaults(), home.environment());
    ASSERT_EQ(entries.size(), 11u);
    const std::string base = Settings::defaults().model_repo_bases.at("qwen3-1.7b");
    // The whole entry is compared as text, with its keys in byte order. The literal for the dash
    // is split after \x93, because a hex escape would otherwise take in the digits of 12 as well.
    EXPECT_EQ(json::dump(json::encode(entries[8])),
              "{\"dest_dir_name\":\"qwen3-1.7b\",\"download_url\":\"" + base +
                  "/Qwen3-1.7B-Q4_K_M.gguf?download=true\",\"family\":\"qwen3-1.7b\",\"family_label\":\"Qwen3-1.7B\","
                  "\"file_name\":\"Qwen3-1.7B-Q4_K_M.gguf\",\"is_default\":true,\"path\":null,\"quant\":\"Q4_K_M\","
                  "\"ram_hint\":\"8\xE2\x80\x93" "12 GB\",\"size_mb\":1100}");
    int defaults = 0;
    for (const auto& e : entries) {
        EXPECT_EQ(e["path"], nullptr);
        EXPECT_EQ(e["is_default"].get<bool>(), e["quant"] == "Q4_K_M");
        defaults += e["is_default"].get<bool>();
    }
    // One default for each of the three families.
    EXPECT_EQ(defaults, 3);
    EXPECT_EQ(entries[0]["file_name"], "Jan-v3-4b-base-instruct-Q3_K_M.gguf");
    EXPECT_EQ(entries[10]["file_name"], "Qwen3-1.7B-Q8_0.gguf");
    for (const auto& [family, url] : Settings::defaults().model_repo_bases) {
        EXPECT_EQ(url.substr(0, 8), "https://") << family;
        // The ending has 13 characters. The file name is joined on with a slash, so a base that
        // ended in one would give a doubled slash.
        EXPECT_EQ(url.substr(url.size() - 13), "/resolve/main") << family;
    }
}

TEST_F(Discovery, RepositoryBasesComeFromTheSettings) {
    Settings s = Settings::defaults();
    // Replaces the base of one family, which is used as given, while the entry of another family
    // below keeps its default address.
    s.model_repo_bases["jan-v3-4b"] = "http://127.0.0.1:9/jan/resolve/main";
    const auto entries = jan_llm::list_nano_quants(s, home.environment());
    EXPECT_EQ(entries[1]["download_url"], "http://127.0.0.1:9/jan/resolve/main/Jan-v3-4b-base-instruct-Q4_K_M.gguf?download=true");
    EXPECT_EQ(entries[5]["download_url"],
              Settings::defaults().model_repo_bases.at("qwen3-4b-thinking-2507") +
                  "/Qwen3-4B-Thinking-2507-Q4_K_M.gguf?download=true");
}

TEST_F(Discovery, CatalogueSizeRuleAtTheByte) {
    const sfs::path first = h() / "jan/models/qwen3-1.7b", second = app() / "models/qwen3-1.7b";
    const std::string name = "Qwen3-1.7B-Q5_K_M.gguf";
    // One byte short of 101 MiB (101 × 1048576 = 105906176). In whole MiB it counts as 100, which
    // is not enough.
    file(first / name, 105'906'175);
    EXPECT_EQ(jan_llm::find_model_file({first, second}, name), std::nullopt);
    // A too small file in the first folder does not hide a large enough one in the second.
    file(second / name, 105'906'176);
    EXPECT_EQ(jan_llm::find_model_file({first, second}, name), t(second / name));
    file(first / name, 105'906'176);
    // With a large enough file in both folders, the order of the folders decides.
    EXPECT_EQ(jan_llm::find_model_file({first, second}, name), t(first / name));
    const auto entries = jan_llm::list_nano_quants(Settings::defaults(), home.environment());
    EXPECT_EQ(entries[9]["path"], t(first / name));
    // The size comes from the catalogue; the file made here is only 101 MiB long.
    EXPECT_EQ(entries[9]["size_mb"], 1400);
    EXPECT_EQ(entries[8]["path"], nullptr);
}

TEST_F(Discovery, DefaultModelSizeRuleAtTheByte) {
    const sfs::path first = h() / "jan/models/jan-v3-4b", second = app() / "models/jan-v3-4b";
    // A missing model is a success with an empty value, so callers can tell it from an error.
    EXPECT_EQ(jan_llm::check_default_model(std::nullopt, home.environment()).value(), std::nullopt);
    // The limit here is in plain bytes and must be exceeded: 100000000 is refused and one byte
    // more is accepted.
    file(second / "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 100'000'000);
    EXPECT_EQ(jan_llm::check_default_model(std::nullopt, home.environment()).value(), std::nullopt);
    file(second / "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 100'000'001);
    EXPECT_EQ(jan_llm::check_default_model(std::nullopt, home.environment()).value(), t(second / "Jan-v3-4b-base-instruct-Q4_K_M.gguf"));
    file(first / "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 100'000'001);
    // Both folders now hold a large enough file, and the one under jan/models is preferred.
    EXPECT_EQ(jan_llm::check_default_model(std::nullopt, home.environment()).value(), t(first / "Jan-v3-4b-base-instruct-Q4_K_M.gguf"));
    // Between the two rules: the default model, but not a catalogue file.
    const auto entries = jan_llm::list_nano_quants(Settings::defaults(), home.environment());
    // 100000001 bytes are above this rule's limit but below the 105906176 the catalogue asks for.
    EXPECT_EQ(entries[1]["path"], nullptr);

    file(first / "Jan-v3-4b-base-instruct-Q8_0.gguf", 200'000'000);
    // An empty quant is used as it stands and not replaced by the default, which gives a name with
    // nothing between the last hyphen and the extension.
    file(first / "Jan-v3-4b-base-instruct-.gguf", 200'000'000);
    EXPECT_EQ(jan_llm::check_default_model("Q8_0", home.environment()).value(), t(first / "Jan-v3-4b-base-instruct-Q8_0.gguf"));
    EXPECT_EQ(jan_llm::check_default_model("", home.environment()).value(), t(first / "Jan-v3-4b-base-instruct-.gguf"));

    EXPECT_EQ(test::invoke(home, {"jan_check_default_model", "{\"quant\":\"Q8_0\"}"}).out,
              "{\"ok\":" + json::dump(json::Value(t(first / "Jan-v3-4b-base-instruct-Q8_0.gguf"))) + "}\n");
    // A null quant means the same as none given, so the Q4_K_M file is found.
    EXPECT_EQ(test::invoke(home, {"jan_check_default_model", "{\"quant\":null}"}).out,
              "{\"ok\":" + json::dump(json::Value(t(first / "Jan-v3-4b-base-instruct-Q4_K_M.gguf"))) + "}\n");
    EXPECT_EQ(test::invoke(home, {"jan_check_default_model", "{\"quant\":\"Q3_K_M\"}"}).out, "{\"ok\":null}\n");
    // A quant of the wrong type is an error with status 1, unlike a file that is not there, which
    // is answered with null.
    auto bad = test::invoke(home, {"jan_check_default_model", "{\"quant\":5}"});
    EXPECT_EQ(bad.status, 1);
}

// A quant is part of a file name: one holding NUL (which the system would cut at, checking
// "...Q4" while answering a name with the NUL) or "/" fails before any file is looked at.
TEST_F(Discovery, DefaultModelQuantThatIsNoFileNameIsRefused) {
    const sfs::path first = h() / "jan/models/jan-v3-4b";
    // These two files lie where a cut or joined name would lead, so a check that came too late
    // would find one and answer with a path.
    file(first / "Jan-v3-4b-base-instruct-Q4", 200'000'000);
    file(first / "Jan-v3-4b-base-instruct-/x.gguf", 200'000'000);
    // Two of the answers use the raw string delimiter j, because their text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"quant":"Q4\u0000_K_M"})", R"({"error":"Invalid quant: quant contains a NUL character"})"},
        {R"({"quant":"\u0000"})", R"({"error":"Invalid quant: quant contains a NUL character"})"},
        {R"({"quant":"/x"})", R"j({"error":"Invalid quant: quant contains a path separator (/)"})j"},
        {R"({"quant":"../../../../x"})", R"j({"error":"Invalid quant: quant contains a path separator (/)"})j"},
    };
    for (const auto& [args, answer] : cases) {
        const auto r = test::invoke(home, {"jan_check_default_model", args});
        EXPECT_EQ(r.out, std::string(answer) + "\n") << args;
        EXPECT_EQ(r.status, 1);
    }
    // The length is given because a string made from the bare literal would stop at the NUL, and
    // the case would test nothing.
    EXPECT_EQ(jan_llm::check_default_model(std::string("Q4\0_K_M", 8), home.environment()).kind(), ErrorKind::invalid_input);
}

// ---- code-signing step ----

TEST_F(Discovery, EntitlementsFileIs392BytesOwnerOnly) {
    EXPECT_EQ(jan_llm::entitlements_plist().size(), 392u);
    // The XML declaration has 38 characters, and the line feed after it makes 39.
    EXPECT_EQ(jan_llm::entitlements_plist().substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    EXPECT_NE(jan_llm::entitlements_plist().find(
                  "\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"),
              std::string::npos);
    EXPECT_EQ(jan_llm::entitlements_path(home.environment()), t(home.tmp() / "zarnik-llama-ents.plist"));
    home.set("PATH", bin().string());  // no codesign
    // The file is written before codesign is started, so it can be checked even though starting it
    // fails.
    auto r = jan_llm::prepare_llama_server("/x/llama-server", home.environment());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "codesign failed: No such file or directory (os error 2)");
    EXPECT_EQ(test::read_file(home.tmp() / "zarnik-llama-ents.plist"), jan_llm::entitlements_plist());
    // The mask leaves the read, write and execute bits of owner, group and others; exactly read
    // and write for the owner must be set.
    EXPECT_EQ(sfs::status(home.tmp() / "zarnik-llama-ents.plist").permissions() & sfs::perms::all,
              sfs::perms::owner_read | sfs::perms::owner_write);
    EXPECT_NE(logs().find("[INFO] 🔐 Re-signing llama-server with disable-library-validation...\n"), std::string::npos);
    // Rewritten whole at the next call.
    test::write_file(home.tmp() / "zarnik-llama-ents.plist", std::string(1000, 'x'));
    (void)jan_llm::prepare_llama_server("/x/llama-server", home.environment());
    // The earlier content was longer, so anything left of it after the new text would show here.
    EXPECT_EQ(test::read_file(home.tmp() / "zarnik-llama-ents.plist"), jan_llm::entitlements_plist());
}

TEST_F(Discovery, EntitlementsFileNeverFollowsALink) {
    const auto target = home.root() / "victim";
    test::write_file(target, "keep");
    // The link sits where the entitlements file is to be written. Following it would overwrite the
    // target's text.
    sfs::create_symlink(target, home.tmp() / "zarnik-llama-ents.plist");
    auto r = jan_llm::prepare_llama_server("/x/llama-server", home.environment());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // system's wording open.
    EXPECT_EQ(r.error().rfind("Cannot write entitlements plist: ", 0), 0u) << r.error();
    EXPECT_EQ(test::read_file(target), "keep");
    // The failed write ends the step before signing is announced.
    EXPECT_EQ(logs().find("Re-signing"), std::string::npos);
}

TEST_F(Discovery, ResignsTheProgramAndItsLocalLibraries) {
    const auto calls = home.root() / "calls";
    // Paths that start with /usr/local/ and /opt/homebrew/ but resolve into this test's folder.
    const std::string lib_dir = home.root().string();
    file(home.root() / "libfoo.dylib");
    // Two steps up from /usr/local is the root folder, so the path has the expected prefix and
    // still reaches the file just made, without touching the real /usr/local.
    const std::string local = "/usr/local/../.." + lib_dir + "/libfoo.dylib";
    tool("codesign",
         "echo \"codesign $*\" >> " + calls.string() +
             "\n"
             "[ \"$1 $2 $3 $4\" = '--force --sign - --entitlements' ] && { echo '  bad signature \n' >&2; exit 1; }\n"
             "exit 0\n");
    // The listing mixes one existing library under /usr/local/ with a system library, a .so file,
    // a missing library, a CR line ending and a blank line. The exit status of 4 must not discard
    // it.
    tool("otool", "echo \"otool $*\" >> " + calls.string() + "\ncat <<'EOF'\n/x/llama-server:\n\t" + local +
                      " (compatibility version 1.0.0)\r\n"
                      "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0)\n"
                      "\t/opt/homebrew/lib/libbar.so (x)\n"
                      "\t/usr/local/lib/zarnik-missing.dylib (x)\n"
                      "\n"
                      "EOF\nexit 4\n");
    auto r = jan_llm::prepare_llama_server("/x/llama-server", home.environment());
    ASSERT_TRUE(r.ok()) << r.error();
    // The program is signed first with entitlements and the runtime option, then its libraries are
    // listed, and the one that qualifies is signed without either.
    EXPECT_EQ(test::read_file(calls), "codesign --force --sign - --entitlements " + t(home.tmp() / "zarnik-llama-ents.plist") +
                                          " --options runtime /x/llama-server\n"
                                          "otool -L /x/llama-server\n"
                                          "codesign --force --sign - " + local + "\n");
    const std::string l = logs();
    // The blanks and line feeds around the tool's message are trimmed before it is logged.
    EXPECT_NE(l.find("[WARN] ⚠️  codesign output: bad signature\n"), std::string::npos) << l;
    // The success line must be absent after a failed signing. The announcement logged earlier says
    // "Re-signing", which this search does not match.
    EXPECT_EQ(l.find("re-signed"), std::string::npos);
    EXPECT_NE(l.find("[INFO]   🔒 signed dylib: " + local + "\n"), std::string::npos) << l;
    // A listed library that does not exist is passed over without a word in the log.
    EXPECT_EQ(l.find("zarnik-missing"), std::string::npos);
}

TEST_F(Discovery, SuccessfulSigningAndMissingOtool) {
    tool("codesign", "exit 0\n");
    // With bin as the whole search path there is no otool, even on a machine that has one. The
    // step still succeeds, as the libraries are an extra after the program itself.
    home.set("PATH", bin().string());
    auto r = jan_llm::prepare_llama_server("/x/llama-server", home.environment());
    EXPECT_TRUE(r.ok());
    EXPECT_NE(logs().find("[INFO] ✅ llama-server re-signed — library validation disabled\n"), std::string::npos);
}

}  // namespace
}  // namespace zarnik
