// quorvane-forwarder: the baseline of what the kernel allows. One UDP port,
// served by N sockets (SO_REUSEPORT when N > 1) with one pinned thread each,
// batched receive (recvmmsg) and batched send (sendmmsg), a fixed route per
// registered source, and the same header rewrite as the server's relay: a
// RelaySend in, a RelayDeliver out, so the byte counts match.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

using namespace quorvane;
using namespace quorvane::loadtool;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop.store(true); }

constexpr size_t SHRINK = RELAY_SEND_HEADER_SIZE - RELAY_DELIVER_HEADER_SIZE;  // session (8) and to_slot (1) out, from_slot (1) in
constexpr size_t MAX_PAIRS = 1 << 15;  // bounds the tables against stray registrations

struct Route {
    sockaddr_in to{};
    uint8_t from_slot = 0;
    uint32_t pair = 0;  // the pair that published it
};

struct Pair {
    sockaddr_in member[2]{};
    bool present[2] = {false, false};
};

uint64_t key_of(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

void usage() {
    std::printf(
        "quorvane-forwarder - bare UDP forwarder, the baseline for quorvane-load\n"
        "  --port N       UDP port (default %u)\n"
        "  --bind ADDR    local IPv4 address (default 127.0.0.1)\n"
        "  --batch N      datagrams per recvmmsg/sendmmsg (default 64, at most 1024)\n"
        "  --threads N    sockets on the port (SO_REUSEPORT), a thread each, pinned to\n"
        "                 the Nth CPU this process may use (default 1, at most 64)\n"
        "  --seconds N    stop after N seconds (default 0: run until SIGINT/SIGTERM)\n"
        "Clients register with a 9-byte datagram \"QVFW\" + uint32 pair + uint8 slot\n"
        "(echoed back); then each RelaySend from one member of a pair reaches the\n"
        "other as a RelayDeliver (header, from_slot, payload).\n",
        DEFAULT_FORWARDER_PORT);
}

// Registrations from every thread: a pair's two members may reach different
// sockets. Each thread copies the routes it needs into a table of its own on
// first use, so the forwarding path takes no lock; every registration moves
// `generation`, and a thread that sees it moved drops its copies.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, Pair> pairs;
    std::unordered_map<uint64_t, Route> routes;
    std::atomic<uint64_t> generation{0};
};

struct Totals {
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> send_failures{0};
};

// The i-th CPU of this process's affinity mask, or -1.
int nth_allowed_cpu(size_t i) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    size_t seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (seen++ == i) return cpu;
    }
    return -1;
}

