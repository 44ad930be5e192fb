// The Prometheus endpoint: the exposition text of a server driven through its
// datagrams, label escaping, and real scrapes over 127.0.0.1.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/metrics.hpp"
#include "core/server_fixture.hpp"
#include "http_probe.hpp"

namespace quorvane::testing {
namespace {

constexpr uint8_t LOBBY = RoomFlags::public_ | RoomFlags::open;
constexpr uint8_t RUNNING = RoomFlags::public_;
constexpr uint8_t PRIVATE_LOBBY = RoomFlags::open;

// ---- reading an exposition back ----

struct Exposition {
    std::map<std::string, std::string> types;                 // family name -> gauge or counter
    std::vector<std::pair<std::string, std::string>> samples;  // series (name and labels) -> value, in order

    std::string value(const std::string& series) const {
        for (const auto& [s, v] : samples) {
            if (s == series) return v;
        }
        return "<missing " + series + ">";
    }
    // The label values and values of one family, in the order written.
    std::vector<std::pair<std::string, std::string>> labelled(const std::string& family) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [s, v] : samples) {
            if (s.compare(0, family.size() + 1, family + "{") == 0) {
                const size_t open = s.find('"');
                out.emplace_back(s.substr(open + 1, s.size() - open - 3), v);
            }
        }
        return out;
    }
};

bool is_decimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Parses the text, checking the shape every scrape must have: each family
// opens with its HELP and then its TYPE line, is declared once, carries the
// prefix (counters also the _total suffix); every sample belongs to the family
// declared last and has a plain integer value; every line ends in a line feed.
::testing::AssertionResult parse(const std::string& text, Exposition& out) {
    if (text.empty() || text.back() != '\n') return ::testing::AssertionFailure() << "no final line feed";
    std::istringstream lines(text);
    std::string line;
    std::string family;
    std::string pending_help;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string rest = line.substr(7);
            const size_t space = rest.find(' ');
            if (space == std::string::npos || space + 1 == rest.size()) {
                return ::testing::AssertionFailure() << "HELP without text: " << line;
            }
            pending_help = rest.substr(0, space);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            std::string name, type, extra;
            fields >> name >> type >> extra;
            if (name != pending_help) return ::testing::AssertionFailure() << "TYPE not after its HELP: " << line;
            if (type != "gauge" && type != "counter") return ::testing::AssertionFailure() << "type: " << line;
            if (!extra.empty()) return ::testing::AssertionFailure() << "extra field: " << line;
            if (name.rfind("quorvane_", 0) != 0) return ::testing::AssertionFailure() << "no prefix: " << line;
            const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
            if ((type == "counter") != total) return ::testing::AssertionFailure() << "suffix: " << line;
            if (!out.types.emplace(name, type).second) return ::testing::AssertionFailure() << "twice: " << line;
            family = name;
            pending_help.clear();
            continue;
        }
        if (line.empty() || line[0] == '#') return ::testing::AssertionFailure() << "stray line: [" << line << "]";
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) return ::testing::AssertionFailure() << "no value: " << line;
        const std::string series = line.substr(0, space);
        const std::string name = series.substr(0, series.find('{'));
        if (family.empty() || name != family) {
            return ::testing::AssertionFailure() << "sample outside its family: " << line;
        }
        if (!is_decimal(line.substr(space + 1))) return ::testing::AssertionFailure() << "value: " << line;
        out.samples.emplace_back(series, line.substr(space + 1));
    }
    return ::testing::AssertionSuccess();
}

