#pragma once
// PeerLink: the messages between this client and one other player. Channels
// (unreliable, reliable and ordered, unreliable sequenced), acknowledgements
// on every packet, retransmission from a measured round trip, redundancy for
// small messages, fragmentation of messages up to 1 MiB, a congestion window
// with pacing, and on the relay path the server's budget for this sender.
//
// Pure: packets and the time in, packets and messages out. It knows nothing
// of keys, endpoints or sockets; the layer below authenticates what it passes
// in and carries what it takes out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "protocol/link_wire.hpp"
#include "client/relay_budget.hpp"

namespace quorvane::client {

inline constexpr size_t LINK_CHANNELS = 8;
inline constexpr uint8_t LINK_BULK_CHANNEL = 3;  // reliable, and sent after every other channel

struct LinkConfig {
    size_t max_packet = 1200 - 15;     // plaintext bytes of one packet (max_datagram less what the layers below add)
    size_t packet_overhead = 15;       // what the layers below add to a packet: relay cost and byte figures count it
    size_t send_queue_bytes = 2u << 20;  // waiting to be sent or acknowledged; past it: queue_full
    size_t receive_bound = 3u << 20;   // memory the peer may make us hold for reassembly and ordering
    std::array<ChannelKind, LINK_CHANNELS> kinds = {
        ChannelKind::unreliable, ChannelKind::reliable, ChannelKind::sequenced, ChannelKind::reliable,
        ChannelKind::reliable,   ChannelKind::reliable, ChannelKind::reliable,  ChannelKind::reliable};
};

enum class LinkResult : int { ok = 0, bad_channel, too_large, queue_full };

// The relay's budget of this sender, owned by whoever knows the room: one for
// every peer on the relay path, since the server keeps one per sender.
struct RelayShare {
    RelayLimits limits;
    size_t others = 1;  // other members in the room, as the server counts them
    RelayBudget budget;
};

struct LinkMessage {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
};

struct LinkStats {
    uint32_t rtt_ms = 0;       // smoothed round trip; 0 before the first sample
    uint32_t rtt_var_ms = 0;
    uint32_t jitter_ms = 0;    // mean change between successive round trips
    uint32_t loss_out_permille = 0;
    uint32_t loss_in_permille = 0;
    uint64_t bytes_out_per_s = 0;
    uint64_t bytes_in_per_s = 0;
    uint64_t bytes_queued = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t throttled = 0;      // packets held back by the relay budget
    uint64_t malformed = 0;      // packets or frames that made no sense
    uint64_t over_bound = 0;     // frames refused for the reassembly bound
    uint64_t retransmitted = 0;  // pieces sent again after a loss
    uint64_t unreliable_dropped = 0;  // unreliable and sequenced messages the window could not take when due
    uint64_t window_bytes = 0;   // the congestion window
    uint64_t held_bytes = 0;     // reassembly and ordering memory the peer makes us hold
};

// Timing, in milliseconds.
inline constexpr uint64_t LINK_ACK_DELAY_MS = 5;   // longest an acknowledgement waits for company
inline constexpr uint64_t LINK_INITIAL_RTO_MS = 250;
inline constexpr uint64_t LINK_MIN_RTO_MS = 25;
inline constexpr uint64_t LINK_MAX_RTO_MS = 2000;

class PeerLink {
public:
    explicit PeerLink(const LinkConfig& config = {});

    // Queues a message; nothing is queued unless ok. Unreliable and sequenced
    // messages must fit one packet; reliable ones up to 1 MiB.
    LinkResult queue(uint8_t channel, std::span<const uint8_t> message, uint64_t now_ms);
    // What queue() would answer for a message of `size` bytes, queueing nothing.
    LinkResult can_queue(uint8_t channel, size_t size) const;
    ChannelKind kind(uint8_t channel) const { return config_.kinds[channel % LINK_CHANNELS]; }
    // A packet from the peer that the layer below has authenticated.
    void on_packet(std::span<const uint8_t> packet, uint64_t now_ms);
    // Writes the packet to send now into `out` and returns its size; 0 when
    // nothing is due (or window, pacing or the relay budget hold it back).
    size_t next_packet(uint64_t now_ms, std::span<uint8_t> out);
    // When next_packet() may next have something (UINT64_MAX: only on news).
    uint64_t next_wakeup(uint64_t now_ms) const;

