#include "client/link.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane::client {

namespace {

constexpr uint8_t PIECE_UNSENT = 0;
constexpr uint8_t PIECE_FLIGHT = 1;
constexpr uint8_t PIECE_ACKED = 2;
constexpr uint8_t PIECE_LOST = 3;

constexpr uint8_t SENT_FLIGHT = 0;
constexpr uint8_t SENT_ACKED = 1;
constexpr uint8_t SENT_LOST = 2;
constexpr uint8_t SENT_UNTRACKED = 3;

// What a message costs in the queue limit and in the reassembly bound beyond
// its bytes, so that empty messages are not free.
constexpr uint64_t MESSAGE_CHARGE = 64;
// A reliable message is sent only while it is less than this many messages
// after the oldest one not yet acknowledged: the receiver reads 32-bit numbers
// back without doubt and refuses anything further ahead.
constexpr uint64_t SEQ_WINDOW = 1u << 20;
// Redundancy: a small reliable message rides again in the next packets, up
// to this many extra times, until it is acknowledged. Lockstep sends a turn
// or an acknowledgement every few tens of milliseconds, so this covers a
// loss burst of a few hundred milliseconds before a retransmission is needed.
constexpr size_t REDUNDANT_MAX_SIZE = 512;
constexpr uint8_t REDUNDANT_COPIES = 8;
constexpr size_t REDUNDANT_SCAN = 64;  // messages looked at per channel per packet
// Loss: a packet is lost when three later ones were acknowledged, or when one
// later was and 9/8 of a round trip has passed.
constexpr uint64_t PACKET_THRESHOLD = 3;
constexpr uint64_t LOST_MEMORY_MS = 1000;
constexpr unsigned MAX_BACKOFF = 5;
constexpr uint64_t BACKOFF_CAP_MS = 1000;
// The window, in packets of max_packet bytes.
constexpr uint64_t INITIAL_WINDOW = 32;
constexpr uint64_t MIN_WINDOW = 4;
constexpr uint64_t MAX_WINDOW_BYTES = 8u << 20;
constexpr uint64_t URGENT_ALLOWANCE = 8;  // small game messages may exceed the window by this much
// Random loss is not congestion: the window shrinks when losses are frequent
// or the round trip has grown (queues filling), not for every lost packet.
constexpr double CONGESTION_LOSS = 0.15;
constexpr uint64_t CONGESTION_SAMPLE = 200;  // packets whose fate is known, before the share says anything
constexpr double PACING_GAIN = 1.25;
constexpr double PACING_BURST_MS = 4;
// Bulk data leaves this share of the relay's burst to the game's own messages.
constexpr double BULK_RELAY_RESERVE = 0.25;
constexpr uint64_t RX_WINDOW = 1024;  // packet numbers remembered against duplicates
constexpr uint64_t FIGURE_WINDOW_MS = 1000;
constexpr uint8_t SEEN_NONE = 0, SEEN_RECEIVED = 1, SEEN_MISSING = 2;

constexpr std::array<uint8_t, LINK_CHANNELS> ORDER = {0, 1, 2, 4, 5, 6, 7, LINK_BULK_CHANNEL};

size_t single_frame_max(const LinkConfig& c) {
    const size_t fixed = LINK_HEADER_SIZE + LINK_ACK_SIZE + LINK_FRAME_SIZE;
    return c.max_packet > fixed ? std::min<size_t>(c.max_packet - fixed, UINT16_MAX) : 0;
}

size_t piece_max(const LinkConfig& c) {
    const size_t fixed = LINK_HEADER_SIZE + LINK_ACK_SIZE + LINK_FRAME_SIZE + LINK_FRAGMENT_EXTRA;
    return c.max_packet > fixed ? std::min<size_t>(c.max_packet - fixed, UINT16_MAX) : 0;
}

}  // namespace

// ---- figures -------------------------------------------------------------------------

void PeerLink::Window::roll(uint64_t now_ms) {
    if (now_ms < start_ms + FIGURE_WINDOW_MS) return;
    if (now_ms < start_ms + 2 * FIGURE_WINDOW_MS) {
        prev_a = cur_a;
        prev_b = cur_b;
    } else {
        prev_a = prev_b = 0;
    }
    cur_a = cur_b = 0;
    start_ms = now_ms;
}

void PeerLink::Window::add(uint64_t now_ms, uint64_t a, uint64_t b) {
    roll(now_ms);
    cur_a += a;
    cur_b += b;
}

void PeerLink::Window::take_back_one() {
    if (cur_a > 0) --cur_a;
    else if (prev_a > 0) --prev_a;
}

uint64_t PeerLink::Window::count(uint64_t now_ms) const {
    Window w = *this;
    w.roll(now_ms);
    return w.prev_b + w.cur_b;
}

double PeerLink::Window::ratio(uint64_t now_ms) const {
    Window w = *this;
    w.roll(now_ms);
    const uint64_t all = w.prev_b + w.cur_b;
    return all == 0 ? 0.0 : static_cast<double>(w.prev_a + w.cur_a) / static_cast<double>(all);
}