// key=value lines of the status report; most-played lines keep "count:name".
std::map<std::string, std::string> parse_status(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// ---- metrics_text ----

const Endpoint HOST_A = ep(10, 0, 0, 1, 5000);
const Endpoint JOINER = ep(10, 0, 0, 2, 5001);
const Endpoint HOST_B = ep(10, 0, 0, 3, 5002);
const Endpoint HOST_C = ep(10, 0, 0, 4, 5003);
const Endpoint STRANGER = ep(10, 0, 0, 5, 5004);
const Endpoint NOISY = ep(10, 0, 0, 6, 5005);

struct MetricsTextTest : ::testing::Test, ServerFixture {
    // Three rooms: A a started versus game with a joiner, B a private campaign
    // that started, C a public lobby; plus a refused join, relay traffic with
    // one oversized datagram, and one datagram over the control limit.
    void drive() {
        settings.max_rooms = 3;
        settings.relay_max_packet = 200;
        make();

        HostRoom a = host_message(11, LOBBY);
        a.map = "Frostmarch";
        a.player_houses = {0, 1, 5};
        const auto state_a = host(HOST_A, a);
        ASSERT_TRUE(state_a && state_a->status == ReplyCode::ok);
        const auto joined = join(JOINER, join_message(22, state_a->room_code));
        ASSERT_TRUE(joined && joined->result == ReplyCode::ok);
        a.flags = RUNNING;
        ASSERT_TRUE(host(HOST_A, a));

        HostRoom b = host_message(33, PRIVATE_LOBBY);
        b.mode = static_cast<uint8_t>(GameMode::coop_campaign);
        b.map = "Ashen Vale";
        b.player_houses = {2};
        ASSERT_TRUE(host(HOST_B, b));
        b.flags = 0;
        ASSERT_TRUE(host(HOST_B, b));

        ASSERT_TRUE(host(HOST_C, host_message(44, LOBBY)));

        const auto refused = join(STRANGER, join_message(55, "ZZZZZZ"));
        ASSERT_TRUE(refused && refused->result != ReplyCode::ok);

        const std::vector<uint8_t> payload(100, 0xAB);
        const std::vector<uint8_t> oversized(300, 0xCD);
        send(JOINER, encode_relay_send(22, 0, payload));
        send(JOINER, encode_relay_send(22, 0, oversized));

        for (int32_t i = 0; i <= settings.control_burst; ++i) send(NOISY, encode_list_rooms(0));

        // Two malformed datagrams: a member's RelaySend cut in its header, a ListRooms cut short.
        std::vector<uint8_t> cut_relay = encode_relay_send(22, 0, payload);
        cut_relay.resize(14);
        send(JOINER, cut_relay);
        std::vector<uint8_t> cut_list = encode_list_rooms(0);
        cut_list.resize(11);
        send(STRANGER, cut_list);

        advance(65'500);
    }
};

TEST_F(MetricsTextTest, ADrivenServerShowsItsRoomsCountersAndGames) {
    drive();
    const std::string text = metrics_text(*server, now, 7, 9);
    Exposition x;
    ASSERT_TRUE(parse(text, x)) << text;

    for (const char* line : {
             "quorvane_uptime_seconds 65",
             "quorvane_rooms 3",
             "quorvane_public_rooms 1",
             "quorvane_players 4",
             "quorvane_lobbies_open 1",
             "quorvane_games_running 2",
             "quorvane_full 1",
             "quorvane_clients 6",
             "quorvane_rooms_created_total 3",
             "quorvane_joins_total 1",
             "quorvane_refused_joins_total 1",
             "quorvane_rate_limited_total 1",
             "quorvane_relay_datagrams_total 1",
             "quorvane_relay_bytes_total 100",
             "quorvane_relay_dropped_total 1",
             "quorvane_malformed_datagrams_total{type=\"host_room\"} 0",
             "quorvane_malformed_datagrams_total{type=\"join_room\"} 0",
             "quorvane_malformed_datagrams_total{type=\"leave_room\"} 0",
             "quorvane_malformed_datagrams_total{type=\"list_rooms\"} 1",
             "quorvane_malformed_datagrams_total{type=\"relay_send\"} 1",
             "quorvane_receive_dropped_total 7",
             "quorvane_log_lines_dropped_total 9",
             "quorvane_games_total 2",
             "quorvane_games_today 2",
             "quorvane_games_this_week 2",
             "quorvane_mode_games_total{mode=\"versus\"} 1",
             "quorvane_mode_games_total{mode=\"coop_skirmish\"} 0",
             "quorvane_mode_games_total{mode=\"coop_campaign\"} 1",
             "quorvane_house_players_total{house=\"valmyre\"} 1",
             "quorvane_house_players_total{house=\"drossek\"} 1",
             "quorvane_house_players_total{house=\"ilvari\"} 1",
             "quorvane_house_players_total{house=\"other\"} 1",
             "quorvane_map_games{map=\"Frostmarch\"} 1",
             "quorvane_mission_games{mission=\"Ashen Vale\"} 1",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    EXPECT_EQ(x.types.at("quorvane_rooms"), "gauge");
    EXPECT_EQ(x.types.at("quorvane_games_today"), "gauge");
    EXPECT_EQ(x.types.at("quorvane_map_games"), "gauge");
    EXPECT_EQ(x.types.at("quorvane_relay_bytes_total"), "counter");
    EXPECT_EQ(x.types.at("quorvane_mode_games_total"), "counter");
    EXPECT_TRUE(has_line(text, "# HELP quorvane_rooms Rooms on the server.")) << text;
    EXPECT_TRUE(has_line(text, "# TYPE quorvane_rooms gauge")) << text;
    EXPECT_EQ(x.labelled("quorvane_map_games").size(), 1u);
    EXPECT_EQ(x.labelled("quorvane_malformed_datagrams_total").size(), 5u);
}

// The report and the metrics are two views of the same numbers: they must agree
// key for key, also after a timed game and with more maps than are shown.
TEST_F(MetricsTextTest, AgreesWithTheStatusReport) {
    drive();
    // Room B's host leaves its running game: the room goes and its length is timed.
    advance(40'000);
    send(HOST_B, encode_leave_room(33));
    GameStats more_maps = server->stats();
    for (int i = 0; i < 12; ++i) more_maps.maps["map " + std::to_string(i)] = uint64_t(i % 5);
    server->load_stats(std::move(more_maps));

    const std::string text = metrics_text(*server, now);
    Exposition x;
    ASSERT_TRUE(parse(text, x)) << text;
    auto status = parse_status(server->status_text(now));

    const std::vector<std::pair<std::string, std::string>> same = {
        {"full", "quorvane_full"},
        {"uptime_s", "quorvane_uptime_seconds"},
        {"rooms", "quorvane_rooms"},
        {"public_rooms", "quorvane_public_rooms"},
        {"players_online", "quorvane_players"},
        {"rooms_created", "quorvane_rooms_created_total"},
        {"joins", "quorvane_joins_total"},
        {"refused_joins", "quorvane_refused_joins_total"},
        {"rate_limited", "quorvane_rate_limited_total"},
        {"relay_packets", "quorvane_relay_datagrams_total"},
        {"relay_bytes", "quorvane_relay_bytes_total"},
        {"relay_dropped", "quorvane_relay_dropped_total"},
        {"lobbies_open", "quorvane_lobbies_open"},
        {"games_running", "quorvane_games_running"},
        {"games_today", "quorvane_games_today"},
        {"games_week", "quorvane_games_this_week"},
        {"games_total", "quorvane_games_total"},
        {"mode_versus", "quorvane_mode_games_total{mode=\"versus\"}"},
        {"mode_coop_skirmish", "quorvane_mode_games_total{mode=\"coop_skirmish\"}"},
        {"mode_coop_campaign", "quorvane_mode_games_total{mode=\"coop_campaign\"}"},
        {"house_valmyre", "quorvane_house_players_total{house=\"valmyre\"}"},
        {"house_drossek", "quorvane_house_players_total{house=\"drossek\"}"},
        {"house_ilvari", "quorvane_house_players_total{house=\"ilvari\"}"},
        {"house_other", "quorvane_house_players_total{house=\"other\"}"},
        {"timed_games", "quorvane_timed_games_total"},
    };
    for (const auto& [key, series] : same) EXPECT_EQ(x.value(series), status[key]) << key;
    EXPECT_EQ(x.value("quorvane_timed_games_total"), "1");
    EXPECT_EQ(x.value("quorvane_game_seconds_total"), std::to_string(server->stats().duration_s));
    EXPECT_EQ(server->stats().duration_s / server->stats().timed_games, std::stoull(status["avg_game_s"]));

    // The most-played lists: the same names and counts in the same rank order.
    const auto ranked = [&](const std::string& prefix) {
        std::vector<std::pair<std::string, std::string>> out;
        for (int rank = 1; status.contains(prefix + std::to_string(rank)); ++rank) {
            const std::string& entry = status[prefix + std::to_string(rank)];
            const size_t colon = entry.find(':');
            out.emplace_back(entry.substr(colon + 1), entry.substr(0, colon));
        }
        return out;
    };
    const auto maps = x.labelled("quorvane_map_games");
    EXPECT_EQ(maps.size(), 10u);
    EXPECT_EQ(maps, ranked("top_map_"));
    EXPECT_EQ(x.labelled("quorvane_mission_games"), ranked("top_mission_"));
}

TEST_F(MetricsTextTest, AFreshServerDeclaresEveryFamilyWithZeroValues) {
    const std::string text = metrics_text(*server, now);
    Exposition x;
    ASSERT_TRUE(parse(text, x)) << text;
    EXPECT_EQ(x.types.size(), 27u) << text;
    // Map and mission families are declared even while they hold no sample.
    EXPECT_TRUE(x.types.contains("quorvane_map_games"));
    EXPECT_TRUE(x.types.contains("quorvane_mission_games"));
    EXPECT_TRUE(x.labelled("quorvane_map_games").empty());
    for (const auto& [series, value] : x.samples) EXPECT_EQ(value, "0") << series;
    EXPECT_EQ(x.samples.size(), 34u);
}

// Names reach the statistics from clients (and from the statistics file) with
// any byte from 0x20 to 0xFF; the scrape must stay well-formed, valid UTF-8.
TEST_F(MetricsTextTest, MapNamesAreEscapedAndMadeValidUtf8) {
    struct Case {
        std::string name;
        std::string label;  // as written between the quotes
    };
    const std::vector<Case> cases = {
        {"Quote\"Back\\slash", "Quote\\\"Back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"Caf\xE9", "Caf\\\\xE9"},                                  // Latin-1, not UTF-8
        {"Fj\xC3\xB6rd \xE2\x9C\x93 \xF0\x9F\x8F\xB0", "Fj\xC3\xB6rd \xE2\x9C\x93 \xF0\x9F\x8F\xB0"},  // valid
        {"cut \xE2\x9C", "cut \\\\xE2\\\\x9C"},                     // sequence cut short
        {"over\xC0\xAF", "over\\\\xC0\\\\xAF"},                     // overlong slash
        {"sur\xED\xA0\x80", "sur\\\\xED\\\\xA0\\\\x80"},            // UTF-16 surrogate
        {"big\xF4\x90\x80\x80", "big\\\\xF4\\\\x90\\\\x80\\\\x80"}, // above U+10FFFF
        {"\x80lone", "\\\\x80lone"},                                // stray continuation byte
        {"\xFF\xFE", "\\\\xFF\\\\xFE"},
    };
    for (const Case& c : cases) {
        GameStats named = server->stats();
        named.maps = {{c.name, 3}};
        named.missions = {{c.name, 4}};
        server->load_stats(std::move(named));
        const std::string text = metrics_text(*server, now);
        EXPECT_TRUE(has_line(text, "quorvane_map_games{map=\"" + c.label + "\"} 3")) << c.label << "\n" << text;
        EXPECT_TRUE(has_line(text, "quorvane_mission_games{mission=\"" + c.label + "\"} 4")) << c.label;
        Exposition x;
        EXPECT_TRUE(parse(text, x)) << c.label;
    }
}

// ---- the HTTP endpoint ----

std::optional<std::string> promtool_path() {
    for (const char* candidate : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

// Runs `promtool check metrics` on `text`; its output, and whether it passed.
std::pair<bool, std::string> promtool_check(const std::string& promtool, const std::string& text) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = (dir / ("qv_metrics_" + std::to_string(::getpid()))).string();
    {
        std::ofstream(stem + ".prom", std::ios::binary) << text;
    }
    const std::string command =
        "timeout 60 " + promtool + " check metrics < " + stem + ".prom > " + stem + ".out 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(stem + ".out");
    std::stringstream output;
    output << in.rdbuf();
    std::filesystem::remove(stem + ".prom");
    std::filesystem::remove(stem + ".out");
    return {rc == 0, output.str()};
}

std::optional<HttpReply> scrape(uint16_t port, const std::string& path = "/metrics") {
    return http_get(port, path, 10000);
}

struct MetricsEndpointTest : MetricsTextTest {
    MetricsEndpoint endpoint;
    void start() {
        std::string error;
        ASSERT_TRUE(endpoint.start("127.0.0.1:0", error)) << error;
        ASSERT_NE(endpoint.port(), 0);
    }
};

TEST_F(MetricsEndpointTest, ServesThePublishedTextAndThenTheNextOne) {
    drive();
    start();
    const auto before = scrape(endpoint.port());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 503);  // nothing published yet

    const std::string first = metrics_text(*server, now);
    endpoint.publish(first);
    const auto res = scrape(endpoint.port());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body, first);

    advance(2000);
    const std::string second = metrics_text(*server, now);
    ASSERT_NE(second, first);
    endpoint.publish(second);
    const auto next = scrape(endpoint.port());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, second);
    EXPECT_TRUE(has_line(next->body, "quorvane_uptime_seconds 67"));

    for (const char* path : {"/", "/metrics/x", "/status", "/favicon.ico"}) {
        const auto other = scrape(endpoint.port(), path);
        ASSERT_TRUE(other) << path;
        EXPECT_EQ(other->status, 404) << path;
    }
    TcpClient client(endpoint.port());
    ASSERT_TRUE(client.send_text("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"));
    const auto post = client.receive_replies(1, 5000);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].status, 405);
    EXPECT_EQ(post[0].header("allow"), "GET, HEAD");
}

TEST_F(MetricsEndpointTest, PromtoolAcceptsTheScrape) {
    const auto promtool = promtool_path();
    if (!promtool) GTEST_SKIP() << "promtool is not installed";
    drive();
    // Names with every kind of byte that needs care.
    GameStats named = server->stats();
    named.maps["Quote\"Back\\slash"] = 9;
    named.maps["Caf\xE9 \xFF"] = 8;
    named.missions["line\nfeed"] = 7;
    server->load_stats(std::move(named));
    start();
    endpoint.publish(metrics_text(*server, now));
    const auto res = scrape(endpoint.port());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto [ok, output] = promtool_check(*promtool, res->body);
    EXPECT_TRUE(ok) << output << "\n" << res->body;
    EXPECT_EQ(output, "");
}

TEST(MetricsEndpointStart, RefusesBadListenValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "metrics: bad address \"\" (HOST:PORT)"},
        {"127.0.0.1", "metrics: bad address \"127.0.0.1\" (HOST:PORT)"},
        {"127.0.0.1:", "metrics: bad address \"127.0.0.1:\" (HOST:PORT)"},
        {"127.0.0.1:65536", "metrics: bad address \"127.0.0.1:65536\" (HOST:PORT)"},
        {"127.0.0.1:-1", "metrics: bad address \"127.0.0.1:-1\" (HOST:PORT)"},
        {":9647", "metrics: bad address \":9647\" (HOST:PORT)"},
        {":0", "metrics: bad address \":0\" (HOST:PORT)"},
        {"::1:9647", "metrics: bad address \"::1:9647\" (HOST:PORT)"},
        {"no-such-host.invalid:9647", "metrics: cannot find the address of \"no-such-host.invalid\""},
    };
    for (const auto& [listen, message] : cases) {
        MetricsEndpoint endpoint;
        std::string error;
        EXPECT_FALSE(endpoint.start(listen, error)) << listen;
        EXPECT_EQ(error, message) << listen;
        EXPECT_EQ(endpoint.port(), 0) << listen;
    }
}

