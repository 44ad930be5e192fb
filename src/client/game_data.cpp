// The game's own data: messages on channels through each peer's link, whose
// packets the peer's connection seals onto the path in use (straight to the
// player's endpoint or through the server's relay) and opens when they come
// back; the network simulator on the way.
#include <algorithm>

#include "client/game_client.hpp"
#include "client/random.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

namespace {

int to_error(LinkResult r) {
    switch (r) {
        case LinkResult::ok: return QVC_OK;
        case LinkResult::bad_channel: return QVC_ERR_BAD_ARGUMENT;
        case LinkResult::too_large: return QVC_ERR_TOO_LARGE;
        case LinkResult::queue_full: return QVC_ERR_QUEUE_FULL;
    }
    return QVC_ERR_BAD_ARGUMENT;
}

}  // namespace

// A link packet rides sealed, and on the relay path in a RelaySend: it must
// fit max_datagram and the relay's largest payload both, since the path may
// change while a message is on its way.
LinkConfig GameClient::link_config() const {
    LinkConfig c;
    const size_t datagram = std::min<size_t>(config_.max_datagram, config_.relay.max_packet);
    c.max_packet = datagram > SEAL_OVERHEAD ? datagram - SEAL_OVERHEAD : 0;
    c.packet_overhead = SEAL_OVERHEAD;
    c.send_queue_bytes = config_.send_queue_bytes;
    for (size_t i = 0; i < MAX_CHANNELS; ++i) c.kinds[i] = static_cast<ChannelKind>(config_.channel_kind[i]);
    return c;
}

void GameClient::throttle_event(Peer& p) {
    ++p.figures.throttled;
    if (p.throttled) return;
    p.throttled = true;
    Event e = event(EventType::throttled);
    e.error = QVC_ERR_THROTTLED;
    e.slot = p.slot;
    emit(std::move(e));
}

int GameClient::send_to(Peer& p, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms) {
    // A datagram that the relay would drop now is refused at once: late, it
    // would be worth nothing. Reliable messages wait for the budget instead.
    if (p.link->via_relay() && p.channels->kind(channel) != ChannelKind::reliable) {
        if (p.room_id != room_id_ || unlisted_) return QVC_ERR_THROTTLED;  // the relay knows no such pair now
        const size_t packet = SEAL_OVERHEAD + LINK_HEADER_SIZE + LINK_ACK_SIZE + LINK_FRAME_SIZE + payload.size();
        if (!relay_share_.budget.would_take(config_.relay, packet, relay_fan_out(), 0, now_ms)) {
            throttle_event(p);
            return QVC_ERR_THROTTLED;
        }
    }
    return to_error(p.channels->queue(channel, payload, now_ms));
}

int GameClient::send(uint8_t to_slot, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms) {
    if (channel >= MAX_CHANNELS) return QVC_ERR_BAD_ARGUMENT;
    if (!in_room()) return QVC_ERR_NOT_IN_ROOM;
    last_now_ms_ = std::max(last_now_ms_, now_ms);
    int result = QVC_OK;
    if (to_slot != ALL_SLOTS) {
        auto it = peers_.find(to_slot);
        if (it == peers_.end()) return QVC_ERR_NO_SUCH_PLAYER;
        result = send_to(it->second, channel, payload, now_ms);
    } else {
        // To everyone or to nobody.
        for (const auto& [slot, p] : peers_) {
            const int r = to_error(p.channels->can_queue(channel, payload.size()));
            if (r != QVC_OK) return r;
        }
        for (auto& [slot, p] : peers_) {
            const int r = send_to(p, channel, payload, now_ms);
            if (r != QVC_OK) result = r;
        }
    }
    flush_links(now_ms);
    run_simulator(now_ms);
    return result;
}

