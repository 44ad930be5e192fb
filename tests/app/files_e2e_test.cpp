// The built binary against hostile settings and statistics files: special
// files, oversized files, a NUL in the path, a second server on the same
// statistics file, a link planted at the temporary file, and a directory that
// may be written but not read.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings_file.hpp"
#include "one_game.hpp"
#include "server_process.hpp"
#include "stats/stats_file.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string PREFIX = "quorvane-server: ";

std::vector<std::string> on_loopback(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(free_udp_port()), "--set", "bind=127.0.0.1"});
    return args;
}

TEST(FilesE2e, ASpecialOrOversizedFileEndsStartUpWithTheReason) {
    struct Use {
        const char* name;
        size_t limit;
        const char* limit_text;
        std::vector<std::string> (*args)(const std::string& path);
    };
    const Use uses[] = {
        {"settings file", SETTINGS_FILE_MAX_BYTES, "1 MiB",
         [](const std::string& path) { return on_loopback({"--config", path}); }},
        {"statistics file", STATS_FILE_MAX_BYTES, "64 MiB",
         [](const std::string& path) { return on_loopback({"--set", "stats_file=" + path}); }},
    };
    for (const Use& use : uses) {
        for (const HostileFile& c : hostile_files(use.limit, use.limit_text)) {
            SCOPED_TRACE(std::string(use.name) + ": " + c.name);
            TempDir dir;
            const std::string path = c.make(dir.path);
            // Bounded: a reader that blocks on the FIFO or reads /dev/zero for ever fails here.
            const RunResult r = run_server_binary(use.args(path), 5000);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, PREFIX + "cannot read " + path + ": " + c.reason + "\n");
            EXPECT_EQ(r.err.find("listening"), std::string::npos);
        }
    }
    // No lock file was left beside a device on the way.
    EXPECT_FALSE(fs::exists("/dev/zero.lock"));
}

TEST(FilesE2e, ANulByteInTheStatisticsPathIsABadSetting) {
    TempDir dir;
    const std::string conf = dir.file("nul.conf", "stats_file = " + dir.path + "/stats.json" + std::string(1, '\0') + "x\n");
    const RunResult r = run_server_binary(on_loopback({"--config", conf}), 5000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, PREFIX + conf + ":1: stats_file: expected a path without NUL bytes\n");
    EXPECT_FALSE(fs::exists(dir.path + "/stats.json"));
}

TEST(FilesE2e, ASecondServerOnTheSameStatisticsFileRefusesToStart) {
    TempDir dir;
    const std::string path = dir.path + "/stats.json";
    const std::string refusal =
        PREFIX + "statistics file " + path + " is in use by another server (" + path + ".lock is locked)\n";
    uint16_t first_port = 0;
    auto first = start_server({"--set", "stats_file=" + path}, first_port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(count_one_game(first_port));

    const RunResult second = run_server_binary(on_loopback({"--set", "stats_file=" + path}), 5000);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, refusal);

    // The same file named another way is the same file.
    ServerProcess::Options in_dir;
    in_dir.working_dir = dir.path;
    const RunResult relative = run_server_binary(on_loopback({"--set", "stats_file=stats.json"}), 5000, in_dir);
    EXPECT_EQ(relative.exit_code, 1);
    EXPECT_EQ(relative.err, PREFIX + "statistics file stats.json is in use by another server (stats.json.lock is locked)\n");

    // The first server kept running and saves its game at stop; then the file is free again.
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(3000), 0);
    EXPECT_NE(read_file(path).find("\"total\": 1"), std::string::npos);

    uint16_t port = 0;
    auto next = start_server({"--set", "stats_file=" + path}, port);
    ASSERT_TRUE(next);
    EXPECT_NE(next->err().find("statistics loaded from " + path), std::string::npos);
    // A server that is killed holds no lock afterwards.
    next->send_signal(SIGKILL);
    EXPECT_EQ(next->wait_exit(3000), 128 + SIGKILL);
    auto after_kill = start_server({"--set", "stats_file=" + path}, port);
    ASSERT_TRUE(after_kill);
    after_kill->send_signal(SIGTERM);
    EXPECT_EQ(after_kill->wait_exit(3000), 0);
}

