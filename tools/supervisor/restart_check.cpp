// quorvane-restart-check: restarts a server under load and tells what the
// players saw. The supervisor holds the server's socket and hands it to each
// new process; meanwhile P rooms of two members relay R datagrams per second
// each way. Per restart it reports how long the socket went unanswered, the
// datagrams lost, rooms and members before and after, whether every pair
// relays again without re-joining, and whether every room code still takes
// a new player. Exits 0 only when nothing was lost and everything came back.
// The silence is the whole of it: from the last datagram the old process
// relayed to the first one the new process relayed, however long that takes.
// With --idle-rooms the server is first filled with that many idle rooms from
// a raw socket (run as root; the server needs the idle-room limits of the
// load tool), so that the restart carries a large state.
//
//   quorvane-restart-check [--pairs P] [--rate R] [--restarts N] [--seconds S]
//                          [--idle-rooms N] [--receive-buffer-mb MB] [--log FILE] -- SERVER [ARGS...]

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loadtool/idle_rooms.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvane {
namespace {

constexpr uint32_t GAME_VERSION = 0x52535452;  // "RSTR"
constexpr uint32_t LOOPBACK = 0x7F000001;
constexpr size_t PAYLOAD = 32;
// Bounds the per-epoch arrays of Flow, so parse_options must refuse more restarts than this. The
// epoch also travels as a single byte in each payload.
constexpr int MAX_RESTARTS = 16;
constexpr uint64_t MS = 1000000;  // nanoseconds

// Monotonic, so a change of the wall clock during a run cannot distort the measured gaps or
// deadlines.
uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

struct Options {
    int pairs = 50;
    int rate = 100;  // datagrams per second, each way, per pair
    int restarts = 3;
    // Also the lead before the first restart and the time allotted after the last.
    double seconds = 3.0;  // between restarts
    uint32_t idle_rooms = 0;
    int receive_buffer_mb = 32;  // the held socket's queue, as the socket unit's ReceiveBuffer=
    std::string log = "restart-check-server.log";
    std::vector<std::string> server;
};

// The bind without a port lets the kernel choose one, which then stays the client's source address
// for the whole run, across every restart. Close-on-exec keeps these sockets out of any program
// executed later. Returns -1 on failure; a refused buffer size is tolerated.
int client_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int size = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One simulated player: a socket of its own and the server's loopback address. It owns the
// descriptor and closes it, hence no copies. The constructor does not report a failed socket; ok()
// tells.
class Client {
public:
    explicit Client(uint16_t server_port) {
        fd_ = client_socket();
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(LOOPBACK);
        server_.sin_port = htons(server_port);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The result is ignored on purpose of the count: a relay datagram the kernel refuses still
    // counts as sent in send_round and so shows up as lost.
    void send(const std::vector<uint8_t>& bytes) {
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    // One datagram if one is waiting.
    bool receive(std::vector<uint8_t>& bytes) {
        // Room for the largest UDP datagram, then cut to the length received. An empty datagram
        // still returns true, while a socket error looks the same as nothing waiting.
        bytes.resize(65536);
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (n < 0) return false;
        bytes.resize(static_cast<size_t>(n));
        return true;
    }
    // The next datagram of `type` within `timeout_ms`; others are dropped.
    std::optional<std::vector<uint8_t>> await(MessageType type, int timeout_ms) {
        const uint64_t deadline = now_ns() + static_cast<uint64_t>(timeout_ms) * MS;
        std::vector<uint8_t> bytes;
        for (;;) {
            // The queue is drained before the deadline is looked at, so an answer that has already
            // arrived is found even when time is up. Because other types are discarded here,
            // status and join queries use the separate prober: on a pair's client this would
            // swallow deliveries uncounted.
            while (receive(bytes)) {
                const auto t = peek_message_type(bytes);
                if (t && *t == type) return bytes;
            }
            const uint64_t now = now_ns();
            if (now >= deadline) return std::nullopt;
            // The extra millisecond rounds up: with 0.4 ms left the division gives 0, and poll
            // would return at once and spin until the deadline.
            pollfd p{fd_, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>((deadline - now) / MS) + 1);
        }
    }

private:
    int fd_ = -1;
    sockaddr_in server_{};
};

// Counts for one direction of one pair. The arrays are indexed by epoch: 0 before the first
// restart, k from the stop request of restart k until the next one. The epoch is read back from
// the payload, so a late datagram is credited to the epoch it was sent in.
struct Flow {
    uint64_t sent[MAX_RESTARTS + 1] = {};
    uint64_t delivered[MAX_RESTARTS + 1] = {};
    uint64_t last_delivery_ns = 0;
    uint64_t seq = 0;
};

struct Pair {
    std::unique_ptr<Client> host, joiner;
    uint64_t host_session = 0, joiner_session = 0;
    std::string code;
    Flow flows[2];  // [0] host to joiner, [1] joiner to host
};

// A count of -1 means that the reply lacked the key, or that no reply came; ok tells the two
// apart.
struct Status {
    bool ok = false;
    long rooms = -1, members = -1;
};

long status_value(const std::string& text, const std::string& key) {
    // The leading newline ties the key to the start of a line, so "rooms" does not match inside a
    // longer key that ends in it. For "\nrooms=52\n" the needle is 7 characters long, and strtol
    // reads 52 and stops at the line's end.
    const std::string needle = "\n" + key + "=";
    const size_t at = text.find(needle);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + needle.size(), nullptr, 10);
}

// Blocks for up to three waits of 500 ms, about 1.5 s when nothing answers. Called from traffic(),
// it holds up sending and receiving for as long as it waits.
Status query_status(Client& prober) {
    Status s;
    for (int attempt = 0; attempt < 3 && !s.ok; ++attempt) {
        prober.send(encode_status_request());
        auto reply = prober.await(MessageType::StatusReply, 500);
        if (!reply) continue;
        const auto status = decode_status_reply(*reply);
        if (!status) continue;
        s.rooms = status_value(status->text, "rooms");
        s.members = status_value(status->text, "players_online");
        s.ok = true;
    }
    return s;
}

// A new player joins each room by its code and leaves again; the count that took it.
int joinable_codes(Client& prober, const std::vector<Pair>& pairs, uint64_t session) {
    int joined = 0;
    for (const Pair& p : pairs) {
        // The same session joins room after room, and a single leave follows the last one.
        JoinRoom join;
        join.session = session;
        join.game_version = GAME_VERSION;
        join.join_code = p.code;
        prober.send(encode_join_room(join));
        auto reply = prober.await(MessageType::JoinReply, 1000);
        if (!reply) continue;
        const auto r = decode_join_reply(*reply);
        // Comparing the room code keeps a late reply to an earlier room's join from being counted
        // for this room.
        if (r && r->result == ReplyCode::ok && r->room_code == p.code) ++joined;
    }
    prober.send(encode_leave_room(session));
    return joined;
}

// Layout: pair in bytes 0 to 3, direction in 4, epoch in 5, sequence number in 6 to 13, zeros up
// to 32. Native byte order is enough because the same process reads it back in receive_all, which
// must be changed together with this.
std::vector<uint8_t> payload_of(uint32_t pair, uint8_t direction, uint8_t epoch, uint64_t seq) {
    std::vector<uint8_t> payload(PAYLOAD, 0);
    std::memcpy(payload.data(), &pair, 4);
    payload[4] = direction;
    payload[5] = epoch;
    std::memcpy(payload.data() + 6, &seq, 8);
    return payload;
}

// One row of the report. The defaults describe a restart that never completed: exit code -1 and
// both statuses not ok, each of which fails the row.
struct RestartResult {
    int exit_code = -1;
    double stop_ms = 0;        // SIGTERM to the old process's exit
    double unanswered_ms = 0;  // longest time without any delivery around the restart
    double silence_ms = 0;     // the old process's last delivery to the new one's first; -1: none came
    Status before, after;
    int pairs_relaying = 0;    // flows relayed by the new process, of 2 per pair
    int codes_joinable = 0;
    uint64_t sent = 0, lost = 0;
    uint64_t queue_drops = 0;  // of those lost, dropped by the kernel from the held socket's full queue
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value reads as an empty text, which the number parsers turn into 0; for pairs,
        // rate, restarts, seconds and buffer size the range check below then refuses it.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--pairs") o.pairs = std::atoi(next());
        else if (a == "--rate") o.rate = std::atoi(next());
        else if (a == "--restarts") o.restarts = std::atoi(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--receive-buffer-mb") o.receive_buffer_mb = std::atoi(next());
        else if (a == "--idle-rooms") o.idle_rooms = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--log") o.log = next();
        else if (a == "--") {
            // Everything after "--" belongs to the server's command line, even texts that look
            // like options of this tool.
            for (++i; i < argc; ++i) o.server.emplace_back(argv[i]);
        } else {
            return false;
        }
    }
    // The limits protect later arithmetic and arrays: 1024 MB shifted left by 20 is 1073741824,
    // which still fits an int, whereas 2048 would not. The limit on restarts keeps the epoch
    // inside Flow's arrays, and a rate above 0 avoids a division by zero in traffic().
    return !o.server.empty() && o.pairs > 0 && o.pairs <= 10000 && o.rate > 0 && o.restarts >= 1 &&
           o.idle_rooms <= loadtool::MAX_IDLE_ROOMS && o.receive_buffer_mb >= 1 && o.receive_buffer_mb <= 1024 &&
           o.restarts <= MAX_RESTARTS && o.seconds > 0.5;
}

// Runs the whole check on one thread: run() prepares server and rooms, traffic() sends, receives
// and steps through the restarts, and report() judges the results. traffic() steers the measuring
// in receive_all() through the members current_, in_window_ and new_started_ns_, and gets
// first_new_ns_ and last_delivery_ns_ back.
class Check {
public:
    explicit Check(const Options& o) : o_(o) {}

    int run() {
        std::string error;
        // The socket must be open before the first start, since it is what each server process is
        // handed. Whichever step fails leaves its reason in error.
        if (!supervisor_.open(0, o_.receive_buffer_mb << 20, error) || !supervisor_.start(o_.server, o_.log, error)) {
            std::fprintf(stderr, "restart-check: %s\n", error.c_str());
            return 1;
        }
        prober_ = std::make_unique<Client>(supervisor_.port());
        // Doubles as the wait for the server to come up, through the retries of query_status.
        if (!prober_->ok() || !query_status(*prober_).ok) {
            std::fprintf(stderr, "restart-check: the server does not answer (log: %s)\n", o_.log.c_str());
            return 1;
        }
        if (!set_up_rooms()) return 1;
        if (o_.idle_rooms > 0) {
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_addr.s_addr = htonl(LOOPBACK);
            server.sin_port = htons(supervisor_.port());
            if (!loadtool::host_idle_rooms(server, o_.idle_rooms, 0, error)) {
                std::fprintf(stderr, "restart-check: %s (log: %s)\n", error.c_str(), o_.log.c_str());
                return 1;
            }
        }
        const Status initial = query_status(*prober_);
        std::printf("restart-check: the held socket's receive queue: at most %d bytes (asked for %d MB)\n",
                    supervisor_.receive_queue_bytes(), o_.receive_buffer_mb);
        std::printf("restart-check: %d rooms of two members and %u idle rooms on 127.0.0.1:%u, %d datagrams/s "
                    "each way per pair; status: rooms %ld, members %ld\n",
                    o_.pairs, o_.idle_rooms, supervisor_.port(), o_.rate, initial.rooms, initial.members);
        traffic();
        supervisor_.request_stop();
        // The last process is stopped too, and its exit code counts for the verdict. It gets 5 s
        // to end by itself before stop() is called on it.
        int final_code = -1;
        const uint64_t deadline = now_ns() + 5000 * MS;
        while (!supervisor_.reap(final_code) && now_ns() < deadline) ::usleep(1000);
        if (supervisor_.running()) final_code = supervisor_.stop(100);
        return report(final_code);
    }

private:
    bool set_up_rooms() {
        const uint16_t port = supervisor_.port();
        pairs_.resize(static_cast<size_t>(o_.pairs));
        for (size_t i = 0; i < pairs_.size(); ++i) {
            Pair& p = pairs_[i];
            p.host = std::make_unique<Client>(port);
            p.joiner = std::make_unique<Client>(port);
            // Sessions are unique over all clients: pair 0 gets 0x1000001 and 0x1000002, pair 1
            // the next two. Even 10000 pairs end at 0x1004E20, well below the 0x7000000 range used
            // for the code checks.
            p.host_session = 0x1000000 + i * 2 + 1;
            p.joiner_session = 0x1000000 + i * 2 + 2;
            HostRoom room;
            room.session = p.host_session;
            room.game_version = GAME_VERSION;
            room.flags = 0x05;  // public, open: a new player may join
            // One place more than the pair fills, for the extra player that joinable_codes sends
            // in after a restart.
            room.max_players = 3;
            room.player_count = 2;
            room.title = "restart " + std::to_string(i);
            room.map = "Dunes";
            p.host->send(encode_host_room(room));
            auto state = p.host->await(MessageType::RoomState, 1000);
            if (!state) return fail_setup("no RoomState for host " + std::to_string(i));
            const auto s = decode_room_state(*state);
            if (!s || s->status != ReplyCode::ok) return fail_setup("host " + std::to_string(i) + " refused");
            // Kept for the whole run: the joiner uses it now, and after every restart the same
            // code must still lead to this room.
            p.code = s->room_code;
            JoinRoom join;
            join.session = p.joiner_session;
            join.game_version = GAME_VERSION;
            join.join_code = p.code;
            p.joiner->send(encode_join_room(join));
            auto reply = p.joiner->await(MessageType::JoinReply, 1000);
            // A missing reply is turned into a decode failure, so that silence and refusal take
            // the same path below.
            const auto joined = reply ? decode_join_reply(*reply) : Decoded<JoinReply>(DecodeFailure::truncated);
            if (!joined || joined->result != ReplyCode::ok) {
                return fail_setup("joiner " + std::to_string(i) + " refused");
            }
        }
        return true;
    }

    bool fail_setup(const std::string& why) {
        std::fprintf(stderr, "restart-check: set-up failed: %s (log: %s)\n", why.c_str(), o_.log.c_str());
        return false;
    }

    // Sends one datagram each way for every pair, marked with the current epoch. Both directions
    // number their datagrams separately, and the numbers run on across restarts.
    void send_round(uint8_t epoch) {
        for (size_t i = 0; i < pairs_.size(); ++i) {
            Pair& p = pairs_[i];
            for (uint8_t direction = 0; direction < 2; ++direction) {
                Flow& f = p.flows[direction];
                const auto payload = payload_of(static_cast<uint32_t>(i), direction, epoch, f.seq++);
                if (direction == 0) {
                    p.host->send(encode_relay_send(p.host_session, 1, payload));
                } else {
                    p.joiner->send(encode_relay_send(p.joiner_session, 0, payload));
                }
                ++f.sent[epoch];
            }
        }
    }

    // Reads everything waiting; returns the number of deliveries.
    size_t receive_all() {
        size_t count = 0;
        std::vector<uint8_t> bytes;
        for (Pair& p : pairs_) {
            // Each client is read until it is empty, so one call can yield many deliveries per
            // flow.
            for (Client* c : {p.joiner.get(), p.host.get()}) {
                while (c->receive(bytes)) {
                    const auto t = peek_message_type(bytes);
                    if (!t || *t != MessageType::RelayDeliver) continue;
                    const auto decoded = decode_relay_deliver(bytes);
                    if (!decoded) continue;
                    const RelayDeliver& d = *decoded;
                    if (d.payload.size() != PAYLOAD) continue;
                    uint32_t pair = 0;
                    std::memcpy(&pair, d.payload.data(), 4);
                    const uint8_t direction = d.payload[4];
                    const uint8_t epoch = d.payload[5];
                    // These values come off the wire and are used as indices below, so they are
                    // checked first.
                    if (pair >= pairs_.size() || direction > 1 || epoch > MAX_RESTARTS) continue;
                    Flow& f = pairs_[pair].flows[direction];
                    ++f.delivered[epoch];
                    // The time of reading, not of arrival, so the gaps are only as fine as the
                    // main loop's wake-ups.
                    const uint64_t now = now_ns();
                    f.last_delivery_ns = now;
                    // The gap runs between successive deliveries of any flow, not of one flow.
                    // With deliveries read at 10 ms and 52 ms it is 42 ms, and the row keeps the
                    // largest. Outside a restart's window nothing is recorded.
                    if (last_delivery_ns_ != 0 && in_window_) {
                        const double gap = static_cast<double>(now - last_delivery_ns_) / 1e6;
                        results_[current_].unanswered_ms = std::max(results_[current_].unanswered_ms, gap);
                    }
                    // Takes only the first delivery after the new process's start. traffic() arms
                    // this by setting new_started_ns_ and clearing first_new_ns_, and disarms it
                    // by setting new_started_ns_ back to 0.
                    if (new_started_ns_ != 0 && now > new_started_ns_ && first_new_ns_ == 0) first_new_ns_ = now;
                    last_delivery_ns_ = now;
                    ++count;
                }
            }
        }
        return count;
    }

    // Returns at the given time or as soon as any pair's client has something to read. The timeout
    // is rounded down, so a send that is 0.6 ms away is approached by polling without delay rather
    // than overslept.
    void wait_until(uint64_t when) {
        std::vector<pollfd> fds;
        for (Pair& p : pairs_) {
            fds.push_back(pollfd{p.host->fd(), POLLIN, 0});
            fds.push_back(pollfd{p.joiner->fd(), POLLIN, 0});
        }
        const uint64_t now = now_ns();
        const int timeout = when > now ? static_cast<int>((when - now) / MS) : 0;
        (void)::poll(fds.data(), fds.size(), timeout);
    }

    // One loop that keeps the load going while a small state machine moves from running to
    // stopping to starting and back, once per restart. Sending does not pause while no server
    // process runs, which is how the held socket's queue gets tested. Returning early leaves the
    // current row incomplete, and report() fails it.
    void traffic() {
        enum class Phase { running, stopping, starting };
        Phase phase = Phase::running;
        const uint64_t period = static_cast<uint64_t>(o_.seconds * 1e9);
        const uint64_t interval = 1000000000ull / static_cast<uint64_t>(o_.rate);
        const uint64_t start = now_ns();
        uint64_t next_send = start;
        uint64_t stop_sent_ns = 0, started_ns = 0;
        uint8_t epoch = 0;
        int done = 0;
        // Indexed by restart number, so entry 0 stays unused.
        results_.resize(static_cast<size_t>(o_.restarts) + 1);
        // With the default 3 restarts, 3 s apart, they fall due at 3, 6 and 9 s and the run ends
        // at 12 s. A restart under way at the end is still finished.
        const uint64_t end = start + period * static_cast<uint64_t>(o_.restarts + 1);
        while (now_ns() < end || phase != Phase::running) {
            uint64_t now = now_ns();
            if (now >= next_send) {
                send_round(epoch);
                next_send += interval;
                // A lag of up to 100 ms is made good, one round per pass. After a longer one, such
                // as a slow status query, the missed rounds are skipped and never counted as sent.
                if (next_send + 100 * MS < now) next_send = now + interval;  // never catch up in a burst
            }
            receive_all();
            now = now_ns();
            switch (phase) {
                case Phase::running:
                    if (done < o_.restarts && now >= start + period * static_cast<uint64_t>(done + 1)) {
                        current_ = static_cast<size_t>(done + 1);
                        // Queried while the old process still runs, as the yardstick for the
                        // status after the restart.
                        results_[current_].before = query_status(*prober_);
                        // The epoch changes before the stop request, so whatever the ending
                        // process loses is charged to this restart and not to the one before.
                        epoch = static_cast<uint8_t>(current_);
                        in_window_ = true;
                        drops_before_ = supervisor_.queue_drops();
                        stop_sent_ns = now_ns();
                        supervisor_.request_stop();
                        phase = Phase::stopping;
                    }
                    break;
                case Phase::stopping: {
                    int code = -1;
                    // Asked once per pass, so that the load keeps flowing while the old process
                    // shuts down.
                    if (supervisor_.reap(code)) {
                        results_[current_].exit_code = code;
                        started_ns = now_ns();
                        results_[current_].stop_ms = static_cast<double>(started_ns - stop_sent_ns) / 1e6;
                        // What the old process relayed has arrived by now (loopback): the
                        // last delivery so far is its last answer.
                        receive_all();
                        // Must be noted before the new process starts, because its deliveries
                        // overwrite last_delivery_ns_.
                        old_last_ns_ = last_delivery_ns_;
                        new_started_ns_ = now_ns();
                        first_new_ns_ = 0;
                        std::string error;
                        if (!supervisor_.start(o_.server, o_.log, error)) {
                            std::fprintf(stderr, "restart-check: %s\n", error.c_str());
                            return;
                        }
                        phase = Phase::starting;
                    } else if (now - stop_sent_ns > 60000 * MS) {
                        // The row keeps its exit code of -1, so the run fails.
                        std::fprintf(stderr, "restart-check: the server did not stop within 60 s\n");
                        return;
                    }
                    break;
                }
                case Phase::starting: {
                    // Once the new process relays, every flow must be relayed by it within
                    // half a second; the silence before, however long, is measured whole.
                    const bool answering = first_new_ns_ != 0 && now - first_new_ns_ >= 500 * MS;
                    // After two minutes the restart is closed even without a delivery; silence_ms
                    // then becomes -1, which report() counts as a failure.
                    const bool given_up = now - started_ns >= 120000 * MS;
                    if (answering || given_up) {
                        RestartResult& r = results_[current_];
                        for (const Pair& p : pairs_) {
                            // Each flow is judged by its own last delivery: with 50 pairs, 100
                            // flows must have one later than the old process's end.
                            for (const Flow& f : p.flows) r.pairs_relaying += f.last_delivery_ns > started_ns ? 1 : 0;
                        }
                        r.silence_ms = first_new_ns_ != 0 && old_last_ns_ != 0
                                           ? static_cast<double>(first_new_ns_ - old_last_ns_) / 1e6
                                           : -1;
                        // A silence of -1 changes nothing here, as the longest gap starts at 0.
                        r.unanswered_ms = std::max(r.unanswered_ms, r.silence_ms);
                        // The supervisor's figure is a running count, so the difference is this
                        // restart's share.
                        r.queue_drops = supervisor_.queue_drops() - drops_before_;
                        new_started_ns_ = 0;
                        in_window_ = false;
                        // Taken before the join test, whose extra player could otherwise change
                        // the member count that is compared with the one before.
                        r.after = query_status(*prober_);
                        // Each restart uses a session number of its own, 0x7000001 for the first,
                        // so the prober comes as a new player every time.
                        r.codes_joinable = joinable_codes(*prober_, pairs_, 0x7000000 + current_);
                        ++done;
                        phase = Phase::running;
                    }
                    break;
                }
            }
            // Wakes at least about every 5 ms, even at low rates, so that the end of the old
            // process is noticed soon.
            wait_until(std::min(next_send, now_ns() + 5 * MS));
        }
        // Let the last datagrams arrive.
        const uint64_t drain_end = now_ns() + 500 * MS;
        // Nothing is sent any more, so datagrams still under way are counted as delivered instead
        // of lost.
        while (now_ns() < drain_end) {
            receive_all();
            wait_until(now_ns() + 10 * MS);
        }
    }

    int report(int final_code) {
        bool ok = final_code == 0;
        std::printf("restart-check: restart  stop_ms  silence_ms  unanswered_ms     sent  lost  queue_drops  rooms(before/after)  "
                    "members(before/after)  flows_relaying  codes_joinable  exit\n");
        for (size_t k = 1; k < results_.size(); ++k) {
            RestartResult& r = results_[k];
            for (const Pair& p : pairs_) {
                for (const Flow& f : p.flows) {
                    r.sent += f.sent[k];
                    // The minimum keeps the unsigned difference from wrapping: 300 sent and 298
                    // delivered give 2 lost, while 301 delivered, with a duplicate, give 0.
                    r.lost += f.sent[k] - std::min(f.sent[k], f.delivered[k]);
                }
            }
            const int flows = 2 * o_.pairs;
            // With 50 pairs and no idle rooms a good row shows 50 rooms before and after, 100
            // flows and 50 codes. The times and the queue drops are printed only; a silence fails
            // the row just when it is negative.
            const bool good = r.exit_code == 0 && r.lost == 0 && r.before.ok && r.after.ok &&
                              r.silence_ms >= 0 && r.before.rooms == o_.pairs + static_cast<long>(o_.idle_rooms) &&
                              r.after.rooms == r.before.rooms &&
                              r.after.members == r.before.members && r.pairs_relaying == flows &&
                              r.codes_joinable == o_.pairs;
            // Collected rather than returned at once, so that every restart gets its row even
            // after a failure.
            ok = ok && good;
            std::printf("restart-check: %7zu  %7.1f  %10.1f  %13.1f  %7llu  %4llu  %11llu  %8ld/%-10ld  %10ld/%-10ld  "
                        "%7d/%-6d  %7d/%-6d  %4d%s\n",
                        k, r.stop_ms, r.silence_ms, r.unanswered_ms, static_cast<unsigned long long>(r.sent),
                        static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.queue_drops),
                        r.before.rooms, r.after.rooms, r.before.members,
                        r.after.members, r.pairs_relaying, flows, r.codes_joinable, o_.pairs, r.exit_code,
                        good ? "" : "  FAILED");
        }
        // Epoch 0 is the baseline without any restart; it is printed but takes no part in the
        // verdict.
        uint64_t sent0 = 0, lost0 = 0;
        for (const Pair& p : pairs_) {
            for (const Flow& f : p.flows) {
                sent0 += f.sent[0];
                lost0 += f.sent[0] - std::min(f.sent[0], f.delivered[0]);
            }
        }
        std::printf("restart-check: before the first restart: sent %llu, lost %llu; last stop: exit %d\n",
                    static_cast<unsigned long long>(sent0), static_cast<unsigned long long>(lost0), final_code);
        std::printf("restart-check: %s\n", ok ? "passed" : "FAILED");
        return ok ? 0 : 1;
    }

    Options o_;
    supervisor::Supervisor supervisor_;
    std::unique_ptr<Client> prober_;
    std::vector<Pair> pairs_;
    std::vector<RestartResult> results_;
    // The restart being measured, counted from 1; it selects the row in results_.
    size_t current_ = 0;
    // True from just before the stop request until the new process has been judged.
    bool in_window_ = false;
    // The latest delivery over all flows; 0 until the first one.
    uint64_t last_delivery_ns_ = 0;
    uint64_t drops_before_ = 0;    // the held socket's drop count when the current restart began
    uint64_t old_last_ns_ = 0;     // the old process's last delivery, once it has ended
    uint64_t new_started_ns_ = 0;  // the new process's start, while its first delivery is awaited
    // Stays 0 until the new process has relayed something, and is cleared at each start.
    uint64_t first_new_ns_ = 0;
};

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
    quorvane::Options options;
    // Exit code 2 is kept for a wrong command line; a failed check gives 1.
    if (!quorvane::parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: quorvane-restart-check [--pairs P] [--rate R] [--restarts N] [--seconds S] "
                     "[--idle-rooms N] [--receive-buffer-mb MB] [--log FILE] -- SERVER [ARGS...]\n");
        return 2;
    }
    quorvane::Check check(options);
    return check.run();
}
