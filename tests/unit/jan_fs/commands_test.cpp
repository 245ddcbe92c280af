// The file commands through the headless driver, as the page sees them.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/process/child.h"
#include "test_support.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
const sfs::path DOCS = sfs::path(ZARNIK_SOURCE_DIR) / "tests/fixtures/docs";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string path_arg(const char* key, const sfs::path& p) { return std::string("{\"") + key + "\":" + quoted(p.string()) + "}"; }

// Stand-ins for the desktop's programs, first on PATH.
class FsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        bin = home.root() / "bin";
        sfs::create_directories(bin);
        home.set("PATH", bin.string() + ":/usr/bin:/bin");
    }
    void program(const std::string& name, const std::string& body) {
        test::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
        chmod((bin / name).c_str(), 0755);
    }
    // One driver run of `lines` against one state, killed if it is still running after 20 s,
    // with an address-space limit in KiB when `limit_kib` is not 0.
    test::RunResult script(const std::vector<std::string>& lines, long limit_kib = 0) {
        const auto file = home.root() / "calls.txt";
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        test::write_file(file, text);
        std::string run = "exec " + test::shell_quote(std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke") + " --script " +
                          test::shell_quote(file.string());
        if (limit_kib > 0) run = test::memory_limit(limit_kib) + run;
        return test::run_shell("timeout -s KILL 20 bash -c " + test::shell_quote(run) + " </dev/null", home);
    }
    test::TempHome home;
    sfs::path bin;
};

// Well below what the old whole-file reads needed, well above what the driver itself takes.
constexpr long LIMIT_KIB = 256 * 1024;
const std::string BUILD_INFO = "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n";

// A 3 GB text file (sparse: its bytes are NULs, which is valid UTF-8) is read in pieces under an
// address-space limit far below its size; the base64 read refuses it before reading; and the
// same driver run goes on to the next command.
TEST_F(FsCommands, HugeTextFileUnderAnAddressSpaceLimit) {
    const auto big = home.root() / "huge.txt";
    test::write_file(big, "");
    sfs::resize_file(big, std::uintmax_t{3} << 30);
    auto r = script({"jan_read_file " + path_arg("filePath", big), "jan_read_file_base64 " + path_arg("filePath", big),
                     "get_app_build_info {}"},
                    LIMIT_KIB);
    std::string nuls;
    for (int i = 0; i < 200000; ++i) nuls += "\\u0000";
    const std::string marker = "\\n\\n[... Nội dung bị cắt ngắn do quá dài]";
    EXPECT_EQ(r.out, "{\"ok\":\"" + nuls + marker + "\"}\n{\"error\":\"Cannot read '" + big.string() +
                         "': file is larger than 256 MiB (3221225472 bytes)\"}\n" + BUILD_INFO)
        << r.out.substr(0, 300) << r.err;
}

// A DOCX bomb: 256 MiB of run text in an archive of 250 KB, made here. It is streamed under an
// address-space limit of half its inflated size, and the driver goes on.
TEST_F(FsCommands, DocxBombUnderAnAddressSpaceLimit) {
    const auto bomb = home.root() / "bomb.docx";
    const std::string py =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
        "  with z.open('word/document.xml','w',force_zip64=True) as f:\n"
        "    f.write(b'<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>')\n"
        "    block=b'a'*(1<<20)\n"
        "    for _ in range(256): f.write(block)\n"
        "    f.write(b'</w:t></w:r></w:p></w:body></w:document>')\n";
    test::write_file(home.root() / "bomb.py", py);
    ASSERT_EQ(test::run_shell("python3 " + (home.root() / "bomb.py").string() + " " + bomb.string()).status, 0);
    ASSERT_LT(sfs::file_size(bomb), 1u << 20);
    auto r = script({"jan_read_file " + path_arg("filePath", bomb), "get_app_build_info {}"}, 128 * 1024);
    const std::string marker = "\\n\\n[... Nội dung bị cắt ngắn do quá dài]";
    EXPECT_EQ(r.out, "{\"ok\":\"" + std::string(200000, 'a') + marker + "\"}\n" + BUILD_INFO)
        << r.out.substr(0, 300) << r.err;
}

