#include "probe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "protocol/messages.hpp"
#include "loadtool_common.hpp"
#include "protocol/framing.hpp"

namespace quorvane::loadtool {

namespace {

constexpr uint32_t PROBE_GAME_VERSION = 0x50524F42;  // "PROB"
// The room list is walked at most this many pages (16 rooms each), so that a
// large server does not make the probe run into its control rate limit.
constexpr int MAX_LIST_PAGES = 40;

enum class Answer { ignore, accept, refuse };

struct Step {
    bool ok = false;
    double rtt_ms = 0;
    uint64_t answered_ns = 0;  // when the accepted answer arrived
    std::string detail;  // on success: what was seen; on failure: why
};

class Probe {
public:
    Probe(const ProbeOptions& o, const sockaddr_in& server) : o_(o), server_(server) {}
    ~Probe() {
        if (host_fd_ >= 0) close(host_fd_);
        if (joiner_fd_ >= 0) close(joiner_fd_);
    }

    bool open(std::string& error) {
        host_fd_ = open_udp(&server_, 1 << 18, error);
        if (host_fd_ < 0) return false;
        joiner_fd_ = open_udp(&server_, 1 << 18, error);
        return joiner_fd_ >= 0;
    }

    int run() {
        std::mt19937_64 rng(std::random_device{}() ^ now_ns());
        host_session_ = rng() | 1;
        joiner_session_ = rng() | 1;
        nonce_ = rng();
        bool all_ok = true;
        static const char* const names[] = {"host a room",        "find it in the list", "join it by code",
                                            "host told of the join", "relay host->joiner", "relay joiner->host",
                                            "leave (joiner)",     "leave (host)"};
        auto report = [&](size_t step, const Step& s) {
            if (s.ok) {
                std::printf("  %-22s ok (%s%s%.2f ms)\n", names[step], s.detail.c_str(), s.detail.empty() ? "" : "; ", s.rtt_ms);
            } else {
                std::printf("  %-22s FAILED: %s\n", names[step], s.detail.c_str());
                all_ok = false;
            }
            std::fflush(stdout);
            return s.ok;
        };
        auto skip = [&](size_t from, size_t to) {
            for (size_t step = from; step < to; ++step) std::printf("  %-22s skipped\n", names[step]);
        };
        bool hosted = report(0, host_room());
        bool joined = false;
        if (!hosted) {
            skip(1, 8);
        } else {
            report(1, find_in_list());
            joined = report(2, join_room());
            if (joined) {
                report(3, host_told());
                report(4, relay(true));
                report(5, relay(false));
                if (report(6, leave_joiner())) joined = false;
            } else {
                skip(3, 7);
            }
            if (report(7, leave_host())) hosted = false;
        }
        // Whatever failed, leave nothing behind on the server.
        if (joined) send_to(joiner_fd_, encode_leave_room(joiner_session_));
        if (hosted) send_to(host_fd_, encode_leave_room(host_session_));
        std::printf("verdict: %s\n", all_ok ? "ok" : "FAILED");
        return all_ok ? 0 : 1;
    }

private:
    void send_to(int fd, const std::vector<uint8_t>& bytes) { send(fd, bytes.data(), bytes.size(), 0); }

    // Sends request(attempt) on `send_fd` (nothing when it is empty) and waits
    // on `recv_fd` for an answer that `check` accepts; tries 1 + retries times.
    Step ask(int send_fd, const std::function<std::vector<uint8_t>(int)>& request, int recv_fd,
             const std::function<Answer(std::span<const uint8_t>, std::string&)>& check, const std::string& what) {
        Step s;
        std::vector<uint8_t> buf(65536);
        const int attempts = 1 + std::max(0, o_.retries);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const auto bytes = request(attempt);
            const uint64_t sent_at = now_ns();
            if (!bytes.empty()) send_to(send_fd, bytes);
            const uint64_t deadline = sent_at + static_cast<uint64_t>(o_.timeout_ms) * 1000000ull;
            while (true) {
                const uint64_t now = now_ns();
                if (now >= deadline) break;
                pollfd p{recv_fd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>((deadline - now) / 1000000ull) + 1) <= 0) continue;
                const ssize_t n = recv(recv_fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) continue;  // e.g. an ICMP port unreachable from an earlier send
                std::string detail;
                const Answer a = check({buf.data(), static_cast<size_t>(n)}, detail);
                if (a == Answer::ignore) continue;
                s.ok = a == Answer::accept;
                s.answered_ns = now_ns();
                s.rtt_ms = static_cast<double>(s.answered_ns - sent_at) / 1e6;
                s.detail = detail;
                return s;
            }
        }
        s.detail = "no " + what + " within " + std::to_string(attempts) + " tries of " + std::to_string(o_.timeout_ms) + " ms";
        return s;
    }

