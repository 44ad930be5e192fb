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
    const size_t relay = config_.relay.max_packet > PEER_HEADER_SIZE ? config_.relay.max_packet - PEER_HEADER_SIZE : 0;
    return std::min(relay, UDP_PAYLOAD_MAX - RELAY_SEND_HEADER_SIZE - PEER_HEADER_SIZE);
}

int GameClient::send_to(Peer& p, std::span<const uint8_t> payload, uint64_t now_ms) {
    std::vector<uint8_t> bytes;
    if (p.path == Path::direct) {
        bytes.reserve(PEER_HEADER_SIZE + payload.size());
        encode_peer_header(bytes, PeerKind::Data, slot_, p.slot, peer_nonce(room_id_, slot_, p.slot));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        outgoing.push_game({p.direct, std::move(bytes), 0, p.slot});
        ++p.figures.datagrams_sent;
        return QVC_OK;
    }
    const size_t size = PEER_HEADER_SIZE + payload.size();
    if (!p.budget.take(config_.relay, size, peers_.size(), now_ms)) {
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
    bytes.reserve(RELAY_SEND_HEADER_SIZE + size);
    write_relay_send_header(bytes, session_, p.slot);
    encode_peer_header(bytes, PeerKind::Data, slot_, p.slot, peer_nonce(room_id_, slot_, p.slot));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    outgoing.push_game({config_.server, std::move(bytes), 0, p.slot});
    ++p.figures.datagrams_sent;
    return QVC_OK;
}

int GameClient::send(uint8_t to_slot, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms) {
    if (channel >= MAX_CHANNELS) return QVC_ERR_BAD_ARGUMENT;
    if (!in_room()) return QVC_ERR_NOT_IN_ROOM;
    // Channels other than the datagram channel come with the reliable link.
    if (channel != 0) return QVC_ERR_UNSUPPORTED;
    if (payload.size() > max_unreliable()) return QVC_ERR_TOO_LARGE;
    // What a datagram takes in the queue towards a peer, at most.
    const size_t cost = RELAY_SEND_HEADER_SIZE + PEER_HEADER_SIZE + payload.size();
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
    const uint8_t from_slot = d.from_slot;
    const auto m = decode_peer(d.payload);
    if (!m) {
        ++malformed_;
        return;
    }
    if (m->from_slot != from_slot || m->to_slot != slot_ || m->nonce != peer_nonce(room_id_, from_slot, slot_)) {
        ++from_strangers_;
        return;
    }
    if (m->kind == PeerKind::Hello) {
        // A newcomer we do not know yet: the server's answer to a refresh introduces it.
        refresh_membership(now_ms);
        return;
    }
    auto it = peers_.find(from_slot);
    if (m->kind == PeerKind::Data && it != peers_.end()) {
        ++it->second.figures.datagrams_received;
        deliver(it->second, Path::relay, m->payload);
    }
}

}  // namespace quorvane::client