// FIFOs, sockets and devices under names the commands would list or read: none is listed,
// every read answers at once with the command's read-failure text.
// 30 links back to the folder itself beside 30 text files: the walk that re-entered them built
// a 92 MB answer in 760 MB; each folder is now walked once, within the limit, and the run goes on.
TEST_F(FsCommands, RecursiveListingThroughLinksToItselfUnderAnAddressSpaceLimit) {
    const auto dir = home.root() / "loops";
    for (int k = 0; k < 30; ++k) {
        test::write_file(dir / ("f" + std::to_string(k) + ".txt"), "x");
        sfs::create_directory_symlink(".", dir / ("l" + std::to_string(k)));
    }
    auto r = script({"jan_list_files {\"folderPath\":" + quoted(dir.string()) + ",\"recursive\":true}",
                     "get_app_build_info {}"},
                    LIMIT_KIB);
    ASSERT_EQ(r.out.size() > BUILD_INFO.size() ? r.out.substr(r.out.size() - BUILD_INFO.size()) : r.out, BUILD_INFO)
        << r.out.substr(0, 300) << r.err;
    std::size_t files = 0;
    for (std::size_t at = r.out.find("\"name\""); at != std::string::npos; at = r.out.find("\"name\"", at + 1)) ++files;
    EXPECT_EQ(files, 30u);
}

TEST_F(FsCommands, SpecialFilesAreNeitherListedNorWaitedFor) {
    const auto dir = home.root() / "special";
    sfs::create_directories(dir);
    test::write_file(dir / "real.md", "# real");
    for (const char* name : {"notes.txt", "pipe.docx", "pipe.pdf", "pipe.bin"})
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0) << name;
    sfs::create_symlink("/dev/zero", dir / "x.txt");
    auto r = script({"jan_list_files {\"folderPath\":" + quoted(dir.string()) + ",\"recursive\":true}",
                     "jan_read_file " + path_arg("filePath", dir / "notes.txt"),
                     "jan_read_file " + path_arg("filePath", dir / "x.txt"),
                     "jan_read_file " + path_arg("filePath", dir / "pipe.docx"),
                     "jan_read_file " + path_arg("filePath", dir / "pipe.pdf"),
                     "jan_read_file_base64 " + path_arg("filePath", dir / "pipe.bin"),
                     "jan_read_file_base64 " + path_arg("filePath", dir / "x.txt")});
    EXPECT_EQ(r.out, "{\"ok\":[{\"name\":\"real.md\",\"path\":" + quoted((dir / "real.md").string()) +
                         ",\"size_bytes\":6,\"extension\":\"md\",\"is_dir\":false}]}\n"
                         "{\"error\":\"Đọc file thất bại: not a regular file\"}\n"
                         "{\"error\":\"Đọc file thất bại: not a regular file\"}\n"
                         "{\"error\":\"Đọc file thất bại: not a regular file\"}\n"
                         "{\"error\":\"Đọc file thất bại: not a regular file\"}\n"
                         "{\"error\":\"Cannot read '" + (dir / "pipe.bin").string() + "': not a regular file\"}\n"
                         "{\"error\":\"Cannot read '" + (dir / "x.txt").string() + "': not a regular file\"}\n")
        << r.err;
}

