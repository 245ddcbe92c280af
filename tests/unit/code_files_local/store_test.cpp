/*
 * Exercises the code-file store, which keeps one JSON record per file in a folder below the home
 * folder, first by direct calls and then through the driver. Tests plant files in that folder
 * behind the store's back, call it with the environment of a temporary home, and compare the
 * returned values, the exact error texts and what is left on disk. A record is addressed by its
 * file name, not by the id inside it, and several tests depend on that difference. Leftover files
 * count as failures, so many tests end by listing the folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "code_files_local/store.h"
#include "platform/json/json.h"
#include "test_support.h"

namespace zarnik {
namespace {

namespace cf = code_files_local;
namespace stdfs = std::filesystem;

// Where the store is expected to keep its records for this home. Tests use it to plant and inspect
// files without going through the store.
stdfs::path folder(const test::TempHome& h) { return h.home() / ".zarnik-desktop" / "code-files"; }

// Builds a record in the very layout the store writes: two-space indent, fixed field order, no
// newline at the end. Nothing is escaped, so the arguments must not hold quotes, backslashes or
// control characters unless a broken record is wanted.
std::string stored(const std::string& id, const std::string& name, const std::string& updated,
                   const std::string& created = "2020-01-01T00:00:00Z") {
    return "{\n  \"id\": \"" + id + "\",\n  \"name\": \"" + name +
           "\",\n  \"language\": \"python\",\n  \"code\": \"print(1)\",\n  \"created_at\": \"" + created +
           "\",\n  \"updated_at\": \"" + updated + "\"\n}";
}

// Names of all entries, dot files and folders included, so that a forgotten temporary file shows
// up. Sorted because a directory iterator gives no fixed order.
std::vector<std::string> files_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CodeFilesTime, CivilDates) {
    // Times before 1970 are clamped, so -1 gives the epoch. The year 2000 is a leap year, being
    // divisible by 400: 951782400 opens 29 February and 951868799, which is 86399 seconds later,
    // is its last second. The final case is the last second whose year has four digits.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
        {1700000000, "2023-11-14T22:13:20Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(cf::iso_time(secs), text) << secs;
    EXPECT_TRUE(std::regex_match(cf::now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(CodeFilesTime, Ids) {
    // An id is two lower-case hex numbers joined by a dash, without padding. A negative first
    // number counts as 0, so -7 and 0x1f give "0-1f".
    EXPECT_EQ(cf::make_id(-7, 0x1f), "0-1f");
    EXPECT_EQ(cf::make_id(0x63a1b2c3d4e5f, 0), "63a1b2c3d4e5f-0");
    EXPECT_EQ(cf::make_id(1, 0xffffffff), "1-ffffffff");
    // The second part has one to eight digits and no leading zero, so a lone 0 needs its own
    // alternative in the pattern.
    EXPECT_TRUE(std::regex_match(cf::new_id(), std::regex("[0-9a-f]{13}-[1-9a-f][0-9a-f]{0,7}|[0-9a-f]{13}-0")));
}

TEST(CodeFilesStore, SaveWithoutIdWritesTheIndentedRecord) {
    test::TempHome h;
    auto f = cf::save_file({std::nullopt, "Tên \"q\"", "python", "print('é')\n\t\x01"}, h.environment());
    ASSERT_TRUE(f.ok()) << f.error();
    // A new record takes both stamps from one reading of the clock; two readings could differ
    // across a second's boundary.
    EXPECT_EQ(f->created_at, f->updated_at);
    const auto text = test::read_file(folder(h) / (f->id + ".json"));
    EXPECT_EQ(text, "{\n  \"id\": \"" + f->id +
                        "\",\n  \"name\": \"Tên \\\"q\\\"\",\n  \"language\": \"python\",\n  \"code\": "
                        "\"print('é')\\n\\t\\u0001\",\n  \"created_at\": \"" +
                        f->created_at + "\",\n  \"updated_at\": \"" + f->updated_at + "\"\n}");
    EXPECT_EQ(files_in(folder(h)), std::vector<std::string>{f->id + ".json"});  // no temporary left
}

TEST(CodeFilesStore, SaveWithIdCarriesCreatedAtOver) {
    test::TempHome h;
    // The request carries no creation time, so the 2019 stamp in the result can have come from
    // this file alone. It differs from the helper's default to make that plain.
    test::write_file(folder(h) / "k.json", stored("k", "old", "2021-01-01T00:00:00Z", "2019-05-05T05:05:05Z"));
    auto f = cf::save_file({"k", "new", "rust", "fn main(){}"}, h.environment());
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->created_at, "2019-05-05T05:05:05Z");
    EXPECT_NE(f->updated_at, "2021-01-01T00:00:00Z");
    auto back = cf::read_file("k", h.environment());
    ASSERT_TRUE(back.ok());
    // Comparing the encoded texts checks all encoded fields at once: what save returned is what a
    // later read finds.
    EXPECT_EQ(json::dump(json::encode(*back)), json::dump(json::encode(*f)));
    EXPECT_EQ(back->name, "new");
    EXPECT_EQ(back->language, "rust");
}

TEST(CodeFilesStore, SaveWithIdFallsBackWhenTheOldFileIsBroken) {
    // An old file that cannot be read as one record must not block a save. In the last case a
    // whole valid record is followed by a second value; that spoils the file too, so its 2020
    // creation time is not carried over.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"absent", std::nullopt},
        {"empty", ""},
        {"not UTF-8", "{\"id\":\"\xff\"}"},
        {"not a record", "{\"id\":\"k\",\"name\":\"n\"}"},
        {"two values", stored("k", "n", "2021-01-01T00:00:00Z") + " {}"},
    };
    for (const auto& [what, content] : cases) {
        // A fresh home per case, since the save leaves a good k.json that would hide the next
        // case's fault.
        test::TempHome h;
        stdfs::create_directories(folder(h));
        if (content) test::write_file(folder(h) / "k.json", *content);
        auto f = cf::save_file({"k", "n", "c", "x"}, h.environment());
        ASSERT_TRUE(f.ok()) << what << ": " << f.error();
        // Equal stamps show that the record was treated as new.
        EXPECT_EQ(f->created_at, f->updated_at) << what;
        // The save also repaired the file: it can now be read.
        EXPECT_TRUE(cf::read_file("k", h.environment()).ok()) << what;
    }
}

TEST(CodeFilesStore, AFailedWriteLeavesNoTemporaryFile) {
    test::TempHome h;
    // Writing a file below d.json makes d.json itself a folder, which a file cannot replace. The
    // save therefore fails after it has begun, and has to take its temporary file away again.
    test::write_file(folder(h) / "d.json" / "inside", "x");  // a folder where the record would go
    auto f = cf::save_file({"d", "n", "l", "c"}, h.environment());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Cannot write file: Is a directory (os error 21)");
    // Rename looks for a regular file, so a folder under the record's name counts as no record at
    // all.
    auto m = cf::rename_file("d", "n", h.environment());
    EXPECT_EQ(m.error(), "File not found: d");
    EXPECT_EQ(files_in(folder(h)), std::vector<std::string>{"d.json"});
    EXPECT_EQ(test::read_file(folder(h) / "d.json" / "inside"), "x");
}

// A save first removes what a killed save of the same record left (its lock is free), but not
// the staged file of a save still running in another process, which holds its lock.
TEST(CodeFilesStore, SaveRemovesStaleStagedFilesOfItsRecord) {
    test::TempHome h;
    const auto dir = folder(h);
    test::write_file(dir / ".k.json.0123456789abcdef.part", "{\"id\":\"k\"");  // a killed save's
    test::write_file(dir / ".k.json.1111111111111111.part", "in flight");
    test::write_file(dir / ".other.json.0123456789abcdef.part", "another record's");
    // The child sends one byte through this pipe once it holds the lock. Without that signal the
    // save could run first and rightly remove the file as stale.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string held = (dir / ".k.json.1111111111111111.part").string();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {  // another program's save, holding its lock
        // The child opens the file itself, because an flock lock belongs to the open file and not
        // to its name. The lock lasts until the process is killed, so it is held during the whole
        // save below.
        const int fd = ::open(held.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        [[maybe_unused]] const auto n = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto f = cf::save_file({"k", "n", "python", "print(1)"}, h.environment());
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Checked only after the child is killed and reaped: a failing ASSERT leaves the test at once
    // and would otherwise leave a paused process behind.
    ASSERT_TRUE(f.ok()) << f.error();
    // Of the three staged files just the unlocked one of record k is gone. The one of the record
    // named other stays although nobody locks it, since a save cleans up for its own record.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{".k.json.1111111111111111.part",
                                                       ".other.json.0123456789abcdef.part", "k.json"}));
    EXPECT_EQ(test::read_file(dir / ".k.json.1111111111111111.part"), "in flight");
    // A rename saves the same way.
    test::write_file(dir / ".k.json.fedcba9876543210.part", "stale");
    ASSERT_TRUE(cf::rename_file("k", "m", h.environment()).ok());
    EXPECT_FALSE(stdfs::exists(dir / ".k.json.fedcba9876543210.part"));
}

TEST(CodeFilesStore, ReadFailures) {
    test::TempHome h;
    // Failures fall into two groups. A missing file, a folder and bytes that are not UTF-8 all
    // read as "File not found"; text that is UTF-8 but no valid record gives "Invalid file data"
    // with a position.
    stdfs::create_directories(folder(h) / "dir.json");
    test::write_file(folder(h) / "bad.json", "{\"\xff\":1}");
    test::write_file(folder(h) / "nocode.json",
                     "{\n  \"id\": \"nocode\",\n  \"name\": \"n\",\n  \"language\": \"c\",\n"
                     "  \"created_at\": \"x\",\n  \"updated_at\": \"y\"\n}");
    test::write_file(folder(h) / "num.json", "{\"id\": 5}");
    test::write_file(folder(h) / "dup.json", "{\"id\":\"a\",\n\"id\":\"b\"}");
    test::write_file(folder(h) / "cut.json", "{\"id\":\"a\",");
    const std::pair<const char*, const char*> cases[] = {
        {"absent", "File not found: absent"},
        {"dir", "File not found: dir"},
        {"bad", "File not found: bad"},
        {"nocode", "Invalid file data: missing field `code` at line 7 column 1"},
        {"num", "Invalid file data: invalid type: integer `5`, expected a string at line 1 column 8"},
        {"dup", "Invalid file data: duplicate field `id` at line 2 column 4"},
        {"cut", "Invalid file data: EOF while parsing an object at line 1 column 10"},
    };
    for (const auto& [id, text] : cases) {
        auto r = cf::read_file(id, h.environment());
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), text);
    }
}

TEST(CodeFilesStore, RenameKeepsEverythingButTheName) {
    test::TempHome h;
    // The file is a.json but the id inside is b, to tell apart the id that finds a record from the
    // id that is returned.
    test::write_file(folder(h) / "a.json", stored("b", "old", "2021-01-01T00:00:00Z"));
    auto m = cf::rename_file("a", "", h.environment());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->id, "b");  // the id stored inside, not the file's name
    EXPECT_EQ(m->name, "");
    EXPECT_EQ(m->created_at, "2020-01-01T00:00:00Z");
    EXPECT_NE(m->updated_at, "2021-01-01T00:00:00Z");
    // The size is that of the rewritten file, not of the one read before the name changed.
    EXPECT_EQ(m->size_bytes, stdfs::file_size(folder(h) / "a.json"));
    EXPECT_EQ(files_in(folder(h)), std::vector<std::string>{"a.json"});
    auto back = cf::read_file("a", h.environment());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->name, "");
    EXPECT_EQ(back->code, "print(1)");

    // The record must parse before anything is written, so a broken one stays byte for byte as it
    // was. The error starts with "Invalid data", where a read says "Invalid file data".
    test::write_file(folder(h) / "broken.json", "{\"id\":\"x\"}");
    auto r = cf::rename_file("broken", "z", h.environment());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid data: missing field `name` at line 1 column 10");
    EXPECT_EQ(test::read_file(folder(h) / "broken.json"), "{\"id\":\"x\"}");
    EXPECT_EQ(cf::rename_file("nope", "z", h.environment()).error(), "File not found: nope");
}

TEST(CodeFilesStore, Delete) {
    test::TempHome h;
    test::write_file(folder(h) / "a.json", stored("a", "n", "x"));
    // An empty folder is the telling case: a call that removes files and empty folders alike would
    // delete it, but the store must refuse and leave it.
    stdfs::create_directories(folder(h) / "d.json");
    EXPECT_TRUE(cf::delete_file("a", h.environment()).ok());
    EXPECT_FALSE(stdfs::exists(folder(h) / "a.json"));
    EXPECT_TRUE(cf::delete_file("a", h.environment()).ok());  // nothing to delete is no failure
    auto r = cf::delete_file("d", h.environment());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot delete file: Is a directory (os error 21)");
    EXPECT_TRUE(stdfs::is_directory(folder(h) / "d.json"));
}

TEST(CodeFilesStore, ListingSkipsAndSortsStably) {
    test::TempHome h;
    stdfs::create_directories(folder(h) / "b.json");
    // Each of these starts with a valid record dated 2030, which would head the list if its name
    // were accepted. The extension is matched by case, and ".json" alone has nothing before it.
    for (const char* skipped : {"a.JSON", "a.json.bak", ".json", "broken.json", ".c.json.0.part"})
        test::write_file(folder(h) / skipped, stored("skip", "skip", "2030-01-01T00:00:00Z"));
    // This name would be accepted, so here it is the content that must cause the skip.
    test::write_file(folder(h) / "broken.json", "{");
    test::write_file(folder(h) / "a.json", stored("b", "inner id", "2000-01-01T00:00:00Z"));
    // Created empty first, so that the folder's order can be read before the contents are handed
    // out. That order differs between file systems and cannot be assumed.
    for (const char* n : {"p.json", "q.json", "r.json"}) test::write_file(folder(h) / n, "");
    // P, Q, R in the order the folder listing gives them.
    std::vector<std::string> order;
    for (const auto& e : stdfs::directory_iterator(folder(h))) {
        const auto n = e.path().filename().string();
        if (n == "p.json" || n == "q.json" || n == "r.json") order.push_back(n);
    }
    ASSERT_EQ(order.size(), 3u);
    // The file listed first gets the oldest of the three times, one second behind, and must drop
    // below the others. The next two share a time and must keep their listing order, which a sort
    // that is not stable could swap.
    const char* updated[] = {"2024-05-01T09:59:59Z", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"};
    const char* names[] = {"P", "Q", "R"};
    for (int k = 0; k < 3; ++k) test::write_file(folder(h) / order[k], stored(names[k], names[k], updated[k]));

    auto l = cf::list_files(h.environment());
    ASSERT_TRUE(l.ok()) << l.error();
    std::vector<std::string> got;
    for (const auto& m : *l) got.push_back(m.id);
    // Newest updated_at first. The last entry is a.json with its inner id b, and the folder b.json
    // is absent.
    EXPECT_EQ(got, (std::vector<std::string>{"Q", "R", "P", "b"}));
    EXPECT_EQ(l->back().size_bytes, stdfs::file_size(folder(h) / "a.json"));
}

// Any id whose file name the file system takes is stored, however long.
TEST(CodeFilesStore, LongestIdsAreSavedAndRenamed) {
    test::TempHome h;
    // A staged name of the form seen above would need 1 + 255 + 1 + 16 + 5 = 278 bytes for this
    // id, over the limit, so saving has to manage without that full form.
    const std::string id(250, 'i');  // "{id}.json" is 255 bytes, the most a name may have
    auto f = cf::save_file({id, "n", "l", "c"}, h.environment());
    ASSERT_TRUE(f.ok()) << f.error();
    auto m = cf::rename_file(id, "m", h.environment());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(files_in(folder(h)), std::vector<std::string>{id + ".json"});
    EXPECT_EQ(cf::read_file(id, h.environment())->name, "m");
}

TEST(CodeFilesStore, PlainFileAtTheFolderPath) {
    test::TempHome h;
    // A plain file where the folder belongs makes listing and saving fail with the system's
    // reason, while a read just finds no record. The folder's path can still be asked for.
    test::write_file(folder(h), "x");
    auto l = cf::list_files(h.environment());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), "Cannot read code-files directory: Not a directory (os error 20)");
    EXPECT_EQ(cf::read_file("x", h.environment()).error(), "File not found: x");
    EXPECT_EQ(cf::save_file({std::nullopt, "n", "l", "c"}, h.environment()).error(), "Cannot write file: Not a directory (os error 20)");
    EXPECT_EQ(cf::dir_text(h.environment()).value(), folder(h).string());
}

TEST(CodeFilesStore, MissingFolderIsMadeByEveryCommand) {
    test::TempHome h;
    auto d = cf::dir_text(h.environment());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, folder(h).string());
    EXPECT_TRUE(stdfs::is_directory(folder(h)));
    // Removes the parent as well, so the listing has to create both levels again.
    stdfs::remove_all(h.home() / ".zarnik-desktop");
    EXPECT_TRUE(cf::list_files(h.environment()).ok());
    EXPECT_TRUE(stdfs::is_directory(folder(h)));
}

// Security: an id is a name inside the folder, never a path.
TEST(CodeFilesStore, IdsThatAreNotPlainNamesAreRefused) {
    test::TempHome h;
    stdfs::create_directories(folder(h));
    // Decoys at the places the ids would reach if joined to the folder unchecked: "../x" leads to
    // the first, and an absolute id replaces the folder and leads to the second. Both are valid
    // records, so a read that got there would succeed.
    const auto outside = h.home() / ".zarnik-desktop" / "x.json";
    const auto tmp_target = h.tmp() / "x.json";
    test::write_file(outside, stored("x", "outside", "2020-01-01T00:00:00Z"));
    test::write_file(tmp_target, stored("x", "tmp", "2020-01-01T00:00:00Z"));
    // The length is given because a string built from the bare literal would end at the zero byte
    // and become the valid id "x".
    const std::string ids[] = {"../x", tmp_target.parent_path().string() + "/x", "..\\x", std::string("x\0y", 3)};
    for (const auto& id : ids) {
        // All four calls are made for an id before the results are looked at, so the decoys
        // checked below have faced a read, a save, a rename and a delete.
        for (auto r : {cf::read_file(id, h.environment()).ok(), cf::save_file({id, "n", "l", "c"}, h.environment()).ok(),
                       cf::rename_file(id, "n", h.environment()).ok(), cf::delete_file(id, h.environment()).ok()})
            EXPECT_FALSE(r) << id;
        EXPECT_EQ(cf::read_file(id, h.environment()).error(), "Invalid id: " + id);
    }
    EXPECT_EQ(test::read_file(outside), stored("x", "outside", "2020-01-01T00:00:00Z"));
    EXPECT_EQ(test::read_file(tmp_target), stored("x", "tmp", "2020-01-01T00:00:00Z"));
    // Nor may a refused save leave anything inside the folder, such as a file under a cleaned-up
    // name.
    EXPECT_TRUE(stdfs::is_empty(folder(h)));
    // An empty id is a plain name: its file is ".json", which the listing does not show.
    EXPECT_TRUE(cf::save_file({"", "n", "l", "c"}, h.environment()).ok());
    EXPECT_TRUE(stdfs::exists(folder(h) / ".json"));
    EXPECT_TRUE(cf::list_files(h.environment())->empty());
}

// Without a home folder the store has no folder: every call says so, and nothing is made
// below the working folder.
TEST(CodeFiles, NoHomeFolderIsAnErrorOfEveryCall) {
    test::TempHome h;
    h.unset("HOME");
    // Taken after HOME is unset, so that the calls below see an environment without it.
    const auto env = h.environment();
    const std::string text = "Cannot determine home directory";
    EXPECT_EQ(cf::list_files(env).error(), text);
    EXPECT_EQ(cf::read_file("k", env).error(), text);
    EXPECT_EQ(cf::save_file({std::nullopt, "n", "l", "c"}, env).error(), text);
    EXPECT_EQ(cf::rename_file("k", "n", env).error(), text);
    EXPECT_EQ(cf::delete_file("k", env).error(), text);
    EXPECT_EQ(cf::dir_text(env).error(), text);
    EXPECT_FALSE(stdfs::exists(".zarnik-desktop"));
}

// A FIFO and a link to a device under record names in the folder: the listing skips them, reads
// and renames find no file, a save replaces the FIFO, and nothing waits on them. One driver run,
// killed if it does not finish.
TEST(CodeFilesCommands, SpecialFilesInTheFolderNeverHoldACommand) {
    test::TempHome h;
    stdfs::create_directories(folder(h));
    test::write_file(folder(h) / "k.json", stored("k", "kept", "2021-01-01T00:00:00Z"));
    // Opening a FIFO for reading normally waits for a writer, and reading /dev/zero has no end.
    // Either one would hang a store that opened and read whatever bears a record's name.
    ASSERT_EQ(mkfifo((folder(h) / "x.json").c_str(), 0600), 0);
    stdfs::create_symlink("/dev/zero", folder(h) / "z.json");
    const auto calls = h.root() / "calls.txt";
    // Calls run in order with one line of answer each. The save of x comes fifth, after the calls
    // that must find no file there, and the last read shows that x has become an ordinary record.
    test::write_file(calls, "list_local_code_files {}\n"
                            "read_local_code_file {\"id\":\"x\"}\n"
                            "read_local_code_file {\"id\":\"z\"}\n"
                            "rename_local_code_file {\"id\":\"x\",\"newName\":\"n\"}\n"
                            "save_local_code_file {\"req\":{\"id\":\"x\",\"name\":\"n\",\"language\":\"c\",\"code\":\"\"}}\n"
                            "read_local_code_file {\"id\":\"x\"}\n");
    auto r = test::run_shell("timeout -s KILL 20 " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke --script " +
                             calls.string() + " </dev/null", h);
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    // A run killed after 20 seconds would fall short of six lines, so this also catches a hang.
    ASSERT_EQ(got.size(), 6u) << r.out << r.err;
    EXPECT_EQ(got[0].substr(0, 30), "{\"ok\":[{\"id\":\"k\",\"name\":\"kept\"") << got[0];
    EXPECT_EQ(got[0].find("\"id\":\"x\""), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "{\"error\":\"File not found: x\"}");
    EXPECT_EQ(got[2], "{\"error\":\"File not found: z\"}");
    EXPECT_EQ(got[3], "{\"error\":\"File not found: x\"}");
    const std::string saved = "{\"ok\":{\"id\":\"x\",\"name\":\"n\",\"language\":\"c\"";
    EXPECT_EQ(got[4].substr(0, saved.size()), saved) << got[4];
    EXPECT_EQ(got[5].substr(0, saved.size()), saved) << got[5];
    // The save put a new file in the FIFO's place instead of writing into it.
    EXPECT_TRUE(stdfs::is_regular_file(folder(h) / "x.json"));
}

// A huge file under a record's name (sparse here) is never read into memory: under an
// address-space limit far below its size, the listing skips it, a read finds no file, and the
// driver goes on.
TEST(CodeFilesCommands, HugeStoredFileIsNotRead) {
    test::TempHome h;
    stdfs::create_directories(folder(h));
    test::write_file(folder(h) / "k.json", stored("k", "kept", "2021-01-01T00:00:00Z"));
    test::write_file(folder(h) / "big.json", "");
    // Sets the length to 3 GiB without writing data, so it costs hardly any disk space but would
    // exceed the memory limit if read whole.
    stdfs::resize_file(folder(h) / "big.json", std::uintmax_t{3} << 30);
    test::write_file(folder(h) / "edge.json", "");
    // One byte over the store's limit, the smallest size that must be refused.
    stdfs::resize_file(folder(h) / "edge.json", cf::MAX_STORED_BYTES + 1);
    const auto calls = h.root() / "calls.txt";
    test::write_file(calls, "list_local_code_files {}\nread_local_code_file {\"id\":\"big\"}\n"
                            "read_local_code_file {\"id\":\"edge\"}\nget_app_build_info {}\n");
    // With exec the driver takes the place of the shell that set the limit, and so runs under it.
    const std::string run =
        test::memory_limit(262144) + "exec " + std::string(ZARNIK_BIN_DIR) + "/zarnik-invoke --script " + calls.string();
    auto r = test::run_shell("bash -c " + test::shell_quote(run) + " </dev/null", h);
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << r.out << r.err;
    EXPECT_EQ(got[0].rfind("{\"ok\":[{\"id\":\"k\",", 0), 0u) << got[0];
    // No second record follows the first, so neither oversized file was listed.
    EXPECT_EQ(got[0].find("},{"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "{\"error\":\"File not found: big\"}");
    EXPECT_EQ(got[2], "{\"error\":\"File not found: edge\"}");
    // An answer to a call unrelated to the store shows that the driver outlived the three before
    // it.
    EXPECT_EQ(got[3], "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}");
}

TEST(CodeFilesCommands, ThroughTheBridge) {
    test::TempHome h;
    // A request may also be an array, with its values in the order id, name, language, code; the
    // null asks for a new id. The raw string needs its own delimiter because the code text
    // contains a bracket followed by a quote.
    auto r = test::invoke(h, {"save_local_code_file", R"x({"req":[null,"n","python","print(1)"]})x"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(R"x(\{"ok":\{"id":"[0-9a-f]+-[0-9a-f]+","name":"n","language":"python","code":"print\(1\)","created_at":"[^"]+","updated_at":"[^"]+"\}\}\n)x")))
        << r.out;
    // An array one value short is refused as a whole and not filled up with a default code.
    r = test::invoke(h, {"save_local_code_file", R"({"req":[null,"n","python"]})"});
    EXPECT_EQ(r.out,
              "{\"error\":\"invalid args `req` for command `save_local_code_file`: invalid length 3, expected "
              "struct SaveLocalFileRequest with 4 elements\"}\n");
    r = test::invoke(h, {"save_local_code_file", R"({"req":"x"})"});
    EXPECT_EQ(r.out,
              "{\"error\":\"invalid args `req` for command `save_local_code_file`: invalid type: string \\\"x\\\", "
              "expected struct SaveLocalFileRequest\"}\n");
    test::write_file(folder(h) / "k.json", stored("k", "n", "2021-01-01T00:00:00Z"));
    r = test::invoke(h, {"rename_local_code_file", R"({"id":"k","newName":"Đổi"})"});
    // In the answer created_at comes straight after language: a rename returns the record's
    // details without its code.
    EXPECT_NE(r.out.find(R"("name":"Đổi","language":"python","created_at":"2020-01-01T00:00:00Z")"), std::string::npos)
        << r.out;
    r = test::invoke(h, {"delete_local_code_file", R"({"id":"k"})"});
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    r = test::invoke(h, {"get_local_code_files_dir"});
    // The path is encoded with the same JSON writer, so characters that need escaping in a
    // temporary path do not break the comparison.
    EXPECT_EQ(r.out, "{\"ok\":" + json::dump(json::Json(folder(h).string())) + "}\n");
    r = test::invoke(h, {"list_local_code_files"});
    // Record k is deleted by now; the entry listed is the one saved at the start of this test.
    EXPECT_TRUE(r.out.rfind("{\"ok\":[{\"id\":", 0) == 0) << r.out;
}

}  // namespace
}  // namespace zarnik
