// The scheduled housekeeping against a plain full scan: the same random,
// seeded history of hosts, joins, relays, leaves, host updates and ticks runs
// through two servers, one ticked as usual and one whose tick is the full scan
// below. Their event lines, and so their removals and the order of them, must
// be identical, and the rooms left must be the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

uint64_t age_ms(uint64_t now_ms, uint64_t stamp_ms) { return now_ms > stamp_ms ? now_ms - stamp_ms : 0; }

// The reference: every room is looked at, in ascending code; then the three
// lists are applied in their order, then the client records are pruned.
void full_scan_tick(Server& s, uint64_t now_ms) {
    s.see_time(now_ms);
    const uint64_t host_limit = uint64_t(std::max(s.settings().room_idle_timeout, 0)) * 1000;
    const uint64_t member_limit = uint64_t(std::max(s.settings().member_timeout, 0)) * 1000;
    const uint64_t age_limit = uint64_t(std::max(s.settings().room_max_age_hours, 0)) * 3600000;
    std::vector<std::pair<std::string, uint8_t>> timed_out;
    std::vector<std::string> too_old;
    std::vector<std::string> host_silent;
    for (const auto& [code, room] : s.rooms().records()) {
        if (age_ms(now_ms, room.created_ms) > age_limit) {
            too_old.push_back(code);
        } else if (!room.host_gone && age_ms(now_ms, room.members.front().last_seen_ms) > host_limit) {
            host_silent.push_back(code);
        } else {
            for (size_t i = 1; i < room.members.size(); ++i) {
                if (age_ms(now_ms, room.members[i].last_seen_ms) > member_limit) {
                    timed_out.emplace_back(code, room.members[i].slot);
                }
            }
        }
    }
    for (const auto& [code, slot] : timed_out) {
        if (const Room* room = s.rooms().find(code)) s.member_left(*room, slot, "timed out");
    }
    for (const std::string& code : too_old) s.close_room(code, "expired (too old)");
    for (const std::string& code : host_silent) {
        if (const Room* room = s.rooms().find(code)) s.host_left(*room, "expired (host silent)");
    }
    s.prune_clients(now_ms);
}

// A shape of the room set: codes, and per room the attached slots and flags.
std::vector<std::string> shape(const Server& s) {
    std::vector<std::string> out;
    for (const auto& [code, room] : s.rooms()) {
        std::string line = code + (room.host_gone ? " hostless" : "") + (room.game_started ? " game" : "");
        for (const Member& m : room.members) line += " " + std::to_string(m.slot);
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> since(const std::vector<std::string>& log, size_t first) {
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(first, log.size())), log.end()};
}

// A server of `settings` (seed 42, the fixture's wall clock) and the log lines it wrote.
struct Twin {
    explicit Twin(const Settings& settings) : server(std::make_unique<Server>(settings, 42)) {
        server->set_wall_clock([] { return FIXTURE_WALL_S; });
        server->set_log_sink([this](const std::string& line) { log.push_back(line); });
    }
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;

    std::unique_ptr<Server> server;
    std::vector<std::string> log;
};

Settings history_settings() {
    Settings s;
    s.verbose = true;
    s.max_rooms = 40;
    s.max_room_size = 4;
    s.max_rooms_per_ip = 8;
    s.max_clients_per_ip = 16;
    s.room_idle_timeout = 3;
    s.member_timeout = 2;
    s.room_max_age_hours = 1;
    s.control_per_s = 1000;
    s.control_burst = 1000;
    s.join_attempts_per_min = 6000;
    s.relay_packets_per_s = 1000;
    s.reply_total_kbps = 0;
    return s;
}

// (seed, slice): slice 0 ticks whole; any other runs the tick's housekeeping
// in steps of that many, to the end, before the next datagram.
class ExpiryDifferential : public ::testing::TestWithParam<std::tuple<uint64_t, size_t>> {};

void scheduled_tick(Server& s, uint64_t now_ms, size_t slice) {
    if (slice == 0) {
        s.tick(now_ms);
        return;
    }
    // A change of limits first reschedules; the tick then begins once that is done.
    for (int attempt = 0; attempt < 2 && !s.begin_tick(now_ms); ++attempt) {
        while (s.housekeeping(slice)) {
        }
    }
    while (s.housekeeping(slice)) {
    }
}