double PeerLink::Window::per_second(uint64_t now_ms) const {
    Window w = *this;
    w.roll(now_ms);
    // The previous window (when there was one) plus the part of this one so far.
    const double span = static_cast<double>(now_ms - w.start_ms) + (w.prev_a || w.prev_b ? FIGURE_WINDOW_MS : 0);
    if (span <= 0) return 0;
    return static_cast<double>(w.prev_a + w.cur_a) * 1000.0 / std::max(span, 100.0);
}

// ---- set-up and queueing ---------------------------------------------------------------

PeerLink::PeerLink(const LinkConfig& config) : config_(config) {
    // A whole message must always fit what the peer may hold of ours.
    config_.receive_bound = std::max<size_t>(config_.receive_bound, LINK_MAX_MESSAGE + MESSAGE_CHARGE);
    cwnd_ = INITIAL_WINDOW * config_.max_packet;
    wire_.reserve(config_.max_packet);
}

size_t PeerLink::max_unreliable() const { return single_frame_max(config_); }

size_t PeerLink::OutMessage::piece_bytes(uint32_t i) const {
    if (piece_size == 0) return data.size();
    const size_t offset = size_t(i) * piece_size;
    return std::min<size_t>(piece_size, data.size() - offset);
}

LinkResult PeerLink::can_queue(uint8_t channel, size_t size) const {
    if (channel >= LINK_CHANNELS) return LinkResult::bad_channel;
    const uint64_t charge = size + MESSAGE_CHARGE;
    if (config_.kinds[channel] != ChannelKind::reliable) {
        if (size > single_frame_max(config_)) return LinkResult::too_large;
        return queue_charge_ + charge > config_.send_queue_bytes ? LinkResult::queue_full : LinkResult::ok;
    }
    if (size > LINK_MAX_MESSAGE || (size > single_frame_max(config_) && piece_max(config_) < LINK_MIN_PIECE)) {
        return LinkResult::too_large;
    }
    // Bulk leaves a quarter of the queue to the other channels, so a map
    // being sent never makes the game's turns wait for room.
    const uint64_t limit = channel == LINK_BULK_CHANNEL ? config_.send_queue_bytes / 4 * 3 : config_.send_queue_bytes;
    return queue_charge_ + charge > limit ? LinkResult::queue_full : LinkResult::ok;
}

LinkResult PeerLink::queue(uint8_t channel, std::span<const uint8_t> message, uint64_t /*now_ms*/) {
    const LinkResult r = can_queue(channel, message.size());
    if (r != LinkResult::ok) return r;
    SendChannel& c = send_[channel];
    if (config_.kinds[channel] != ChannelKind::reliable) {
        c.pending.push_back({static_cast<uint32_t>(c.next_seq++), {message.begin(), message.end()}});
    } else {
        OutMessage& m = c.reliable.emplace_back();
        m.seq = c.next_seq++;
        m.data.assign(message.begin(), message.end());
        if (message.size() > single_frame_max(config_)) {
            m.piece_size = static_cast<uint32_t>(piece_max(config_));
            m.pieces = static_cast<uint32_t>((message.size() + m.piece_size - 1) / m.piece_size);
            m.many.resize(m.pieces);
        }
    }
    queued_bytes_ += message.size();
    queue_charge_ += message.size() + MESSAGE_CHARGE;
    return LinkResult::ok;
}

template <class Link>
auto* PeerLink::find_out_of(Link& link, uint8_t channel, uint64_t seq) {
    auto& q = link.send_[channel].reliable;
    if (q.empty() || seq < q.front().seq || seq - q.front().seq >= q.size()) return decltype(&q[0]){nullptr};
    return &q[seq - q.front().seq];
}

PeerLink::OutMessage* PeerLink::find_out(uint8_t channel, uint64_t seq) { return find_out_of(*this, channel, seq); }

const PeerLink::OutMessage* PeerLink::find_out(uint8_t channel, uint64_t seq) const {
    return find_out_of(*this, channel, seq);
}

bool PeerLink::lost_current(uint8_t channel, const PieceRef& r) const {
    const OutMessage* m = find_out(channel, r.seq);
    if (!m) return false;
    const Piece& p = m->pieces == 1 ? m->one : m->many[r.piece];
    return p.state == PIECE_LOST && p.last_pn == r.pn;
}

// ---- round trip, window, timers ---------------------------------------------------------

void PeerLink::rtt_sample(double sample) {
    sample = std::max(sample, 0.0);
    if (!have_rtt_) {
        srtt_ = sample;
        rttvar_ = sample / 2;
        min_rtt_ = sample;
        have_rtt_ = true;
    } else {
        // RFC 6298: the variance from the old mean first, then the mean.
        rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - sample);
        srtt_ = 0.875 * srtt_ + 0.125 * sample;
        jitter_ += (std::fabs(sample - latest_rtt_) - jitter_) / 16.0;
        min_rtt_ = std::min(min_rtt_, sample);
    }
    latest_rtt_ = sample;
}

uint64_t PeerLink::rto_ms() const {
    // Doubled after each timeout in a row, but never past a second (or the
    // timeout itself, when that is longer): the peer is given up after a few
    // seconds of silence anyway, and a link that comes back within them is
    // found again within a second, with at most a window sent into it per try.
    const uint64_t base = base_rto_ms();
    return std::min(base << backoff_, std::max(base, BACKOFF_CAP_MS));
}