    // On the relay path every packet is charged to `share` first; nullptr: direct.
    void set_relay(RelayShare* share) { relay_ = share; }
    // True once each time the relay budget starts holding packets back.
    bool take_throttle_news();

    LinkStats stats(uint64_t now_ms) const;
    const LinkConfig& config() const { return config_; }
    size_t max_unreliable() const;  // the largest unreliable or sequenced message

    // Messages delivered, in each channel's order; the owner drains them.
    std::deque<LinkMessage> delivered;

private:
    struct Piece {
        uint64_t last_pn = 0;  // the last packet that carried it; 0: never sent
        uint8_t state = 0;     // see PIECE_* in link.cpp
    };
    struct OutMessage {
        uint64_t seq = 0;
        std::vector<uint8_t> data;
        uint32_t piece_size = 0;   // 0: one frame, no fragment
        uint32_t pieces = 1;
        uint32_t next_new = 0;     // the first piece never sent
        uint32_t acked = 0;
        uint8_t copies = 0;        // redundant sends so far
        bool started = false;      // counted in what the peer may be holding
        Piece one;
        std::vector<Piece> many;
        Piece& piece(uint32_t i) { return pieces == 1 ? one : many[i]; }
        size_t piece_bytes(uint32_t i) const;
    };
    struct Pending {  // unreliable and sequenced, until sent
        uint32_t seq = 0;
        std::vector<uint8_t> data;
    };
    struct PieceRef {  // a lost piece; stale once the piece went again or was acknowledged
        uint64_t seq = 0;
        uint32_t piece = 0;
        uint64_t pn = 0;  // the packet it was lost in
    };
    struct SendChannel {
        uint64_t next_seq = 0;
        std::deque<OutMessage> reliable;  // from the oldest not fully acknowledged
        size_t next_new_msg = 0;           // index into reliable of the first with unsent pieces
        std::deque<Pending> pending;
        std::deque<PieceRef> lost;         // pieces to send again (stale entries skipped)
    };
    struct InMessage {
        std::vector<uint8_t> data;
        uint32_t piece_size = 0;  // 0: arrived whole
        uint32_t missing = 0;
        std::vector<uint8_t> have;
    };
    struct RecvChannel {
        uint64_t next = 0;                   // reliable: the next to deliver
        bool any = false;                    // sequenced: something delivered already
        uint64_t last = 0;                   // sequenced: the newest delivered
        std::map<uint64_t, InMessage> held;  // reliable: waiting for its pieces or its turn
    };
    struct FrameRef {
        uint8_t channel = 0;
        uint64_t seq = 0;
        uint32_t piece = 0;
    };
    struct SentPacket {
        uint64_t sent_ms = 0;
        uint32_t bytes = 0;
        uint64_t refs_begin = 0;
        uint32_t refs = 0;
        uint8_t state = 0;  // 0 in flight, 1 acknowledged, 2 lost, 3 not tracked (acks only)
        // What the peer's acknowledgements showed of it, for the loss figure
        // alone: 0 nothing yet, 1 received, 2 missing.
        uint8_t seen = 0;
    };
    enum class ItemKind : uint8_t { lost, fresh, pending, copy };
    struct Item {
        ItemKind kind;
        uint8_t channel;
        size_t index;  // into reliable (lost, fresh, copy) or pending
        uint32_t piece;
        size_t wire;
    };
    struct Window {  // a figure over the last two seconds
        uint64_t start_ms = 0;
        uint64_t cur_a = 0, cur_b = 0, prev_a = 0, prev_b = 0;
        void roll(uint64_t now_ms);
        void add(uint64_t now_ms, uint64_t a, uint64_t b);
        void take_back_one();  // one `a` counted too soon (a late packet)
        double ratio(uint64_t now_ms) const;
        uint64_t count(uint64_t now_ms) const;  // of b
        double per_second(uint64_t now_ms) const;
    };

