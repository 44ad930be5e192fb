/*
 * Churn runs up to two threads between start() and stop(): one hosts and leaves rooms from many
 * loopback sockets, the other times status requests. The churn thread drives all its sockets
 * through one epoll loop: an accepted RoomState is answered with a leave and, if the rate allows,
 * the next HostRoom, while a scan about once a millisecond does what no answer triggers. Each
 * thread writes its own fields of result_ without a lock, so the figures are complete only after
 * stop() has joined both. The two functions at the end turn options and result into report text.
 */
#include "churn.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <vector>

#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane::loadtool {

namespace {

constexpr uint32_t CHURN_NET = (127u << 24) | (99u << 16);                 // 127.99.0.0
constexpr uint32_t PROBE_ADDRESS = (127u << 24) | (98u << 16) | 1u;        // 127.98.0.1
constexpr uint32_t CHURN_GAME_VERSION = 0x4348524E;                        // "CHRN"
constexpr uint64_t RESEND_NS = 200000000;         // a HostRoom unanswered this long is sent again
constexpr uint64_t REFUSED_PAUSE_NS = 10000000;   // a refused source waits this long before hosting again
constexpr uint64_t STATUS_TIMEOUT_NS = 1000000000;

uint32_t churn_address(uint32_t n) { return CHURN_NET + ((n % 250) << 8) + n / 250 + 1; }

// One simulated host. Both requests are encoded once and reused for every room, so all rooms of a
// source share its session. An fd of -1 means the socket was not opened.
struct Source {
    int fd = -1;
    uint64_t session = 0;
    std::vector<uint8_t> host_request;
    std::vector<uint8_t> leave_request;
    bool pending = false;        // a HostRoom is waiting for its RoomState
    uint64_t sent_ns = 0;        // when it was (last) sent
    uint64_t not_before_ns = 0;  // after a refusal
    std::string left_code;       // the room last left: a late copy of its RoomState is no answer
};

}  // namespace

Churn::~Churn() { stop(); }

// A trial socket on the first churn address is opened and closed again, even when only the probe
// will run. The result is reset first, so a failed start leaves nothing but its error. Threads of
// an earlier run must have been joined by stop() before, since assigning to a joinable std::thread
// terminates the program.
bool Churn::start() {
    result_ = ChurnResult{};
    if (options_.sources > 0 || options_.status_every_ms > 0) {
        // Fail before anything runs when the sockets cannot be had.
        std::string error;
        const int fd = open_bound(churn_address(0), options_.address, error);
        if (fd < 0) {
            result_.error = error;
            return false;
        }
        close(fd);
    }
    start_ns_ = now_ns();
    // These flags and the start time are set before the threads exist, because both loops end as
    // soon as they see stopping_ set.
    stopping_ = false;
    result_.started = true;
    if (options_.sources > 0) churn_ = std::thread([this] { churn_thread(); });
    if (options_.status_every_ms > 0) probe_ = std::thread([this] { probe_thread(); });
    return true;
}

const ChurnResult& Churn::stop() {
    // The exchange lets just the first call after a start join the threads and set the duration. A
    // later call, such as the destructor's, returns the same result.
    if (!result_.started || stopping_.exchange(true)) return result_;
    if (churn_.joinable()) churn_.join();
    if (probe_.joinable()) probe_.join();
    result_.seconds = static_cast<double>(now_ns() - start_ns_) / 1e9;
    return result_;
}

