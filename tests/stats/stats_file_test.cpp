/*
 * Runs the saving and loading of the statistics file against a real file system, with a new
 * directory for each test. Some tests call write_file_replacing and read_text_file directly and
 * look at bytes, modes, links and leftover temporary files. Others go through save_stats and
 * load_stats and check the dirty flag, the outcome and the warning or reason text. Cases that rely
 * on permission bits are skipped for root or run in a child process that gives root up. The umask
 * and the working directory belong to the whole process, so they are put back before the results
 * are checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fs/replacing_writer.hpp"
#include "stats/stats_file.hpp"
#include "support/hostile_files.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class StatsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable string; dir_ is set only
        // once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "qv-stats-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overloads that take an error code do not throw on file system errors, so a failed
        // cleanup cannot fail a test. Owner rights are added to dir_ alone: a test that narrows a
        // subdirectory has to widen it again itself.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The temporary stream is flushed and closed at the end of the statement, so a read after this
    // call sees the bytes. A failed open or write goes unreported.
    static void put(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A file that cannot be opened gives an empty string, just as an empty file does.
    static std::string get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

GameStats some_stats() {
    GameStats s;
    s.count_game(1767571200, 0, "Dune", std::vector<uint8_t>{0, 1});
    s.count_duration(600);
    return s;
}

// Synced or not, the replacement is whole and leaves no temporary file.
TEST_F(StatsFileTest, ReplacingWritesExactBytesAndLeavesNoTemporaryFile) {
    for (const Durability durability : {Durability::synced, Durability::unsynced}) {
        SCOPED_TRACE(durability == Durability::synced ? "synced" : "unsynced");
        const std::string target = path(durability == Durability::synced ? "synced.bin" : "unsynced.bin");
        // The explicit length keeps the bytes after the NUL: 6 letters, NUL, CR, LF and 0xff make
        // 10. Without it the string would end after "binary".
        const std::string bytes("binary\0\r\n\xff", 10);
        // The span only points into the string it is given, so that string must outlive the write.
        const auto raw = [](const std::string& text) {
            return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        };
        ASSERT_TRUE(write_file_replacing(target, raw(bytes), NewFileMode{}, nullptr, nullptr, durability));
        EXPECT_EQ(get(target), bytes);

        // The leftover is far longer than the 6 bytes saved next, so reusing it without truncation
        // would show as a tail of x.
        put(target + ".tmp", std::string(100'000, 'x'));  // left by an earlier failed save
        const std::string second = "second";
        ASSERT_TRUE(write_file_replacing(target, raw(second), NewFileMode{}, nullptr, nullptr, durability));
        EXPECT_EQ(get(target), "second");
        EXPECT_FALSE(fs::exists(target + ".tmp"));
    }
}

// The new file's mode: the umask takes bits from a default one, never from
// an exact one, and neither keeps the mode of the file it replaces.
TEST_F(StatsFileTest, ReplacingSetsTheModeAskedForUnderTheUmask) {
    struct Case {
        NewFileMode mode;
        mode_t umask;
        unsigned expected;
    };
    // A default mode loses the umask bits: 0644 under 077 gives 0600. An exact mode ignores them:
    // 0640 under 077 stays 0640.
    const Case cases[] = {
        {{0644, false}, 022, 0644}, {{0644, false}, 077, 0600}, {{0600, true}, 022, 0600},
        {{0600, true}, 0, 0600},    {{0640, true}, 077, 0640},
    };
    const std::string text = "x";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (const Case& c : cases) {
        // to_string prints decimal, so mode 0644 shows up as 420 and umask 022 as 18.
        SCOPED_TRACE("mode " + std::to_string(c.mode.bits) + " exact " + std::to_string(c.mode.exact) + " umask " +
                     std::to_string(c.umask));
        const std::string target = path("moded");
        put(target, "older");
        // 0666 is the expected mode of no case, so a mode carried over from the old file would be
        // noticed.
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        // The result is kept in a variable and asserted only after the old mask is back, since a
        // failing ASSERT returns at once and would leave the changed mask to later tests.
        const mode_t old_mask = ::umask(c.umask);
        const bool ok = write_file_replacing(target, bytes, c.mode);
        ::umask(old_mask);
        ASSERT_TRUE(ok);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those fails too.
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        EXPECT_EQ(get(target), "x");
    }
}

// A file larger than one written stretch arrives whole and in order.
TEST_F(StatsFileTest, ReplacingWritesAFileLargerThanOneStretchWhole) {
    // Twice 8 MiB plus 12345 is 16789561 bytes, so the end is not on an 8 MiB boundary.
    std::string big((size_t{8} << 20) * 2 + 12345, '\0');
    // Each byte is taken from bits 24 to 31 of the product, so it follows from its position (index
    // 1 gives 158) and misplaced data shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
    const std::string target = path("big");
    ASSERT_TRUE(write_file_replacing(target, big));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MB strings on a failure.
    EXPECT_TRUE(get(target) == big);
}

// A bare file name has no directory part, so the writer must cope with an empty parent path and
// put the file in the working directory.
TEST_F(StatsFileTest, ReplacingARelativePathSyncsTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    bool ok = write_file_replacing("relative.json", "r");
    fs::current_path(before);
    EXPECT_TRUE(ok);
    EXPECT_EQ(get(path("relative.json")), "r");
}

TEST_F(StatsFileTest, FailedReplacementLeavesTheOldFileIntact) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the target path
        const char* survivor;                  // a file whose content must not change
    };
    const Case cases[] = {
        {"directory missing", [&] { return path("missing/stats.json"); }, nullptr},
        {"parent is a regular file",
         [&] {
             // A regular file in the middle of the path makes the lookup fail, and that file must
             // not be harmed by the attempt.
             put(path("plain"), "plain text");
             return path("plain/stats.json");
         },
         "plain"},
        {"temporary file cannot be created",
         [&] {
             put(path("a.json"), "old a");
             // A directory occupies the temporary name, so no regular file can be opened for
             // writing there.
             fs::create_directory(path("a.json.tmp"));
             return path("a.json");
         },
         "a.json"},
        {"rename fails: target is a directory",
         [&] {
             // A regular file cannot be renamed over a directory. Here the temporary file can
             // already have been written, so this case also shows that it is removed after a late
             // failure.
             fs::create_directories(path("b.json/inner"));
             put(path("b.json/inner/keep"), "kept");
             return path("b.json");
         },
         "b.json/inner/keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preparation has to run first, because it creates the survivor whose content is read
        // on the next line.
        const std::string target = c.prepare();
        const std::string before = c.survivor ? get(path(c.survivor)) : "";
        EXPECT_FALSE(write_file_replacing(target, "new"));
        if (c.survivor) {
            EXPECT_EQ(get(path(c.survivor)), before);
        }
        // Only a regular file counts as a leftover: one case puts a directory at this name on
        // purpose.
        if (fs::is_regular_file(target + ".tmp")) ADD_FAILURE() << "temporary file left behind";
    }
}

TEST_F(StatsFileTest, ALinkAtTheTemporaryNameIsReplacedNeverFollowed) {
    const std::string target = path("stats.json");
    put(path("victim"), "victim");
    fs::create_symlink(path("victim"), target + ".tmp");
    ASSERT_TRUE(write_file_replacing(target, "first"));
    EXPECT_EQ(get(path("victim")), "victim");
    // symlink_status does not follow links, so a link that had been renamed onto the target would
    // be seen as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(get(target), "first");

    // A dangling link: following it would create its target.
    fs::create_symlink(path("made-through-the-link"), target + ".tmp");
    ASSERT_TRUE(write_file_replacing(target, "second"));
    EXPECT_FALSE(fs::exists(path("made-through-the-link")));
    EXPECT_EQ(get(target), "second");
    // A plain exists follows links and would call a dangling one absent; the status of the link
    // itself reveals it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));
}

TEST_F(StatsFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
    for (const auto& c : quorvane::testing::hostile_files(STATS_FILE_MAX_BYTES, "64 MiB")) {
        SCOPED_TRACE(c.name);
        const std::string file = c.make(dir_.string());
        std::string out = "untouched";
        std::string reason;
        EXPECT_EQ(read_text_file(file, out, &reason), ReadResult::error);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(out, "untouched");
        GameStats stats;
        // Cleared so that the second check cannot pass on the text left by read_text_file.
        reason.clear();
        EXPECT_EQ(load_stats(file, stats, &reason), LoadOutcome::cannot_read);
        EXPECT_EQ(reason, c.reason);
    }
}

// In a child process that may write the directory but not read it (as
// nobody when the test runs as root): two saves, which both replace the
// file; only the first brings a warning. The child reports through its exit code.
TEST_F(StatsFileTest, ADirectoryThatCannotBeReadStillSavesAndWarnsOnce) {
    constexpr uid_t NOBODY = 65534;
    const std::string sub = path("write-only");
    // Mode 0300 lets the owner create, rename and enter, but not open the directory for reading,
    // which syncing it needs.
    ASSERT_EQ(::mkdir(sub.c_str(), 0300), 0);
    if (::geteuid() == 0) {
        // mkdtemp creates dir_ for its owner alone, so the other user needs the search bit to
        // reach the subdirectory.
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
        ASSERT_EQ(::chown(sub.c_str(), NOBODY, NOBODY), 0);
    }
    const std::string target = sub + "/stats.json";
    const GameStats stats = some_stats();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit ends the child without running the exit handlers and stream flushes it
        // inherited from the test program.
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(10);
        const std::string expected = "warning: statistics saved to " + target + ", but cannot sync its directory " +
                                     sub + ": permission denied (a crash may bring back an older file; said once)";
        for (int save = 0; save < 2; ++save) {
            // Both strings and flags start afresh in each round, so the second save must itself
            // leave the warning empty. A directory that cannot be synced still counts as saved and
            // clears the flag.
            bool dirty = true;
            std::string warning;
            if (!save_stats(target, stats, dirty, &warning)) ::_exit(20 + save);
            if (dirty) ::_exit(30 + save);
            if (warning != (save == 0 ? expected : std::string())) ::_exit(40 + save);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "20+n: save n failed, 30+n: still dirty, 40+n: wrong warning";
    ::chmod(sub.c_str(), 0700);
    // The subdirectory has just been opened to 0700, because remove_all must be able to list it in
    // TearDown.
    EXPECT_EQ(get(target), stats_to_json(stats));
}

TEST_F(StatsFileTest, ReadOnlyDirectoryRefusesTheSave) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    const std::string target = path("ro/stats.json");
    fs::create_directory(path("ro"));
    put(target, "old");
    // Read and search remain, so the old file can be found, but no new entry can be created beside
    // it.
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    bool dirty = true;
    EXPECT_FALSE(save_stats(target, some_stats(), dirty));
    EXPECT_TRUE(dirty);
    // Write permission comes back here so that TearDown can delete the file.
    fs::permissions(path("ro"), fs::perms::owner_all);
    EXPECT_EQ(get(target), "old");
}

TEST_F(StatsFileTest, ReadTextFileTellsMissingFromUnreadable) {
    put(path("empty"), "");
    put(path("full"), "abc\r\n\0z");
    put(path("plain"), "x");

    std::string out = "untouched";
    EXPECT_EQ(read_text_file(path("nothing"), out), ReadResult::missing);
    EXPECT_EQ(read_text_file(dir_.string(), out), ReadResult::error);
    // A path that runs through a regular file is an error rather than a missing file, although
    // nothing exists there.
    EXPECT_EQ(read_text_file(path("plain/below"), out), ReadResult::error);
    EXPECT_EQ(out, "untouched");

    EXPECT_EQ(read_text_file(path("full"), out), ReadResult::ok);
    EXPECT_EQ(out, get(path("full")));
    // An empty file is a success and replaces the text of the previous read.
    EXPECT_EQ(read_text_file(path("empty"), out), ReadResult::ok);
    EXPECT_EQ(out, "");

    const std::string big(300'000, 'q');
    put(path("big"), big);
    EXPECT_EQ(read_text_file(path("big"), out), ReadResult::ok);
    EXPECT_EQ(out, big);
}

TEST_F(StatsFileTest, ReadTextFileReportsPermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    put(path("secret"), "x");
    fs::permissions(path("secret"), fs::perms::none);
    std::string out;
    EXPECT_EQ(read_text_file(path("secret"), out), ReadResult::error);
    GameStats stats;
    EXPECT_EQ(load_stats(path("secret"), stats), LoadOutcome::cannot_read);
}

TEST_F(StatsFileTest, LoadOutcomes) {
    GameStats written = some_stats();
    ASSERT_TRUE(write_file_replacing(path("good.json"), stats_to_json(written)));
    put(path("bad.json"), "{\"version\": 2}");
    put(path("empty.json"), "");

    struct Case {
        std::string file;
        LoadOutcome outcome;
    } cases[] = {
        {path("missing.json"), LoadOutcome::no_file},
        {dir_.string(), LoadOutcome::cannot_read},
        {path("bad.json"), LoadOutcome::not_readable},
        {path("empty.json"), LoadOutcome::not_readable},
        {path("good.json"), LoadOutcome::loaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        GameStats stats;
        // A marker value: it must survive each load that fails and be overwritten by the one that
        // succeeds.
        stats.total = 77;
        EXPECT_EQ(load_stats(c.file, stats), c.outcome);
        if (c.outcome == LoadOutcome::loaded) {
            EXPECT_EQ(stats, written);
        } else {
            EXPECT_EQ(stats.total, 77u);
        }
    }
    // A file that did not load is left on disk as it was.
    EXPECT_EQ(get(path("bad.json")), "{\"version\": 2}");
}

TEST_F(StatsFileTest, SaveWritesOnlyWhenDirtyAndKeepsTheFlagOnFailure) {
    const GameStats stats = some_stats();
    const std::string target = path("stats.json");

    bool dirty = true;
    EXPECT_TRUE(save_stats("", stats, dirty));  // no file configured
    EXPECT_TRUE(dirty);

    // With a clear flag the call reports success without creating the file.
    dirty = false;
    EXPECT_TRUE(save_stats(target, stats, dirty));
    EXPECT_FALSE(fs::exists(target));

    dirty = true;
    EXPECT_TRUE(save_stats(target, stats, dirty));
    EXPECT_FALSE(dirty);
    EXPECT_EQ(get(target), stats_to_json(stats));

    // The directory vanishes: each save fails and keeps the flag, until it is back.
    const std::string moved = path("sub/stats.json");
    dirty = true;
    // Saving does not create the missing parent directory. Since the flag stays set, a later call
    // tries again without any new game being counted.
    EXPECT_FALSE(save_stats(moved, stats, dirty));
    EXPECT_TRUE(dirty);
    EXPECT_FALSE(save_stats(moved, stats, dirty));
    EXPECT_TRUE(dirty);
    fs::create_directory(path("sub"));
    EXPECT_TRUE(save_stats(moved, stats, dirty));
    EXPECT_FALSE(dirty);

    GameStats loaded;
    EXPECT_EQ(load_stats(moved, loaded), LoadOutcome::loaded);
    EXPECT_EQ(loaded, stats);
}

}  // namespace
}  // namespace quorvane
