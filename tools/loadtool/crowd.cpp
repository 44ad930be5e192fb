/*
 * Fills a server with two-player rooms from one process, then measures relay traffic and status
 * answers while they exist. A raw socket sends each datagram from its room's own loopback address,
 * and one ordinary socket on the shared port receives all answers, told apart by destination
 * address. run_crowd hosts all rooms, joins all members with the codes received, and only then
 * starts the timed window, in which the main thread sends while one thread counts deliveries and
 * another probes the status. The counters are plain variables, read after those threads are
 * joined.
 */
#include "crowd.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flows.hpp"
#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane::loadtool {

namespace {

constexpr uint32_t FIRST_ADDRESS = (127u << 24) | (192u << 16) | 2u;  // clear of the idle rooms and hostile loads
constexpr uint32_t GAME_VERSION = 0x43524F57;                         // "CROW"
// Host sessions are room + 1 and so stay far below 2^40, which keeps them apart from the member
// sessions. Neither kind is ever zero.
constexpr uint64_t MEMBER_SESSION_BASE = uint64_t{1} << 40;
constexpr size_t CHUNK = 1024;       // requests sent before their answers are read (about what the server's queue holds)
constexpr int PASSES = 10;           // tries for the requests still unanswered
constexpr uint64_t QUIET_NS = 300000000;  // a chunk is given up after this long without an answer
constexpr int SEND_BATCH = 64;

uint32_t host_address(uint32_t room) { return FIRST_ADDRESS + 2 * room; }
uint32_t member_address(uint32_t room) { return FIRST_ADDRESS + 2 * room + 1; }
uint64_t host_session(uint32_t room) { return room + 1; }
uint64_t member_session(uint32_t room) { return MEMBER_SESSION_BASE + room + 1; }

// These copy in the machine's own byte order, which is enough because this process both writes and
// reads the values. memcpy also allows any alignment within a payload.
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint64_t get_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Datagrams from forged sources on this machine through one raw socket, in
// batches of sendmmsg. The kernel fills in the IP checksum; UDP checksum 0 is none.
class RawSender {
public:
    // With IPPROTO_RAW the caller supplies the IP header, and that is what lets each datagram
    // carry a source address of its own. Opening such a socket needs a privilege, so ok() has to
    // be checked before use.
    RawSender(const sockaddr_in& server, uint16_t port) : server_(server), port_(port) {
        fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        packets_.resize(SEND_BATCH);
    }
    ~RawSender() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Callers refill one scratch buffer right after this returns, so the payload has to be in its
    // slot by then. A full batch is sent at once, which keeps count_ below the number of slots on
    // entry.
    void add(uint32_t source, std::span<const uint8_t> payload) {
        raw_udp_datagram(packets_[count_++], source, port_, server_, payload);
        if (count_ == packets_.size()) flush();
    }