TEST(MetricsEndpointStart, APortAlreadyTakenFailsWithTheReason) {
    MetricsEndpoint first;
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1:0", error)) << error;
    const std::string listen = "127.0.0.1:" + std::to_string(first.port());

    // Another endpoint of the same kind must not share the port silently.
    MetricsEndpoint second;
    EXPECT_FALSE(second.start(listen, error));
    EXPECT_EQ(error, "metrics: cannot listen on " + listen + ": address already in use");
    EXPECT_EQ(second.port(), 0);

    first.publish("quorvane_rooms 0\n");
    const auto res = scrape(first.port());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "quorvane_rooms 0\n");

    // Once the first has stopped the port is free again.
    const uint16_t port = first.port();
    first.stop();
    EXPECT_EQ(first.port(), 0);
    EXPECT_TRUE(second.start(listen, error)) << error;
    EXPECT_EQ(second.port(), port);
}

TEST(MetricsEndpointStart, StopsAtOnceEvenRightAfterStart) {
    // A stop that comes before the HTTP thread has begun its loop must not hang.
    for (int i = 0; i < 20; ++i) {
        MetricsEndpoint endpoint;
        std::string error;
        ASSERT_TRUE(endpoint.start("127.0.0.1:0", error)) << error;
        if (i % 2 == 0) endpoint.stop();  // else the destructor stops it
    }
    MetricsEndpoint twice;
    std::string error;
    ASSERT_TRUE(twice.start("127.0.0.1:0", error)) << error;
    EXPECT_FALSE(twice.start("127.0.0.1:0", error));
    twice.stop();
    twice.stop();
    EXPECT_EQ(twice.port(), 0);
}