TEST_P(ExpiryDifferential, ScheduledTickRemovesWhatTheFullScanRemoves) {
    const Settings settings = history_settings();
    Twin scheduled(settings);
    Twin reference(settings);

    const auto [seed, slice] = GetParam();
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Endpoint> endpoints;
    for (uint8_t i = 0; i < 48; ++i) endpoints.push_back(ep(10, 0, i % 12, 1, static_cast<uint16_t>(1000 + i)));
    auto session_of = [](size_t i) { return static_cast<uint64_t>(i + 1); };

    uint64_t now = 5000;
    size_t removals = 0;
    size_t compared = 0;  // log lines already found equal
    for (int step = 0; step < 4000; ++step) {
        const size_t who = pick(endpoints.size());
        const Endpoint from = endpoints[who];
        std::vector<uint8_t> datagram;
        switch (pick(10)) {
            case 0:
            case 1: {
                uint8_t flags = RoomFlags::open;
                if (pick(2)) flags |= RoomFlags::public_;
                if (pick(4) == 0) flags = 0;  // closed: a started game
                datagram = encode_host_room(host_message(session_of(who), flags));
                break;
            }
            case 2:
            case 3: {
                const auto& records = reference.server->rooms().records();
                if (records.empty()) break;
                auto room = records.begin();
                std::advance(room, static_cast<std::ptrdiff_t>(pick(records.size())));
                datagram = encode_join_room(join_message(session_of(who), room->first));
                break;
            }
            case 4:
            case 5:
            case 6:
                datagram = encode_relay_send(session_of(who), static_cast<uint8_t>(pick(4)),
                                                     std::vector<uint8_t>{1, 2, 3});
                break;
            case 7:
                datagram = encode_leave_room(session_of(who));
                break;
            default:
                break;  // time passes only
        }
        if (!datagram.empty()) {
            std::vector<OutgoingDatagram> out_a;
            std::vector<OutgoingDatagram> out_b;
            scheduled.server->handle_datagram(from, datagram, now, out_a);
            reference.server->handle_datagram(from, datagram, now, out_b);
            ASSERT_EQ(out_a.size(), out_b.size()) << "step " << step;
        }

        // Irregular steps: within a second, whole seconds, now and then ten
        // minutes (towards the age limit) or a clock that goes back a little.
        const size_t kind = pick(100);
        if (kind < 60) {
            now += pick(400);
        } else if (kind < 95) {
            now += 1000 * (1 + pick(3)) + pick(1000);
        } else if (kind < 98) {
            now += 600000;
        } else {
            now -= std::min<uint64_t>(now - 1, pick(3000));
        }
        if (pick(50) == 0) {
            // A reload: the limits change, shorter or longer, for both.
            const auto idle = static_cast<int32_t>(1 + pick(5));
            const auto member = static_cast<int32_t>(1 + pick(5));
            for (Twin* t : {&scheduled, &reference}) {
                Settings changed = t->server->settings();
                changed.room_idle_timeout = idle;
                changed.member_timeout = member;
                t->server->set_settings(std::move(changed));
            }
        }
        if (pick(3) == 0) {
            const size_t before = reference.log.size();
            scheduled_tick(*scheduled.server, now, slice);
            full_scan_tick(*reference.server, now);
            removals += reference.log.size() - before;
            ASSERT_EQ(since(scheduled.log, compared), since(reference.log, compared))
                << "tick at " << now << ", step " << step;
            compared = reference.log.size();
            ASSERT_EQ(bookkeeping_fault(*scheduled.server), "") << "step " << step;
        }
    }
    EXPECT_EQ(shape(*scheduled.server), shape(*reference.server));
    EXPECT_EQ(scheduled.server->clients().size(), reference.server->clients().size());
    EXPECT_GT(removals, 50u) << "the history should expire a fair number of rooms and members";
}