    // Sends what is batched; a full kernel queue is waited out briefly.
    void flush() {
        // With nothing batched the arrays are empty and no system call is made.
        std::vector<iovec> iov(count_);
        std::vector<mmsghdr> msgs(count_);
        for (size_t i = 0; i < count_; ++i) {
            iov[i] = {packets_[i].data(), packets_[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&server_);
            msgs[i].msg_hdr.msg_namelen = sizeof server_;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        size_t sent = 0;
        // sendmmsg may take just part of the batch, so each try goes on behind what was sent. If
        // the queue stays full, the 1000 tries of 50 microseconds give up after 50 ms or somewhat
        // more.
        for (int tries = 0; sent < count_ && tries < 1000; ++tries) {
            const int n = sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(count_ - sent), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                sent_ += static_cast<uint64_t>(n);
            } else if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            } else {
                // Counts one failed batch, however many datagrams were left in it.
                ++errors_;
                break;
            }
        }
        // Whatever could not be sent is dropped. During set-up the next pass of exchange asks
        // again; in the timed window it shows up as loss.
        count_ = 0;
    }
    uint64_t sent() const { return sent_; }
    uint64_t errors() const { return errors_; }

private:
    int fd_ = -1;
    sockaddr_in server_;
    uint16_t port_;
    std::vector<std::vector<uint8_t>> packets_;
    size_t count_ = 0;
    uint64_t sent_ = 0;
    uint64_t errors_ = 0;
};

// One socket on all addresses and the crowd's port; every datagram comes with the
// address it was sent to (IP_PKTINFO), which names the room and the side.
class CrowdReceiver {
public:
    // Bound to the wildcard address, the socket gets datagrams for every 127.x.x.x address, so the
    // crowd needs no socket per room. If any step up to the bind fails, fd_ stays or becomes -1
    // and ok() reports it.
    explicit CrowdReceiver(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        const int on = 1;
        // Set before the bind, so that the first datagram already carries its destination address.
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        const int buffer = 256 << 20;
        // The forced size of 256 MiB may exceed the system limit but needs a privilege; without
        // it, the plain option gives as much as the limit allows.
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            close(fd_);
            fd_ = -1;
        }
        // One buffer and one control area for each datagram of a batch, reused by every read. A
        // datagram longer than 2048 bytes is cut to that length.
        buffers_.assign(BATCH, std::vector<uint8_t>(2048));
        controls_.assign(BATCH, std::vector<uint8_t>(CMSG_SPACE(sizeof(in_pktinfo))));
    }
    ~CrowdReceiver() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Reads what is queued, waiting at most `wait_ms` for the first; calls
    // handle(destination address, bytes) for each. The number read.
    template <class Handle>
    size_t read(int wait_ms, Handle&& handle) {
        pollfd p{fd_, POLLIN, 0};
        // A wait of zero skips poll and goes straight to the non-blocking read.
        if (wait_ms > 0 && poll(&p, 1, wait_ms) <= 0) return 0;
        std::vector<iovec> iov(BATCH);
        std::vector<mmsghdr> msgs(BATCH);
        // The headers are set up anew for each call because recvmmsg overwrites fields such as the
        // control length.
        for (size_t i = 0; i < BATCH; ++i) {
            iov[i] = {buffers_[i].data(), buffers_[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls_[i].data();
            msgs[i].msg_hdr.msg_controllen = controls_[i].size();
        }
        const int n = recvmmsg(fd_, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i) {
            // Stays 0 when no address came with the datagram, and crowd_place then rejects it as
            // lying below the crowd's range.
            uint32_t to = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    to = ntohl(info.ipi_addr.s_addr);
                }
            }
            // The bytes are valid only during the call, as the next read overwrites the buffer.
            handle(to, std::span<const uint8_t>(buffers_[i].data(), msgs[i].msg_len));
        }
        return static_cast<size_t>(n);
    }

private:
    static constexpr size_t BATCH = 256;
    int fd_ = -1;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<std::vector<uint8_t>> controls_;
};

// The room and side (0 host, 1 member) an address of the crowd stands for.
bool crowd_place(uint32_t address, uint32_t rooms, uint32_t& room, int& side) {
    // The first test keeps the subtraction from wrapping around. With 10 rooms the offsets 0 to 19
    // are accepted, and offset 7 is room 3, side 1. On false, room and side are left as they were.
    if (address < FIRST_ADDRESS || address - FIRST_ADDRESS >= 2 * rooms) return false;
    room = (address - FIRST_ADDRESS) / 2;
    side = static_cast<int>((address - FIRST_ADDRESS) % 2);
    return true;
}