TEST_F(MetricsEndpointTest, AScraperThatStopsReadingHoldsUpNeitherPublishNorOtherScrapes) {
    start();
    // Far more than the socket buffers hold, so the server's send to the stalled reader blocks.
    endpoint.publish(std::string(32u << 20, 'x'));
    // A small receive window, so that the server's writes back up quickly.
    TcpClient stalled(endpoint.port(), 0x7F000001, 4096);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string start_of_reply = stalled.receive(5000, [](const std::string& r) { return r.size() >= 12; });
    EXPECT_EQ(start_of_reply.rfind("HTTP/1.1 200", 0), 0u);  // the handler has run

    // A client that leaves in the middle of the text: the server's next send
    // fails, which must not raise SIGPIPE (it would end this test process).
    {
        TcpClient quitter(endpoint.port(), 0x7F000001, 4096);
        ASSERT_TRUE(quitter.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_FALSE(quitter.receive(5000, [](const std::string& r) { return !r.empty(); }).empty());
    }

    // Idle connections that never send a request take workers too.
    TcpClient idle_1(endpoint.port());
    TcpClient idle_2(endpoint.port());

    drive();
    const std::string text = metrics_text(*server, now);
    endpoint.publish(text);  // returns although a send of the old text is stuck
    const auto res = scrape(endpoint.port());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, text);

    // The stalled reader is cut at its deadline, most of the old text unsent.
    std::this_thread::sleep_for(std::chrono::milliseconds(METRICS_CONNECTION_DEADLINE_MS + 500));
    const std::string rest = stalled.receive_until_closed(5000);
    EXPECT_TRUE(stalled.closed_by_peer());
    EXPECT_LT(rest.size(), 16u << 20);
}

}  // namespace
}  // namespace quorvane::testing