    std::vector<uint8_t> host_room_request() const {
        HostRoom m;
        m.session = host_session_;
        m.game_version = PROBE_GAME_VERSION;
        m.flags = RoomFlags::public_ | RoomFlags::open;
        m.player_count = 1;
        m.max_players = 2;
        m.title = "quorvane probe";
        m.map = "probe";
        m.details = "operator check, leaves at once";
        return encode_host_room(m);
    }

    // Accepts a RoomState for our room; `want_slot` asks for that member, `lost_slot` for its absence.
    std::function<Answer(std::span<const uint8_t>, std::string&)> room_state_check(std::optional<uint8_t> want_slot,
                                                                                   std::optional<uint8_t> lost_slot) {
        return [this, want_slot, lost_slot](std::span<const uint8_t> bytes, std::string& detail) {
            if (peek_message_type(bytes) != MessageType::RoomState) return Answer::ignore;
            auto decoded = decode_room_state(bytes);
            if (!decoded) {
                detail = std::string("malformed RoomState (") + std::string(decode_failure_text(decoded.failure())) + ")";
                return Answer::refuse;
            }
            const RoomState& s = *decoded;
            if (s.status != ReplyCode::ok) {
                detail = "refused with status " + std::to_string(static_cast<int>(s.status)) + reply_hint(s.status);
                return Answer::refuse;
            }
            if (!room_code_.empty() && s.room_code != room_code_) return Answer::ignore;
            auto has = [&](uint8_t slot) {
                return std::any_of(s.members.begin(), s.members.end(), [&](const MemberEntry& m) { return m.slot == slot; });
            };
            if (want_slot && !has(*want_slot)) return Answer::ignore;
            if (lost_slot && has(*lost_slot)) return Answer::ignore;
            room_code_ = s.room_code;
            detail = "room " + s.room_code + (s.region.empty() ? "" : ", region " + s.region);
            if (want_slot) detail = "RoomState lists slot " + std::to_string(*want_slot) + " at " + endpoint_text(s, *want_slot);
            if (lost_slot) detail = "RoomState no longer lists slot " + std::to_string(*lost_slot);
            return Answer::accept;
        };
    }

    static std::string endpoint_text(const RoomState& s, uint8_t slot) {
        for (const MemberEntry& m : s.members) {
            if (m.slot == slot) return endpoint_to_text(m.endpoint);
        }
        return "?";
    }

    static std::string endpoint_to_text(const Endpoint& e) {
        return std::to_string(e.address >> 24) + "." + std::to_string((e.address >> 16) & 255) + "." +
               std::to_string((e.address >> 8) & 255) + "." + std::to_string(e.address & 255) + ":" + std::to_string(e.port);
    }

    static std::string reply_hint(ReplyCode c) {
        switch (c) {
            case ReplyCode::room_not_found: return " (room_not_found)";
            case ReplyCode::wrong_password: return " (wrong_password)";
            case ReplyCode::room_full: return " (room_full)";
            case ReplyCode::room_closed: return " (room_closed)";
            case ReplyCode::version_mismatch: return " (version_mismatch)";
            case ReplyCode::too_many_attempts: return " (too_many_attempts: join limit per address)";
            case ReplyCode::server_full: return " (server_full)";
            case ReplyCode::address_limit: return " (address_limit: rooms or clients per address)";
            case ReplyCode::ok: return "";
        }
        return "";
    }

