// The statistics saves on a thread of their own: a failed save leaves the old
// file whole and is logged, a save in progress is waited for, never two run at
// once, and nothing counted between two saves is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fs/replacing_writer.hpp"
#include "app/stats_saver.hpp"
#include "core/server.hpp"
#include "stats/stats_file.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

struct SaverFixture : ::testing::Test {
    testing::TempDir dir;
    Server server{Settings{}, 42};
    std::vector<std::string> log;

    SaverFixture() {
        server.set_log_sink([this](const std::string& line) { log.push_back(line); });
    }
    void count_a_game(const char* map) {
        const uint8_t houses[] = {0, 1};
        GameStats counted = server.stats();
        counted.count_game(1767614400, 0, map, houses);
        server.load_stats(std::move(counted));
        server.mark_stats_changed();
    }
    GameStats on_disk(const std::string& path) const {
        std::string text;
        GameStats read;
        EXPECT_EQ(read_text_file(path, text), ReadResult::ok);
        EXPECT_TRUE(parse_stats_json(text, read));
        return read;
    }
};

// A writer that holds the save until released, to stand for a slow disk.
struct HeldWriter {
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    StatsSaver::Writer writer() {
        return [this](const std::string& path, const GameStats& stats, std::string&) {
            most_at_once = std::max(most_at_once.load(), ++running);
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool ok = write_file_replacing(path, stats_to_json(stats));
            --running;
            return ok;
        };
    }
};

TEST_F(SaverFixture, AFailedSaveLeavesTheOldFileWholeAndIsLoggedAndRetried) {
    const std::string path = dir.path + "/stats.json";
    StatsSaver saver(path);
    count_a_game("first");
    ASSERT_TRUE(saver.start(server));
    saver.wait(server);
    ASSERT_TRUE(log.empty());
    const GameStats first = server.stats();

    // The temporary file cannot be created: the save fails before the rename.
    std::filesystem::create_directory(path + ".tmp");
    count_a_game("second");
    ASSERT_TRUE(saver.start(server));
    saver.wait(server);
    EXPECT_EQ(log, std::vector<std::string>{"cannot write " + path + ": " + path + ".tmp: is a directory"});
    EXPECT_EQ(on_disk(path), first);
    EXPECT_TRUE(server.stats_dirty()) << "what failed must go into the next save";

    std::filesystem::remove(path + ".tmp");
    ASSERT_TRUE(saver.start(server));
    saver.wait(server);
    EXPECT_EQ(on_disk(path), server.stats());
    EXPECT_FALSE(server.stats_dirty());
}

TEST_F(SaverFixture, OneSaveAtATimeAndNothingCountedMeanwhileIsLost) {
    const std::string path = dir.path + "/stats.json";
    HeldWriter held;
    StatsSaver saver(path, held.writer());
    count_a_game("first");
    ASSERT_TRUE(saver.start(server));
    EXPECT_FALSE(server.stats_dirty());

    // Counted while the save is on its way to the disk: the running save does
    // not hold it, a second one is not started, and the change stays dirty.
    count_a_game("second");
    const GameStats later = server.stats();
    EXPECT_FALSE(saver.start(server));
    saver.collect(server);  // not finished: nothing to take
    EXPECT_TRUE(saver.busy());

    held.release = true;
    saver.wait(server);
    EXPECT_TRUE(server.stats_dirty());
    EXPECT_NE(on_disk(path), later);
    ASSERT_TRUE(saver.start(server));
    saver.wait(server);
    EXPECT_EQ(on_disk(path), later);
    EXPECT_EQ(held.most_at_once.load(), 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(SaverFixture, WaitReturnsOnlyOnceTheSaveInProgressIsOnDisk) {
    const std::string path = dir.path + "/stats.json";
    HeldWriter held;
    StatsSaver saver(path, held.writer());
    count_a_game("only");
    ASSERT_TRUE(saver.start(server));
    std::thread releaser([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.release = true;
    });
    saver.wait(server);  // the stop sequence's wait
    releaser.join();
    EXPECT_FALSE(saver.busy());
    EXPECT_EQ(on_disk(path), server.stats());
}

TEST_F(SaverFixture, NoPathOrNoChangeStartsNothing) {
    StatsSaver none("");
    count_a_game("x");
    EXPECT_FALSE(none.start(server));
    EXPECT_TRUE(server.stats_dirty());

    StatsSaver saver(dir.path + "/stats.json");
    server.mark_stats_saved();
    EXPECT_FALSE(saver.start(server));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/stats.json"));
}

}  // namespace
}  // namespace quorvane