void serve(int fd, size_t batch, uint64_t deadline, Registry& registry, Totals& totals) {
    constexpr size_t SLOT_BYTES = 65536;
    std::vector<uint8_t> storage(batch * SLOT_BYTES);
    std::vector<iovec> in_iov(batch);
    std::vector<sockaddr_in> from(batch);
    std::vector<mmsghdr> in(batch);
    std::vector<iovec> out_iov(batch);
    std::vector<mmsghdr> out(batch);
    std::unordered_map<uint64_t, Route> routes;  // this thread's copy
    routes.reserve(1024);
    uint64_t generation = 0;
    uint64_t forwarded = 0;
    uint64_t send_failures = 0;
    while (!g_stop.load() && (deadline == 0 || now_ns() < deadline)) {
        for (size_t i = 0; i < batch; ++i) {
            in_iov[i] = {storage.data() + i * SLOT_BYTES, SLOT_BYTES};
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            in[i].msg_hdr.msg_iov = &in_iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, in.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
        if (got <= 0) continue;  // timeout, signal or a transient error
        if (registry.generation.load(std::memory_order_acquire) != generation) {
            std::lock_guard lock(registry.mutex);
            generation = registry.generation.load(std::memory_order_relaxed);
            routes.clear();
        }
        size_t queued = 0;
        for (int i = 0; i < got; ++i) {
            uint8_t* p = storage.data() + static_cast<size_t>(i) * SLOT_BYTES;
            const size_t n = in[i].msg_len;
            if (decode_relay_send({p, n})) {
                const uint64_t key = key_of(from[i]);
                auto r = routes.find(key);
                if (r == routes.end()) {
                    std::lock_guard lock(registry.mutex);
                    const auto shared = registry.routes.find(key);
                    if (shared == registry.routes.end()) continue;
                    r = routes.emplace(key, shared->second).first;
                }
                // In place: a fresh header over the session, from_slot over
                // to_slot; the payload does not move.
                uint8_t* o = p + SHRINK;
                write_relay_deliver_header(std::span<uint8_t, RELAY_DELIVER_HEADER_SIZE>(o, RELAY_DELIVER_HEADER_SIZE),
                                           r->second.from_slot);
                out_iov[queued] = {o, n - SHRINK};
                out[queued].msg_hdr = {};
                out[queued].msg_hdr.msg_name = &r->second.to;
                out[queued].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                out[queued].msg_hdr.msg_iov = &out_iov[queued];
                out[queued].msg_hdr.msg_iovlen = 1;
                ++queued;
                continue;
            }
            uint32_t pair = 0;
            uint8_t slot = 0;
            if (!decode_register({p, n}, pair, slot)) continue;
            {
                std::lock_guard lock(registry.mutex);
                if (registry.pairs.size() >= MAX_PAIRS && !registry.pairs.contains(pair)) continue;
                Pair& entry = registry.pairs[pair];
                const uint64_t key = key_of(from[i]);
                const bool retry = entry.present[slot] && key_of(entry.member[slot]) == key;
                if (!retry) {
                    // A new member: the pair's id comes back with every run of the
                    // load tool, with new sockets whose ports may be ones that an
                    // earlier run used in other pairs. The routes this pair
                    // published for its earlier members go, and a complete earlier
                    // pair starts over, so that it never completes with a member
                    // of an earlier run.
                    const auto drop_route = [&](const sockaddr_in& member) {
                        const auto old = registry.routes.find(key_of(member));
                        if (old != registry.routes.end() && old->second.pair == pair) registry.routes.erase(old);
                    };
                    const bool complete = entry.present[0] && entry.present[1];
                    if (entry.present[slot]) drop_route(entry.member[slot]);
                    if (complete) {
                        drop_route(entry.member[1 - slot]);
                        entry.present[1 - slot] = false;
                    }
                    registry.routes.erase(key);  // an endpoint belongs to one pair: its new one
                    entry.member[slot] = from[i];
                    entry.present[slot] = true;
                    if (entry.present[0] && entry.present[1]) {
                        registry.routes[key_of(entry.member[0])] = Route{entry.member[1], 0, pair};
                        registry.routes[key_of(entry.member[1])] = Route{entry.member[0], 1, pair};
                    }
                    registry.generation.fetch_add(1, std::memory_order_release);
                }
            }
            routes.clear();
            generation = registry.generation.load(std::memory_order_acquire);
            // The echo tells the client it is registered.
            sendto(fd, p, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from[i]), sizeof(sockaddr_in));
        }
        size_t done = 0;
        while (done < queued) {
            const int sent = sendmmsg(fd, out.data() + done, static_cast<unsigned>(queued - done), MSG_DONTWAIT);
            if (sent <= 0) {
                ++send_failures;  // that datagram is lost alone, as in the server
                ++done;
                continue;
            }
            done += static_cast<size_t>(sent);
            forwarded += static_cast<uint64_t>(sent);
        }
    }
    totals.forwarded += forwarded;
    totals.send_failures += send_failures;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = DEFAULT_FORWARDER_PORT;
    std::string bind_text = "127.0.0.1";
    size_t batch = 64;
    size_t threads = 1;
    unsigned seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (value == nullptr) {
            std::fprintf(stderr, "quorvane-forwarder: %s needs a value (--help)\n", arg.c_str());
            return 1;
        }
        ++i;
        if (arg == "--port") {
            port = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--bind") {
            bind_text = value;
        } else if (arg == "--batch") {
            batch = std::strtoul(value, nullptr, 10);
        } else if (arg == "--threads") {
            threads = std::strtoul(value, nullptr, 10);
        } else if (arg == "--seconds") {
            seconds = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else {
            std::fprintf(stderr, "quorvane-forwarder: unknown option %s (--help)\n", arg.c_str());
            return 1;
        }
    }
    if (port == 0 || batch == 0 || batch > 1024 || threads == 0 || threads > 64) {
        std::fprintf(stderr, "quorvane-forwarder: bad --port, --batch or --threads\n");
        return 1;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, bind_text.c_str(), &local.sin_addr) != 1) {
        std::fprintf(stderr, "quorvane-forwarder: bad --bind %s\n", bind_text.c_str());
        return 1;
    }
    if (threads > 1) {
        // SO_REUSEPORT would join any group already on the port (a server's, say)
        // without an error: a plain bind first tells whether the port is free.
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0 || bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            std::fprintf(stderr, "quorvane-forwarder: bind %s: %s\n", sockaddr_text(local).c_str(), std::strerror(errno));
            return 1;
        }
        close(probe);
    }
    std::vector<int> fds;
    for (size_t t = 0; t < threads; ++t) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "quorvane-forwarder: socket: %s\n", std::strerror(errno));
            return 1;
        }
        const int buffer = TARGET_SOCKET_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        const int on = 1;
        if (threads > 1) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        // A receive timeout lets the loop see the stop flag and the deadline.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            std::fprintf(stderr, "quorvane-forwarder: bind %s: %s\n", sockaddr_text(local).c_str(), std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::fprintf(stderr, "quorvane-forwarder: listening on UDP %s, batch %zu, %zu thread%s\n",
                 sockaddr_text(local).c_str(), batch, threads, threads == 1 ? "" : "s");
    const uint64_t deadline = seconds > 0 ? now_ns() + seconds * 1000000000ull : 0;
    Registry registry;
    Totals totals;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        // Pinned before the start, so that thread t never runs elsewhere.
        const int cpu = threads > 1 ? nth_allowed_cpu(t) : -1;
        workers.emplace_back([&, t] { serve(fds[t], batch, deadline, registry, totals); });
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(workers.back().native_handle(), sizeof one, &one);
        }
    }
    for (std::thread& w : workers) w.join();
    std::fprintf(stderr, "quorvane-forwarder: stopping; forwarded %llu, send failures %llu, routes %zu\n",
                 static_cast<unsigned long long>(totals.forwarded.load()),
                 static_cast<unsigned long long>(totals.send_failures.load()), registry.routes.size());
    for (int fd : fds) close(fd);
    return 0;
}
