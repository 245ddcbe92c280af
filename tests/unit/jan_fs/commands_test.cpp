// The file commands through the headless driver, as the page sees them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;
const sfs::path kDocs = sfs::path(ZARNIK_SOURCE_DIR) / "tests/fixtures/docs";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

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
    test::TempHome home;
    sfs::path bin;
};

TEST_F(FsCommands, ListAndRead) {
    const auto dir = home.root() / "d";
    test::write_file(dir / "b.md", "# B");
    test::write_file(dir / "A.txt", "xin chào");
    auto r = test::invoke({"jan_list_files", "{\"folderPath\":" + quoted(dir.string()) + ",\"recursive\":false}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":[{\"name\":\"A.txt\",\"path\":" + quoted((dir / "A.txt").string()) +
                         ",\"size_bytes\":9,\"extension\":\"txt\",\"is_dir\":false},{\"name\":\"b.md\",\"path\":" +
                         quoted((dir / "b.md").string()) +
                         ",\"size_bytes\":3,\"extension\":\"md\",\"is_dir\":false}]}\n");
    r = test::invoke({"jan_read_file", "{\"filePath\":" + quoted((dir / "A.txt").string()) + "}"});
    EXPECT_EQ(r.out, "{\"ok\":\"xin chào\"}\n");
    r = test::invoke({"jan_list_files", "{\"folderPath\":" + quoted(dir.string()) + "}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"invalid args `recursive` for command `jan_list_files`: command jan_list_files "
                     "missing required key recursive\"}\n");
}

TEST_F(FsCommands, DocumentsThroughTheHelperBesideTheProgram) {
    auto r = test::invoke({"jan_read_file", "{\"filePath\":" + quoted((kDocs / "text.pdf").string()) + "}"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 27), "{\"ok\":\"Hello from page one.");
    r = test::invoke({"jan_read_file", "{\"filePath\":" + quoted((kDocs / "image-only.pdf").string()) + "}"});
    EXPECT_EQ(r.out, "{\"error\":\"PDF này không có text (có thể là PDF scan/ảnh, cần OCR)\"}\n");
    r = test::invoke({"jan_read_file", "{\"filePath\":" + quoted((kDocs / "edge.docx").string()) + "}"});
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
    test::write_file(script, "jan_read_file {\"filePath\":" + quoted((kDocs / "text.pdf").string()) +
                                 "}\nget_app_build_info {}\n");
    auto r = test::run_shell(test::shell_quote((dir / "zarnik-invoke").string()) + " --script " +
                             test::shell_quote(script.string()) + " </dev/null");
    EXPECT_EQ(r.out,
              "{\"error\":\"PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ\"}\n"
              "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(FsCommands, Base64) {
    test::write_file(home.root() / "f.bin", "hello");
    auto r = test::invoke({"jan_read_file_base64", "{\"filePath\":" + quoted((home.root() / "f.bin").string()) + "}"});
    EXPECT_EQ(r.out, "{\"ok\":\"aGVsbG8=\"}\n");
}

TEST_F(FsCommands, OpenFileThroughTheDesktopOpener) {
    const auto record = home.root() / "opened.txt";
    program("xdg-open", "printf '%s|' \"$@\" > " + record.string());
    auto r = test::invoke({"jan_open_file", "{\"path\":\"/tmp/a file.pdf\"}"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    EXPECT_EQ(test::read_file(record), "/tmp/a file.pdf|");
    program("xdg-open", "exit 4");
    r = test::invoke({"jan_open_file", "{\"path\":\"/x\"}"});
    EXPECT_EQ(r.out, "{\"error\":\"Failed to open file '/x': xdg-open exited with status 4\"}\n");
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
        auto r = test::invoke({"jan_open_folder_dialog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want) << c.body;
    }
    EXPECT_EQ(test::read_file(args), "--file-selection\n--directory\n--title=Chọn thư mục\n");
    sfs::remove(bin / "zenity");
    home.set("PATH", bin.string());
    EXPECT_EQ(test::invoke({"jan_open_folder_dialog"}).out, "{\"ok\":null}\n");
}

}  // namespace
}  // namespace zarnik