    OutMessage* find_out(uint8_t channel, uint64_t seq);
    const OutMessage* find_out(uint8_t channel, uint64_t seq) const;
    template <class Link>
    static auto* find_out_of(Link& link, uint8_t channel, uint64_t seq);  // both of the above
    void trim_sent(uint64_t now_ms);
    const SentPacket* oldest_in_flight() const;
    void on_ack(const LinkAck& ack, uint64_t now_ms);
    void detect_losses(uint64_t now_ms);
    void lose_packet(uint64_t pn, uint64_t now_ms, bool timeout);
    void piece_acked(const FrameRef& r);
    void retire_front(SendChannel& c);
    void congestion_event(uint64_t pn, uint64_t now_ms);
    void rtt_sample(double sample_ms);
    double loss_delay_ms() const;
    uint64_t rto_ms() const;  // with the back-off
    uint64_t base_rto_ms() const;  // without it
    void check_timers(uint64_t now_ms);
    // Chooses what the next packet carries into plan_; true when it carries
    // anything. `ignore_pacing`: as if neither pacing nor the relay's reserve
    // for the game held the paced items back.
    bool plan(uint64_t now_ms, size_t cap, bool ignore_pacing) const;
    bool paced_ready(uint64_t now_ms) const;
    bool window_allows(size_t bytes, bool paced) const;
    bool lost_current(uint8_t channel, const PieceRef& r) const;
    size_t header_size() const;
    void on_frame(const LinkFrame& f, uint64_t now_ms);
    void deliver_ready(uint8_t channel);
    void drop_blocked_pending(bool planned_gone);
    bool receive_number(uint64_t pn, uint64_t now_ms);

    LinkConfig config_;
    RelayShare* relay_ = nullptr;
    std::array<SendChannel, LINK_CHANNELS> send_;
    std::array<RecvChannel, LINK_CHANNELS> recv_;

    // Sending.
    uint64_t next_pn_ = 1;
    std::deque<SentPacket> sent_;  // sent_[i] is packet first_pn_ + i
    uint64_t first_pn_ = 1;
    std::deque<FrameRef> refs_;
    uint64_t refs_base_ = 0;
    uint64_t largest_acked_ = 0;
    uint64_t in_flight_ = 0;
    uint64_t queued_bytes_ = 0;      // message bytes waiting to be sent or acknowledged
    uint64_t queue_charge_ = 0;      // the same with the per-message charge, for the limit
    uint64_t peer_holds_ = 0;        // what the peer may be holding of ours, as it counts it
    double srtt_ = 0, rttvar_ = 0, min_rtt_ = 0, latest_rtt_ = 0, jitter_ = 0;
    bool have_rtt_ = false;
    unsigned backoff_ = 0;
    uint64_t cwnd_ = 0, ssthresh_ = UINT64_MAX;
    uint64_t recovery_pn_ = 0;        // losses of packets before this one belong to the last reduction
    double pace_next_ms_ = 0;
    bool throttled_ = false, throttle_news_ = false;
    mutable std::vector<Item> plan_;
    mutable size_t plan_bytes_ = 0;
    mutable bool plan_paced_ = false;
    mutable size_t plan_pending_[LINK_CHANNELS] = {};
    mutable bool plan_blocked_[LINK_CHANNELS] = {};  // pending messages the window refused
    std::vector<uint8_t> wire_;  // the packet being written, copied out whole

    // Receiving.
    bool have_rx_ = false;
    uint64_t largest_rx_ = 0;
    uint64_t largest_rx_ms_ = 0;
    std::array<uint64_t, 16> rx_bits_{};  // the last 1024 packet numbers, as a ring
    bool ack_pending_ = false;
    uint64_t ack_due_ms_ = 0;
    unsigned unacked_rx_ = 0;
    uint64_t holding_ = 0;  // reassembly and ordering memory, as the peer's side counts it

    // Figures.
    Window loss_out_, loss_in_, bytes_out_, bytes_in_;
    LinkStats counters_;
};

}  // namespace quorvane::client
