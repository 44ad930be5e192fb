#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stats/stats_file.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class StatsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-stats-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void put(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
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

TEST_F(StatsFileTest, ReplacingWritesExactBytesAndLeavesNoTemporaryFile) {
    const std::string target = path("stats.json");
    const std::string bytes("binary\0\r\n\xff", 10);
    ASSERT_TRUE(write_file_replacing(target, bytes));
    EXPECT_EQ(get(target), bytes);

    put(target + ".tmp", std::string(100'000, 'x'));  // left by an earlier failed save
    ASSERT_TRUE(write_file_replacing(target, "second"));
    EXPECT_EQ(get(target), "second");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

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
             put(path("plain"), "plain text");
             return path("plain/stats.json");
         },
         "plain"},
        {"temporary file cannot be created",
         [&] {
             put(path("a.json"), "old a");
             fs::create_directory(path("a.json.tmp"));
             return path("a.json");
         },
         "a.json"},
        {"rename fails: target is a directory",
         [&] {
             fs::create_directories(path("b.json/inner"));
             put(path("b.json/inner/keep"), "kept");
             return path("b.json");
         },
         "b.json/inner/keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.prepare();
        const std::string before = c.survivor ? get(path(c.survivor)) : "";
        EXPECT_FALSE(write_file_replacing(target, "new"));
        if (c.survivor) {
            EXPECT_EQ(get(path(c.survivor)), before);
        }
        if (fs::is_regular_file(target + ".tmp")) ADD_FAILURE() << "temporary file left behind";
    }
}

TEST_F(StatsFileTest, ReadOnlyDirectoryRefusesTheSave) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    const std::string target = path("ro/stats.json");
    fs::create_directory(path("ro"));
    put(target, "old");
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    bool dirty = true;
    EXPECT_FALSE(save_stats(target, some_stats(), dirty));
    EXPECT_TRUE(dirty);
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
    EXPECT_EQ(read_text_file(path("plain/below"), out), ReadResult::error);
    EXPECT_EQ(out, "untouched");

    EXPECT_EQ(read_text_file(path("full"), out), ReadResult::ok);
    EXPECT_EQ(out, get(path("full")));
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
