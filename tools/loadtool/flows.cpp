/*
 * Sends relay traffic between pairs of UDP sockets through a server or a forwarder and measures
 * what arrives, how late and at what CPU cost. run_flows opens the sockets, sets the pairs up,
 * runs sender and receiver threads for a fixed window, waits for stragglers, tears down and fills
 * a FlowResult, which describe turns into text. A peer's index ties everything together: its
 * parity tells host from joiner, and flipping its lowest bit gives the partner. The peer list is
 * no longer changed once the threads run, and each thread writes to its own work record, so only a
 * stop flag and a progress counter need to be atomic. The other results may be read only after the
 * threads are joined.
 */
#include "flows.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "protocol/messages.hpp"
#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "server_status.hpp"

namespace quorvane::loadtool {

// Quoted in the hint that setup_server adds to a refusal. The literals are joined by the compiler,
// so the space that ends the first three keeps neighbouring options apart.
const char* const RAISED_LIMITS =
    "--set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 "
    "--set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 "
    "--set relay_kbps=100000 --set relay_burst_kb=100000";

namespace {

constexpr uint32_t LOAD_GAME_VERSION = 0x4C4F4144;  // "LOAD"; joiners must send the host's value
constexpr size_t RELAY_SEND_FIXED = RELAY_SEND_HEADER_SIZE;
constexpr size_t RELAY_DELIVER_FIXED = RELAY_DELIVER_HEADER_SIZE;
constexpr int TOOL_SOCKET_BUFFER = 4 << 20;
constexpr int SETUP_ATTEMPTS = 5;
// Five rounds of 500 ms bound one exchange to about 2.5 s. Setting up a server takes two
// exchanges, hosts and then joiners, so it may take about 5 s to give up.
constexpr int SETUP_ROUND_MS = 500;

// One socket of a pair. Peer 2i is the host of pair i, peer 2i+1 its joiner;
// the datagrams a peer sends carry its own index as their flow id.
struct Peer {
    // -1 means not opened, and close_all in run_flows skips such peers.
    int fd = -1;
    // Random with the lowest bit set, so it is never zero. Every request and relay frame of this
    // peer carries it.
    uint64_t session = 0;
    uint8_t own_slot = 0;      // the slot the target gave this socket
    uint8_t partner_slot = 0;  // the slot it sends to, and expects as from_slot
    // Filled for hosts only, from the RoomState reply; the joiner at the next index reads it from
    // there.
    std::string room_code;
};

// These helpers keep the machine's byte order, which is enough because the same process writes and
// reads the values. memcpy allows any alignment inside a frame.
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

// waiting means the datagram did not settle the matter and reading goes on; failed ends the whole
// exchange at once, without further tries.
enum class Outcome { waiting, done, failed };

// Sends request(i) on peers[i].fd for every index still pending, reads the
// replies and hands each to handle(i, bytes); repeats for the pending ones,
// at most SETUP_ATTEMPTS times. False with `error` when any is left.
bool exchange_all(std::vector<Peer>& peers, const std::vector<size_t>& indices,
                  const std::function<std::vector<uint8_t>(size_t)>& request,
                  const std::function<Outcome(size_t, std::span<const uint8_t>, std::string&)>& handle,
                  const char* what, std::string& error) {
    std::vector<size_t> pending = indices;
    std::vector<uint8_t> buf(65536);
    for (int attempt = 0; attempt < SETUP_ATTEMPTS && !pending.empty(); ++attempt) {
        // Only unanswered peers are asked again. The result of send is ignored because a request
        // that did not get out is simply repeated in the next round.
        for (size_t i : pending) {
            const auto bytes = request(i);
            send(peers[i].fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        }
        const uint64_t round_end = now_ns() + SETUP_ROUND_MS * 1000000ull;
        while (!pending.empty()) {
            const uint64_t now = now_ns();
            if (now >= round_end) break;
            std::vector<pollfd> fds;
            for (size_t i : pending) fds.push_back({peers[i].fd, POLLIN, 0});
            // The division cuts off part of a millisecond, so one is added; otherwise poll would
            // get a timeout of 0 and spin through the end of the round.
            const int wait_ms = static_cast<int>((round_end - now) / 1000000ull) + 1;
            // A timeout or an interrupted call goes back to the top, where the clock decides
            // whether the round is over.
            if (poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
            std::vector<size_t> still;
            for (size_t k = 0; k < fds.size(); ++k) {
                // fds was built from pending in the same order, so entry k of both is the same
                // peer. That is why pending is replaced only after this loop.
                const size_t i = pending[k];
                Outcome outcome = Outcome::waiting;
                // Reads past datagrams that settle nothing, until one does or the socket is empty.
                // An empty datagram (n == 0) still goes to handle.
                while ((fds[k].revents & POLLIN) && outcome == Outcome::waiting) {
                    const ssize_t n = recv(peers[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n < 0) break;
                    outcome = handle(i, {buf.data(), static_cast<size_t>(n)}, error);
                }
                // handle has already put the reason in error, so the message about missing answers
                // below is not used.
                if (outcome == Outcome::failed) return false;
                if (outcome == Outcome::waiting) still.push_back(i);
            }
            pending.swap(still);
        }
    }
    if (!pending.empty()) {
        error = std::to_string(pending.size()) + " of " + std::to_string(indices.size()) + " " + what +
                " got no answer after " + std::to_string(SETUP_ATTEMPTS) + " tries";
        return false;
    }
    return true;
}

// There is no default label, so a compiler can warn when a new ReplyCode has no case. A value
// outside the enumeration falls through to "unknown".
const char* reply_name(ReplyCode c) {
    switch (c) {
        case ReplyCode::ok: return "ok";
        case ReplyCode::room_not_found: return "room_not_found";
        case ReplyCode::wrong_password: return "wrong_password";
        case ReplyCode::room_full: return "room_full";
        case ReplyCode::room_closed: return "room_closed";
        case ReplyCode::version_mismatch: return "version_mismatch";
        case ReplyCode::too_many_attempts: return "too_many_attempts";
        case ReplyCode::server_full: return "server_full";
        case ReplyCode::address_limit: return "address_limit";
    }
    return "unknown";
}

// Works in two phases, because a join needs the room code from the host's reply. The first refusal
// ends the set-up with a hint about limits; rooms made by then are left for the caller to give up
// through teardown_server.
bool setup_server(std::vector<Peer>& peers, std::string& error) {
    std::vector<size_t> hosts;
    std::vector<size_t> joiners;
    for (size_t i = 0; i < peers.size(); ++i) (i % 2 == 0 ? hosts : joiners).push_back(i);
    const std::string hint = "; start the server with raised limits: " + std::string(RAISED_LIMITS);

    auto host_request = [&](size_t i) {
        HostRoom m;
        m.session = peers[i].session;
        m.game_version = LOAD_GAME_VERSION;
        m.flags = RoomFlags::open;  // private, so the load rooms stay out of the room list
        m.player_count = 1;
        m.max_players = 2;
        m.title = "quorvane-load " + std::to_string(i / 2);
        return encode_host_room(m);
    };
    auto host_reply = [&](size_t i, std::span<const uint8_t> bytes, std::string& err) {
        // Other message types and undecodable bytes leave the peer waiting, so a stray datagram
        // cannot end the exchange.
        if (peek_message_type(bytes) != MessageType::RoomState) return Outcome::waiting;
        const auto s = decode_room_state(bytes);
        if (!s) return Outcome::waiting;
        if (s->status != ReplyCode::ok) {
            err = "hosting refused with " + std::string(reply_name(s->status)) + hint;
            return Outcome::failed;
        }
        peers[i].room_code = s->room_code;
        return Outcome::done;
    };
    // All hosts must be answered before any join is sent: join_request reads room_code from
    // peers[i - 1].
    if (!exchange_all(peers, hosts, host_request, host_reply, "HostRoom requests", error)) return false;

    auto join_request = [&](size_t i) {
        JoinRoom m;
        m.session = peers[i].session;
        m.game_version = LOAD_GAME_VERSION;
        m.join_code = peers[i - 1].room_code;
        return encode_join_room(m);
    };
    auto join_reply = [&](size_t i, std::span<const uint8_t> bytes, std::string& err) {
        if (peek_message_type(bytes) != MessageType::JoinReply) return Outcome::waiting;
        const auto r = decode_join_reply(bytes);
        if (!r) return Outcome::waiting;
        if (r->result != ReplyCode::ok) {
            err = "join refused with " + std::string(reply_name(r->result)) + hint;
            return Outcome::failed;
        }
        // The joiner's reply names both slots, so it completes the host's entry as well. The
        // server assigns the slots, so they are taken from the reply and not derived from the
        // index.
        peers[i].own_slot = r->slot;
        peers[i].partner_slot = r->host_slot;
        peers[i - 1].own_slot = r->host_slot;
        peers[i - 1].partner_slot = r->slot;
        return Outcome::done;
    };
    return exchange_all(peers, joiners, join_request, join_reply, "JoinRoom requests", error);
}

// Here the tool picks pair and slot itself: peer 5 registers as slot 1 of pair 2 and sends to slot
// 0. Hosts and joiners need nothing from each other, so one exchange covers all of them.
bool setup_forwarder(std::vector<Peer>& peers, std::string& error) {
    std::vector<size_t> all(peers.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    // The forwarder echoes a registration after storing it, so once both
    // members of a pair have their echo the pair's routes exist.
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i].own_slot = static_cast<uint8_t>(i % 2);
        peers[i].partner_slot = static_cast<uint8_t>(1 - i % 2);
    }
    auto request = [&](size_t i) {
        const auto r = encode_register(static_cast<uint32_t>(i / 2), static_cast<uint8_t>(i % 2));
        return std::vector<uint8_t>(r.begin(), r.end());
    };
    auto reply = [&](size_t i, std::span<const uint8_t> bytes, std::string&) {
        uint32_t pair = 0;
        uint8_t slot = 0;
        // Only the echo of this peer's own pair and slot counts; any other datagram leaves it
        // waiting.
        if (decode_register(bytes, pair, slot) && pair == i / 2 && slot == i % 2) return Outcome::done;
        return Outcome::waiting;
    };
    return exchange_all(peers, all, request, reply, "registrations", error);
}

// Sends each leave once and waits for no answer. It also runs after a failed set-up, when some of
// the peers may never have entered a room.
void teardown_server(const std::vector<Peer>& peers) {
    // Joiners first, so that no host closes a room under a member still sending.
    for (size_t pass = 0; pass < 2; ++pass) {
        // Pass 0 starts at index 1 and takes the joiners, pass 1 starts at 0 and takes the hosts.
        for (size_t i = 1 - pass; i < peers.size(); i += 2) {
            const auto bytes = encode_leave_room(peers[i].session);
            send(peers[i].fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        }
    }
}

}  // namespace

// ok says only that the status query returned something. A key missing from the answer reads as 0,
// so it cannot be told from a counter that stands at zero.
ServerCounters query_server_counters(const sockaddr_in& address) {
    const auto values = query_status(address);
    ServerCounters c;
    c.ok = !values.empty();
    const auto value = [&](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? uint64_t{0} : it->second;
    };
    c.relay_packets = value("relay_packets");
    c.relay_dropped = value("relay_dropped");
    c.rate_limited = value("rate_limited");
    c.rooms = value("rooms");
    return c;
}

namespace {

// Both times are set before any thread starts and never change afterwards, so they need no lock;
// only the flag is written while threads read it.
struct Shared {
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    std::atomic<bool> stop_receiving{false};
};

// One per sender thread, which alone writes to it; run_flows reads the counts after joining the
// thread.
struct SenderWork {
    std::vector<size_t> peers;
    double rate = 0;  // datagrams/s for this thread; 0 = unlimited
    std::vector<uint64_t> sent;  // per entry of `peers`
    uint64_t send_errors = 0;
};

// Builds every frame once, then goes round its peers sending a batch from each until end_ns.
// Between sends only the time and the sequence number in a frame change, which keeps the cost per
// datagram low. At least one peer is needed, since the turn is taken modulo count.
void sender_thread(const FlowOptions& o, const std::vector<Peer>& all, const Shared& shared, SenderWork& work) {
    const size_t count = work.peers.size();
    const size_t frame_size = RELAY_SEND_FIXED + o.payload_bytes;
    const size_t batch = o.batch;
    std::vector<uint8_t> frames(count * batch * frame_size);
    std::vector<iovec> iov(count * batch);
    std::vector<mmsghdr> msgs(count * batch);
    for (size_t k = 0; k < count; ++k) {
        const Peer& p = all[work.peers[k]];
        const std::vector<uint8_t> payload(o.payload_bytes, 0x5A);
        const auto frame = encode_relay_send(p.session, p.partner_slot, payload);
        for (size_t b = 0; b < batch; ++b) {
            // Frame b of peer k lives at index k * batch + b in all three vectors. With a batch of
            // 32, frame 3 of peer 2 is entry 67.
            uint8_t* f = frames.data() + (k * batch + b) * frame_size;
            std::memcpy(f, frame.data(), frame_size);
            // The payload starts with an 8-byte send time and an 8-byte sequence number, then this
            // 4-byte flow id at offset 16. So payload_bytes must be at least 20.
            put_u32(f + RELAY_SEND_FIXED + 16, static_cast<uint32_t>(work.peers[k]));
            iov[k * batch + b] = {f, frame_size};
            msgs[k * batch + b].msg_hdr = {};
            // The headers point into iov and frames, which must not be resized after this. No
            // destination is set, so the sends rely on a connected socket.
            msgs[k * batch + b].msg_hdr.msg_iov = &iov[k * batch + b];
            msgs[k * batch + b].msg_hdr.msg_iovlen = 1;
        }
    }
    work.sent.assign(count, 0);
    uint64_t total = 0;
    size_t next = 0;
    while (true) {
        const uint64_t now = now_ns();
        if (now >= shared.end_ns) break;
        size_t n = batch;
        if (work.rate > 0) {
            // Pacing follows the total due since the start, so a late wake-up is caught up
            // afterwards. At 10000/s, 1 ms into the window, due is 10; with 8 already sent, n
            // becomes 2. Senders start only after start_ns, so the unsigned subtraction does not
            // wrap.
            const double due = work.rate * static_cast<double>(now - shared.start_ns) / 1e9;
            if (due < static_cast<double>(total) + 1.0) {
                // Sleep until the next datagram is due, at most one millisecond.
                const double wait_ns = std::min(1e6, (static_cast<double>(total) + 1.0 - due) / work.rate * 1e9);
                // Shorter waits spin through the loop, because so short a sleep could easily
                // overshoot. The cap of one millisecond above lets a slow flow still notice end_ns
                // in time and keeps the nanoseconds within what timespec allows.
                if (wait_ns > 20000) {
                    timespec ts{0, static_cast<long>(wait_ns)};
                    nanosleep(&ts, nullptr);
                }
                continue;
            }
            n = std::min<size_t>(batch, static_cast<size_t>(due - static_cast<double>(total)));
        }
        const size_t k = next;
        // The turn moves on before the send, so a socket whose buffer is full does not hold up the
        // others.
        next = (next + 1) % count;
        // Numbering continues from what the kernel accepted, so the numbers of unsent datagrams
        // are used again.
        uint64_t seq = work.sent[k];
        for (size_t b = 0; b < n; ++b) {
            uint8_t* f = frames.data() + (k * batch + b) * frame_size + RELAY_SEND_FIXED;
            // The whole batch carries the time taken at the top of the loop, so the measured
            // latency includes the time spent handing the batch to the kernel.
            put_u64(f, now);
            put_u64(f + 8, seq + b);
        }
        const int r = sendmmsg(all[work.peers[k]].fd, &msgs[k * batch], static_cast<unsigned>(n), MSG_DONTWAIT);
        // MSG_DONTWAIT makes a full send buffer show up here and not as a pause. A call that sends
        // nothing counts as one error; a short one adds each unsent datagram, so 20 of 32 adds 12.
        // Neither raises total, so under a set rate the unsent ones stay due.
        if (r < 0) {
            ++work.send_errors;
            continue;
        }
        work.sent[k] += static_cast<uint64_t>(r);
        total += static_cast<uint64_t>(r);
        if (static_cast<size_t>(r) < n) work.send_errors += n - static_cast<size_t>(r);
    }
}

struct ReceiverWork {
    std::vector<size_t> peers;
    std::vector<uint64_t> delivered;  // per entry of `peers`
    std::vector<uint32_t> overflow;   // the kernel's drop count of each socket
    // Published while the thread runs, so that run_flows can see when arrivals stop. It counts
    // every datagram received, including those rejected by the checks.
    std::atomic<uint64_t> progress{0};
    uint64_t in_window = 0;
    uint64_t misrouted = 0;
    uint64_t wrong_size = 0;
    LatencyHistogram latency;
};

// Reads batches from its sockets until stop_receiving is set, checks that each datagram came from
// the right partner, and records counts and latency. It outlives the senders, so that datagrams
// still on their way at the end of the window are counted.
void receiver_thread(const FlowOptions& o, const std::vector<Peer>& all, const Shared& shared, ReceiverWork& work) {
    const size_t count = work.peers.size();
    work.delivered.assign(count, 0);
    work.overflow.assign(count, 0);
    // Spinning receivers read every socket in turn and never sleep, which
    // spares the target the wake-ups (on a VM an inter-processor interrupt
    // each) and the epoll callbacks that real remote clients would not cost
    // it either. Sleeping receivers wait in epoll.
    const int ep = o.busy_poll ? -1 : epoll_create1(EPOLL_CLOEXEC);
    // With busy_poll, or when no epoll instance could be made, ep is negative; nothing is
    // registered and the loop below reads every socket in turn.
    for (size_t k = 0; ep >= 0 && k < count; ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        epoll_ctl(ep, EPOLL_CTL_ADD, all[work.peers[k]].fd, &ev);
    }
    const size_t batch = std::max<unsigned>(o.batch, 64);
    // Room for the expected datagram and a little more, so a longer one shows as truncated.
    const size_t slot = (RELAY_DELIVER_FIXED + o.payload_bytes + 64 + 63) / 64 * 64;
    // slot is rounded up to a multiple of 64 and leaves at least 64 spare bytes: an expected size
    // of 50 gives (50 + 127) / 64 * 64 = 128.
    std::vector<uint8_t> storage(batch * slot);
    std::vector<iovec> iov(batch);
    std::vector<mmsghdr> msgs(batch);
    constexpr size_t CONTROL = CMSG_SPACE(sizeof(uint32_t));
    std::vector<uint8_t> control(batch * CONTROL);
    std::vector<epoll_event> events(count);
    const size_t expected_size = RELAY_DELIVER_FIXED + o.payload_bytes;
    uint64_t local_total = 0;
    while (!shared.stop_receiving.load(std::memory_order_relaxed)) {
        int ready = static_cast<int>(count);
        if (ep >= 0) {
            // The timeout of 20 ms bounds how long a quiet thread takes to notice stop_receiving.
            // An error returns -1, and the loop over events then does nothing.
            ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        } else {
            for (size_t k = 0; k < count; ++k) events[k].data.u64 = k;
        }
        for (int e = 0; e < ready; ++e) {
            // Events carry the position within work.peers, not the descriptor, so the same index
            // reaches both the peer and its counters.
            const size_t k = events[e].data.u64;
            const Peer& me = all[work.peers[k]];
            // Flipping the lowest bit gives the partner: peer 6 expects flow 7, and peer 7 expects
            // flow 6.
            const uint32_t expected_flow = static_cast<uint32_t>(work.peers[k] ^ 1u);
            for (size_t i = 0; i < batch; ++i) {
                iov[i] = {storage.data() + i * slot, slot};
                // Filled in again before every call, because recvmmsg overwrites the flags and the
                // control length; a stale length could leave no room for the drop counter.
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = control.data() + i * CONTROL;
                msgs[i].msg_hdr.msg_controllen = CONTROL;
            }
            const int got = recvmmsg(me.fd, msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
            // An empty socket is normal when spinning. Datagrams beyond one batch stay queued, and
            // the level-triggered epoll reports the socket again.
            if (got <= 0) continue;
            // One arrival time serves the whole batch, which saves a clock read for each datagram.
            const uint64_t now = now_ns();
            for (int i = 0; i < got; ++i) {
                const uint8_t* p = storage.data() + static_cast<size_t>(i) * slot;
                const size_t n = msgs[i].msg_len;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                        uint32_t drops;
                        std::memcpy(&drops, CMSG_DATA(c), sizeof(drops));
                        // The kernel reports a running total for the socket, not the drops since
                        // the last message, so the largest value is kept and nothing is added up.
                        work.overflow[k] = std::max(work.overflow[k], drops);
                    }
                }
                // Anything but a RelayDeliver (a late RoomState, an echo) is not traffic.
                const auto d = decode_relay_deliver({p, n});
                if (!d) continue;
                // Checked before the payload is read, so that the flow id at offset 16 is taken
                // only from a datagram of the expected size.
                if (n != expected_size || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                    ++work.wrong_size;
                    continue;
                }
                const uint8_t* payload = d->payload.data();
                if (d->from_slot != me.partner_slot || get_u32(payload + 16) != expected_flow) {
                    ++work.misrouted;
                    continue;
                }
                const uint64_t sent_at = get_u64(payload);
                ++work.delivered[k];
                // Late arrivals count as delivered, and so not as lost, but stay out of the
                // throughput figure.
                if (now <= shared.end_ns) ++work.in_window;
                // Clamped because the subtraction is unsigned and would otherwise wrap to a huge
                // latency.
                work.latency.add(now > sent_at ? now - sent_at : 0);
            }
            local_total += static_cast<uint64_t>(got);
            work.progress.store(local_total, std::memory_order_relaxed);
        }
    }
    if (ep >= 0) close(ep);
}

// The summed times of `cores`; not ok when there are none or one cannot be read.
CoreTimes read_cores_times(const std::vector<int>& cores) {
    CoreTimes sum;
    for (int core : cores) {
        const CoreTimes t = read_core_times(core);
        // One unreadable core voids the whole sum, since a partial one would distort the shares
        // computed from it.
        if (!t.ok) return CoreTimes{};
        sum.user += t.user;
        sum.system += t.system;
        sum.softirq += t.softirq;
        sum.idle += t.idle;
        sum.steal += t.steal;
        sum.other += t.other;
    }
    sum.ok = !cores.empty();
    return sum;
}

}  // namespace

// Three ranges: 10000 buckets of 1 us up to 10 ms, 9900 buckets of 100 us up to one second, and a
// last one for everything slower. Memory stays fixed however many samples come in.
LatencyHistogram::LatencyHistogram() : buckets_(10000 + 9900 + 1, 0) {}

void LatencyHistogram::add(uint64_t ns) {
    const uint64_t us = ns / 1000;
    size_t b;
    if (us < 10000) {
        b = us;
    } else if (us < 1000000) {
        // 12345 us goes to bucket 10000 + 2345 / 100 = 10023, which quantile_us reports as 12300.
        b = 10000 + (us - 10000) / 100;
    } else {
        b = buckets_.size() - 1;
    }
    ++buckets_[b];
    ++count_;
    max_ns_ = std::max(max_ns_, ns);
}

// Adds bucket by bucket, which works because the constructor gives every histogram the same
// layout.
void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ns_ = std::max(max_ns_, other.max_ns_);
}

// Walks the buckets until the wanted rank is reached and returns that bucket's lower edge, so the
// result is rounded down by less than one bucket width. Returns -1 when there are no samples.
double LatencyHistogram::quantile_us(double q) const {
    if (count_ == 0) return -1;
    // The rank is rounded to the nearest sample and is at least 1: the median of 3 samples has
    // rank 2, the 0.99 quantile of 200 has rank 198.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(count_) + 0.5));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen < rank) continue;
        if (i < 10000) return static_cast<double>(i);
        if (i < buckets_.size() - 1) return 10000.0 + static_cast<double>(i - 10000) * 100.0;
        // The last bucket has no upper limit, so the recorded maximum stands in for its edge.
        return max_us();
    }
    return max_us();
}

double FlowResult::delivered_per_s() const {
    return send_seconds > 0 ? static_cast<double>(delivered_in_window) / send_seconds : 0.0;
}

// The shares are fractions of one core, so dividing the rate by them gives datagrams per second of
// CPU time: 50000/s at a share of 0.5 is 100000.
double FlowResult::per_cpu_second() const {
    const double share = target_user_share + target_system_share;
    return target_cpu && share > 0 ? delivered_per_s() / share : 0.0;
}

// Runs one measurement from opening the sockets to closing them. Failures come back in
// result.error with ok left unset; a failure after the window still returns all the figures, while
// one during opening or set-up returns before any traffic is sent.
FlowResult run_flows(const FlowOptions& o) {
    FlowResult result;
    std::vector<Peer> peers(2 * static_cast<size_t>(o.pairs));
    std::mt19937_64 rng(std::random_device{}() ^ now_ns());
    for (Peer& p : peers) {
        p.fd = open_udp(&o.address, TOOL_SOCKET_BUFFER, result.error);
        if (p.fd < 0) break;
        const int on = 1;
        // Asks the kernel to attach its drop count to received datagrams. The result is not
        // checked; without the option the tool's drops simply read as zero.
        setsockopt(p.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
        p.session = rng() | 1;
    }
    auto close_all = [&] {
        for (Peer& p : peers) {
            if (p.fd >= 0) close(p.fd);
        }
    };
    if (!result.error.empty()) {
        close_all();
        return result;
    }

    const uint64_t setup_start = now_ns();
    const bool set_up = o.target == Target::server ? setup_server(peers, result.error) : setup_forwarder(peers, result.error);
    result.setup_ms = static_cast<double>(now_ns() - setup_start) / 1e6;
    if (!set_up) {
        // Some rooms may exist although the set-up failed, so every session is told to leave
        // before its socket goes.
        if (o.target == Target::server) teardown_server(peers);
        close_all();
        return result;
    }
    // Replies still in flight (a late RoomState for a host) are not traffic.
    {
        std::vector<uint8_t> buf(65536);
        for (const Peer& p : peers) {
            // Runs until recv reports an error, normally an empty queue; an empty datagram returns
            // 0 and does not end the loop.
            while (recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
            }
        }
    }

    // Read before the window and again after the drain, so the difference also covers datagrams
    // relayed late.
    const ServerCounters before = o.target == Target::server ? query_server_counters(o.address) : ServerCounters{};
    const UdpCounters udp_before = read_udp_counters();
    // More threads than sockets would leave some without work, and a sender without peers cannot
    // take turns.
    const unsigned senders = std::max(1u, std::min<unsigned>(o.send_threads, static_cast<unsigned>(peers.size())));
    const unsigned receivers = std::max(1u, std::min<unsigned>(o.recv_threads, static_cast<unsigned>(peers.size())));
    std::vector<SenderWork> send_work(senders);
    std::vector<ReceiverWork> recv_work(receivers);
    // Peers are dealt out in turn. With two sender threads, one sends for all hosts and the other
    // for all joiners.
    for (size_t i = 0; i < peers.size(); ++i) {
        send_work[i % senders].peers.push_back(i);
        recv_work[i % receivers].peers.push_back(i);
    }
    for (SenderWork& w : send_work) {
        // The rate is split by the number of peers, not by thread: 4 peers on 3 threads at
        // 100000/s give 50000, 25000 and 25000. A rate of 0 stays 0, which means unlimited.
        w.rate = o.rate * static_cast<double>(w.peers.size()) / static_cast<double>(peers.size());
    }

    Shared shared;
    // The window starts a little later, so that the receivers are waiting.
    shared.start_ns = now_ns() + 20000000ull;
    shared.end_ns = shared.start_ns + static_cast<uint64_t>(o.seconds * 1e9);
    std::vector<std::thread> threads;
    // The threads hold references to peers, shared and the work records, so none of these may be
    // resized or go out of scope before the joins.
    for (ReceiverWork& w : recv_work) threads.emplace_back(receiver_thread, std::cref(o), std::cref(peers), std::cref(shared), std::ref(w));
    while (now_ns() < shared.start_ns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // CPU readings bracket the sending alone: taken just before the senders start and again once
    // they are joined, so the drain is not charged to the target.
    const CpuTimes cpu_before = o.target_pid > 0 ? read_cpu_times(o.target_pid) : CpuTimes{};
    const CoreTimes core_before = read_cores_times(o.target_cores);
    if (o.window_opened) o.window_opened();
    std::vector<std::thread> send_threads;
    for (SenderWork& w : send_work) send_threads.emplace_back(sender_thread, std::cref(o), std::cref(peers), std::cref(shared), std::ref(w));
    for (std::thread& t : send_threads) t.join();
    // The real end of sending may lie a little after end_ns, so rates and CPU shares are divided
    // by this measured span and not by o.seconds.
    const uint64_t sending_stopped = now_ns();
    const CpuTimes cpu_after = o.target_pid > 0 ? read_cpu_times(o.target_pid) : CpuTimes{};
    const CoreTimes core_after = read_cores_times(o.target_cores);
    if (o.window_closed) o.window_closed();

    // Drain: wait until nothing has arrived for 100 ms, or one second at most.
    uint64_t last_progress = 0;
    int quiet = 0;
    for (int i = 0; i < 50 && quiet < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint64_t progress = 0;
        for (const ReceiverWork& w : recv_work) progress += w.progress.load(std::memory_order_relaxed);
        // Any arrival sets the count back to zero; five quiet rounds of 20 ms in a row end the
        // wait.
        quiet = progress == last_progress ? quiet + 1 : 0;
        last_progress = progress;
    }
    shared.stop_receiving.store(true);
    // Joining comes first, because everything in recv_work except progress is written without
    // synchronisation.
    for (std::thread& t : threads) t.join();
    const UdpCounters udp_after = read_udp_counters();
    const ServerCounters after = o.target == Target::server ? query_server_counters(o.address) : ServerCounters{};
    // Comes after the second status query and after the receivers have ended, so that closing the
    // rooms affects neither the counters nor the traffic figures.
    if (o.target == Target::server) teardown_server(peers);
    close_all();

    result.send_seconds = static_cast<double>(sending_stopped - shared.start_ns) / 1e9;
    for (const SenderWork& w : send_work) {
        // Index 0 counts host to joiner and index 1 joiner to host, by the parity of the sending
        // peer.
        for (size_t k = 0; k < w.peers.size(); ++k) result.sent[w.peers[k] % 2] += w.sent[k];
        result.send_errors += w.send_errors;
    }
    for (const ReceiverWork& w : recv_work) {
        // A socket at index i receives the flow of its partner: hosts (even)
        // receive joiner-to-host traffic.
        for (size_t k = 0; k < w.peers.size(); ++k) {
            result.delivered[w.peers[k] % 2 == 0 ? 1 : 0] += w.delivered[k];
            result.tool_drops += w.overflow[k];
        }
        result.delivered_in_window += w.in_window;
        result.misrouted += w.misrouted;
        result.wrong_size += w.wrong_size;
        result.latency.merge(w.latency);
    }
    // These counters cover the whole machine, so other programs' UDP errors during the run are
    // included as well.
    if (udp_before.ok && udp_after.ok) {
        result.kernel_counters = true;
        result.kernel_rcvbuf_errors = udp_after.rcvbuf_errors - udp_before.rcvbuf_errors;
        result.kernel_sndbuf_errors = udp_after.sndbuf_errors - udp_before.sndbuf_errors;
    }
    if (cpu_before.ok && cpu_after.ok && result.send_seconds > 0) {
        const double window_s = static_cast<double>(sending_stopped - shared.start_ns) / 1e9;
        result.target_cpu = true;
        // Ticks over ticks per second are CPU seconds, and over the window they become a share of
        // one core: 250 ticks at 100 per second over 5 s is 0.5. A target with several threads can
        // exceed 1.
        result.target_user_share = static_cast<double>(cpu_after.user_ticks - cpu_before.user_ticks) / ticks_per_second() / window_s;
        result.target_system_share = static_cast<double>(cpu_after.system_ticks - cpu_before.system_ticks) / ticks_per_second() / window_s;
    }
    if (core_before.ok && core_after.ok) {
        // Takes the earlier reading first and returns later minus earlier.
        const auto d = [](uint64_t a, uint64_t b) { return static_cast<double>(b - a); };
        const double user = d(core_before.user, core_after.user);
        const double system = d(core_before.system, core_after.system);
        const double softirq = d(core_before.softirq, core_after.softirq);
        const double idle = d(core_before.idle, core_after.idle);
        const double steal = d(core_before.steal, core_after.steal);
        // The remaining kinds of time count towards the total but are not reported, so the five
        // shares may add up to less than 1.
        const double all = user + system + softirq + idle + steal + d(core_before.other, core_after.other);
        if (all > 0) {
            result.core_times = true;
            result.core_user = user / all;
            result.core_system = system / all;
            result.core_softirq = softirq / all;
            result.core_idle = idle / all;
            result.core_steal = steal / all;
        }
    }
    if (before.ok && after.ok) {
        result.server_counters = true;
        result.server_relay_packets = after.relay_packets - before.relay_packets;
        result.server_relay_dropped = after.relay_dropped - before.relay_dropped;
        result.server_rate_limited = after.rate_limited - before.rate_limited;
    }
    // Subtracting the smaller of the two keeps the unsigned result at 0 if more arrived than was
    // sent, as duplicated datagrams could cause.
    const uint64_t lost = result.total_sent() - std::min(result.total_sent(), result.total_delivered());
    // The first condition that holds gives the message, so damage or misrouting is reported ahead
    // of loss. max_loss is a fraction: 0.01 allows 1000 lost of 100000 sent.
    if (result.total_delivered() == 0) {
        result.error = "nothing was delivered";
    } else if (result.misrouted > 0 || result.wrong_size > 0) {
        result.error = "datagrams arrived damaged or at the wrong socket";
    } else if (static_cast<double>(lost) > o.max_loss * static_cast<double>(result.total_sent())) {
        result.error = "loss above --max-loss";
    }
    result.ok = result.error.empty();
    return result;
}

// Counts the CPUs in this process's affinity mask, which may be fewer than the machine has.
// Returns 0 when the mask cannot be read, and load_capacity_note then prints its warning.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

std::string load_capacity_note(const FlowOptions& o) {
    const unsigned cpus = usable_cpus();
    const unsigned own = o.send_threads + o.recv_threads;
    const unsigned needed = 2 * o.target_threads;
    // Quiet only when both needs are met. Two target threads with two senders and two receivers
    // need 4 CPUs; with 3 the note appears.
    if (cpus >= needed && cpus >= own) return {};
    std::string out;
    append_format(out,
        "  NOTE: the load tool may use %u CPUs for %u sending and receiving threads against %u target thread%s "
        "(about 2 CPUs per target thread are needed): the figures measure the load tool, not the target\n",
        cpus, own, o.target_threads, o.target_threads == 1 ? "" : "s");
    return out;
}

// Formats the report for people, followed by one line of key=value fields. more_lines goes in
// unchanged and must bring its own newlines; more_fields is appended to the result line and must
// start with its own separator.
std::string describe(const FlowOptions& o, const FlowResult& r, const std::string& more_lines, const std::string& more_fields) {
    std::string out;
    const char* name = o.target == Target::server ? "server" : "forwarder";
    append_format(out, "target %s %s (%u thread%s): %u pairs (%u sockets), payload %u bytes, %.1f s, ", name,
        sockaddr_text(o.address).c_str(), o.target_threads, o.target_threads == 1 ? "" : "s", o.pairs, 2 * o.pairs,
        o.payload_bytes, o.seconds);
    if (o.rate > 0) {
        append_format(out, "rate %.0f datagrams/s\n", o.rate);
    } else {
        append_format(out, "rate unlimited\n");
    }
    out += load_capacity_note(o);
    // When nothing was sent there are no figures worth printing. A run that failed later gets the
    // full report, with the reason at the end.
    if (!r.error.empty() && r.total_sent() == 0) {
        append_format(out, "  FAILED: %s\n", r.error.c_str());
        return out;
    }
    // uint64_t is not unsigned long long on every platform, so the cast makes the arguments match
    // %llu.
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    append_format(out, "  setup      %.1f ms (%s)\n", r.setup_ms, o.target == Target::server ? "host and join each room" : "register each pair");
    append_format(out, "  sent       %llu (host->joiner %llu, joiner->host %llu)\n", u(r.total_sent()), u(r.sent[0]), u(r.sent[1]));
    append_format(out, "  delivered  %llu (host->joiner %llu, joiner->host %llu)\n", u(r.total_delivered()), u(r.delivered[0]), u(r.delivered[1]));
    const uint64_t lost = r.total_sent() > r.total_delivered() ? r.total_sent() - r.total_delivered() : 0;
    append_format(out, "  lost       %llu (%.3f%%)\n", u(lost), r.total_sent() ? 100.0 * static_cast<double>(lost) / static_cast<double>(r.total_sent()) : 0.0);
    append_format(out, "  throughput %.0f datagrams/s delivered (%.1f MB/s of payload), %.0f/s offered\n", r.delivered_per_s(),
        r.delivered_per_s() * o.payload_bytes / 1e6, r.send_seconds > 0 ? static_cast<double>(r.total_sent()) / r.send_seconds : 0.0);
    append_format(out, "  latency    one-way, one clock: median %.0f us, p99 %.0f us, max %.0f us (%llu samples)\n",
        r.latency.quantile_us(0.5), r.latency.quantile_us(0.99), r.latency.max_us(), u(r.latency.count()));
    append_format(out, "  drops      tool sockets %llu", u(r.tool_drops));
    if (r.kernel_counters) {
        append_format(out, "; kernel UDP receive-buffer errors %llu, send-buffer errors %llu (whole machine)", u(r.kernel_rcvbuf_errors), u(r.kernel_sndbuf_errors));
    }
    append_format(out, "; send errors %llu\n", u(r.send_errors));
    if (r.misrouted || r.wrong_size) append_format(out, "  damaged    misrouted %llu, wrong size %llu\n", u(r.misrouted), u(r.wrong_size));
    if (r.target_cpu) {
        append_format(out, "  target cpu %.1f%% of one core (user %.1f%%, system %.1f%%); %.0f datagrams per CPU-second\n",
            100 * (r.target_user_share + r.target_system_share), 100 * r.target_user_share, 100 * r.target_system_share,
            r.per_cpu_second());
    }
    if (r.core_times) {
        append_format(out, "  cores %-4s user %.1f%%, system %.1f%%, softirq %.1f%%, idle %.1f%%, steal %.1f%% (all tasks on them, mean per core)",
            cpu_list_text(o.target_cores).c_str(), 100 * r.core_user, 100 * r.core_system, 100 * r.core_softirq, 100 * r.core_idle,
            100 * r.core_steal);
        if (r.target_cpu) {
            // What the cores did beyond the target's own time: other tasks that
            // shared them and distort the run when more than a few percent.
            const double cores = static_cast<double>(o.target_cores.size());
            // Core shares are a mean over the cores, while the target's are in units of one core,
            // hence the division. On 4 cores, a target share of 2.0 is 0.5 per core; if the cores
            // were 0.55 busy, others took 5%.
            const double others = r.core_user + r.core_system + r.core_softirq -
                                  (r.target_user_share + r.target_system_share) / cores;
            // The two readings come from separate sources at slightly different moments, so a
            // small negative difference is shown as 0.
            append_format(out, "; others %.1f%%", 100 * std::max(0.0, others));
        }
        append_format(out, "\n");
    }
    if (r.server_counters) {
        append_format(out, "  server     relay_packets +%llu, relay_dropped +%llu, rate_limited +%llu (status report)\n",
            u(r.server_relay_packets), u(r.server_relay_dropped), u(r.server_rate_limited));
    }
    out += more_lines;
    append_format(out, "  result target=%s threads=%u pairs=%u size=%u seconds=%.1f rate=%.0f sent=%llu delivered=%llu lost=%llu per_s=%.0f p50_us=%.0f p99_us=%.0f max_us=%.0f",
        name, o.target_threads, o.pairs, o.payload_bytes, o.seconds, o.rate, u(r.total_sent()), u(r.total_delivered()), u(lost), r.delivered_per_s(),
        r.latency.quantile_us(0.5), r.latency.quantile_us(0.99), r.latency.max_us());
    out += more_fields;
    out += '\n';
    if (!r.ok) append_format(out, "  FAILED: %s\n", r.error.c_str());
    return out;
}

}  // namespace quorvane::loadtool