    Step host_room() {
        return ask(host_fd_, [this](int) { return host_room_request(); }, host_fd_, room_state_check(std::nullopt, std::nullopt),
                   "RoomState");
    }

    // Walks the room list from the newest room; `found` tells whether our room was seen.
    Step walk_list(bool& found, int& pages, uint32_t& total) {
        found = false;
        pages = 0;
        total = 0;
        uint16_t start = 0;
        Step last;
        double rtt_sum = 0;
        while (pages < MAX_LIST_PAGES) {
            size_t entries = 0;
            last = ask(
                host_fd_, [start](int) { return encode_list_rooms(start); }, host_fd_,
                [&, start](std::span<const uint8_t> bytes, std::string& detail) {
                    if (peek_message_type(bytes) != MessageType::RoomList) return Answer::ignore;
                    auto decoded = decode_room_list(bytes);
                    if (!decoded) {
                        detail = std::string("malformed RoomList (") + std::string(decode_failure_text(decoded.failure())) + ")";
                        return Answer::refuse;
                    }
                    const RoomList& list = *decoded;
                    if (list.start != start) return Answer::ignore;  // a late answer to an earlier page
                    total = list.total_rooms;
                    entries = list.rooms.size();
                    for (const RoomListEntry& r : list.rooms) {
                        if (r.room_code == room_code_) found = true;
                    }
                    return Answer::accept;
                },
                "RoomList");
            if (!last.ok) return last;
            ++pages;
            rtt_sum += last.rtt_ms;
            if (found || entries == 0 || start + entries >= total) break;
            start = static_cast<uint16_t>(start + entries);
        }
        last.rtt_ms = pages > 0 ? rtt_sum / pages : 0;
        return last;
    }

    Step find_in_list() {
        bool found = false;
        int pages = 0;
        uint32_t total = 0;
        for (int attempt = 0; attempt <= o_.retries; ++attempt) {
            Step s = walk_list(found, pages, total);
            if (!s.ok) return s;
            if (found) {
                s.detail = "found on page " + std::to_string(pages) + ", " + std::to_string(total) + " rooms listed";
                return s;
            }
        }
        Step s;
        s.detail = "room " + room_code_ + " not in the list (" + std::to_string(total) + " rooms, " + std::to_string(pages) + " pages read)";
        return s;
    }

    Step join_room() {
        return ask(
            joiner_fd_,
            [this](int) {
                join_sent_ns_ = now_ns();
                JoinRoom m;
                m.session = joiner_session_;
                m.game_version = PROBE_GAME_VERSION;
                m.join_code = room_code_;
                return encode_join_room(m);
            },
            joiner_fd_,
            [this](std::span<const uint8_t> bytes, std::string& detail) {
                if (peek_message_type(bytes) != MessageType::JoinReply) return Answer::ignore;
                auto decoded = decode_join_reply(bytes);
                if (!decoded) {
                    detail = std::string("malformed JoinReply (") + std::string(decode_failure_text(decoded.failure())) + ")";
                    return Answer::refuse;
                }
                const JoinReply& r = *decoded;
                if (r.result != ReplyCode::ok) {
                    detail = "refused with result " + std::to_string(static_cast<int>(r.result)) + reply_hint(r.result);
                    return Answer::refuse;
                }
                if (r.room_code != room_code_) {
                    detail = "joined room " + r.room_code + ", not " + room_code_;
                    return Answer::refuse;
                }
                joiner_slot_ = r.slot;
                detail = "slot " + std::to_string(r.slot) + ", seen as " + endpoint_to_text(r.your_endpoint);
                return Answer::accept;
            },
            "JoinReply");
    }

    Step host_told() {
        // The server tells the host by itself; later tries ask again with an update.
        bool asked = false;
        Step s = ask(
            host_fd_,
            [&](int attempt) {
                asked = attempt > 0;
                return asked ? host_room_request() : std::vector<uint8_t>{};
            },
            host_fd_, room_state_check(joiner_slot_, std::nullopt), "RoomState listing the joiner");
        // Told unasked, the time that counts is the one since the JoinRoom left.
        if (s.ok && !asked) s.rtt_ms = static_cast<double>(s.answered_ns - join_sent_ns_) / 1e6;
        if (s.ok && asked) s.detail += " (after asking with an update)";
        return s;
    }