uint64_t PeerLink::base_rto_ms() const {
    double rto = LINK_INITIAL_RTO_MS;
    // RFC 6298's srtt + 4 rttvar, with a margin of a quarter round trip: on a
    // steady path rttvar falls near zero and an acknowledgement that merely
    // waited for company would pass for a loss.
    if (have_rtt_) rto = srtt_ + std::max({4 * rttvar_, srtt_ / 4, 2.0 * LINK_ACK_DELAY_MS}) + LINK_ACK_DELAY_MS;
    rto = std::clamp(rto, double(LINK_MIN_RTO_MS), double(LINK_MAX_RTO_MS));
    return static_cast<uint64_t>(rto);
}

double PeerLink::loss_delay_ms() const {
    if (!have_rtt_) return LINK_INITIAL_RTO_MS;
    return std::max(1.0, 1.125 * std::max(srtt_, latest_rtt_));
}

void PeerLink::congestion_event(uint64_t pn, uint64_t now_ms) {
    if (pn < recovery_pn_) return;  // one reduction per round trip
    recovery_pn_ = next_pn_;
    const bool queues_growing = have_rtt_ && latest_rtt_ > min_rtt_ * 1.5 + 10;
    const bool frequent = loss_out_.count(now_ms) >= CONGESTION_SAMPLE && loss_out_.ratio(now_ms) >= CONGESTION_LOSS;
    if (frequent || queues_growing) {
        cwnd_ = std::max<uint64_t>(cwnd_ * 7 / 10, MIN_WINDOW * config_.max_packet);
        ssthresh_ = cwnd_;
    }
}

bool PeerLink::window_allows(size_t bytes, bool paced) const {
    if (in_flight_ == 0) return true;
    const uint64_t limit = paced ? cwnd_ : cwnd_ + URGENT_ALLOWANCE * config_.max_packet;
    return in_flight_ + bytes <= limit;
}

// Before the first round trip is measured there is no rate to pace at: the
// first window goes at once, as TCP's would.
bool PeerLink::paced_ready(uint64_t now_ms) const {
    return !have_rtt_ || pace_next_ms_ <= static_cast<double>(now_ms) + 1.0;
}

void PeerLink::trim_sent(uint64_t now_ms) {
    // A packet given up as lost is remembered a while, so that a late
    // acknowledgement still counts it as arrived.
    while (!sent_.empty() && sent_.front().state != SENT_FLIGHT &&
           (sent_.front().state != SENT_LOST || now_ms >= sent_.front().sent_ms + LOST_MEMORY_MS)) {
        const SentPacket& s = sent_.front();
        // refs_ holds every packet's references in order; drop this one's.
        for (uint32_t i = 0; i < s.refs; ++i) refs_.pop_front();
        refs_base_ += s.refs;
        sent_.pop_front();
        ++first_pn_;
    }
}

void PeerLink::lose_packet(uint64_t pn, uint64_t now_ms, bool timeout) {
    SentPacket& s = sent_[pn - first_pn_];
    s.state = SENT_LOST;
    in_flight_ -= s.bytes;
    for (uint32_t i = 0; i < s.refs; ++i) {
        const FrameRef& r = refs_[s.refs_begin - refs_base_ + i];
        OutMessage* m = find_out(r.channel, r.seq);
        if (!m) continue;
        Piece& p = m->piece(r.piece);
        // A copy sent later is still on its way: wait for that one.
        if (p.state == PIECE_FLIGHT && p.last_pn == pn) {
            p.state = PIECE_LOST;
            send_[r.channel].lost.push_back({r.seq, r.piece, pn});
        }
    }
    if (!timeout) congestion_event(pn, now_ms);
}

void PeerLink::detect_losses(uint64_t now_ms) {
    const double delay = loss_delay_ms();
    for (uint64_t pn = first_pn_; pn < largest_acked_ && pn < next_pn_; ++pn) {
        const SentPacket& s = sent_[pn - first_pn_];
        if (s.state != SENT_FLIGHT) continue;
        if (pn + PACKET_THRESHOLD <= largest_acked_ || static_cast<double>(s.sent_ms) + delay <= double(now_ms)) {
            lose_packet(pn, now_ms, false);
        } else {
            break;  // every later packet was sent later and is nearer the largest
        }
    }
    trim_sent(now_ms);
}

const PeerLink::SentPacket* PeerLink::oldest_in_flight() const {
    for (const SentPacket& s : sent_) {
        if (s.state == SENT_FLIGHT) return &s;
    }
    return nullptr;
}

void PeerLink::check_timers(uint64_t now_ms) {
    detect_losses(now_ms);
    const SentPacket* oldest = oldest_in_flight();
    if (!oldest) return;
    const uint64_t rto = rto_ms();
    if (now_ms < oldest->sent_ms + rto) return;
    // No acknowledgement for a whole timeout: everything that old is lost and
    // the next timeout waits twice as long. A second timeout in a row means
    // the path itself is in trouble: only then does the window halve.
    for (uint64_t pn = first_pn_; pn < next_pn_; ++pn) {
        const SentPacket& s = sent_[pn - first_pn_];
        if (s.sent_ms + rto > now_ms) break;
        if (s.state == SENT_FLIGHT) lose_packet(pn, now_ms, true);
    }
    if (backoff_ > 0) {
        cwnd_ = std::max<uint64_t>(cwnd_ / 2, MIN_WINDOW * config_.max_packet);
        ssthresh_ = cwnd_;
        recovery_pn_ = next_pn_;
    }
    backoff_ = std::min(backoff_ + 1, MAX_BACKOFF);
    trim_sent(now_ms);
}