// Everything each link has to send now: acknowledgements, retransmissions,
// new messages, as far as window, pacing and the relay budget allow; the
// connection seals each packet onto its path.
void GameClient::flush_links(uint64_t now_ms) {
    if (!in_room()) return;
    relay_share_.limits = config_.relay;
    relay_share_.others = relay_fan_out();
    for (auto& [slot, p] : peers_) {
        if (p.link->gone()) continue;
        // Off the direct path (punching included) packets go through the relay.
        const bool relay = p.link->via_relay();
        if (relay && (p.room_id != room_id_ || unlisted_)) continue;  // the relay knows no such pair now
        p.channels->set_relay(relay ? &relay_share_ : nullptr);
        const size_t max = p.channels->config().max_packet;
        if (packet_buffer_.size() < max) packet_buffer_.resize(max);
        bool any = false;
        for (int guard = 0; guard < 4096; ++guard) {
            const size_t n = p.channels->next_packet(now_ms, packet_buffer_);
            if (n == 0) break;
            // Held by the connection until the keys are agreed; lost when that
            // hold is full, as on the wire, and sent again by the link.
            p.link->send_data(std::span<const uint8_t>(packet_buffer_.data(), n), now_ms);
            any = true;
        }
        if (any) {
            p.throttled = false;
            after_peer(p, now_ms);
        }
        if (p.channels->take_throttle_news()) throttle_event(p);
    }
}

uint64_t GameClient::next_link_wakeup(uint64_t next, uint64_t now_ms) const {
    if (in_room()) {
        for (const auto& [slot, p] : peers_) {
            next = std::min(next, p.channels->next_wakeup(now_ms));
            if (!p.channels->delivered.empty()) next = std::min(next, now_ms + 1);  // waiting for room in the queue
        }
    }
    if (sim_out_) next = std::min(next, sim_out_->next_due());
    if (sim_in_) next = std::min(next, sim_in_->next_due());
    return next;
}

// Messages the link delivered, into the game's queue. A reliable message
// that does not fit stays with the link until qvc_recv makes room, so none
// is ever lost; unreliable and sequenced ones are dropped and counted.
void GameClient::drain(Peer& p, Path path) {
    auto& d = p.channels->delivered;
    while (!d.empty()) {
        LinkMessage& m = d.front();
        const bool reliable = p.channels->kind(m.channel) == ChannelKind::reliable;
        if (reliable && !game_data.fits(m.data.size())) return;
        game_data.push(GameDatagram{p.slot, m.channel, path, std::move(m.data)});
        d.pop_front();
    }
}

void GameClient::deliver(Peer& p, Path path, std::span<const uint8_t> packet, uint64_t now_ms) {
    p.channels->on_packet(packet, now_ms);
    drain(p, path);
}

void GameClient::on_relay_deliver(const RelayDeliver& d, uint64_t now_ms) {
    if (!in_room()) return;
    on_relayed_peer(d.from_slot, d.payload, now_ms);
}

// ---- the network simulator ----

void GameClient::set_simulator(const SimulatorSettings* settings) {
    if (!settings) {
        // Off: what waits in it goes out now; what was coming in is lost.
        if (sim_out_) {
            SimDatagram d;
            while (sim_out_->pop(UINT64_MAX, d)) sim_ready_.push_game({d.peer, std::move(d.bytes), d.ttl, d.tag});
            while (!sim_ready_.empty()) {
                outgoing.push_game(sim_ready_.front());
                sim_ready_.pop_front();
            }
        }
        sim_out_.reset();
        sim_in_.reset();
        return;
    }
    SimulatorSettings out = *settings;
    if (out.seed == 0) out.seed = random_u64(true);
    SimulatorSettings in = out;
    in.seed = out.seed ^ 0x9E3779B97F4A7C15ull;  // the two directions independent
    sim_out_.emplace(out);
    sim_in_.emplace(in);
}

void GameClient::run_simulator(uint64_t now_ms) {
    if (!sim_out_) return;
    while (!outgoing.empty()) {
        Outgoing d = outgoing.front();
        outgoing.pop_front();
        sim_out_->push({d.to, std::move(d.bytes), d.ttl, d.peer}, now_ms);
    }
    SimDatagram d;
    while (sim_out_->pop(now_ms, d)) sim_ready_.push_game({d.peer, std::move(d.bytes), d.ttl, d.tag});
}

}  // namespace quorvane::client