    Step relay(bool host_to_joiner) {
        const int from_fd = host_to_joiner ? host_fd_ : joiner_fd_;
        const int to_fd = host_to_joiner ? joiner_fd_ : host_fd_;
        const uint64_t session = host_to_joiner ? host_session_ : joiner_session_;
        const uint8_t to_slot = host_to_joiner ? joiner_slot_ : 0;
        const uint8_t from_slot = host_to_joiner ? 0 : joiner_slot_;
        std::vector<uint8_t> payload(32);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((nonce_ >> (8 * (i % 8))) + i + (host_to_joiner ? 0 : 0x80));
        return ask(
            from_fd, [&](int) { return encode_relay_send(session, to_slot, payload); }, to_fd,
            [&](std::span<const uint8_t> bytes, std::string& detail) {
                if (peek_message_type(bytes) != MessageType::RelayDeliver) return Answer::ignore;
                auto decoded = decode_relay_deliver(bytes);
                if (!decoded) {
                    detail = std::string("malformed RelayDeliver (") + std::string(decode_failure_text(decoded.failure())) + ")";
                    return Answer::refuse;
                }
                const RelayDeliver& d = *decoded;
                if (!std::equal(d.payload.begin(), d.payload.end(), payload.begin(), payload.end())) return Answer::ignore;  // an earlier try's copy or other traffic
                if (d.from_slot != from_slot) {
                    detail = "RelayDeliver from slot " + std::to_string(d.from_slot) + ", expected " + std::to_string(from_slot);
                    return Answer::refuse;
                }
                detail = std::to_string(payload.size()) + " bytes intact";
                return Answer::accept;
            },
            "RelayDeliver");
    }

    Step leave_joiner() {
        // LeaveRoom has no answer: the host's refreshed RoomState shows the joiner gone.
        return ask(
            host_fd_,
            [this](int) {
                send_to(joiner_fd_, encode_leave_room(joiner_session_));
                usleep(20000);  // let the leave arrive before the question
                return host_room_request();
            },
            host_fd_, room_state_check(std::nullopt, joiner_slot_), "RoomState without the joiner");
    }

    Step leave_host() {
        Step s;
        bool found = true;
        int pages = 0;
        uint32_t total = 0;
        for (int attempt = 0; attempt <= o_.retries; ++attempt) {
            send_to(host_fd_, encode_leave_room(host_session_));
            usleep(20000);  // let the leave arrive before the question
            s = walk_list(found, pages, total);
            if (!s.ok) return s;
            if (!found) {
                s.detail = "room " + room_code_ + " gone from the list";
                return s;
            }
        }
        s.ok = false;
        s.detail = "room " + room_code_ + " still listed after " + std::to_string(1 + o_.retries) + " LeaveRoom";
        return s;
    }

    ProbeOptions o_;
    sockaddr_in server_;
    int host_fd_ = -1;
    int joiner_fd_ = -1;
    uint64_t host_session_ = 0;
    uint64_t joiner_session_ = 0;
    uint64_t nonce_ = 0;
    uint64_t join_sent_ns_ = 0;
    std::string room_code_;
    uint8_t joiner_slot_ = 0;
};

}  // namespace

int run_probe(const ProbeOptions& options) {
    sockaddr_in server{};
    std::string error;
    if (!resolve_target(options.target, DEFAULT_SERVER_PORT, server, error)) {
        std::printf("probe %s\n  FAILED: %s\nverdict: FAILED\n", options.target.c_str(), error.c_str());
        return 2;
    }
    std::printf("probe %s (%s), timeout %d ms, %d retries\n", options.target.c_str(), sockaddr_text(server).c_str(),
                options.timeout_ms, options.retries);
    Probe probe(options, server);
    if (!probe.open(error)) {
        std::printf("  FAILED: %s\nverdict: FAILED\n", error.c_str());
        return 2;
    }
    return probe.run();
}

}  // namespace quorvane::loadtool