// ---- acknowledgements we receive ---------------------------------------------------------

void PeerLink::piece_acked(const FrameRef& r) {
    OutMessage* m = find_out(r.channel, r.seq);
    if (!m) return;
    Piece& p = m->piece(r.piece);
    if (p.state == PIECE_ACKED || p.state == PIECE_UNSENT) return;
    p.state = PIECE_ACKED;
    if (++m->acked == m->pieces) retire_front(send_[r.channel]);
}

void PeerLink::retire_front(SendChannel& c) {
    while (!c.reliable.empty() && c.reliable.front().acked == c.reliable.front().pieces) {
        const OutMessage& m = c.reliable.front();
        queued_bytes_ -= m.data.size();
        queue_charge_ -= m.data.size() + MESSAGE_CHARGE;
        if (m.started) peer_holds_ -= m.data.size() + MESSAGE_CHARGE;
        c.reliable.pop_front();
        if (c.next_new_msg > 0) --c.next_new_msg;
    }
    while (!c.lost.empty()) {  // entries of retired messages
        const PieceRef& r = c.lost.front();
        if (!c.reliable.empty() && r.seq >= c.reliable.front().seq) break;
        c.lost.pop_front();
    }
}

void PeerLink::on_ack(const LinkAck& ack, uint64_t now_ms) {
    const uint64_t largest = widen32(ack.largest, next_pn_ - 1);
    if (largest == 0 || largest >= next_pn_) return;  // acknowledges what we never sent
    uint64_t acked_bytes = 0;
    const uint64_t flight_before = in_flight_;
    bool largest_new = false;
    auto mark = [&](uint64_t pn) {
        if (pn < first_pn_ || pn >= next_pn_) return;
        SentPacket& s = sent_[pn - first_pn_];
        if (s.state == SENT_ACKED || s.state == SENT_UNTRACKED) return;
        if (s.state == SENT_FLIGHT) {
            in_flight_ -= s.bytes;
            acked_bytes += s.bytes;
            if (pn == largest) largest_new = true;
        }
        // Also a packet given up as lost: its pieces need not go again.
        if (s.seen == SEEN_NONE) loss_out_.add(now_ms, 0, 1);
        if (s.seen == SEEN_MISSING) loss_out_.take_back_one();  // a late one, no loss after all
        s.seen = SEEN_RECEIVED;
        s.state = SENT_ACKED;
        for (uint32_t i = 0; i < s.refs; ++i) piece_acked(refs_[s.refs_begin - refs_base_ + i]);
    };
    mark(largest);
    for (unsigned i = 0; i < 32; ++i) {
        if ((ack.bits >> i) & 1u) {
            if (largest < i + 2) break;
            mark(largest - 1 - i);
        }
    }
    // The loss figure counts what the acknowledgement shows the peer had not
    // received, never what we only gave up on: a timeout, or a packet whose
    // acknowledgement was lost, says nothing of whether it arrived. A packet
    // shown missing here and acknowledged later is taken back.
    for (uint64_t i = 0; i < 32 && largest >= i + 2; ++i) {
        const uint64_t pn = largest - 1 - i;
        if (pn < first_pn_) break;
        SentPacket& s = sent_[pn - first_pn_];
        if (s.seen != SEEN_NONE || s.state == SENT_UNTRACKED) continue;
        s.seen = SEEN_MISSING;
        loss_out_.add(now_ms, 1, 1);
    }
    if (largest_new && largest >= largest_acked_) {
        const SentPacket& s = sent_[largest - first_pn_];
        double sample = static_cast<double>(now_ms - s.sent_ms);
        // The peer's wait before acknowledging is no part of the path's round
        // trip, but never take away more than leaves the shortest seen.
        const double delay = ack.delay_ms;
        if (sample >= delay && (!have_rtt_ || sample >= min_rtt_ + delay)) sample -= delay;
        rtt_sample(sample);
    }
    largest_acked_ = std::max(largest_acked_, largest);
    if (acked_bytes > 0) {
        backoff_ = 0;
        // The window grows only while it is what limits us.
        if (flight_before * 2 >= cwnd_) {
            if (cwnd_ < ssthresh_) cwnd_ += acked_bytes;
            else cwnd_ += std::max<uint64_t>(1, config_.max_packet * acked_bytes / cwnd_);
            cwnd_ = std::min(cwnd_, MAX_WINDOW_BYTES);
        }
    }
    detect_losses(now_ms);
}

// ---- receiving -------------------------------------------------------------------------