// A path holding U+0000 never reaches the system (which would cut it there).
TEST_F(FsCommands, PathsWithNulAreRefused) {
    const auto dir = home.root() / "nul";
    test::write_file(dir / "a", "cut here");
    sfs::create_directories(dir / "a.d");
    const std::string at = dir.string() + "/a";  // the system would see only this
    auto r = script({"jan_list_files {\"folderPath\":" + quoted(at + ".d\\u0000x") + ",\"recursive\":false}",
                     "jan_read_file {\"filePath\":" + quoted(at + "\\u0000.txt") + "}",
                     "jan_read_file {\"filePath\":" + quoted(at + "\\u0000.docx") + "}",
                     "jan_read_file {\"filePath\":" + quoted(at + "\\u0000.pdf") + "}",
                     "jan_read_file_base64 {\"filePath\":" + quoted(at + "\\u0000.txt") + "}",
                     "jan_open_file {\"path\":" + quoted(at + "\\u0000.txt") + "}"});
    EXPECT_EQ(r.out, "{\"error\":\"Thư mục không tồn tại: path contains a NUL character\"}\n"
                     "{\"error\":\"Đọc file thất bại: path contains a NUL character\"}\n"
                     "{\"error\":\"Đọc file thất bại: path contains a NUL character\"}\n"
                     "{\"error\":\"Đọc file thất bại: path contains a NUL character\"}\n"
                     "{\"error\":\"Cannot read '" + at + "\\u0000.txt': path contains a NUL character\"}\n"
                     "{\"error\":\"Failed to open file '" + at + "\\u0000.txt': path contains a NUL character\"}\n")
        << r.err;
}