// Sends request(i) for every index of `pending` in chunks, reading answers
// with accept(address, bytes) (true: an index is done) after each chunk, and
// tries again what is left. The indices still unanswered.
template <class Request, class Accept>
std::vector<uint32_t> exchange(RawSender& sender, CrowdReceiver& receiver, std::vector<uint32_t> pending,
                               std::vector<uint8_t>& done, Request&& request, Accept&& accept) {
    for (int pass = 0; pass < PASSES && !pending.empty(); ++pass) {
        // 2500 pending indices go out as chunks of 1024, 1024 and 452, each waited for before the
        // next is sent.
        for (size_t first = 0; first < pending.size(); first += CHUNK) {
            const size_t end = std::min(pending.size(), first + CHUNK);
            for (size_t k = first; k < end; ++k) {
                // The bytes may point into a buffer that the next call of request overwrites, so
                // they are handed to the sender straight away.
                const auto [source, bytes] = request(pending[k]);
                sender.add(source, bytes);
            }
            sender.flush();
            // This count only decides when to stop waiting. A late answer to an earlier chunk
            // raises it too, which can end the wait early but loses nothing, because done records
            // the real state.
            size_t answered = 0;
            uint64_t last_answer = now_ns();
            while (answered < end - first && now_ns() - last_answer < QUIET_NS) {
                const size_t n = receiver.read(10, [&](uint32_t to, std::span<const uint8_t> bytes) {
                    if (accept(to, bytes)) ++answered;
                });
                // Any datagram extends the wait, even one that accept turned down, so a chunk ends
                // only after 300 ms of complete silence or once enough answers are in.
                if (n > 0) last_answer = now_ns();
            }
        }
        // Rebuilt from done, which accept must set. An index whose answer arrived during a later
        // chunk is therefore not asked again.
        std::vector<uint32_t> still;
        for (uint32_t i : pending) {
            if (!done[i]) still.push_back(i);
        }
        pending.swap(still);
    }
    return pending;
}

// A gap is booked at its end: after a silence from 1.5 s to 4.2 s, second 4 gets the 2700 ms,
// while seconds 2 and 3 stay at zero answers with has_rooms false.
struct ProbeResult {
    uint64_t asked = 0;
    uint64_t answered = 0;
    double longest_gap_ms = 0;
    double longest_gap_at_s = 0;
    uint64_t gaps_over_10ms = 0;
    struct Second {
        uint64_t answers = 0;
        double longest_gap_ms = 0;
        uint64_t rooms = 0;
        bool has_rooms = false;
    };
    std::vector<Second> seconds;
};

// Both the text and the key get a leading newline, so the key matches only at the start of a line:
// "rooms" finds "rooms=12" on the first line but not "max_rooms=12". A missing key gives 0.
uint64_t status_value(const std::string& text, const char* key) {
    const std::string needle = std::string("\n") + key + "=";
    const size_t at = ("\n" + text).find(needle);
    if (at == std::string::npos) return 0;
    // The position counts the added newline, hence the minus one. For "rooms=12" the match is at 0
    // and the needle has 7 characters, so reading starts at offset 6, the first digit.
    return std::strtoull(text.c_str() + at + needle.size() - 1, nullptr, 10);
}

