#pragma once
// Everything between this client and one other player of its room, below the
// game's messages: the key exchange, the punch-through with sealed probes and
// answers, the path in use, keep-alives, the timeout and the goodbye.
//
// Pure: the client hands it what arrives and the time; it leaves datagrams in
// `out` (straight to an endpoint, or to the peer's slot through the server's
// relay) and notes of what changed in `notes`.
//
// The exchange: each side sends its hello (its public key for the room)
// through the relay, which the server delivers only between members from
// their own endpoints, and repeats it until a sealed datagram of the peer
// opens, which proves that the peer holds our key and derived the same keys.
// Whoever receives a hello answers at once with a sealed keep-alive (and its
// own hello while it is not confirmed), so the exchange takes one round trip
// through the relay when nothing is lost. Probes are sealed and name the
// endpoint they were sent to; a direct path is taken only from an endpoint
// that sent back a valid sealed answer naming that same endpoint. Neither a
// probe nor an answer is taken from an endpoint it is not valid for, so a
// copy sent from elsewhere ahead of the original never uses up its counter.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/peer_session.hpp"
#include "protocol/peer_wire.hpp"
#include "net/endpoint.hpp"

namespace quorvane::client {

struct PeerTiming {
    uint32_t punch_window_ms = 1500;     // no sealed answer by then: the relay
    uint32_t path_keepalive_ms = 15000;  // a probe on the direct path this often
    uint32_t peer_keepalive_ms = 1000;   // a keep-alive when nothing else went to the peer this long
    uint32_t peer_timeout_ms = 5000;     // nothing authenticated this long: the peer is gone
};

// Timing of the exchange and the punch-through, in milliseconds.
inline constexpr uint64_t HELLO_RETRY_MS[] = {250, 500, 1000};  // then every 1000 until confirmed
inline constexpr uint64_t HELLO_ANSWER_SPACING_MS = 100;        // at most this often in answer to hellos
inline constexpr uint64_t PUNCH_GUARD_MS = 100;            // primers first, full probes after this
inline constexpr uint64_t PUNCH_WAIT_MS = 400;             // a newcomer waits this long for an old member's probe
inline constexpr uint64_t PROBE_INTERVAL_MS = 50;
inline constexpr int PRIMER_TTL = 2;                       // leaves our NAT, dies before the peer's router
inline constexpr size_t MAX_LEARNED_ENDPOINTS = 2;              // endpoints the peer reached us from, beyond the introduced ones
inline constexpr size_t MAX_PENDING_PACKETS = 64;               // packets held until the keys are agreed

enum class PeerPath : int { none = 0, direct = 1, relay = 2 };

struct PeerSend {
    bool relay = false;  // through the server's relay to the peer's slot, or straight to `to`
    Endpoint to;
    int ttl = 0;         // 0: the system default
    bool game = false;   // a packet of the game or the link (counted against the queue towards the peer)
    std::vector<uint8_t> bytes;
};

enum class PeerNote {
    path,          // path() changed
    secure,        // keys agreed and confirmed
    left,          // it said goodbye
    timed_out,     // nothing authenticated from it for peer_timeout_ms
    refresh,       // ask the server where the peer is now (its direct path was lost)
    check_server,  // silent on the relay while the server has not answered lately: is the server there?
};

class PeerConnection {
public:
    PeerConnection(const RoomKeys& mine, uint64_t room_id, uint8_t my_slot, uint8_t peer_slot,
                   std::string_view password, const PeerTiming& timing, uint64_t now_ms);

    // The server introduced the peer's endpoints (again): punch from the start.
    // `wait_for_them`: we are the newcomer and the peer learns of us later.
    void introduce(const Endpoint& public_endpoint, const std::vector<Endpoint>& private_endpoints,
                   bool wait_for_them, uint64_t now_ms);
    // Punch again to the same endpoints (our own endpoint changed).
    void repunch(uint64_t now_ms);
    // Our own private endpoints, as reported to the server: a probe the peer
    // sent to one of them crossed a LAN, so it may come from a private
    // endpoint of the peer's.
    void set_own_private_endpoints(const std::vector<Endpoint>& endpoints) { own_private_ = endpoints; }

