/*
 * Exercises the folder listing and the file readers on real files, links and special files made in
 * a temporary home. The listing tests build a small tree, call list_files and compare names, order
 * or error text; one of them also calls collect_files directly to see the order before sorting.
 * The reading tests write exact bytes and check the returned text or base64, with sizes picked so
 * that a multi-byte character or a bound falls on a chosen offset. Error messages are compared
 * word for word, so a changed wording fails here. Both fixtures derive their working folder from
 * the temporary home, which therefore has to be declared first.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "jan_fs/extract.h"
#include "jan_fs/files.h"
#include "test_support.h"

namespace zarnik::jan_fs {
namespace {

namespace sfs = std::filesystem;

// Turns listed paths into ones relative to root, keeping the listing's order so that callers check
// sorting too. The prefix is removed as text, without resolving links: a file met through a link
// stays "linked/doc.md" and does not become "real/doc.md".
std::vector<std::string> paths(const std::vector<LocalFileInfo>& list, const sfs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(sfs::path(f.path).lexically_relative(root).string());
    return out;
}

// Neither root nor the sub-folders are created up front: the tests rely on write_file making
// missing parents. Links are therefore created only after a first file has brought root into
// being.
class ListFiles : public ::testing::Test {
protected:
    void file(const std::string& rel, const std::string& content = "x") { test::write_file(root / rel, content); }
    test::TempHome home;
    // Initialised from home, so it must stay declared after it; members are constructed in
    // declaration order.
    sfs::path root = home.root() / "docs";
};

// The refused names each break a different rule: an unknown extension, none at all, a leading dot,
// or a last extension (gz) that is not supported. Since the listing is flat, the files inside
// .secret and folder.docx must not show up, and folder.docx itself must not pass for a document.
TEST_F(ListFiles, KeepsTheNineExtensionsAndSkipsHiddenAndUnsupported) {
    for (const char* f : {"a.md", "b.txt", "c.csv", "d.yml", "e.yaml", "f.json", "g.pdf", "h.docx", "i.doc",
                          "Report.PDF", "notes.markdown", "photo.png", "README", ".hidden.md", "x.tar.gz"})
        file(f);
    file(".secret/inside.md");
    file("folder.docx/inner.txt");
    auto r = list_files(root.string(), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(paths(*r, root), (std::vector<std::string>{"a.md", "b.txt", "c.csv", "d.yml", "e.yaml", "f.json",
                                                          "g.pdf", "h.docx", "i.doc", "Report.PDF"}));
    // Last because the sort key is the lower-case name: "report.pdf" follows "i.doc", whereas in
    // plain byte order 'R' would come before 'a'.
    const auto& report = r->back();
    EXPECT_EQ(report.name, "Report.PDF");
    EXPECT_EQ(report.extension, "pdf");
    EXPECT_EQ(report.size_bytes, 1u);
    EXPECT_FALSE(report.is_dir);
    EXPECT_EQ(report.path, (root / "Report.PDF").string());
    // Pins the key order as well as the values. The path is pasted in unescaped, which holds as
    // long as the temporary path has no character that JSON must escape.
    EXPECT_EQ(json::dump(json::encode(report)),
              "{\"name\":\"Report.PDF\",\"path\":\"" + report.path +
                  "\",\"size_bytes\":1,\"extension\":\"pdf\",\"is_dir\":false}");
}

// The deepest file still listed is three.md, three folders below root; four.md, one folder further
// down, is left out. The expected order follows the file names, not the paths: inner, one, three,
// top, two.
TEST_F(ListFiles, DepthLimitAndFoldersNamedLikeDocuments) {
    file("top.md");
    file("l1/one.md");
    file("l1/l2/two.md");
    file("l1/l2/l3/three.md");
    file("l1/l2/l3/l4/four.md");
    file("folder.docx/inner.txt");
    file(".hidden/skip.md");
    auto flat = list_files(root.string(), false);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(paths(*flat, root), (std::vector<std::string>{"top.md"}));
    auto deep = list_files(root.string() + "/", true);
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(paths(*deep, root),
              (std::vector<std::string>{"folder.docx/inner.txt", "l1/one.md", "l1/l2/l3/three.md", "top.md",
                                        "l1/l2/two.md"}));
    // The caller's trailing separator is not doubled.
    EXPECT_EQ(deep->front().path, root.string() + "/folder.docx/inner.txt");
}

TEST_F(ListFiles, SortIsStableOnTheLowerCaseName) {
    file("B.md");
    file("a.md");
    file("sub1/A.md");
    file("sub2/a.md");
    file("Đà.md");
    file("đb.md");
    file("z.md");
    auto r = list_files(root.string(), true);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> names;
    for (const auto& f : *r) names.push_back(f.name);
    // Three of the seven names fold to "a.md" and fill places 0 to 2, so the distinct names start
    // at index 3.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[3], "B.md");
    EXPECT_EQ(names[4], "z.md");
    // Keys compare as UTF-8 bytes: "đ" comes after ASCII, and "đb" before "đà" (0x62 < 0xC3).
    EXPECT_EQ(names[5], "đb.md");
    EXPECT_EQ(names[6], "Đà.md");
    // a.md, A.md and a.md keep the walk's order among themselves.
    std::vector<LocalFileInfo> walk;
    // The same walk without the sort. The tree does not change between the two calls, so both are
    // expected to meet the files in the same order, and a stable sort must leave equal keys in it.
    collect_files(root.string(), walk, RECURSIVE_DEPTH);
    const auto is_a = [](const std::string& n) { return n == "a.md" || n == "A.md"; };
    std::vector<std::string> walk_a, sorted_a;
    for (const auto& f : walk)
        if (is_a(f.name)) walk_a.push_back(f.path);
    for (const auto& f : *r)
        if (is_a(f.name)) sorted_a.push_back(f.path);
    // Guards the comparison below, which two empty lists would also pass.
    EXPECT_EQ(walk_a.size(), 3u);
    EXPECT_EQ(walk_a, sorted_a);
}

// Files are not merged the way folders are: alias.md and its target plain.txt both appear. The
// link's own name supplies the name and the extension, hence "alias.md" for a .txt target.
TEST_F(ListFiles, LinksAreFollowedAndBrokenOnesSkipped) {
    file("real/doc.md");
    file("plain.txt");
    sfs::create_directory_symlink(root / "real", root / "linked");
    sfs::create_symlink(root / "gone.md", root / "dangling.md");
    sfs::create_symlink(root / "plain.txt", root / "alias.md");
    auto r = list_files(root.string(), true);
    ASSERT_TRUE(r.ok());
    auto got = paths(*r, root);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.front(), "alias.md");
    EXPECT_EQ(got.back(), "plain.txt");
    // The folder is walked once, through whichever way the walk met first.
    EXPECT_TRUE(got[1] == "linked/doc.md" || got[1] == "real/doc.md") << got[1];
}

// Links back up the tree, or many links to one folder, are walked once each folder: every file
// comes once, and a walk that re-entered them (12 + 12² + 12³ visits of the root here) is gone.
TEST_F(ListFiles, EachFolderIsWalkedOnceWhateverLinksLeadToIt) {
    std::vector<std::string> expected;
    for (int k = 0; k < 12; ++k) {
        file("f" + std::to_string(k) + ".txt");
        expected.push_back("f" + std::to_string(k) + ".txt");
        // A relative target is resolved from the folder holding the link, so "." leads back to
        // root itself.
        sfs::create_directory_symlink(".", root / ("self" + std::to_string(k)));
    }
    // A sibling reached through several links, and a folder linking back to its parent.
    file("a/inner.md");
    for (int k = 0; k < 5; ++k) sfs::create_directory_symlink("../a", root / ("b" + std::to_string(k)));
    // Resolved from root/a, this leads to root and closes a cycle through a sub-folder.
    sfs::create_directory_symlink("..", root / "a/up");
    auto r = list_files(root.string(), true);
    ASSERT_TRUE(r.ok()) << r.error();
    auto got = paths(*r, root);
    // The twelve files at the root plus inner.md.
    ASSERT_EQ(got.size(), 13u);
    const auto inner = std::find_if(got.begin(), got.end(), [](const auto& p) { return p.ends_with("/inner.md"); });
    ASSERT_NE(inner, got.end());
    got.erase(inner);
    // Byte order matches the listing's order here because the names are lower-case ASCII: f0, f1,
    // f10, f11, f2 and so on, with '.' sorting before '0'.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // The chosen folder is walked once too when it is reached through a link inside it.
    auto flat = list_files(root.string(), false);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->size(), 12u);
}

// A listing holds at most its bound of files; one more fails it in the listing's words.
TEST_F(ListFiles, MoreFilesThanTheBoundFailTheListing) {
    // Four files below and one at the top make five: a bound of 5 is just met, and 4 is passed by
    // one.
    for (int k = 0; k < 4; ++k) file("sub/f" + std::to_string(k) + ".md");
    file("top.md");
    auto at = list_files(root.string(), true, 5);
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_EQ(at->size(), 5u);
    auto over = list_files(root.string(), true, 4);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Thư mục chứa quá nhiều file: " + root.string() + " (hơn 4 file)");
    // Not recursive, the sub-folder's files do not count.
    EXPECT_TRUE(list_files(root.string(), false, 1).ok());
}

TEST_F(ListFiles, UnreadableFolderIsSkipped) {
    // Permission bits do not keep root out, so the folder would be read and the expectation would
    // fail.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    file("ok.md");
    file("locked/secret.md");
    chmod((root / "locked").c_str(), 0);
    auto r = list_files(root.string(), true);
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // folder locked.
    chmod((root / "locked").c_str(), 0755);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(paths(*r, root), (std::vector<std::string>{"ok.md"}));
}

// The rule on leading dots applies to what is found inside the chosen folder, not to the folder
// itself. Finding nothing to list is a success with an empty list, not an error.
TEST_F(ListFiles, HiddenChosenFolderAndEmptyResults) {
    file(".chosen/a.md");
    auto hidden = list_files((home.root() / "docs/.chosen").string(), false);
    ASSERT_TRUE(hidden.ok());
    EXPECT_EQ(hidden->size(), 1u);
    file("empty/.only-hidden.md");
    file("empty/pic.png");
    auto empty = list_files((root / "empty").string(), true);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(ListFiles, Failures) {
    file("plain.md");
    auto notdir = list_files((root / "plain.md").string(), false);
    ASSERT_FALSE(notdir.ok());
    EXPECT_EQ(notdir.error(), "Đường dẫn không phải thư mục: " + (root / "plain.md").string());
    auto missing = list_files((root / "nope").string(), true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Thư mục không tồn tại: " + (root / "nope").string());
}

// Only what is a regular file once links are followed is listed; special files are skipped
// silently, as are links to them.
TEST_F(ListFiles, SpecialFilesAreSkipped) {
    file("real.txt");
    // These entries carry supported extensions on purpose, so that only their file type can
    // exclude them. Opening a FIFO for reading could block without a writer, and /dev/zero never
    // ends.
    ASSERT_EQ(mkfifo((root / "notes.txt").c_str(), 0600), 0);
    sfs::create_symlink("/dev/zero", root / "x.txt");
    sfs::create_directories(root / "sub");
    sfs::create_symlink("/dev/null", root / "sub/null.md");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root / "s.md").string();
    // Strictly less, because the copy below also brings the terminating NUL into the fixed-size
    // array.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // Binding is what creates the socket's entry in the folder; closing the descriptor later does
    // not remove it.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = list_files(root.string(), true);
    close(sock);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(paths(*r, root), (std::vector<std::string>{"real.txt"}));
}

// The extension is what follows the last dot, lower-cased and without the dot. A name whose only
// dot comes first, or whose dot comes last, has none.
TEST(Extension, Rules) {
    EXPECT_EQ(extension_of("a.JSON"), "json");
    EXPECT_EQ(extension_of("archive.tar.GZ"), "gz");
    EXPECT_EQ(extension_of(".bashrc"), "");
    EXPECT_EQ(extension_of("README"), "");
    EXPECT_EQ(extension_of("trailing."), "");
    EXPECT_EQ(extension_of("BÁO.DOCX"), "docx");
}

class ReadFile : public ::testing::Test {
protected:
    test::TempHome home;
    sfs::path dir = home.root() / "r";
};

TEST_F(ReadFile, TextIsCappedAtACharacterBoundary) {
    // With the cap at 200000 bytes, only the first of the letter's three bytes would fit. The
    // whole letter is dropped, leaving 199999 bytes before the marker.
    std::string body(199999, 'a');
    body += "\xE1\xBB\x87";  // the limit falls inside this letter
    body += std::string(50000, 'b');
    test::write_file(dir / "big.JSON", body);
    auto r = read_file((dir / "big.JSON").string(), home.environment());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::string(199999, 'a') + std::string(TRUNCATION_MARKER));
    test::write_file(dir / "small.md", "# Tiêu đề\n");
    // The final line feed survives: plain text is returned as it stands, not trimmed.
    EXPECT_EQ(*read_file((dir / "small.md").string(), home.environment()), "# Tiêu đề\n");
}

// The text is read in pieces: a character cut between two pieces is whole, and every byte is
// checked, those far past the cap included.
TEST_F(ReadFile, WholeFileIsCheckedForUtf8) {
    const std::string letter = "\xE1\xBB\x87", emoji = "\xF0\x9F\x98\x80";
    // Slides the seven bytes of letter and emoji across offset 262144. Starting at 262140, the
    // emoji has one byte before it; at 262141 the offset falls between the two characters; at
    // 262142 and 262143 the letter is split after two bytes and after one.
    for (std::size_t at = (256u << 10) - 4; at <= (256u << 10) + 1; ++at) {
        std::string body(at, 'a');
        body += letter + emoji + std::string(1000, 'b');
        test::write_file(dir / "split.txt", body);
        auto r = read_file((dir / "split.txt").string(), home.environment());
        ASSERT_TRUE(r.ok()) << at << ": " << r.error();
        EXPECT_EQ(*r, std::string(200000, 'a') + std::string(TRUNCATION_MARKER)) << at;
    }
    const std::string bad = "Đọc file thất bại: stream did not contain valid UTF-8";
    // Three ways to be invalid: a byte that UTF-8 never uses, a letter cut short by the end of the
    // file, and one interrupted by an ASCII character. All lie 3 MiB in, far past the cap, so
    // stopping once the cap is reached would miss them.
    for (const std::string& tail : {std::string("\xFF"), std::string("\xE1\xBB"), std::string("\xE1\xBBx")}) {
        test::write_file(dir / "late.txt", std::string(3u << 20, 'a') + tail);
        auto r = read_file((dir / "late.txt").string(), home.environment());
        ASSERT_FALSE(r.ok()) << tail.size();
        EXPECT_EQ(r.error(), bad);
    }
}

// The holes of a sparse file read as NULs, valid UTF-8 that is not read byte by byte; a
// character cut by a hole is still invalid.
TEST_F(ReadFile, SparseFiles) {
    const auto sparse = [&](const std::string& data) {
        test::write_file(dir / "sparse.txt", data);
        // Grows the file to 64 MiB without writing the added bytes, which read as zeros and form a
        // hole where the file system supports them.
        sfs::resize_file(dir / "sparse.txt", 64u << 20);
        return read_file((dir / "sparse.txt").string(), home.environment());
    };
    auto ok = sparse(std::string(512u << 10, 'a'));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, std::string(200000, 'a') + std::string(TRUNCATION_MARKER));
    // The lead byte is the last one of the 512 KiB written, so the next byte is the hole's first
    // zero, which cannot continue a character. A reader that skips holes must still notice the
    // unfinished letter.
    auto cut = sparse(std::string((512u << 10) - 1, 'a') + "\xE1");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "Đọc file thất bại: stream did not contain valid UTF-8");
}

TEST_F(ReadFile, Failures) {
    test::write_file(dir / "latin1.txt", "caf\xE9");
    test::write_file(dir / "noext", "x");
    test::write_file(dir / "pic.png", "x");
    sfs::create_directories(dir / "folder.txt");
    struct Case {
        sfs::path file;
        std::string want;
    };
    // The folder has a supported extension, so it gets as far as the read and fails with the
    // system's error. The .doc file is answered with the DOCX message, and a name without an
    // extension leaves nothing after the dot in its message.
    const Case cases[] = {
        {dir / "missing.md", "File không tồn tại: " + (dir / "missing.md").string()},
        {dir / "latin1.txt", "Đọc file thất bại: stream did not contain valid UTF-8"},
        {dir / "noext", "Định dạng . chưa được hỗ trợ đọc nội dung"},
        {dir / "pic.png", "Định dạng .png chưa được hỗ trợ đọc nội dung"},
        {dir / "folder.txt", "Đọc file thất bại: Is a directory (os error 21)"},
        {sfs::path(ZARNIK_SOURCE_DIR) / "tests/fixtures/docs/old-binary.doc", "Không phải DOCX hợp lệ: Not a zip archive"},
    };
    for (const auto& c : cases) {
        auto r = read_file(c.file.string(), home.environment());
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST_F(ReadFile, Base64) {
    test::write_file(dir / "empty.bin", "");
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once. The bytes 00 FF FE encode to "AP/+", showing the standard alphabet, and 3F
    // 3E to "Pz4=", showing the padding.
    test::write_file(dir / "bytes.bin", std::string("\x00\xFF\xFE?>", 5));
    EXPECT_EQ(*read_file_base64((dir / "empty.bin").string()), "");
    EXPECT_EQ(*read_file_base64((dir / "bytes.bin").string()), "AP/+Pz4=");
    auto missing = read_file_base64((dir / "nope.bin").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Cannot read '" + (dir / "nope.bin").string() + "': No such file or directory (os error 2)");
    sfs::create_directories(dir / "folder.bin");
    EXPECT_EQ(read_file_base64((dir / "folder.bin").string()).error(),
              "Cannot read '" + (dir / "folder.bin").string() + "': Is a directory (os error 21)");
    // The bound is checked before reading, and holds to the byte.
    test::write_file(dir / "edge.bin", "");
    // One byte over the bound: 268435456 + 1 gives the 268435457 in the message. Resizing avoids
    // having to write that much data.
    sfs::resize_file(dir / "edge.bin", MAX_BASE64_BYTES + 1);
    EXPECT_EQ(read_file_base64((dir / "edge.bin").string()).error(),
              "Cannot read '" + (dir / "edge.bin").string() + "': file is larger than 256 MiB (268435457 bytes)");
}

}  // namespace
}  // namespace zarnik::jan_fs
