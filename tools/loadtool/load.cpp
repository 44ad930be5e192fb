// quorvane-load: relays datagrams through a running server (or the bare
// forwarder) from many sockets at once and reports throughput, loss and
// latency; with --probe it checks a deployed server step by step instead.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "churn.hpp"
#include "crowd.hpp"
#include "flows.hpp"
#include "hostile.hpp"
#include "idle_rooms.hpp"
#include "loadtool_common.hpp"
#include "probe.hpp"

using namespace quorvane::loadtool;

namespace {

void usage() {
    std::printf(
        "quorvane-load - load tool and probe for quorvane-server\n"
        "Load (against a server or quorvane-forwarder on this machine):\n"
        "  --target server|forwarder  what to load (default server)\n"
        "  --server HOST[:PORT]       the server (default 127.0.0.1:%u)\n"
        "  --forwarder HOST[:PORT]    the forwarder (default 127.0.0.1:%u)\n"
        "  --compare                  run the server, then the forwarder, and print\n"
        "                             the server's throughput as a fraction of the forwarder's\n"
        "  --pairs P                  rooms, each a host and a joiner socket (default 50)\n"
        "  --size S                   payload bytes per datagram, >= %u (default 100)\n"
        "  --seconds T                sending time (default 5)\n"
        "  --rate R                   datagrams/s over all flows; 0 = as fast as possible (default 0)\n"
        "  --send-threads N           sending threads (default max(4, --threads))\n"
        "  --recv-threads N           receiving threads (default max(4, --threads))\n"
        "  --batch N                  datagrams per sendmmsg (default 32)\n"
        "  --no-busy-poll             receivers sleep in epoll_wait instead of spinning over their sockets\n"
        "                             (each wake-up then costs the target's core)\n"
        "  --max-loss F               fail (exit 1) when more than this fraction is lost (default 1)\n"
        "  --server-pid PID           read the server's CPU use from /proc during the run\n"
        "  --forwarder-pid PID        the same for the forwarder\n"
        "  --target-core LIST         the cores the target is pinned to (\"0-3\"): report their use from /proc/stat\n"
        "  --threads N                the target's threads: the server's io_threads, the forwarder's --threads;\n"
        "                             sending and receiving threads default to max(4, N) each, and the\n"
        "                             report says when this machine has too few CPUs left for the load\n"
        "  --rooms N                  before measuring, host N idle public rooms on the server from a raw\n"
        "                             socket with sources 127.128.0.1 onwards (root; the server needs\n"
        "                             %s)\n"
        "  --rooms-rate R             HostRooms/s while filling (default 200000)\n"
        "  --churn N                  during the window, N sources (127.99.0.1 onwards, one /24 each for the\n"
        "                             first 250) host a private room and leave it again, each as soon as its\n"
        "                             RoomState comes (server runs only; the server needs\n"
        "                             --set reply_total_kbps=0 --set reply_prefix_kbps=0 besides the raised limits)\n"
        "  --churn-rate R             at most R rooms hosted and left per second in all (default 0: no bound)\n"
        "  --status-every MS          during the window, ask for the status report every MS ms from 127.98.0.1\n"
        "                             and time the answers (default 10 with --churn, else off)\n"
        "Crowd (rooms of a host and a member from addresses of their own; root):\n"
        "  --crowd N                  host N rooms (at most %u) from 127.192.0.2 onwards, each joined by a\n"
        "                             member, then run --seconds with a status probe every millisecond that\n"
        "                             reports the gaps between its answers and the room count per second\n"
        "  --flows F                  of them, F flows (the host and the member of the first F/2 rooms) relay\n"
        "                             to each other at --rate datagrams/s in all (default 10000), --size bytes\n"
        "                             (default 32); with --server-pid, delivered datagrams per CPU-second\n"
        "  --crowd-port P             the crowd's source port on every address (default %u)\n"
        "  --hup-at S                 send the server (--server-pid) SIGHUP S seconds into the window: a\n"
        "                             reload of its settings file, for instance with a shorter timeout\n"
        "                             (the server needs --set max_rooms=1000000 --set reply_prefix_kbps=0\n"
        "                             --set reply_total_kbps=0 besides the raised limits)\n"
        "Hostile load (forged sources on 127.0.0.0/8; the server with its default limits):\n"
        "  --hostile list|join|host   forged ListRooms, repeated JoinRooms or HostRoom updates whose\n"
        "                             replies go to a victim network, while real players list rooms\n"
        "  --forged-rate R            forged datagrams/s (default 6000)\n"
        "  --victim-prefixes N        spread the forged sources over N /24s from 127.77.77.0 (default 1)\n"
        "  --sources N                forged source endpoints (default 250)\n"
        "  --players N                real players, a /24 each (default 20)\n"
        "  --player-rate R            room lists asked per second per player (default 5)\n"
        "  --rooms N                  public rooms with full-length texts to list (default 16)\n"
        "  --seconds T                as above (default 10 for a hostile load)\n"
        "Probe (a deployed server, from outside):\n"
        "  --probe HOST[:PORT]        host, list, join, relay both ways, leave; exit 0 if all worked\n"
        "  --timeout-ms N             wait per try (default 1000)\n"
        "  --retries N                further tries per step (default 3)\n"
        "The server must run with raised limits for the load, for example:\n"
        "  quorvane-server --port %u %s\n"
        "Latency is one-way, sender and receiver on this machine reading one clock.\n",
        DEFAULT_SERVER_PORT, DEFAULT_FORWARDER_PORT, PAYLOAD_MIN, IDLE_ROOM_LIMITS, MAX_CROWD_ROOMS, CROWD_PORT, DEFAULT_SERVER_PORT, RAISED_LIMITS);
}

bool parse_number(const char* text, double min, double max, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    FlowOptions flow;
    ProbeOptions probe;
    bool probing = false;
    HostileOptions hostile;
    bool hostile_run = false;
    bool seconds_given = false;
    bool compare = false;
    CrowdOptions crowd;
    bool crowd_run = false;
    bool rate_given = false;
    bool size_given = false;
    std::string server_text = "127.0.0.1:" + std::to_string(DEFAULT_SERVER_PORT);
    std::string forwarder_text = "127.0.0.1:" + std::to_string(DEFAULT_FORWARDER_PORT);
    int server_pid = 0;
    int forwarder_pid = 0;
    uint32_t rooms_given = 0;
    bool has_rooms = false;
    double idle_rooms_rate = 200000;
    unsigned send_threads = 0;  // 0: the default for the target's threads
    unsigned recv_threads = 0;
    ChurnOptions churn;
    bool status_every_given = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--compare") {
            compare = true;
            continue;
        }
        if (arg == "--no-busy-poll") {
            flow.busy_poll = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "quorvane-load: %s needs a value (--help)\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        double v = 0;
        bool good = true;
        if (arg == "--target") {
            good = std::strcmp(value, "server") == 0 || std::strcmp(value, "forwarder") == 0;
            flow.target = std::strcmp(value, "forwarder") == 0 ? Target::forwarder : Target::server;
        } else if (arg == "--server") {
            server_text = value;
        } else if (arg == "--forwarder") {
            forwarder_text = value;
        } else if (arg == "--pairs") {
            good = parse_number(value, 1, 5000, v);
            flow.pairs = static_cast<uint32_t>(v);
        } else if (arg == "--size") {
            good = parse_number(value, PAYLOAD_MIN, 65000, v);
            flow.payload_bytes = static_cast<uint32_t>(v);
            size_given = true;
        } else if (arg == "--seconds") {
            good = parse_number(value, 0.1, 600, v);
            flow.seconds = v;
            seconds_given = true;
        } else if (arg == "--rate") {
            good = parse_number(value, 0, 1e9, v);
            flow.rate = v;
            rate_given = true;
        } else if (arg == "--send-threads") {
            good = parse_number(value, 1, 64, v);
            send_threads = static_cast<unsigned>(v);
        } else if (arg == "--recv-threads") {
            good = parse_number(value, 1, 64, v);
            recv_threads = static_cast<unsigned>(v);
        } else if (arg == "--batch") {
            good = parse_number(value, 1, 1024, v);
            flow.batch = static_cast<unsigned>(v);
        } else if (arg == "--max-loss") {
            good = parse_number(value, 0, 1, v);
            flow.max_loss = v;
        } else if (arg == "--server-pid") {
            good = parse_number(value, 1, 1e9, v);
            server_pid = static_cast<int>(v);
        } else if (arg == "--forwarder-pid") {
            good = parse_number(value, 1, 1e9, v);
            forwarder_pid = static_cast<int>(v);
        } else if (arg == "--target-core") {
            good = parse_cpu_list(value, flow.target_cores);
        } else if (arg == "--threads") {
            good = parse_number(value, 1, 64, v);
            flow.target_threads = static_cast<unsigned>(v);
        } else if (arg == "--hostile") {
            hostile_run = true;
            good = std::strcmp(value, "list") == 0 || std::strcmp(value, "join") == 0 || std::strcmp(value, "host") == 0;
            hostile.kind = std::strcmp(value, "join") == 0   ? HostileKind::join
                           : std::strcmp(value, "host") == 0 ? HostileKind::host
                                                             : HostileKind::list;
        } else if (arg == "--forged-rate") {
            good = parse_number(value, 0, 1e7, v);
            hostile.rate = v;
        } else if (arg == "--victim-prefixes") {
            good = parse_number(value, 1, 250, v);
            hostile.victim_prefixes = static_cast<uint32_t>(v);
        } else if (arg == "--sources") {
            good = parse_number(value, 1, 10000, v);
            hostile.sources = static_cast<uint32_t>(v);
        } else if (arg == "--players") {
            good = parse_number(value, 1, 250, v);
            hostile.players = static_cast<uint32_t>(v);
        } else if (arg == "--player-rate") {
            good = parse_number(value, 0.1, 1000, v);
            hostile.player_rate = v;
        } else if (arg == "--rooms") {
            // Idle rooms for a load, rooms to list for a hostile load (checked below).
            good = parse_number(value, 0, MAX_IDLE_ROOMS, v);
            rooms_given = static_cast<uint32_t>(v);
            has_rooms = true;
        } else if (arg == "--rooms-rate") {
            good = parse_number(value, 0, 1e8, v);
            idle_rooms_rate = v;
        } else if (arg == "--churn") {
            good = parse_number(value, 0, MAX_CHURN_SOURCES, v);
            churn.sources = static_cast<uint32_t>(v);
        } else if (arg == "--churn-rate") {
            good = parse_number(value, 0, 1e8, v);
            churn.rate = v;
        } else if (arg == "--status-every") {
            good = parse_number(value, 0, 60000, v);
            churn.status_every_ms = v;
            status_every_given = true;
        } else if (arg == "--crowd") {
            good = parse_number(value, 1, MAX_CROWD_ROOMS, v);
            crowd.rooms = static_cast<uint32_t>(v);
            crowd_run = true;
        } else if (arg == "--flows") {
            good = parse_number(value, 0, 2.0 * MAX_CROWD_ROOMS, v);
            crowd.flows = static_cast<uint32_t>(v);
        } else if (arg == "--crowd-port") {
            good = parse_number(value, 1024, 65535, v);
            crowd.port = static_cast<uint16_t>(v);
        } else if (arg == "--hup-at") {
            good = parse_number(value, 0, 600, v);
            crowd.hup_at_s = v;
        } else if (arg == "--probe") {
            probing = true;
            probe.target = value;
        } else if (arg == "--timeout-ms") {
            good = parse_number(value, 1, 600000, v);
            probe.timeout_ms = static_cast<int>(v);
        } else if (arg == "--retries") {
            good = parse_number(value, 0, 100, v);
            probe.retries = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "quorvane-load: unknown option %s (--help)\n", arg.c_str());
            return 2;
        }
        if (!good) {
            std::fprintf(stderr, "quorvane-load: bad value %s for %s (--help)\n", value, arg.c_str());
            return 2;
        }
    }

    if (probing) return run_probe(probe);
    if (crowd_run) {
        std::string error;
        if (!resolve_target(server_text, DEFAULT_SERVER_PORT, crowd.address, error)) {
            std::fprintf(stderr, "quorvane-load: %s\n", error.c_str());
            return 2;
        }
        if (seconds_given) crowd.seconds = flow.seconds;
        if (rate_given) crowd.rate = flow.rate;
        if (size_given) crowd.payload_bytes = flow.payload_bytes;
        crowd.target_pid = server_pid;
        return run_crowd(crowd);
    }
    if (hostile_run) {
        std::string error;
        if (!resolve_target(server_text, DEFAULT_SERVER_PORT, hostile.address, error)) {
            std::fprintf(stderr, "quorvane-load: %s\n", error.c_str());
            return 2;
        }
        if (seconds_given) hostile.seconds = flow.seconds;
        if (has_rooms) {
            if (rooms_given > 600) {
                std::fprintf(stderr, "quorvane-load: a hostile load lists at most 600 rooms (--help)\n");
                return 2;
            }
            hostile.rooms = rooms_given;
        }
        return run_hostile(hostile);
    }
    flow.send_threads = send_threads > 0 ? send_threads : std::max(4u, flow.target_threads);
    flow.recv_threads = recv_threads > 0 ? recv_threads : std::max(4u, flow.target_threads);

    const uint32_t idle_rooms = rooms_given;
    if (!status_every_given && churn.sources > 0) churn.status_every_ms = 10;
    auto run_one = [&](Target target, FlowResult& result) {
        FlowOptions o = flow;
        o.target = target;
        o.target_pid = target == Target::server ? server_pid : forwarder_pid;
        const std::string& text = target == Target::server ? server_text : forwarder_text;
        std::string error;
        const uint16_t port = target == Target::server ? DEFAULT_SERVER_PORT : DEFAULT_FORWARDER_PORT;
        if (!resolve_target(text, port, o.address, error)) {
            std::fprintf(stderr, "quorvane-load: %s\n", error.c_str());
            return false;
        }
        if (target == Target::server && idle_rooms > 0) {
            const uint64_t start = now_ns();
            if (!host_idle_rooms(o.address, idle_rooms, idle_rooms_rate, error)) {
                std::fprintf(stderr, "quorvane-load: %s\n", error.c_str());
                return false;
            }
            std::printf("idle rooms: %u hosted in %.1f s\n", idle_rooms, static_cast<double>(now_ns() - start) / 1e9);
        }
        // Room churn and the status probe go with the server's window only.
        ChurnOptions c = churn;
        if (target != Target::server) c = ChurnOptions{};
        c.address = o.address;
        Churn churning(c);
        bool churn_failed = false;
        if (c.sources > 0 || c.status_every_ms > 0) {
            o.window_opened = [&] { churn_failed = !churning.start(); };
            o.window_closed = [&] { churning.stop(); };
        }
        result = run_flows(o);
        const ChurnResult& churned = churning.result();
        if (churn_failed) {
            std::fprintf(stderr, "quorvane-load: %s\n", churned.error.c_str());
            result.ok = false;
        } else if (c.sources > 0 && churned.started && churned.hosted == 0) {
            std::fprintf(stderr, "quorvane-load: the churn hosted no room\n");
            result.ok = false;
        } else if (c.status_every_ms > 0 && churned.started && churned.status_answered == 0) {
            std::fprintf(stderr, "quorvane-load: no status request was answered\n");
            result.ok = false;
        }
        std::fputs(describe(o, result, describe_churn(c, churned), churn_result_fields(c, churned)).c_str(), stdout);
        std::fflush(stdout);
        return result.ok;
    };

    if (!compare) {
        FlowResult result;
        return run_one(flow.target, result) ? 0 : 1;
    }
    FlowResult server;
    FlowResult forwarder;
    const bool server_ok = run_one(Target::server, server);
    const bool forwarder_ok = run_one(Target::forwarder, forwarder);
    if (!server_ok || !forwarder_ok) return 1;
    const double fraction = server.delivered_per_s() / forwarder.delivered_per_s();
    std::printf("compare: %u thread%s: server %.0f datagrams/s, forwarder %.0f datagrams/s, server/forwarder %.3f\n",
                flow.target_threads, flow.target_threads == 1 ? "" : "s", server.delivered_per_s(),
                forwarder.delivered_per_s(), fraction);
    std::printf("compare: median latency server %.0f us, forwarder %.0f us\n", server.latency.quantile_us(0.5),
                forwarder.latency.quantile_us(0.5));
    if (server.per_cpu_second() > 0 && forwarder.per_cpu_second() > 0) {
        std::printf("compare: per CPU-second of the target: server %.0f, forwarder %.0f, server/forwarder %.3f\n",
                    server.per_cpu_second(), forwarder.per_cpu_second(),
                    server.per_cpu_second() / forwarder.per_cpu_second());
    }
    return 0;
}