bool PeerLink::receive_number(uint64_t pn, uint64_t now_ms) {
    auto bit = [this](uint64_t n) -> bool { return (rx_bits_[(n / 64) % 16] >> (n % 64)) & 1u; };
    auto set = [this](uint64_t n, bool on) {
        uint64_t& w = rx_bits_[(n / 64) % 16];
        const uint64_t b = uint64_t(1) << (n % 64);
        w = on ? (w | b) : (w & ~b);
    };
    if (!have_rx_) {
        have_rx_ = true;
        largest_rx_ = pn;
        largest_rx_ms_ = now_ms;
        set(pn, true);
        loss_in_.add(now_ms, 0, 1);
        return true;
    }
    if (pn > largest_rx_) {
        const uint64_t gap = pn - largest_rx_ - 1;
        if (pn - largest_rx_ >= RX_WINDOW) {
            rx_bits_.fill(0);
        } else {
            for (uint64_t n = largest_rx_ + 1; n <= pn; ++n) set(n, false);
        }
        set(pn, true);
        const uint64_t missing = std::min(gap, RX_WINDOW);
        loss_in_.add(now_ms, missing, missing + 1);
        largest_rx_ = pn;
        largest_rx_ms_ = now_ms;
        return true;
    }
    if (pn + RX_WINDOW <= largest_rx_ || bit(pn)) return false;
    set(pn, true);
    loss_in_.take_back_one();  // counted missing when a later one came first
    return true;
}

void PeerLink::on_packet(std::span<const uint8_t> packet, uint64_t now_ms) {
    if (!link_packet_valid(packet)) {
        ++counters_.malformed;
        return;
    }
    LinkReader reader(packet);
    const LinkHeader h = *reader.header();
    const uint64_t pn = widen32(h.number, have_rx_ ? largest_rx_ + 1 : 1);
    if (pn == 0) {
        ++counters_.malformed;
        return;
    }
    const size_t header = LINK_HEADER_SIZE + (h.ack ? LINK_ACK_SIZE : 0);
    const bool eliciting = packet.size() > header;
    const bool in_order = !have_rx_ || pn == largest_rx_ + 1;
    if (!receive_number(pn, now_ms)) {
        // A repeat: the peer may not have heard our acknowledgement.
        if (eliciting) {
            ack_pending_ = true;
            ack_due_ms_ = now_ms;
        }
        return;
    }
    ++counters_.packets_received;
    bytes_in_.add(now_ms, packet.size() + config_.packet_overhead, 0);
    if (h.ack) on_ack(*h.ack, now_ms);
    while (auto f = reader.next()) on_frame(*f, now_ms);
    if (eliciting) {
        ++unacked_rx_;
        if (!ack_pending_) {
            ack_pending_ = true;
            ack_due_ms_ = now_ms + LINK_ACK_DELAY_MS;
        }
        // Every second packet, and any gap, is acknowledged at once.
        if (unacked_rx_ >= 2 || !in_order) ack_due_ms_ = now_ms;
    }
}

void PeerLink::on_frame(const LinkFrame& f, uint64_t /*now_ms*/) {
    const uint8_t ch = f.channel;
    if (config_.kinds[ch] != f.kind) {
        ++counters_.malformed;
        return;
    }
    RecvChannel& rc = recv_[ch];
    switch (f.kind) {
        case ChannelKind::unreliable:
            delivered.push_back({ch, {f.data.begin(), f.data.end()}});
            return;
        case ChannelKind::sequenced: {
            const uint64_t s = widen32(f.seq, rc.any ? rc.last : f.seq);
            if (rc.any && s <= rc.last) return;  // older than one delivered
            rc.any = true;
            rc.last = s;
            delivered.push_back({ch, {f.data.begin(), f.data.end()}});
            return;
        }
        case ChannelKind::reliable:
            break;
    }
    const uint64_t s = widen32(f.seq, rc.next);
    if (s < rc.next) return;  // delivered already
    if (s - rc.next >= SEQ_WINDOW) {
        ++counters_.over_bound;
        return;
    }
    auto it = rc.held.find(s);
    if (!f.fragment) {
        if (it != rc.held.end()) return;  // held already (or a fragment's number: a confused peer)
        if (s == rc.next) {
            delivered.push_back({ch, {f.data.begin(), f.data.end()}});
            ++rc.next;
            deliver_ready(ch);
            return;
        }
        const uint64_t charge = f.data.size() + MESSAGE_CHARGE;
        if (holding_ + charge > config_.receive_bound) {
            ++counters_.over_bound;
            return;
        }
        holding_ += charge;
        InMessage& m = rc.held[s];
        m.data.assign(f.data.begin(), f.data.end());
        return;
    }
    if (it == rc.held.end()) {
        const uint64_t charge = uint64_t(f.total) + MESSAGE_CHARGE;
        if (holding_ + charge > config_.receive_bound) {
            ++counters_.over_bound;
            return;
        }
        holding_ += charge;
        it = rc.held.emplace(s, InMessage{}).first;
        InMessage& m = it->second;
        m.data.resize(f.total);
        m.piece_size = f.piece_size;
        m.missing = static_cast<uint32_t>((uint64_t(f.total) + f.piece_size - 1) / f.piece_size);
        m.have.assign(m.missing, 0);
    }
    InMessage& m = it->second;
    // Every piece of one message must agree on its shape.
    if (m.piece_size != f.piece_size || m.data.size() != f.total) {
        ++counters_.malformed;
        return;
    }
    if (m.have[f.index]) return;
    m.have[f.index] = 1;
    std::memcpy(m.data.data() + size_t(f.index) * f.piece_size, f.data.data(), f.data.size());
    if (--m.missing == 0 && s == rc.next) deliver_ready(ch);
}