// What every answer shows of the server: room list pages, the status report
// and the counters, and what a newcomer hosting from `probe` is told (the
// server-full check and the per-address limits). The probe's HostRoom goes to
// the server like any datagram and may open a room.
std::vector<std::string> views(Server& s, uint64_t now, const Endpoint& probe) {
    std::vector<std::string> seen;
    const Endpoint asker = ep(10, 9, 9, 9, 9);  // in no room, ever
    for (const uint16_t start : {0, 3, 16}) {
        std::vector<OutgoingDatagram> out;
        s.handle_datagram(asker, encode_list_rooms(start), now, out);
        for (const OutgoingDatagram& d : out) seen.emplace_back(d.bytes.begin(), d.bytes.end());
    }
    seen.push_back(s.status_text(now));
    const CounterSnapshot c = s.counters_snapshot(now);
    seen.push_back(std::to_string(c.rooms) + " " + std::to_string(c.public_rooms) + " " + std::to_string(c.players) +
                   " " + std::to_string(c.lobbies_open) + " " + std::to_string(c.games_running));
    std::vector<OutgoingDatagram> out;
    s.handle_datagram(probe, encode_host_room(host_message(1000 + probe.port)), now, out);
    for (const OutgoingDatagram& d : out) seen.emplace_back(d.bytes.begin(), d.bytes.end());
    return seen;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// (seed, slice): between every two slices of a tick's housekeeping the
// answers are compared with a server ticked by the full scan. While the rooms
// are being judged, that server has not ticked yet; from the moment the
// verdicts take effect it has, and every datagram (joins, relays, leaves,
// hosts, which settle the rooms they reach) must be answered as it answers.
class ExpiryViews : public ::testing::TestWithParam<std::tuple<uint64_t, size_t>> {};

TEST_P(ExpiryViews, EveryAnswerBetweenSlicesIsTheWholeTicksAnswer) {
    Settings settings = history_settings();
    // Limits that bite, so that departing rooms and members decide refusals.
    settings.max_rooms = 12;
    settings.max_rooms_per_ip = 2;
    settings.max_clients_per_ip = 3;
    Twin scheduled(settings);
    Twin reference(settings);
    Server& a = *scheduled.server;
    Server& b = *reference.server;

    const auto [seed, slice] = GetParam();
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Endpoint> endpoints;
    for (uint8_t i = 0; i < 24; ++i) endpoints.push_back(ep(10, 0, i % 6, 1, static_cast<uint16_t>(1000 + i)));
    uint16_t next_probe_port = 20000;
    auto probe = [&] { return ep(10, 0, static_cast<uint8_t>(pick(6)), 1, next_probe_port++); };

    // A datagram of the history, from one of the endpoints.
    auto history_datagram = [&](Endpoint& from) {
        const size_t who = pick(endpoints.size());
        from = endpoints[who];
        const uint64_t session = who + 1;
        switch (pick(8)) {
            case 0:
            case 1:
                return encode_host_room(host_message(session, pick(3) == 0 ? 0 : RoomFlags::open | RoomFlags::public_));
            case 2:
            case 3: {
                const auto& records = b.rooms().records();
                if (records.empty()) return std::vector<uint8_t>{};
                auto room = records.begin();
                std::advance(room, static_cast<std::ptrdiff_t>(pick(records.size())));
                return encode_join_room(join_message(session, room->first));
            }
            case 4:
            case 5:
                return encode_relay_send(session, static_cast<uint8_t>(pick(4)), std::vector<uint8_t>{1, 2, 3});
            case 6:
                return encode_leave_room(session);
            default:
                return std::vector<uint8_t>{};
        }
    };
    auto both = [&](const Endpoint& from, const std::vector<uint8_t>& datagram, uint64_t now, const std::string& where) {
        std::vector<OutgoingDatagram> out_a;
        std::vector<OutgoingDatagram> out_b;
        a.handle_datagram(from, datagram, now, out_a);
        b.handle_datagram(from, datagram, now, out_b);
        ASSERT_EQ(out_a.size(), out_b.size()) << where;
        for (size_t i = 0; i < out_a.size(); ++i) {
            ASSERT_EQ(out_a[i].to, out_b[i].to) << where;
            ASSERT_EQ(out_a[i].bytes, out_b[i].bytes) << where;
        }
    };

    uint64_t now = 5000;
    size_t compared = 0;
    size_t in_force_views = 0;
    for (int step = 0; step < 1500; ++step) {
        Endpoint from;
        const std::vector<uint8_t> datagram = history_datagram(from);
        if (!datagram.empty()) both(from, datagram, now, "step " + std::to_string(step));
        now += pick(3) == 0 ? 1000 * (1 + pick(3)) + pick(1000) : pick(400);
        if (pick(60) == 0) now += 600000;  // towards the age limit
        if (pick(4) != 0) continue;

        // A tick, sliced; the reference ticks when the verdicts take effect.
        for (int attempt = 0; attempt < 2 && !a.begin_tick(now); ++attempt) {
            while (a.housekeeping(slice)) {
            }
        }
        bool reference_ticked = false;
        for (int slices = 0; slices < 10000; ++slices) {
            const std::string where = "step " + std::to_string(step) + ", slice " + std::to_string(slices);
            if (!reference_ticked && a.rooms().verdicts_in_force()) {
                full_scan_tick(b, now);
                reference_ticked = true;
            }
            const Endpoint newcomer = probe();
            ASSERT_EQ(views(a, now, newcomer), views(b, now, newcomer)) << where;
            ASSERT_EQ(bookkeeping_fault(a), "") << where;
            if (reference_ticked) {
                ++in_force_views;
                Endpoint sender;
                const std::vector<uint8_t> more = history_datagram(sender);
                if (!more.empty()) both(sender, more, now, where);
            }
            if (!a.housekeeping(slice)) break;
        }
        ASSERT_FALSE(a.housekeeping_pending());
        if (!reference_ticked) full_scan_tick(b, now);
        // Lines written between slices come before the tick's own lines, which
        // wait for the rule's order: the same lines, not in the same order.
        ASSERT_EQ(sorted(since(scheduled.log, compared)), sorted(since(reference.log, compared))) << "step " << step;
        ASSERT_EQ(scheduled.log.size(), reference.log.size());
        compared = reference.log.size();
        ASSERT_EQ(shape(a), shape(b)) << "step " << step;
    }
    EXPECT_EQ(a.clients().size(), b.clients().size());
    EXPECT_GT(in_force_views, 100u) << "the history should compare answers while verdicts are in force";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExpiryViews,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                                            ::testing::Values(size_t{1}, size_t{3})));

INSTANTIATE_TEST_SUITE_P(Seeds, ExpiryDifferential,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u),
                                            ::testing::Values(size_t{0}, size_t{1}, size_t{3})));

}  // namespace
}  // namespace quorvane::testing
