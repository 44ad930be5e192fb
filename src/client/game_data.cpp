// The game's own data on whichever path carries it: sent straight to a
// player's endpoint or through the server's relay, received from either.
#include <algorithm>

#include "client/game_client.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

namespace {
constexpr size_t UDP_PAYLOAD_MAX = 65507;
}  // namespace

// An unreliable message is one datagram, and it must fit the relay as well
// as the direct path, since the path may change between two messages.
size_t GameClient::max_unreliable() const {
    const size_t relay = config_.relay.max_packet > SEAL_OVERHEAD ? config_.relay.max_packet - SEAL_OVERHEAD : 0;
    return std::min(relay, UDP_PAYLOAD_MAX - RELAY_SEND_HEADER_SIZE - SEAL_OVERHEAD);
}

int GameClient::send_to(Peer& p, std::span<const uint8_t> payload, uint64_t now_ms) {
    PeerConnection& c = *p.link;
    if (c.via_relay() && c.session().has_keys()) {
        if (p.room_id != room_id_ || unlisted_) return QVC_ERR_THROTTLED;  // the relay knows no such pair now
        if (!p.budget.take(config_.relay, payload.size() + SEAL_OVERHEAD, peers_.size(), now_ms)) {
            ++p.figures.throttled;
            if (!p.throttled) {
                p.throttled = true;
                Event e = event(EventType::throttled);
                e.error = QVC_ERR_THROTTLED;
                e.slot = p.slot;
                emit(std::move(e));
            }
            return QVC_ERR_THROTTLED;
        }
        p.throttled = false;
    }
    // Before the keys are agreed the connection holds the packet.
    if (!c.send_data(payload, now_ms)) return QVC_ERR_QUEUE_FULL;
    after_peer(p, now_ms, true);
    return QVC_OK;
}

int GameClient::send(uint8_t to_slot, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms) {
    if (channel >= MAX_CHANNELS) return QVC_ERR_BAD_ARGUMENT;
    if (!in_room()) return QVC_ERR_NOT_IN_ROOM;
    // Channels other than the datagram channel come with the reliable link.
    if (channel != 0) return QVC_ERR_UNSUPPORTED;
    if (payload.size() > max_unreliable()) return QVC_ERR_TOO_LARGE;
    // What a datagram takes in the queue towards a peer, at most.
    const size_t cost = RELAY_SEND_HEADER_SIZE + SEAL_OVERHEAD + payload.size();
    const auto fits = [&](const Peer& p) { return outgoing.queued(p.slot) + cost <= config_.send_queue_bytes; };
    if (to_slot != ALL_SLOTS) {
        auto it = peers_.find(to_slot);
        if (it == peers_.end()) return QVC_ERR_NO_SUCH_PLAYER;
        if (!fits(it->second)) return QVC_ERR_QUEUE_FULL;
        return send_to(it->second, payload, now_ms);
    }
    // To everyone or to nobody.
    for (const auto& [slot, p] : peers_) {
        if (!fits(p)) return QVC_ERR_QUEUE_FULL;
    }
    int result = QVC_OK;
    for (auto& [slot, p] : peers_) {
        const int r = send_to(p, payload, now_ms);
        if (r != QVC_OK) result = r;
    }
    return result;
}

void GameClient::deliver(Peer& p, Path path, std::span<const uint8_t> payload) {
    game_data.push(GameDatagram{p.slot, 0, path, std::vector<uint8_t>(payload.begin(), payload.end())});
}

void GameClient::on_relay_deliver(const RelayDeliver& d, uint64_t now_ms) {
    if (!in_room()) return;
    on_relayed_peer(d.from_slot, d.payload, now_ms);
}

}  // namespace quorvane::client