void Churn::churn_thread() {
    std::vector<Source> sources(options_.sources);
    std::mt19937_64 rng(now_ns());
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (uint32_t n = 0; n < sources.size(); ++n) {
        Source& s = sources[n];
        std::string error;
        s.fd = open_bound(churn_address(n), options_.address, error);
        if (s.fd < 0) {
            result_.error = error;
            // Sources opened so far still churn; this one and those after it keep fd -1, which the
            // scan below relies on to stop early.
            break;
        }
        // Setting the lowest bit keeps the session from being zero.
        s.session = rng() | 1;
        HostRoom m;
        m.session = s.session;
        m.game_version = CHURN_GAME_VERSION;
        m.flags = RoomFlags::open;  // private: out of the room list
        m.player_count = 1;
        m.max_players = 2;
        m.title = "churn " + std::to_string(n);
        s.host_request = encode_host_room(m);
        s.leave_request = encode_leave_room(s.session);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index comes back with each event and leads straight to the source.
        ev.data.u64 = n;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    }
    const uint64_t start = now_ns();
    uint64_t started_rooms = 0;  // HostRooms sent for a new room (not the resends)
    // The budget grows with the time since the start: at 100 rooms/s, 50 ms in, five rooms may
    // have been started and a sixth must wait. Budget not used stays available, so a delayed loop
    // catches up in a burst.
    auto may_host = [&](uint64_t now) {
        if (options_.rate <= 0) return true;
        return static_cast<double>(started_rooms) < options_.rate * static_cast<double>(now - start) / 1e9;
    };
    // The result of send() is not needed: a request that was not sent looks like one without an
    // answer and is repeated by the scan.
    auto host = [&](Source& s, uint64_t now) {
        send(s.fd, s.host_request.data(), s.host_request.size(), MSG_DONTWAIT);
        s.pending = true;
        s.sent_ns = now;
        ++started_rooms;
    };

    // epoll_wait rejects an event count of zero, hence at least one entry.
    std::vector<epoll_event> events(std::max<size_t>(1, sources.size()));
    std::vector<uint8_t> buf(65536);
    uint64_t last_scan = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // The 1 ms timeout keeps the scan and the stop flag going when no answers arrive.
        const int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
        uint64_t now = now_ns();
        for (int e = 0; e < ready; ++e) {
            Source& s = sources[events[e].data.u64];
            for (;;) {
                const ssize_t got = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                // An empty datagram ends the drain as well, but epoll is level-triggered here and
                // reports the socket again if more is queued.
                if (got <= 0) break;
                const std::span<const uint8_t> bytes(buf.data(), static_cast<size_t>(got));
                if (peek_message_type(bytes) != MessageType::RoomState) continue;
                const auto state = decode_room_state(bytes);
                // A second answer to a request already settled is dropped here and counted
                // nowhere.
                if (!state || !s.pending) continue;
                if (state->status != ReplyCode::ok) {
                    ++result_.refused;
                    s.pending = false;
                    s.not_before_ns = now + REFUSED_PAUSE_NS;
                    continue;
                }
                // A resent HostRoom can be answered twice. Without this check, the late copy would
                // pass for the answer to the next request, and a room already left would be
                // counted again.
                if (state->room_code == s.left_code) continue;
                ++result_.hosted;
                s.left_code = state->room_code;
                // The leave goes out before the next HostRoom, as both carry the same session and
                // a later leave would name the new room's session too.
                send(s.fd, s.leave_request.data(), s.leave_request.size(), MSG_DONTWAIT);
                s.pending = false;
                if (may_host(now)) host(s, now);
            }
        }
        // Once a millisecond: the sources the rate held back, the refused ones, and the resends.
        now = now_ns();
        // last_scan begins at zero, so the first pass scans at once, and that scan sends the first
        // HostRooms.
        if (now - last_scan < 1000000) continue;
        last_scan = now;
        for (Source& s : sources) {
            if (s.fd < 0) break;
            if (s.pending) {
                // A resend restarts the 200 ms wait but leaves started_rooms alone, so it uses up
                // none of the rate.
                if (now - s.sent_ns > RESEND_NS) {
                    send(s.fd, s.host_request.data(), s.host_request.size(), MSG_DONTWAIT);
                    s.sent_ns = now;
                    ++result_.retried;
                }
            } else if (now >= s.not_before_ns && may_host(now)) {
                host(s, now);
            }
        }
    }
    for (Source& s : sources) {
        if (s.fd < 0) continue;
        // Sent whether or not a room is known to be hosted, since a HostRoom may have been
        // accepted with its answer still unread.
        send(s.fd, s.leave_request.data(), s.leave_request.size(), MSG_DONTWAIT);
        close(s.fd);
    }
    close(ep);
}