    // The peer's hello, through the relay.
    void on_hello(const PeerHello& hello, uint64_t now_ms);
    // A sealed datagram from the peer: through the relay, or straight from
    // `from`. The body of a data datagram, valid until the next call.
    std::optional<std::span<const uint8_t>> on_sealed(std::span<const uint8_t> datagram, bool via_relay,
                                                      const Endpoint& from, uint64_t now_ms);

    // A packet of the game or the link, sealed onto the path in use; held
    // until the keys are agreed. False when that hold is full.
    bool send_data(std::span<const uint8_t> packet, uint64_t now_ms);
    // A sealed goodbye, twice, on the path in use; the connection is then gone.
    void say_goodbye(uint64_t now_ms);

    // Runs the timers. `relay_usable`: the server answered within the last
    // peer_timeout_ms, so silence through the relay is the peer's own.
    void poll(uint64_t now_ms, bool relay_usable);
    uint64_t next_wakeup(uint64_t now_ms) const;

    PeerPath path() const { return path_; }
    const Endpoint& direct() const { return direct_; }
    // Data goes through the relay unless the path is direct.
    bool via_relay() const { return path_ != PeerPath::direct; }
    bool secure() const { return session_.confirmed(); }
    bool gone() const { return gone_; }
    uint8_t slot() const { return session_.peer_slot(); }
    const PeerSession& session() const { return session_; }
    const Endpoint& public_endpoint() const { return public_; }
    const std::vector<Endpoint>& private_endpoints() const { return private_; }

    std::deque<PeerSend> out;
    std::vector<PeerNote> notes;

private:
    void start_punch(bool wait_for_them, uint64_t now_ms);
    void send_hello(uint64_t now_ms);
    void send_sealed(SealedKind kind, std::span<const uint8_t> body, bool relay, const Endpoint& to, int ttl,
                     uint64_t now_ms);
    void send_probe(const Endpoint& to, int ttl, uint64_t now_ms);
    void send_probes(uint64_t now_ms);
    bool candidate(const Endpoint& e) const;
    bool probe_valid_from(const ProbeBody& probe, const Endpoint& from) const;
    void learn(const Endpoint& from, uint64_t now_ms);
    void set_path(PeerPath path, const Endpoint& direct);
    void keys_agreed(uint64_t now_ms);
    uint64_t path_lost_ms() const;

    const RoomKeys& mine_;
    uint64_t room_id_;
    PeerTiming timing_;
    PeerSession session_;
    Endpoint public_;
    std::vector<Endpoint> private_;
    std::vector<Endpoint> learned_;
    std::vector<Endpoint> own_private_;
    std::vector<uint64_t> learned_probe_ms_;
    PeerPath path_ = PeerPath::none;
    Endpoint direct_;
    bool punching_ = false;
    bool gone_ = false;
    bool was_secure_ = false;
    bool checking_server_ = false;
    uint32_t token_ = 0;
    uint64_t probes_from_ms_ = 0;
    uint64_t next_probe_ms_ = 0;
    uint64_t punch_deadline_ms_ = 0;
    uint64_t next_path_probe_ms_ = 0;
    uint64_t last_direct_heard_ms_ = 0;
    uint64_t last_heard_ms_ = 0;
    uint64_t last_sent_ms_ = 0;
    uint64_t next_hello_ms_ = 0;
    uint64_t last_hello_ms_ = 0;
    bool hello_sent_ = false;
    int hellos_ = 0;
    uint64_t last_confirm_ms_ = 0;
    bool confirm_sent_ = false;
    std::deque<std::vector<uint8_t>> pending_;
    std::vector<uint8_t> opened_;
    std::vector<uint8_t> sealed_;
};

}  // namespace quorvane::client