// StatusRequests every `interval_ms` until `stop`; the gaps between answers,
// per second of the window and in all.
void run_probe(const sockaddr_in& server, double interval_ms, uint64_t start_ns, const std::atomic<bool>& stop,
               ProbeResult& result) {
    std::string error;
    const int fd = open_udp(&server, 4 << 20, error);
    if (fd < 0) return;
    const std::vector<uint8_t> request = encode_status_request();
    std::vector<uint8_t> buf(65536);
    const uint64_t spacing = static_cast<uint64_t>(interval_ms * 1e6);
    uint64_t next_send = now_ns();
    uint64_t last_answer = now_ns();
    while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t now = now_ns();
        if (now >= next_send) {
            // Requests go out on schedule without waiting for earlier answers, so a stalled server
            // does not slow the asking. Just those the kernel accepted are counted.
            if (send(fd, request.data(), request.size(), MSG_DONTWAIT) > 0) ++result.asked;
            next_send += spacing;
            // After a long delay the schedule restarts from now; the missed requests are not sent
            // in a burst.
            if (next_send < now) next_send = now + spacing;
        }
        pollfd p{fd, POLLIN, 0};
        // Gives 1 ms, or 0 when less than that remains, so the loop spins through the last part of
        // a millisecond and sends on time. The inner minimum keeps the unsigned subtraction from
        // wrapping when the time has already passed.
        const int wait = static_cast<int>(std::min<uint64_t>(1, (next_send - std::min(next_send, now_ns())) / 1000000));
        if (poll(&p, 1, wait) <= 0) continue;
        while (true) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            const Decoded<StatusReply> reply = decode_status_reply({buf.data(), static_cast<size_t>(n)});
            if (!reply) continue;
            const std::string& text = reply->text;
            const uint64_t at = now_ns();
            const double gap_ms = static_cast<double>(at - last_answer) / 1e6;
            last_answer = at;
            ++result.answered;
            const size_t second = static_cast<size_t>((at - start_ns) / 1000000000ull);
            // An answer 4.2 s after the start belongs to index 4; growing the list also creates
            // empty entries for seconds without an answer.
            if (result.seconds.size() <= second) result.seconds.resize(second + 1);
            ProbeResult::Second& s = result.seconds[second];
            ++s.answers;
            s.longest_gap_ms = std::max(s.longest_gap_ms, gap_ms);
            // The last answer within a second sets its room count.
            s.rooms = status_value(text, "rooms");
            s.has_rooms = true;
            if (gap_ms > 10) ++result.gaps_over_10ms;
            if (gap_ms > result.longest_gap_ms) {
                result.longest_gap_ms = gap_ms;
                result.longest_gap_at_s = static_cast<double>(at - start_ns) / 1e9;
            }
        }
    }
    // A silence that lasts to the end of the window is a gap too.
    const uint64_t end = now_ns();
    // This gap enters the totals but not the list of seconds.
    const double trailing_ms = static_cast<double>(end - last_answer) / 1e6;
    if (trailing_ms > result.longest_gap_ms) {
        result.longest_gap_ms = trailing_ms;
        result.longest_gap_at_s = static_cast<double>(end - start_ns) / 1e9;
    }
    if (trailing_ms > 10) ++result.gaps_over_10ms;
    close(fd);
}

}  // namespace