void Churn::probe_thread() {
    std::string error;
    const int fd = open_bound(PROBE_ADDRESS, options_.address, error);
    if (fd < 0) return;
    const auto request = encode_status_request();
    const uint64_t interval = static_cast<uint64_t>(options_.status_every_ms * 1e6);
    std::vector<uint8_t> buf(65536);
    uint64_t last_answer = now_ns();
    // The first request is due at once, and the first gap is counted from the start of the probe.
    uint64_t next_send = last_answer;
    while (!stopping_.load(std::memory_order_relaxed)) {
        uint64_t now = now_ns();
        if (now < next_send) {
            // Sleeping 10 ms at most keeps stop() from waiting out a long interval.
            const uint64_t wait_ns = std::min<uint64_t>(next_send - now, 10000000);
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
            continue;
        }
        // Left in the queue, such an answer would be matched with the new request and give a round
        // trip that is far too short.
        while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
        }  // an answer that came after its request was given up
        const uint64_t sent = now_ns();
        send(fd, request.data(), request.size(), MSG_DONTWAIT);
        ++result_.status_asked;
        bool answered = false;
        while (!answered && !stopping_.load(std::memory_order_relaxed)) {
            now = now_ns();
            if (now - sent >= STATUS_TIMEOUT_NS) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got <= 0) continue;
            if (!decode_status_reply({buf.data(), static_cast<size_t>(got)})) continue;
            now = now_ns();
            answered = true;
            ++result_.status_answered;
            result_.status_rtt.add(now - sent);
            result_.status_longest_gap_ms = std::max(result_.status_longest_gap_ms, static_cast<double>(now - last_answer) / 1e6);
            last_answer = now;
        }
        // Slots missed while waiting are skipped, not made up in a burst. With a 50 ms interval, a
        // request due at 100 ms and answered at 130 ms is followed by one at 150 ms; given up at
        // 1100 ms, it is followed at once.
        next_send = std::max(next_send + interval, now_ns());
    }
    // A silence that lasts to the end counts too.
    result_.status_longest_gap_ms = std::max(result_.status_longest_gap_ms, static_cast<double>(now_ns() - last_answer) / 1e6);
    close(fd);
}

std::string describe_churn(const ChurnOptions& o, const ChurnResult& r) {
    std::string out;
    if (!r.started) return out;
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (o.sources > 0) {
        append_format(out, "  churn      %u sources, ", o.sources);
        if (o.rate > 0) {
            append_format(out, "at most %.0f rooms/s: ", o.rate);
        } else {
            append_format(out, "as fast as answered: ");
        }
        append_format(out, "%llu rooms hosted and left (%.0f/s), %llu refused, %llu HostRooms sent again\n", u(r.hosted),
                      r.seconds > 0 ? static_cast<double>(r.hosted) / r.seconds : 0.0, u(r.refused), u(r.retried));
    }
    if (o.status_every_ms > 0) {
        // The histogram gives microseconds, so 2500 becomes 2.50 ms. The "1 s each" in the text is
        // fixed and has to change together with STATUS_TIMEOUT_NS.
        append_format(out,
                      "  status     %llu of %llu status requests answered (every %.0f ms, 1 s each): round trip median "
                      "%.2f ms, p99 %.2f ms, max %.2f ms; longest gap %.1f ms\n",
                      u(r.status_answered), u(r.status_asked), o.status_every_ms, r.status_rtt.quantile_us(0.5) / 1000,
                      r.status_rtt.quantile_us(0.99) / 1000, r.status_rtt.max_us() / 1000, r.status_longest_gap_ms);
    }
    if (!r.error.empty()) append_format(out, "  churn      stopped early: %s\n", r.error.c_str());
    return out;
}

std::string churn_result_fields(const ChurnOptions& o, const ChurnResult& r) {
    std::string out;
    if (!r.started) return out;
    if (o.sources > 0) {
        // A run of zero length reports a rate of 0 instead of dividing by zero.
        append_format(out, " churn_sources=%u churn_per_s=%.0f", o.sources,
                      r.seconds > 0 ? static_cast<double>(r.hosted) / r.seconds : 0.0);
    }
    if (o.status_every_ms > 0) {
        append_format(out, " status_answered=%llu/%llu status_p99_ms=%.2f status_max_ms=%.2f status_gap_ms=%.1f",
                      static_cast<unsigned long long>(r.status_answered), static_cast<unsigned long long>(r.status_asked),
                      r.status_rtt.quantile_us(0.99) / 1000, r.status_rtt.max_us() / 1000, r.status_longest_gap_ms);
    }
    return out;
}

}  // namespace quorvane::loadtool