void PeerLink::deliver_ready(uint8_t ch) {
    RecvChannel& rc = recv_[ch];
    while (!rc.held.empty() && rc.held.begin()->first == rc.next && rc.held.begin()->second.missing == 0) {
        InMessage& m = rc.held.begin()->second;
        holding_ -= m.data.size() + MESSAGE_CHARGE;
        delivered.push_back({ch, std::move(m.data)});
        rc.held.erase(rc.held.begin());
        ++rc.next;
    }
}

// ---- sending ---------------------------------------------------------------------------

size_t PeerLink::header_size() const { return LINK_HEADER_SIZE + (have_rx_ ? LINK_ACK_SIZE : 0); }

bool PeerLink::plan(uint64_t now_ms, size_t cap, bool ignore_pacing) const {
    plan_.clear();
    plan_paced_ = false;
    size_t size = header_size();
    uint64_t holds = peer_holds_;
    std::fill(std::begin(plan_pending_), std::end(plan_pending_), 0);
    std::fill(std::begin(plan_blocked_), std::end(plan_blocked_), false);
    // Where each channel's first transmissions stand while this packet fills.
    struct Cursor {
        size_t msg;
        uint32_t piece;
    };
    std::array<Cursor, LINK_CHANNELS> cur;
    for (size_t ch = 0; ch < LINK_CHANNELS; ++ch) {
        const SendChannel& c = send_[ch];
        cur[ch] = {c.next_new_msg, c.next_new_msg < c.reliable.size() ? c.reliable[c.next_new_msg].next_new : 0};
    }
    auto add = [&](ItemKind kind, uint8_t ch, size_t index, uint32_t piece, size_t wire, bool paced) {
        plan_.push_back({kind, ch, index, piece, wire});
        size += wire;
        plan_paced_ = plan_paced_ || paced;
    };
    auto piece_wire = [](const OutMessage& m, uint32_t i) {
        return LINK_FRAME_SIZE + (m.piece_size ? LINK_FRAGMENT_EXTRA : 0) + m.piece_bytes(i);
    };
    // Lost pieces of one channel, oldest first.
    auto add_lost = [&](uint8_t ch, bool paced) {
        const SendChannel& c = send_[ch];
        for (const PieceRef& r : c.lost) {
            if (!lost_current(ch, r)) continue;
            const OutMessage* m = find_out(ch, r.seq);
            const size_t w = piece_wire(*m, r.piece);
            if (size + w > cap || !window_allows(size + w, paced)) return;
            add(ItemKind::lost, ch, size_t(r.seq - c.reliable.front().seq), r.piece, w, paced);
        }
    };
    // First transmissions of one channel, in order; `fragments` says whether
    // pieces of large messages may go now.
    auto add_fresh = [&](uint8_t ch, bool fragments, bool paced) {
        const SendChannel& c = send_[ch];
        Cursor& k = cur[ch];
        while (k.msg < c.reliable.size()) {
            const OutMessage& m = c.reliable[k.msg];
            if (m.piece_size && !fragments) return;
            if (m.seq >= c.reliable.front().seq + SEQ_WINDOW) return;
            if (k.piece == 0 && !m.started) {
                if (!(holds == 0 || holds + m.data.size() + MESSAGE_CHARGE <= config_.receive_bound)) return;
            }
            const size_t w = piece_wire(m, k.piece);
            if (size + w > cap || !window_allows(size + w, paced)) return;
            if (k.piece == 0 && !m.started) holds += m.data.size() + MESSAGE_CHARGE;
            add(ItemKind::fresh, ch, k.msg, k.piece, w, paced);
            if (++k.piece >= m.pieces) {
                ++k.msg;
                k.piece = k.msg < c.reliable.size() ? c.reliable[k.msg].next_new : 0;
            }
        }
    };

    // The game's own traffic first: retransmissions, unreliable and
    // sequenced messages, new small reliable messages.
    for (uint8_t ch : ORDER) {
        if (ch == LINK_BULK_CHANNEL) continue;
        const SendChannel& c = send_[ch];
        if (config_.kinds[ch] == ChannelKind::reliable) {
            add_lost(ch, false);
            add_fresh(ch, false, false);
        } else {
            // Unreliable messages never wait behind the window: what it
            // cannot take now is dropped (drop_blocked_pending), since it
            // would be stale by the time the window opened.
            for (const Pending& p : c.pending) {
                const size_t w = LINK_FRAME_SIZE + p.data.size();
                if (size + w > cap) break;
                if (!window_allows(size + w, false)) {
                    plan_blocked_[ch] = true;
                    break;
                }
                add(ItemKind::pending, ch, plan_pending_[ch]++, 0, w, false);
            }
        }
    }
    // Then what is paced: pieces of large messages, the bulk channel last;
    // on the relay only while a reserve of its budget stays for the game.
    // With `ignore_pacing` (asked for when paced items may go) the relay's
    // reserve holds nothing back either: next_wakeup waits for it.
    bool paced_ok = ignore_pacing || paced_ready(now_ms);
    if (paced_ok && relay_ && !ignore_pacing) {
        paced_ok = relay_->budget.would_take(relay_->limits, cap + config_.packet_overhead, relay_->others,
                                             BULK_RELAY_RESERVE, now_ms);
    }
    if (paced_ok) {
        for (uint8_t ch : ORDER) {
            if (config_.kinds[ch] != ChannelKind::reliable) continue;
            if (ch == LINK_BULK_CHANNEL) add_lost(ch, true);
            add_fresh(ch, true, true);
        }
    }
    // Redundancy: with a packet going out anyway, small messages still
    // unacknowledged ride again, so that one loss costs no round trip.
    const bool ack_due = ack_pending_ && now_ms >= ack_due_ms_;
    if (!plan_.empty() || ack_due) {
        for (uint8_t ch : ORDER) {
            if (ch == LINK_BULK_CHANNEL || config_.kinds[ch] != ChannelKind::reliable) continue;
            const SendChannel& c = send_[ch];
            const size_t n = std::min({c.next_new_msg, c.reliable.size(), REDUNDANT_SCAN});
            for (size_t i = 0; i < n; ++i) {
                const OutMessage& m = c.reliable[i];
                if (m.piece_size || m.data.size() > REDUNDANT_MAX_SIZE || m.copies >= REDUNDANT_COPIES ||
                    m.one.state != PIECE_FLIGHT) {
                    continue;
                }
                const size_t w = LINK_FRAME_SIZE + m.data.size();
                if (size + w > cap) break;
                add(ItemKind::copy, ch, i, 0, w, false);
            }
        }
    }
    plan_bytes_ = size;
    return !plan_.empty() || ack_due;
}

