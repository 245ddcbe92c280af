/*
 * Exercises the file helpers against a real temporary folder: private files, staged files that
 * appear under their target name at commit, opening of regular files, removal at scope end and
 * base64 decoding. A staged file goes from create through write to commit or discard, and is
 * locked meanwhile. That lock is how the stale-file sweep tells a live file from a leftover. Tests
 * of cleanup use inner blocks, because the destructor has to run before the folder is inspected.
 * The orderly exit changes state of the whole process, so it is tested in a child.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/crypto/base64.h"
#include "platform/fs/safe_file.h"
#include "test_support.h"

namespace zarnik {
namespace {

namespace sfs = std::filesystem;

mode_t mode_of(const sfs::path& p) {
    // lstat does not follow a link, so a link at the path would show its own mode and not that of
    // its target.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
    // results compare directly with values such as 0600.
    return st.st_mode & 07777;
}

std::vector<sfs::path> entries(const sfs::path& dir) {
    std::vector<sfs::path> out;
    // The iterator skips "." and ".." but does list other dot names, so a leftover staged file
    // counts as an entry. The order is unspecified; callers here use only the size.
    for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

TEST(PrivateFile, NewFileIsOwnerOnly) {
    test::TempHome home;
    const auto p = home.tmp() / "ref.png";
    auto fd = fs::create_private_file(p);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_TRUE(fs::write_all(fd->get(), "abc").ok());
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(test::read_file(p), "abc");
}

TEST(PrivateFile, OwnPlainFileIsTruncatedAndReused) {
    test::TempHome home;
    const auto p = home.tmp() / "ref.png";
    // The old text is longer than the new one on purpose: without truncation, writing "new" over
    // "old content" would read back as "new content". The wider 0644 set next shows that reuse
    // also tightens the mode to 0600.
    test::write_file(p, "old content");
    ::chmod(p.c_str(), 0644);
    auto fd = fs::create_private_file(p);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_TRUE(fs::write_all(fd->get(), "new").ok());
    EXPECT_EQ(test::read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST(PrivateFile, SymbolicLinkIsRefusedAndItsTargetUntouched) {
    test::TempHome home;
    const auto victim = home.root() / "victim";
    test::write_file(victim, "precious");
    const auto p = home.tmp() / "ref.png";
    sfs::create_symlink(victim, p);
    // The link sits at the requested name, so an open that followed it would truncate the victim.
    // The refusal has to come before anything is written, which the unchanged content confirms.
    auto fd = fs::create_private_file(p);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error(), "File exists (os error 17)");
    EXPECT_EQ(test::read_file(victim), "precious");
    // A dangling link must not create its target either.
    const auto q = home.tmp() / "ref2.png";
    sfs::create_symlink(home.root() / "nowhere", q);
    EXPECT_FALSE(fs::create_private_file(q).ok());
    // exists follows links, but it is asked about the target path itself here, so it is true only
    // if the open created a file through the dangling link.
    EXPECT_FALSE(sfs::exists(home.root() / "nowhere"));
}

TEST(PrivateFile, FolderOrHardLinkUnderTheNameIsRefused) {
    test::TempHome home;
    sfs::create_directories(home.tmp() / "dir.png");
    EXPECT_FALSE(fs::create_private_file(home.tmp() / "dir.png").ok());
    const auto victim = home.root() / "victim";
    test::write_file(victim, "precious");
    // Both names now share one inode. The second name looks like a plain file of the same owner,
    // and truncating it would empty the victim as well, so type and owner alone cannot decide the
    // reuse.
    sfs::create_hard_link(victim, home.tmp() / "hard.png");
    EXPECT_FALSE(fs::create_private_file(home.tmp() / "hard.png").ok());
    EXPECT_EQ(test::read_file(victim), "precious");
}

TEST(StagedFile, TargetAppearsOnlyAtCommit) {
    test::TempHome home;
    const auto target = home.root() / "models" / "m.gguf";
    sfs::create_directories(target.parent_path());
    auto f = fs::StagedFile::create(target);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->write("hello ").ok());
    ASSERT_TRUE(f->write("world").ok());
    EXPECT_FALSE(sfs::exists(target));
    const auto temp = f->temp_path();
    // A rename replaces a target in one step only within a single file system, so the temporary
    // name has to be in the folder of the target. The next two checks keep it hidden and without
    // the model extension, so a listing by extension does not pick up a half-written file.
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    EXPECT_NE(temp.extension(), ".gguf");
    EXPECT_EQ(temp.filename().string().front(), '.');
    ASSERT_TRUE(f->commit().ok());
    EXPECT_EQ(test::read_file(target), "hello world");
    EXPECT_FALSE(sfs::exists(temp));
    EXPECT_EQ(mode_of(target), 0644u);
    // Just the target is left: commit moves the temporary file and does not leave a copy beside
    // it.
    EXPECT_EQ(entries(target.parent_path()).size(), 1u);
}

TEST(StagedFile, ReleasedWithoutCommitLeavesNothingAndOldTargetStays) {
    test::TempHome home;
    const auto target = home.root() / "app";
    test::write_file(target, "old program");
    {
        // The inner block ends the staged file without a commit, so its destructor has to remove
        // the temporary file before the checks after the block.
        auto f = fs::StagedFile::create(target, 0755);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(f->write("half").ok());
    }
    EXPECT_EQ(test::read_file(target), "old program");
    EXPECT_EQ(entries(home.root()).size(), 3u);  // home, tmp, app
}

TEST(StagedFile, CommitReplacesTargetWithGivenMode) {
    test::TempHome home;
    const auto target = home.root() / "app";
    // The old file is made by the test helper, without asking for 0755, so the mode checked at the
    // end has to come from the argument given to create and not from the file it replaces.
    test::write_file(target, "old");
    auto f = fs::StagedFile::create(target, 0755);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write("new").ok());
    ASSERT_TRUE(f->commit().ok());
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0755u);
}

TEST(StagedFile, MissingFolderIsTheSystemError) {
    test::TempHome home;
    auto f = fs::StagedFile::create(home.root() / "none" / "m.gguf");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "No such file or directory (os error 2)");
}

// A staged file is locked from its creation to its end, so other processes can tell it is live.
TEST(StagedFile, HoldsAnExclusiveLockWhileWritten) {
    test::TempHome home;
    const auto target = home.root() / "m.gguf";
    auto f = fs::StagedFile::create(target);
    ASSERT_TRUE(f.ok()) << f.error();
    // A flock lock belongs to the open file description, not to the process. This second open
    // therefore conflicts with the staged file just as another process would, and one process is
    // enough for the test.
    fs::UniqueFd other(::open(f->temp_path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    // LOCK_NB makes the conflict return at once with EWOULDBLOCK; without it the test would wait
    // for a lock that its own thread holds.
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_TRUE(f->commit().ok());
    // The descriptor still refers to the same inode after the rename. The lock can be taken while
    // f is in scope, so commit itself gives it up and does not leave that to the destructor.
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(StagedFile, StaleOnesOfTheTargetGoAndNothingElse) {
    test::TempHome home;
    const auto dir = home.root() / "models";
    const auto target = dir / "m.gguf";
    const auto at = [&](const std::string& name) { return dir / name; };
    test::write_file(target, "the model");
    test::write_file(at(".m.gguf.0123456789abcdef.part"), "stale");  // a killed run's: goes
    test::write_file(at(".m.gguf.fedcba9876543210.part"), "stale too");
    // Its name matches the stale pattern too, so only its lock keeps it from being removed below.
    auto live = fs::StagedFile::create(target);  // this process's own, locked
    ASSERT_TRUE(live.ok());
    test::write_file(at(".m.gguf.1111111111111111.part"), "locked by another writer");
    // A lock taken through a plain descriptor stands in for another writer. The descriptor has to
    // stay open until the sweep is over, because closing it would drop the lock and make the file
    // look stale.
    fs::UniqueFd holder(::open(at(".m.gguf.1111111111111111.part").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    // Staged names have the form dot, target name, dot, 16 lower-case hex digits, ".part". The
    // entries each break one part of that: the target name, the digit case, the digit count, the
    // end of the name or the leading dot.
    const std::vector<std::string> kept_names = {
        ".n.gguf.0123456789abcdef.part",   // another target's
        ".m.gguf.0123456789ABCDEF.part",   // not a name StagedFile gives
        ".m.gguf.01234567.part",
        ".m.gguf.0123456789abcdef.part~",
        "m.gguf.0123456789abcdef.part",
    };
    for (const auto& n : kept_names) test::write_file(at(n), "x");
    const auto victim = home.root() / "victim";
    test::write_file(victim, "precious");
    // The name matches but the entry is a link. It has to stay, and following it must not touch
    // the victim.
    sfs::create_symlink(victim, at(".m.gguf.2222222222222222.part"));
    ASSERT_EQ(::mkfifo(at(".m.gguf.3333333333333333.part").c_str(), 0600), 0);  // must not block
    std::vector<std::string> foreign;
    // Only a privileged process can give a file to another user, so the case of a foreign owner is
    // added just when the test runs as root. Otherwise the list stays empty and its loop below
    // checks nothing.
    if (::geteuid() == 0) {
        test::write_file(at(".m.gguf.4444444444444444.part"), "someone else's");
        ASSERT_EQ(::chown(at(".m.gguf.4444444444444444.part").c_str(), 65534, 65534), 0);
        foreign.push_back(".m.gguf.4444444444444444.part");
    }

    // The count covers just the two unlocked leftovers written at the start; the live, locked,
    // foreign, linked, FIFO and differently named entries are not part of it.
    EXPECT_EQ(fs::remove_stale_staged(target), 2u);
    EXPECT_FALSE(sfs::exists(at(".m.gguf.0123456789abcdef.part")));
    EXPECT_FALSE(sfs::exists(at(".m.gguf.fedcba9876543210.part")));
    EXPECT_TRUE(sfs::exists(live->temp_path()));
    EXPECT_TRUE(sfs::exists(at(".m.gguf.1111111111111111.part")));
    for (const auto& n : kept_names) EXPECT_TRUE(sfs::exists(at(n))) << n;
    for (const auto& n : foreign) EXPECT_TRUE(sfs::exists(at(n))) << n;
    EXPECT_TRUE(sfs::is_symlink(at(".m.gguf.2222222222222222.part")));
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_TRUE(sfs::exists(at(".m.gguf.3333333333333333.part")));
    EXPECT_EQ(test::read_file(target), "the model");

    // The live one is written on and committed as if nothing happened.
    ASSERT_TRUE(live->write("new model").ok());
    ASSERT_TRUE(live->commit().ok());
    EXPECT_EQ(test::read_file(target), "new model");

    // A long target name is cut the same way as when the staged file was made.
    const auto long_target = dir / (std::string(250, 'a') + ".gguf");
    auto f = fs::StagedFile::create(long_target);
    ASSERT_TRUE(f.ok()) << f.error();
    const auto name = f->temp_path();
    // Discarding drops the lock and the file; the test then writes the same name again without a
    // lock, which is the state after a killed run.
    f->discard();
    test::write_file(name, "x");  // as a killed run would have left it
    EXPECT_EQ(fs::remove_stale_staged(long_target), 1u);
    EXPECT_FALSE(sfs::exists(name));
}

// An orderly exit removes what is being written and refuses new staged files; it is the end
// of the process, so it runs in a child.
TEST(StagedFile, OrderlyExitRemovesFilesInFlight) {
    test::TempHome home;
    const auto target = home.root() / "m.gguf";
    // Runs in the child, where a gtest failure would not reach the parent. Each step therefore
    // returns its own code, and the exit status tells which one failed; 0 means all passed.
    const auto run = [&] {
        auto a = fs::StagedFile::create(target);
        auto b = fs::StagedFile::create(home.root() / "code.json");
        if (!a || !b || !a->write("half").ok()) return 2;
        const auto pa = a->temp_path();
        const auto pb = b->temp_path();
        fs::discard_staged_in_flight();
        if (sfs::exists(pa) || sfs::exists(pb)) return 3;
        // The file object still exists but its temporary file is gone. Commit has to report the
        // cancellation and must not create the target, which the next check confirms.
        auto c = a->commit();
        if (c.ok() || c.error() != "Operation canceled (os error 125)") return 4;
        if (sfs::exists(target)) return 5;
        // The refusal lasts: after the discard, new staged files fail as well, so nothing can be
        // left behind between the cleanup and the end of the process.
        auto d = fs::StagedFile::create(target);
        if (d.ok() || d.error() != "Operation canceled (os error 125)") return 6;
        if (entries(home.root()).size() != 2) return 7;  // home, tmp
        return 0;
    };
    // run() is evaluated first, so its staged files are destroyed before _exit ends the child.
    // _exit skips exit handlers and static destructors, which belong to the parent's test run.
    EXPECT_EXIT(_exit(run()), ::testing::ExitedWithCode(0), "");
}

// Names from outside never block an open and never reach a FIFO, a device or a folder.
TEST(OpenRegular, OnlyRegularFilesOpenAndNothingBlocks) {
    test::TempHome home;
    const auto plain = home.tmp() / "notes.txt";
    test::write_file(plain, "abc");
    const auto fifo = home.tmp() / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto to_zero = home.tmp() / "zero.txt";
    // The link is followed, as the link to the plain file shows, so the type check has to apply to
    // what was opened and not to the name.
    sfs::create_symlink("/dev/zero", to_zero);
    const auto to_plain = home.tmp() / "link.txt";
    sfs::create_symlink(plain, to_plain);

    struct Case {
        sfs::path path;
        int flags;
        const char* error;  // nullptr: opens
    };
    // A FIFO fails in two ways. A non-blocking open for reading succeeds without a writer, so the
    // type check refuses it; one for writing without a reader fails in the system call with error
    // 6. The last path is built with its length, 9 + 1 + 3 = 13, to keep the NUL: a C call would
    // stop there and open "notes.txt" although the full name ends in ".md".
    const Case cases[] = {
        {plain, O_RDONLY, nullptr},
        {to_plain, O_RDONLY, nullptr},
        {fifo, O_RDONLY, "not a regular file"},
        {fifo, O_WRONLY | O_APPEND, "No such device or address (os error 6)"},
        {to_zero, O_RDONLY, "not a regular file"},
        {home.tmp(), O_RDONLY, "not a regular file"},
        {home.tmp() / "missing.txt", O_RDONLY, "No such file or directory (os error 2)"},
        {sfs::path(std::string("notes.txt\0.md", 13)), O_RDONLY, "path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto fd = fs::open_regular(c.path, c.flags);
        if (!c.error) {
            ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error();
            char buf[8];
            EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 3) << c.path;  // blocking mode again
        } else {
            ASSERT_FALSE(fd.ok()) << c.path;
            EXPECT_EQ(fd.error(), c.error) << c.path;
        }
    }
}

TEST(RemoveOnExit, RemovesUnlessKept) {
    test::TempHome home;
    const auto a = home.tmp() / "a", b = home.tmp() / "b";
    test::write_file(a, "x");
    test::write_file(b, "x");
    {
        // Both guards end at the brace, and keep() disarms just rb, so the two files show both
        // outcomes of the same scope exit.
        fs::RemoveOnExit ra(a), rb(b);
        rb.keep();
    }
    EXPECT_FALSE(sfs::exists(a));
    EXPECT_TRUE(sfs::exists(b));
}

// A folder goes with everything in it; links in it go as links, never what they point to.
TEST(RemoveOnExit, FolderGoesWholeAndLinksAsLinks) {
    test::TempHome home;
    const auto outside = home.root() / "outside";
    test::write_file(outside / "keep.txt", "keep");
    const auto tree = home.tmp() / "run";
    test::write_file(tree / "a/b/c/deep.txt", "x");
    test::write_file(tree / "top.txt", "x");
    sfs::create_directories(tree / "empty");
    sfs::create_symlink(outside / "keep.txt", tree / "a/file-link");
    // A removal that descended through this link would delete keep.txt outside the tree, so the
    // content check at the end covers it.
    sfs::create_directory_symlink(outside, tree / "a/b/folder-link");
    {
        // The guard needs a name to live until the brace; a discarded temporary would remove the
        // folder within this statement.
        const auto r = fs::RemoveOnExit::folder(tree);
    }
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as existing.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
}

TEST(Base64,  DescribesTheFault) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: decodes
    };
    // The inputs vary "aGVsbG8=", the encoding of "hello". A bad symbol is reported before a bad
    // length: the two inputs with a newline have 9 characters, yet the error names symbol 10 and
    // its offset. In "aGVsbG9=" the last group carries 18 bits for 2 bytes, so the low two bits of
    // its third symbol must be zero: "8" is 60 (111100) and passes, "9" is 61 (111101) and is
    // refused.
    const Case cases[] = {
        {"aGVsbG8=", nullptr},
        {"", nullptr},
        {"aGVsbG8", "Invalid input length."},
        {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
        {"aGVsbG8=\n", "Invalid symbol 10, offset 8."},
        {"aG=sbG8=", "Invalid symbol 115, offset 3."},
        {"aGVsbG8-", "Invalid symbol 45, offset 7."},
        {"aGVsb===", "Invalid padding."},
        {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
    };
    for (const auto& c : cases) {
        auto r = crypto::base64_decode(c.in);
        if (!c.want) {
            EXPECT_TRUE(r.ok()) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error(), c.want) << c.in;
        }
    }
    EXPECT_EQ(crypto::base64_decode("aGVsbG8=").value(), "hello");
}

}  // namespace
}  // namespace zarnik
