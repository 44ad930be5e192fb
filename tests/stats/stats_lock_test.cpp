#include "stats/stats_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::TempDir;

TEST(StatsFileLock, OneHolderAtATimeUntilItIsGone) {
    TempDir dir;
    const std::string path = dir.path + "/stats.json";
    std::string error;
    auto first = std::make_unique<StatsFileLock>();
    ASSERT_TRUE(first->acquire(path, error)) << error;
    EXPECT_TRUE(fs::is_regular_file(path + ".lock"));
    EXPECT_FALSE(fs::exists(path));  // the statistics file itself is not made

    // A second open of the lock file conflicts even within one process.
    StatsFileLock second;
    EXPECT_FALSE(second.acquire(path, error));
    EXPECT_EQ(error, "statistics file " + path + " is in use by another server (" + path + ".lock is locked)");
    EXPECT_FALSE(second.held());

    first.reset();
    EXPECT_TRUE(second.acquire(path, error)) << error;
    EXPECT_TRUE(fs::exists(path + ".lock"));  // left in place, never removed
}

TEST(StatsFileLock, RefusesWhatItCannotSafelyLock) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> make;  // returns the statistics path
        std::string error_after_path;                             // the message, PATH standing for that path
    };
    const std::vector<Case> cases = {
        {"a link planted at the lock file's name",
         [](const std::string& dir) {
             fs::create_symlink(dir + "/elsewhere", dir + "/s.json.lock");
             return dir + "/s.json";
         },
         "cannot lock PATH.lock: too many levels of symbolic links"},
        {"a FIFO at the lock file's name",
         [](const std::string& dir) {
             ::mkfifo((dir + "/s.json.lock").c_str(), 0644);
             return dir + "/s.json";
         },
         "cannot lock PATH.lock: not a regular file"},
        {"a statistics path that is a directory",
         [](const std::string& dir) {
             fs::create_directory(dir + "/s.json");
             return dir + "/s.json";
         },
         "cannot read PATH: is a directory"},
        {"a device as the statistics path", [](const std::string&) { return std::string("/dev/null"); },
         "cannot read PATH: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.make(dir.path);
        StatsFileLock lock;
        std::string error;
        EXPECT_FALSE(lock.acquire(path, error));
        std::string expected = c.error_after_path;
        expected.replace(expected.find("PATH"), 4, path);
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(fs::exists(dir.path + "/elsewhere"));  // nothing made through the link
    }
    EXPECT_FALSE(fs::exists("/dev/null.lock"));
}

// A directory that is missing or cannot be written leaves nothing to protect:
// no save can land there, so the server runs unlocked with a warning and its
// saves report "cannot write" as before.
TEST(StatsFileLock, UnwritableDirectoryRunsUnlockedWithAWarning) {
    TempDir dir;
    const std::string path = dir.path + "/missing/s.json";
    StatsFileLock lock;
    std::string error;
    EXPECT_TRUE(lock.acquire(path, error));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(error, "warning: statistics file " + path + " is not locked: cannot create " + path +
                         ".lock: no such file or directory");
}

}  // namespace
}  // namespace quorvane