size_t PeerLink::next_packet(uint64_t now_ms, std::span<uint8_t> out) {
    check_timers(now_ms);
    const size_t cap = std::min(out.size(), config_.max_packet);
    if (cap < header_size()) return 0;
    if (!plan(now_ms, cap, false)) {
        drop_blocked_pending(true);
        return 0;
    }
    const size_t size = plan_bytes_;
    if (relay_) {
        if (!relay_->budget.would_take(relay_->limits, size + config_.packet_overhead, relay_->others, 0, now_ms)) {
            drop_blocked_pending(false);  // what this packet took waits with it
            if (!throttled_) {
                throttled_ = true;
                throttle_news_ = true;
                ++counters_.throttled;
            }
            return 0;
        }
        relay_->budget.take(relay_->limits, size + config_.packet_overhead, relay_->others, now_ms);
        throttled_ = false;
    }

    const uint64_t pn = next_pn_++;
    LinkWriter w(wire_, cap);
    LinkHeader h;
    h.number = static_cast<uint32_t>(pn);
    if (have_rx_) {
        LinkAck a;
        a.largest = static_cast<uint32_t>(largest_rx_);
        for (unsigned i = 0; i < 32; ++i) {
            if (largest_rx_ < i + 2) break;
            const uint64_t n = largest_rx_ - 1 - i;
            if (n + RX_WINDOW > largest_rx_ && ((rx_bits_[(n / 64) % 16] >> (n % 64)) & 1u)) a.bits |= 1u << i;
        }
        a.delay_ms = static_cast<uint16_t>(std::min<uint64_t>(now_ms - largest_rx_ms_, UINT16_MAX));
        h.ack = a;
    }
    w.header(h);

    const uint64_t refs_begin = refs_base_ + refs_.size();
    uint32_t refs = 0;
    for (const Item& it : plan_) {
        SendChannel& c = send_[it.channel];
        LinkFrame f;
        f.channel = it.channel;
        f.kind = config_.kinds[it.channel];
        if (it.kind == ItemKind::pending) {
            const Pending& p = c.pending[it.index];
            f.seq = p.seq;
            f.data = p.data;
            w.frame(f);
            continue;
        }
        OutMessage& m = c.reliable[it.index];
        f.seq = static_cast<uint32_t>(m.seq);
        if (m.piece_size) {
            f.fragment = true;
            f.total = static_cast<uint32_t>(m.data.size());
            f.index = static_cast<uint16_t>(it.piece);
            f.piece_size = static_cast<uint16_t>(m.piece_size);
            f.data = std::span<const uint8_t>(m.data).subspan(size_t(it.piece) * m.piece_size, m.piece_bytes(it.piece));
        } else {
            f.data = m.data;
        }
        w.frame(f);
        Piece& p = m.piece(it.piece);
        switch (it.kind) {
            case ItemKind::fresh:
                if (!m.started) {
                    m.started = true;
                    peer_holds_ += m.data.size() + MESSAGE_CHARGE;
                }
                m.next_new = it.piece + 1;
                if (m.next_new >= m.pieces) c.next_new_msg = it.index + 1;
                break;
            case ItemKind::lost: ++counters_.retransmitted; break;
            case ItemKind::copy: ++m.copies; break;
            case ItemKind::pending: break;
        }
        p.state = PIECE_FLIGHT;
        p.last_pn = pn;
        refs_.push_back({it.channel, m.seq, it.piece});
        ++refs;
    }
    for (size_t ch = 0; ch < LINK_CHANNELS; ++ch) {
        SendChannel& c = send_[ch];
        for (size_t i = 0; i < plan_pending_[ch]; ++i) {
            queued_bytes_ -= c.pending.front().data.size();
            queue_charge_ -= c.pending.front().data.size() + MESSAGE_CHARGE;
            c.pending.pop_front();
        }
        // Entries for pieces sent again or acknowledged meanwhile.
        while (!c.lost.empty() && !lost_current(static_cast<uint8_t>(ch), c.lost.front())) c.lost.pop_front();
    }
    drop_blocked_pending(true);

    const bool eliciting = !plan_.empty();
    const uint32_t bytes = static_cast<uint32_t>(size + config_.packet_overhead);
    sent_.push_back({now_ms, bytes, refs_begin, refs, eliciting ? SENT_FLIGHT : SENT_UNTRACKED});
    if (eliciting) in_flight_ += bytes;
    trim_sent(now_ms);
    ack_pending_ = false;
    unacked_rx_ = 0;
    if (plan_paced_ && have_rtt_) {
        const double rtt = std::max(srtt_, 1.0);
        const double rate = PACING_GAIN * static_cast<double>(cwnd_) / rtt;  // bytes per ms
        pace_next_ms_ = std::max(pace_next_ms_, double(now_ms) - PACING_BURST_MS) + bytes / rate;
    }
    ++counters_.packets_sent;
    bytes_out_.add(now_ms, bytes, 0);
    std::memcpy(out.data(), wire_.data(), wire_.size());
    return wire_.size();
}