TEST(FilesE2e, WhateverHoldsTheTemporaryNameIsReplacedNeverFollowed) {
    struct Case {
        const char* name;
        // Plants something at `tmp`; returns the path a followed link would write (or empty).
        std::string (*plant)(const std::string& dir, const std::string& tmp);
        bool victim_exists;  // the link's target exists, holding "victim"
    };
    const Case cases[] = {
        {"a link to another file",
         [](const std::string& dir, const std::string& tmp) {
             const std::string victim = dir + "/victim";
             std::ofstream(victim) << "victim";
             fs::create_symlink(victim, tmp);
             return victim;
         },
         true},
        {"a link to a file that does not exist yet",
         [](const std::string& dir, const std::string& tmp) {
             fs::create_symlink(dir + "/created-through-the-link", tmp);
             return dir + "/created-through-the-link";
         },
         false},
        {"a stale temporary file",
         [](const std::string&, const std::string& tmp) {
             std::ofstream(tmp) << std::string(100000, 'x');
             return std::string();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path + "/stats.json";
        const std::string victim = c.plant(dir.path, path + ".tmp");
        uint16_t port = 0;
        auto server = start_server({"--set", "stats_file=" + path}, port);
        ASSERT_TRUE(server);
        ASSERT_TRUE(count_one_game(port));
        server->send_signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(3000), 0);
        EXPECT_EQ(server->err().find("cannot write"), std::string::npos) << server->err();

        if (!victim.empty()) {
            if (c.victim_exists) {
                EXPECT_EQ(read_file(victim), "victim");
            } else {
                EXPECT_FALSE(fs::exists(victim));
            }
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_NE(read_file(path).find("\"total\": 1"), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    }
}

TEST(FilesE2e, ADirectoryThatCanBeWrittenButNotReadStillSaves) {
    // Root reads every directory, so the server runs as nobody there.
    constexpr uid_t NOBODY = 65534;
    TempDir dir;
    const std::string stats_dir = dir.path + "/write-only";
    ASSERT_EQ(::mkdir(stats_dir.c_str(), 0700), 0);
    ServerProcess::Options options;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(dir.path.c_str(), 0711), 0);
        ASSERT_EQ(::chown(stats_dir.c_str(), NOBODY, NOBODY), 0);
        options.run_as = NOBODY;
        // A copy that nobody can reach wherever the build tree lies (a
        // checkout under a private directory, say).
        options.binary = dir.path + "/quorvane-server";
        fs::copy_file(SERVER_BINARY, options.binary);
        fs::permissions(options.binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_EQ(::chmod(stats_dir.c_str(), 0300), 0);  // write and search, no read
    const std::string path = stats_dir + "/stats.json";

    uint16_t port = 0;
    auto server = start_server({"--set", "stats_file=" + path}, port, options);
    ASSERT_TRUE(server);
    ASSERT_TRUE(count_one_game(port));
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);

    const std::string& err = server->err();
    EXPECT_EQ(err.find("cannot write"), std::string::npos) << err;
    const std::string warning = PREFIX + "warning: statistics saved to " + path + ", but cannot sync its directory " +
                                stats_dir + ": permission denied (a crash may bring back an older file; said once)\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    ::chmod(stats_dir.c_str(), 0700);
    EXPECT_NE(read_file(path).find("\"total\": 1"), std::string::npos);
}

// A state file that the server may read but neither remove nor rename (its
// directory is not the server's to write): loading it would bring the same
// rooms back at every start, over whatever happened in between, so the
// server starts empty and says why, and leaves the file as it was.
TEST(FilesE2e, AStateFileThatCannotBeRemovedIsNotLoaded) {
    constexpr uid_t NOBODY = 65534;
    TempDir dir;
    const std::string state_dir = dir.path + "/state";
    ASSERT_EQ(::mkdir(state_dir.c_str(), 0755), 0);
    const std::string path = state_dir + "/state.bin";
    {
        uint16_t port = 0;
        auto first = start_server({"--set", "state_file=" + path}, port);
        ASSERT_TRUE(first);
        ASSERT_TRUE(count_one_game(port));
        first->send_signal(SIGTERM);
        ASSERT_EQ(first->wait_exit(3000), 0) << first->err();
    }
    const std::string saved = read_file(path);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // readable by the server below, whoever it runs as

    ServerProcess::Options options;
    if (::geteuid() == 0) {  // root may remove anything, so the server runs as nobody
        ASSERT_EQ(::chmod(dir.path.c_str(), 0711), 0);
        options.run_as = NOBODY;
        options.binary = dir.path + "/quorvane-server";
        fs::copy_file(SERVER_BINARY, options.binary);
        fs::permissions(options.binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    } else {
        ASSERT_EQ(::chmod(state_dir.c_str(), 0555), 0);
    }
    uint16_t port = 0;
    auto server = start_server({"--set", "state_file=" + path}, port, options);
    ASSERT_TRUE(server);
    EXPECT_NE(server->err().find(PREFIX + "state file " + path +
                                 " cannot be removed or renamed (permission denied): starting empty rather than "
                                 "load it again at the next start\n"),
              std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("state loaded"), std::string::npos) << server->err();
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
    EXPECT_NE(server->err().find(PREFIX + "cannot write " + path + ": " + path + ".tmp: permission denied\n"),
              std::string::npos)
        << server->err();
    ::chmod(state_dir.c_str(), 0755);
    EXPECT_EQ(read_file(path), saved);
}

}  // namespace
}  // namespace quorvane::testing
