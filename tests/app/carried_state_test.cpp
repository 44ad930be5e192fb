// The state file at start-up and stop: time stamps keep their meaning across
// the restart (the same boot by the monotonic clock, another boot by the wall
// clock), a state older than member_timeout carries no players, and a file
// that cannot be taken whole is renamed aside.

#include "app/carried_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/server.hpp"
#include "core/server_fixture.hpp"
#include "core/state_capture.hpp"
#include "core/state_file.hpp"
#include "support/temp_dir.hpp"
#include "captured_log.hpp"

namespace quorvane::testing {
namespace {

std::string this_boot() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A lobby with a joiner, a server-wide count, and its state file in a fresh directory.
struct Restart : ServerFixture {
    TempDir dir;
    Endpoint host_at = ep(10, 0, 0, 1, 1000), joiner_at = ep(10, 0, 0, 2, 2000);
    Restart() {
        settings.state_file = dir.path + "/state.bin";
        make();
        const auto state = host(host_at, host_message(11));
        join(joiner_at, join_message(12, state->room_code));
    }
    // The image as a process would have saved it, with these save clocks.
    StateImage image(uint64_t core_ms, const std::string& boot, uint64_t monotonic_ms, int64_t wall_ms) const {
        StateImage s = capture_state(*server);
        s.saved_core_ms = core_ms;
        s.boot_id = boot;
        s.saved_monotonic_ms = monotonic_ms;
        s.saved_wall_ms = wall_ms;
        return s;
    }
    // Loads into a fresh server; the clock it sets.
    CoreClock load(Server& fresh, bool expect_ok = true) const {
        CoreClock clock;
        EXPECT_EQ(load_carried_state(settings, fresh, clock), expect_ok);
        return clock;
    }
};

TEST(CarriedState, SavedAtStopAndLoadedAtStartInTheSameBootKeepsTheClock) {
    Restart r;
    CoreClock old_clock;
    old_clock.offset_ms = 1234567;  // the old process ran with an offset of its own
    capture_log();
    save_carried_state(r.settings, *r.server, old_clock);
    Server fresh(r.settings, 5);
    const CoreClock clock = r.load(fresh);
    const std::string log = captured_log();
    EXPECT_EQ(clock.offset_ms, old_clock.offset_ms);
    EXPECT_EQ(fresh.rooms().size(), 1u);
    EXPECT_EQ(fresh.rooms().players(), 2u);
    EXPECT_EQ(fresh.rooms().fault(), "");
    EXPECT_NE(log.find("quorvane-server: state saved to " + r.settings.state_file + ": 1 rooms, 2 members, 2 clients in "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("quorvane-server: state loaded from " + r.settings.state_file +
                       ": 1 rooms, 2 members, 2 clients (saved 0."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" s ago, same boot) in "), std::string::npos);
    // Taken once: a crash of this process must not bring the state back.
    EXPECT_FALSE(std::filesystem::exists(r.settings.state_file));
}

TEST(CarriedState, TimeStampsAreRebasedByTheTimeThatPassed) {
    struct Case {
        const char* name;
        bool same_boot;
        uint64_t passed_ms;
        size_t rooms_after;
    };
    const Case cases[] = {
        {"same boot, 3 s", true, 3000, 1},
        {"another boot, 10 s", false, 10000, 1},
        {"another boot, past member_timeout", false, 61000, 0},
        {"same boot, past member_timeout", true, 61000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart r;
        const uint64_t core_ms = r.now + 500;
        const uint64_t raw_now = monotonic_ms();
        // The other clock says something absurd: it must not be the one read.
        const StateImage saved =
            c.same_boot ? r.image(core_ms, this_boot(), raw_now - c.passed_ms, 0)
                        : r.image(core_ms, "another-boot", raw_now + 99999999, wall_now_ms() - int64_t(c.passed_ms));
        ASSERT_TRUE(write_state_file(r.settings.state_file, saved));
        Server fresh(r.settings, 5);
        capture_log();
        const CoreClock clock = r.load(fresh);
        const std::string log = captured_log();
        const uint64_t expected_now = core_ms + c.passed_ms;
        EXPECT_GE(clock.now_ms(), expected_now);
        EXPECT_LT(clock.now_ms(), expected_now + 2000);
        EXPECT_EQ(fresh.rooms().size(), c.rooms_after) << log;
        EXPECT_EQ(fresh.counters().rooms_created, 1u);  // the counters always come along
        EXPECT_EQ(fresh.first_seen_ms(), r.server->first_seen_ms());
        EXPECT_EQ(fresh.rooms().fault(), "");
        if (c.rooms_after == 0) {
            EXPECT_NE(log.find("s ago, longer than member_timeout: its 1 rooms are not carried over"), std::string::npos)
                << log;
            EXPECT_EQ(fresh.clients().at(r.host_at.address).memberships, 0);
        } else {
            // The member's silence is what it was at the save plus the time that passed.
            const Member& joiner = *fresh.find_member(r.joiner_at).member;
            EXPECT_EQ(joiner.last_seen_ms, r.server->find_member(r.joiner_at).member->last_seen_ms);
        }
    }
}

TEST(CarriedState, AFileThatCannotBeTakenWholeIsRenamedAsideAndTheServerStartsEmpty) {
    Restart r;
    ASSERT_TRUE(write_state_file(r.settings.state_file, r.image(r.now, "b", 0, 0)));
    const std::string whole = read_file(r.settings.state_file);
    const std::string cut = whole.substr(0, whole.size() / 2);
    r.dir.file("state.bin", cut);
    Server fresh(r.settings, 5);
    capture_log();
    r.load(fresh);
    const std::string log = captured_log();
    EXPECT_EQ(fresh.rooms().size(), 0u);
    EXPECT_TRUE(fresh.clients().empty());
    EXPECT_FALSE(std::filesystem::exists(r.settings.state_file));
    EXPECT_TRUE(std::filesystem::exists(r.settings.state_file + ".rejected"));
    EXPECT_EQ(read_file(r.settings.state_file + ".rejected"), cut);
    EXPECT_EQ(log, "quorvane-server: state file " + r.settings.state_file + " rejected (length " +
                       std::to_string(cut.size()) + " bytes, the header says " + std::to_string(whole.size()) +
                       "): renamed to " + r.settings.state_file + ".rejected, starting empty\n");
}

TEST(CarriedState, NoFileIsAQuietStartAndAnUnreadableOneEndsStartUp) {
    Restart r;
    Server fresh(r.settings, 5);
    capture_log();
    r.load(fresh);
    EXPECT_EQ(captured_log(), "");
    std::filesystem::create_directory(r.settings.state_file);
    capture_log();
    r.load(fresh, false);
    EXPECT_EQ(captured_log(),
              "quorvane-server: cannot read " + r.settings.state_file + ": is a directory\n");
}

// The file holds every player's session and every room's password hash: it
// is the owner's alone, whatever the umask and whatever file it replaces.
TEST(CarriedState, TheFileIsReadableByItsOwnerOnly) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Restart r;
        r.dir.file("state.bin", "an older file");
        ASSERT_EQ(::chmod(r.settings.state_file.c_str(), 0644), 0);
        const mode_t old_mask = ::umask(mask);
        capture_log();
        save_carried_state(r.settings, *r.server, CoreClock{});
        const std::string log = captured_log();
        ::umask(old_mask);
        struct stat info {};
        ASSERT_EQ(::stat(r.settings.state_file.c_str(), &info), 0) << log;
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// A file larger than anything the settings let the server hold is refused
// by its size, before a byte of it is read.
TEST(CarriedState, AFileLargerThanTheSettingsAllowIsRefusedUnread) {
    Restart r;
    r.settings.max_rooms = 10;
    const uint64_t bound = state_limits(r.settings).max_file_bytes();
    r.dir.file("state.bin", "");
    ASSERT_EQ(::truncate(r.settings.state_file.c_str(), off_t(bound + 1)), 0);  // sparse: nothing is written
    Server fresh(r.settings, 5);
    capture_log();
    r.load(fresh);
    const std::string log = captured_log();
    EXPECT_EQ(log, "quorvane-server: state file " + r.settings.state_file + " rejected (" + std::to_string(bound + 1) +
                       " bytes, more than the " + std::to_string(bound) +
                       " that what this server can hold takes): renamed to " + r.settings.state_file +
                       ".rejected, starting empty\n");
    EXPECT_EQ(fresh.rooms().size(), 0u);
}

}  // namespace
}  // namespace quorvane::testing