// Drops the unreliable and sequenced messages the last plan found the window
// closed to; `planned_gone`: those it took are out of the queues already.
void PeerLink::drop_blocked_pending(bool planned_gone) {
    for (size_t ch = 0; ch < LINK_CHANNELS; ++ch) {
        if (!plan_blocked_[ch]) continue;
        plan_blocked_[ch] = false;
        SendChannel& c = send_[ch];
        const size_t keep = planned_gone ? 0 : std::min(plan_pending_[ch], c.pending.size());
        while (c.pending.size() > keep) {
            queued_bytes_ -= c.pending.back().data.size();
            queue_charge_ -= c.pending.back().data.size() + MESSAGE_CHARGE;
            ++counters_.unreliable_dropped;
            c.pending.pop_back();
        }
    }
}

uint64_t PeerLink::next_wakeup(uint64_t now_ms) const {
    uint64_t t = UINT64_MAX;
    if (ack_pending_) t = std::min(t, ack_due_ms_);
    if (const SentPacket* oldest = oldest_in_flight()) {
        t = std::min(t, oldest->sent_ms + rto_ms());
        for (uint64_t pn = first_pn_; pn < largest_acked_ && pn < next_pn_; ++pn) {
            const SentPacket& s = sent_[pn - first_pn_];
            if (s.state != SENT_FLIGHT) continue;
            t = std::min(t, s.sent_ms + static_cast<uint64_t>(std::ceil(loss_delay_ms())));
            break;
        }
    }
    const size_t cap = config_.max_packet;
    const bool planned = plan(now_ms, cap, false);
    // Pending messages the window refuses are dropped by the next packet call, now.
    if (std::find(std::begin(plan_blocked_), std::end(plan_blocked_), true) != std::end(plan_blocked_)) return now_ms;
    if (planned) {
        if (!relay_) return now_ms;
        const uint64_t wait =
            relay_->budget.wait_ms(relay_->limits, plan_bytes_ + config_.packet_overhead, relay_->others, 0, now_ms);
        if (wait != UINT64_MAX) t = std::min(t, now_ms + wait);
    } else if (plan(now_ms, cap, true) && plan_paced_) {
        // Held back by pacing (or by the relay's reserve for the game).
        uint64_t at = static_cast<uint64_t>(std::ceil(std::max(pace_next_ms_ - 1.0, double(now_ms))));
        if (relay_) {
            const uint64_t wait = relay_->budget.wait_ms(relay_->limits, cap + config_.packet_overhead,
                                                         relay_->others, BULK_RELAY_RESERVE, now_ms);
            if (wait != UINT64_MAX) at = std::max(at, now_ms + wait);
        }
        t = std::min(t, std::max(at, now_ms + (at <= now_ms ? 1 : 0)));
    }
    return std::max(t, now_ms);
}

bool PeerLink::take_throttle_news() {
    const bool news = throttle_news_;
    throttle_news_ = false;
    return news;
}

LinkStats PeerLink::stats(uint64_t now_ms) const {
    LinkStats s = counters_;
    s.rtt_ms = static_cast<uint32_t>(std::lround(srtt_));
    s.rtt_var_ms = static_cast<uint32_t>(std::lround(rttvar_));
    s.jitter_ms = static_cast<uint32_t>(std::lround(jitter_));
    s.loss_out_permille = static_cast<uint32_t>(std::lround(loss_out_.ratio(now_ms) * 1000));
    s.loss_in_permille = static_cast<uint32_t>(std::lround(loss_in_.ratio(now_ms) * 1000));
    s.bytes_out_per_s = static_cast<uint64_t>(bytes_out_.per_second(now_ms));
    s.bytes_in_per_s = static_cast<uint64_t>(bytes_in_.per_second(now_ms));
    s.bytes_queued = queued_bytes_;
    s.window_bytes = cwnd_;
    s.held_bytes = holding_;
    return s;
}

}  // namespace quorvane::client