TEST_F(FsCommands, ListAndRead) {
    const auto dir = home.root() / "d";
    test::write_file(dir / "b.md", "# B");
    test::write_file(dir / "A.txt", "xin chào");
    auto r = test::invoke(home, {"jan_list_files", "{\"folderPath\":" + quoted(dir.string()) + ",\"recursive\":false}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":[{\"name\":\"A.txt\",\"path\":" + quoted((dir / "A.txt").string()) +
                         ",\"size_bytes\":9,\"extension\":\"txt\",\"is_dir\":false},{\"name\":\"b.md\",\"path\":" +
                         quoted((dir / "b.md").string()) +
                         ",\"size_bytes\":3,\"extension\":\"md\",\"is_dir\":false}]}\n");
    r = test::invoke(home, {"jan_read_file", "{\"filePath\":" + quoted((dir / "A.txt").string()) + "}"});
    EXPECT_EQ(r.out, "{\"ok\":\"xin chào\"}\n");
    r = test::invoke(home, {"jan_list_files", "{\"folderPath\":" + quoted(dir.string()) + "}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"invalid args `recursive` for command `jan_list_files`: command jan_list_files "
                     "missing required key recursive\"}\n");
}

TEST_F(FsCommands, DocumentsThroughTheHelperBesideTheProgram) {
    auto r = test::invoke(home, {"jan_read_file", "{\"filePath\":" + quoted((DOCS / "text.pdf").string()) + "}"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 27), "{\"ok\":\"Hello from page one.");
    r = test::invoke(home, {"jan_read_file", "{\"filePath\":" + quoted((DOCS / "image-only.pdf").string()) + "}"});
    EXPECT_EQ(r.out, "{\"error\":\"PDF này không có text (có thể là PDF scan/ảnh, cần OCR)\"}\n");
    r = test::invoke(home, {"jan_read_file", "{\"filePath\":" + quoted((DOCS / "edge.docx").string()) + "}"});
    EXPECT_EQ(r.out, "{\"ok\":\"Xin chào thế giới\\n\\nTom & Jerry <3 ếé\\ntrước\\tsau\\ndòng hai\\ncuối\"}\n");
}

// A copy of the driver beside a PDF helper that crashes: the call answers the panic text and the
// same program goes on to the next command.
TEST_F(FsCommands, CrashingPdfHelperLeavesTheProgramRunning) {
    const auto dir = home.root() / "install";
    sfs::create_directories(dir);
    sfs::copy_file(sfs::path(ZARNIK_BIN_DIR) / "zarnik-invoke", dir / "zarnik-invoke");
    test::write_file(dir / "zarnik-pdf-text", "#!/bin/sh\nkill -SEGV $$\n");
    chmod((dir / "zarnik-pdf-text").c_str(), 0755);
    const auto script = home.root() / "calls.txt";
    test::write_file(script, "jan_read_file {\"filePath\":" + quoted((DOCS / "text.pdf").string()) +
                                 "}\nget_app_build_info {}\n");
    auto r = test::run_shell(test::shell_quote((dir / "zarnik-invoke").string()) + " --script " +
                             test::shell_quote(script.string()) + " </dev/null", home);
    EXPECT_EQ(r.out,
              "{\"error\":\"PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ\"}\n"
              "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(FsCommands, Base64) {
    test::write_file(home.root() / "f.bin", "hello");
    auto r = test::invoke(home, {"jan_read_file_base64", "{\"filePath\":" + quoted((home.root() / "f.bin").string()) + "}"});
    EXPECT_EQ(r.out, "{\"ok\":\"aGVsbG8=\"}\n");
}

TEST_F(FsCommands, OpenFileThroughTheDesktopOpener) {
    const auto record = home.root() / "opened.txt";
    program("xdg-open", "printf '%s|' \"$@\" > " + record.string());
    auto r = test::invoke(home, {"jan_open_file", "{\"path\":\"/tmp/a file.pdf\"}"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    for (int i = 0; i < 300 && test::read_file(record).empty(); ++i) usleep(10000);
    EXPECT_EQ(test::read_file(record), "/tmp/a file.pdf|");
    // A launcher that fails after it has started is not waited for (the failure is logged).
    program("xdg-open", "exit 4");
    r = test::invoke(home, {"jan_open_file", "{\"path\":\"/x\"}"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    // One that cannot be started fails the call.
    home.set("PATH", home.root().string() + "/nowhere");
    r = test::invoke(home, {"jan_open_file", "{\"path\":\"/x\"}"});
    EXPECT_EQ(r.out, "{\"error\":\"Failed to open file '/x': No such file or directory (os error 2)\"}\n");
}

TEST_F(FsCommands, FolderDialog) {
    const auto args = home.root() / "zenity-args.txt";
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"printf '%s\\n' \"$@\" > " + args.string() + "; echo '/home/u/Tài liệu '", "{\"ok\":\"/home/u/Tài liệu\"}\n"},
        {"exit 1", "{\"ok\":null}\n"},
        {"echo '   '", "{\"ok\":null}\n"},
    };
    for (const auto& c : cases) {
        program("zenity", c.body);
        auto r = test::invoke(home, {"jan_open_folder_dialog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want) << c.body;
    }
    EXPECT_EQ(test::read_file(args), "--file-selection\n--directory\n--title=Chọn thư mục\n");

    // The chooser does not outlive a killed program.
    const auto pid_file = home.root() / "zenity.pid";
    program("zenity", "echo $$ > " + pid_file.string() + "; exec sleep 30");
    process::Command cmd{.program = std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke", .args = {"jan_open_folder_dialog"}};
    for (const auto& entry : home.child_environment()) {
        const auto eq = entry.find('=');
        cmd.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    auto driver = process::spawn(std::move(cmd));
    ASSERT_TRUE(driver.ok()) << driver.error();
    for (int i = 0; i < 500 && test::read_file(pid_file).empty(); ++i) usleep(10000);
    const std::string pid = test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n'));
    ASSERT_FALSE(pid.empty());
    driver.value()->send_signal(SIGKILL);
    ASSERT_TRUE(driver.value()->wait(std::chrono::seconds(5)).has_value());
    const auto gone = [&] {
        const std::string stat = test::read_file("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    };
    for (int i = 0; i < 300 && !gone(); ++i) usleep(10000);
    EXPECT_TRUE(gone()) << "the chooser outlived the killed program";
    sfs::remove(bin / "zenity");
    home.set("PATH", bin.string());
    EXPECT_EQ(test::invoke(home, {"jan_open_folder_dialog"}).out, "{\"ok\":null}\n");
}

}  // namespace
}  // namespace zarnik