// Returns 2 for unusable options and 1 when set-up fails, always before any thread is started.
// After a full run it returns 0 if at least one status request was answered and nothing was
// misrouted; lost datagrams alone do not make it fail.
int run_crowd(const CrowdOptions& o) {
    // The 12 bytes are the send time (8) and the flow number (4) at the front of each payload. Two
    // flows per room is the limit because a room has just two directions.
    if (o.rooms == 0 || o.rooms > MAX_CROWD_ROOMS || o.flows > 2 * o.rooms || o.payload_bytes < 12) {
        std::fprintf(stderr, "quorvane-load: a crowd needs 1 to %u rooms, at most two flows per room and a payload of 12 bytes or more\n",
                     MAX_CROWD_ROOMS);
        return 2;
    }
    // The sender uses the receiver's port as source port, so answers to any of the crowd's
    // addresses arrive at the one receiving socket.
    RawSender sender(o.address, o.port);
    if (!sender.ok()) {
        std::fprintf(stderr, "quorvane-load: raw socket: %s (needs CAP_NET_RAW)\n", std::strerror(errno));
        return 1;
    }
    CrowdReceiver receiver(o.port);
    if (!receiver.ok()) {
        std::fprintf(stderr, "quorvane-load: cannot bind UDP port %u on all addresses: %s\n", o.port,
                     std::strerror(errno));
        return 1;
    }

    // Hosting: the RoomState to each host names its room.
    std::vector<std::string> codes(o.rooms);
    std::vector<uint8_t> hosted(o.rooms, 0);
    std::vector<uint32_t> all(o.rooms);
    for (uint32_t i = 0; i < o.rooms; ++i) all[i] = i;
    uint64_t refused = 0;
    HostRoom host;
    host.game_version = GAME_VERSION;
    host.flags = RoomFlags::public_ | RoomFlags::open;
    host.max_players = 2;
    host.title = "crowd";
    host.map = "Canyon Crossing";
    // Shared by all requests, in set-up and in the window; it holds one encoded message until the
    // sender has taken it.
    std::vector<uint8_t> scratch;
    const uint64_t host_start = now_ns();
    const std::vector<uint32_t> not_hosted = exchange(
        sender, receiver, all, hosted,
        [&](uint32_t i) {
            host.session = host_session(i);
            scratch = encode_host_room(host);
            return std::pair<uint32_t, std::span<const uint8_t>>(host_address(i), scratch);
        },
        [&](uint32_t to, std::span<const uint8_t> bytes) {
            uint32_t room = 0;
            int side = 0;
            // Accepts just the first good answer at a host's address. Repeated ones return false,
            // so exchange does not count a room twice.
            if (!crowd_place(to, o.rooms, room, side) || side != 0 || hosted[room]) return false;
            if (peek_message_type(bytes) != MessageType::RoomState) return false;
            const Decoded<RoomState> state = decode_room_state(bytes);
            if (!state) return false;
            // A refused room stays open and is asked for again in the next pass, so the number of
            // refusals can exceed the number of rooms.
            if (state->status != ReplyCode::ok) {
                ++refused;
                return false;
            }
            codes[room] = state->room_code;
            hosted[room] = 1;
            return true;
        });
    const double host_s = static_cast<double>(now_ns() - host_start) / 1e9;
    // Every room is needed from here on, since joins and flows address rooms by index and each
    // join uses the code stored at that index.
    if (!not_hosted.empty()) {
        std::fprintf(stderr, "quorvane-load: %zu of %u rooms were not hosted (%llu refused; start the server with "
                     "--set max_rooms=1000000 --set reply_prefix_kbps=0 --set reply_total_kbps=0)\n",
                     not_hosted.size(), o.rooms, static_cast<unsigned long long>(refused));
        return 1;
    }

    // Joining: the JoinReply to each member.
    std::vector<uint8_t> joined(o.rooms, 0);
    JoinRoom join;
    join.game_version = GAME_VERSION;
    const uint64_t join_start = now_ns();
    const std::vector<uint32_t> not_joined = exchange(
        sender, receiver, all, joined,
        [&](uint32_t i) {
            join.session = member_session(i);
            join.join_code = codes[i];
            scratch = encode_join_room(join);
            return std::pair<uint32_t, std::span<const uint8_t>>(member_address(i), scratch);
        },
        [&](uint32_t to, std::span<const uint8_t> bytes) {
            uint32_t room = 0;
            int side = 0;
            if (!crowd_place(to, o.rooms, room, side) || side != 1 || joined[room]) return false;
            if (peek_message_type(bytes) != MessageType::JoinReply) return false;
            const Decoded<JoinReply> reply = decode_join_reply(bytes);
            if (!reply) return false;
            // Handled like a refused room; the count carries on from the hosting stage.
            if (reply->result != ReplyCode::ok) {
                ++refused;
                return false;
            }
            joined[room] = 1;
            return true;
        });
    const double join_s = static_cast<double>(now_ns() - join_start) / 1e9;
    if (!not_joined.empty()) {
        std::fprintf(stderr, "quorvane-load: %zu of %u members did not join (%llu refused)\n", not_joined.size(), o.rooms,
                     static_cast<unsigned long long>(refused));
        return 1;
    }
    // Reads away late set-up messages until 50 ms pass without any, before the receive thread
    // becomes the receiver's sole user.
    while (receiver.read(50, [](uint32_t, std::span<const uint8_t>) {}) > 0) {
    }

    // The window: flows, the probe and a receiver that counts deliveries.
    std::atomic<bool> stop_sending{false};
    // Two flags, because sending ends first: deliveries still under way are received and the probe
    // goes on asking until this one is set.
    std::atomic<bool> stop_all{false};
    const uint64_t start = now_ns();
    ProbeResult probe;
    std::thread probe_thread([&] { run_probe(o.address, o.probe_interval_ms, start, stop_all, probe); });
    uint64_t delivered = 0;
    uint64_t delivered_in_window = 0;
    uint64_t misrouted = 0;
    LatencyHistogram latency;
    std::thread receive_thread([&] {
        while (!stop_all.load(std::memory_order_relaxed)) {
            receiver.read(1, [&](uint32_t to, std::span<const uint8_t> bytes) {
                const auto d = decode_relay_deliver(bytes);
                if (!d || d->payload.size() < 12) return;
                const uint64_t at = now_ns();
                const uint8_t* payload = d->payload.data();
                // The flow number names the expected receiver. Flow 6 comes from room 3's host and
                // must reach side 1 of room 3 from slot 0; flow 7 must reach side 0 from slot 1.
                // Anything else is misrouted and left out of the deliveries and the latency.
                const uint32_t flow = get_u32(payload + 8);
                uint32_t room = 0;
                int side = 0;
                // Flow 2r is room r's host, sending to its member; 2r + 1 the reverse.
                if (!crowd_place(to, o.rooms, room, side) || flow != 2 * room + static_cast<uint32_t>(1 - side) ||
                    d->from_slot != static_cast<uint8_t>(1 - side)) {
                    ++misrouted;
                    return;
                }
                ++delivered;
                // Counted apart for the CPU figure, whose time is taken at the end of sending and
                // so leaves out the drain.
                if (!stop_sending.load(std::memory_order_relaxed)) ++delivered_in_window;
                // A send time later than the arrival counts as zero instead of wrapping to a huge
                // value.
                latency.add(at - std::min(at, get_u64(payload)));
            });
        }
    });

    const CpuTimes cpu_before = o.target_pid > 0 ? read_cpu_times(o.target_pid) : CpuTimes{};
    uint64_t sent = 0;
    const uint64_t window_ns = static_cast<uint64_t>(o.seconds * 1e9);
    std::thread hup_thread;
    // A negative time turns the signal off. A time beyond the window makes the join further down
    // wait for it, and the signal is then sent after sending has ended.
    if (o.hup_at_s >= 0 && o.target_pid > 0) {
        hup_thread = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<uint64_t>(o.hup_at_s * 1e9)));
            kill(o.target_pid, SIGHUP);
        });
    }
    if (o.flows > 0 && o.rate > 0) {
        std::vector<uint8_t> payload(o.payload_bytes, 0x5A);
        const double spacing_ns = 1e9 / o.rate;
        while (now_ns() - start < window_ns) {
            // At 100000 datagrams/s the spacing is 10000 ns: one is due at the start, and three
            // are due after 25000 ns. When the loop falls behind, all that are overdue go out
            // together.
            const uint64_t due = static_cast<uint64_t>(static_cast<double>(now_ns() - start) / spacing_ns) + 1;
            if (due <= sent) {
                // Spins instead of sleeping, because a sleep could last longer than the spacing.
                continue;
            }
            for (uint64_t k = sent; k < due; ++k) {
                // Datagrams go round the flows in turn, so each flow gets an equal share of the
                // rate.
                const auto flow = static_cast<uint32_t>(k % o.flows);
                const uint32_t room = flow / 2;
                const bool from_host = flow % 2 == 0;
                // Stamped while the batch is being built, so the latency includes the wait until
                // the batch is flushed.
                put_u64(payload.data(), now_ns());
                put_u32(payload.data() + 8, flow);
                scratch = encode_relay_send(from_host ? host_session(room) : member_session(room),
                                                    from_host ? 1 : 0, payload);
                sender.add(from_host ? host_address(room) : member_address(room), scratch);
            }
            // Sends the partly filled batch now; otherwise its datagrams would wait for later ones
            // and raise the latency.
            sender.flush();
            sent = due;
        }
    } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(window_ns));
    }
    // Read before the drain, so that the CPU time covers the sending window and not the idle half
    // second after it.
    const CpuTimes cpu_after = o.target_pid > 0 ? read_cpu_times(o.target_pid) : CpuTimes{};
    const double window_s = static_cast<double>(now_ns() - start) / 1e9;
    stop_sending.store(true);
    if (hup_thread.joinable()) hup_thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the drain
    stop_all.store(true);
    probe_thread.join();
    receive_thread.join();

    std::printf("crowd on %s: %u rooms of a host and a member, %u active flows at %.0f datagrams/s, %.1f s\n",
                sockaddr_text(o.address).c_str(), o.rooms, o.flows, o.flows > 0 ? o.rate : 0.0, o.seconds);
    std::printf("  set-up     %u rooms hosted in %.2f s, their members joined in %.2f s\n", o.rooms, host_s, join_s);
    double per_cpu_s = 0;
    if (o.flows > 0) {
        // Limited to zero, because duplicated deliveries could make the received count exceed the
        // sent one.
        const uint64_t lost = sent - std::min(sent, delivered);
        std::printf("  flows      sent %llu, delivered %llu, lost %llu (%.3f%%)%s\n",
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
                    static_cast<unsigned long long>(lost), sent > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0,
                    misrouted > 0 ? (", misrouted " + std::to_string(misrouted)).c_str() : "");
        std::printf("  latency    one-way: median %.0f us, p99 %.0f us, max %.0f us\n", latency.quantile_us(0.5),
                    latency.quantile_us(0.99), latency.max_us());
    }
    if (cpu_before.ok && cpu_after.ok) {
        // Ticks become seconds here: 250 ticks at 100 per second are 2.5 s, or 25% of one core
        // over a 10 s window.
        const double cpu_s = static_cast<double>(cpu_after.user_ticks + cpu_after.system_ticks -
                                                 cpu_before.user_ticks - cpu_before.system_ticks) /
                             ticks_per_second();
        // A run too short to use up a whole tick keeps the rate at 0 and avoids dividing by zero.
        if (cpu_s > 0) per_cpu_s = static_cast<double>(delivered_in_window) / cpu_s;
        std::printf("  target cpu %.1f%% of one core over the window; %.0f delivered datagrams per CPU-second\n",
                    100.0 * cpu_s / window_s, per_cpu_s);
    }
    std::printf("  probe      %llu of %llu status requests answered, longest gap %.1f ms (at %.1f s), gaps over 10 ms: %llu\n",
                static_cast<unsigned long long>(probe.answered), static_cast<unsigned long long>(probe.asked),
                probe.longest_gap_ms, probe.longest_gap_at_s, static_cast<unsigned long long>(probe.gaps_over_10ms));
    for (size_t s = 0; s < probe.seconds.size(); ++s) {
        const ProbeResult::Second& second = probe.seconds[s];
        std::printf("  t=%3zu s    rooms %7llu, %5llu answers, longest gap %7.1f ms\n", s,
                    static_cast<unsigned long long>(second.rooms), static_cast<unsigned long long>(second.answers),
                    second.longest_gap_ms);
    }
    std::printf("  result kind=crowd rooms=%u flows=%u rate=%.0f sent=%llu delivered=%llu per_cpu_s=%.0f max_gap_ms=%.1f\n",
                o.rooms, o.flows, o.flows > 0 ? o.rate : 0.0, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(delivered), per_cpu_s, probe.longest_gap_ms);
    return probe.answered > 0 && misrouted == 0 ? 0 : 1;
}

}  // namespace quorvane::loadtool
