// The other players of the room and the path to each: the membership lists
// the server sends, punch-through, probes and their answers, and the direct
// path's keep-alive.
#include <algorithm>

#include "client/game_client.hpp"
#include "client/random.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

void GameClient::set_members(const std::vector<MemberEntry>& members, uint64_t now_ms, bool newcomer) {
    std::map<uint8_t, const MemberEntry*> listed;
    for (const MemberEntry& e : members) {
        if (e.slot != slot_ && e.slot != ALL_SLOTS) listed[e.slot] = &e;
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        Event e = event(EventType::player_left);
        e.slot = it->first;
        e.reason = QVC_LEFT_LEFT;
        emit(std::move(e));
        it = peers_.erase(it);
    }
    for (const auto& [slot, e] : listed) {
        auto [it, fresh] = peers_.try_emplace(slot);
        Peer& p = it->second;
        const bool changed = !fresh && (!(p.public_endpoint == e->endpoint) || p.private_endpoints != e->private_endpoints);
        p.slot = slot;
        p.public_endpoint = e->endpoint;
        p.private_endpoints = e->private_endpoints;
        if (fresh) {
            Event joined = event(EventType::player_joined);
            joined.slot = slot;
            joined.endpoint = e->endpoint;
            emit(std::move(joined));
        }
        if (fresh || changed) {
            // A newcomer's old members learn of it only by asking the server, so
            // it tells them through the relay and waits for their probes.
            const bool tell = newcomer && slot != 0;
            start_punch(p, now_ms, tell);
            if (tell) {
                std::vector<uint8_t> hello;
                encode_peer_header(hello, PeerKind::Hello, slot_, slot, peer_nonce(room_id_, slot_, slot));
                outgoing.push({config_.server, encode_relay_send(session_, slot, hello)});
            }
        }
    }
}

bool GameClient::introduced(const Peer& p, const Endpoint& e) const {
    if (e == p.public_endpoint) return true;
    return std::find(p.private_endpoints.begin(), p.private_endpoints.end(), e) != p.private_endpoints.end();
}

// The one door of a peer's path: every change is an event.
void GameClient::set_path(Peer& p, Path path, const Endpoint& direct) {
    if (p.path == path && (path != Path::direct || p.direct == direct)) return;
    p.path = path;
    p.direct = direct;
    Event e = event(EventType::path);
    e.path = path;
    e.slot = p.slot;
    e.endpoint = path == Path::direct ? direct : Endpoint{};
    emit(std::move(e));
}

void GameClient::send_probes(Peer& p, int ttl_public) {
    const uint64_t nonce = peer_nonce(room_id_, slot_, p.slot);
    auto probe = encode_peer_probe(PeerKind::Probe, slot_, p.slot, nonce, p.token);
    if (p.public_endpoint.address != 0 && p.public_endpoint.port != 0) {
        outgoing.push({p.public_endpoint, probe, ttl_public});
        ++p.figures.datagrams_sent;
    }
    for (const Endpoint& e : p.private_endpoints) {
        if (e == p.public_endpoint || e.address == 0 || e.port == 0) continue;
        outgoing.push({e, probe, 0});
        ++p.figures.datagrams_sent;
    }
}

void GameClient::start_punch(Peer& p, uint64_t now_ms, bool wait_for_them) {
    p.token = static_cast<uint32_t>(random_u64()) | 1u;
    set_path(p, Path::none, Endpoint{});
    // The primer opens our own NAT's mapping towards the peer's public endpoint
    // without reaching the peer's router, so that an early probe of ours cannot
    // make that router bind the peer to another port (routers that answer
    // unsolicited datagrams keep a record of them). Full probes follow once the
    // peer has had time to open its side.
    send_probes(p, PRIMER_TTL);
    p.probes_from_ms = now_ms + (wait_for_them ? PUNCH_WAIT_MS : PUNCH_GUARD_MS);
    p.next_probe_ms = p.probes_from_ms;
    p.punch_deadline_ms = now_ms + config_.punch_window_ms + (wait_for_them ? PUNCH_WAIT_MS : 0);
}

void GameClient::on_undecodable(const Endpoint& from) {
    for (const auto& [slot, p] : peers_) {
        if (introduced(p, from) || from == p.direct) {
            ++malformed_;
            return;
        }
    }
    ++from_strangers_;
}

void GameClient::on_peer(const Endpoint& from, const PeerMessage& m, uint64_t now_ms) {
    auto it = in_room() && m.to_slot == slot_ ? peers_.find(m.from_slot) : peers_.end();
    if (it == peers_.end()) {
        ++from_strangers_;
        return;
    }
    Peer& p = it->second;
    if (m.nonce != peer_nonce(room_id_, m.from_slot, slot_) || !introduced(p, from)) {
        ++from_strangers_;
        return;
    }
    heard(now_ms);
    ++p.figures.datagrams_received;
    switch (m.kind) {
        case PeerKind::Probe:
            outgoing.push({from, encode_peer_probe(PeerKind::Answer, slot_, p.slot, peer_nonce(room_id_, slot_, p.slot),
                                                   m.token)});
            ++p.figures.datagrams_sent;
            if (p.path == Path::none && p.probes_from_ms > now_ms) {
                // The peer has opened its side: probe at once.
                p.probes_from_ms = now_ms;
                p.next_probe_ms = now_ms;
            }
            if (p.path == Path::direct && from == p.direct) p.last_heard_ms = now_ms;
            break;
        case PeerKind::Answer:
            if (m.token != p.token) return;
            if (p.path != Path::direct) {
                set_path(p, Path::direct, from);
                p.next_keepalive_ms = now_ms + config_.path_keepalive_ms;
            }
            if (from == p.direct) p.last_heard_ms = now_ms;
            break;
        case PeerKind::Data:
            if (p.path == Path::direct && from == p.direct) p.last_heard_ms = now_ms;
            deliver(p, Path::direct, m.payload);
            break;
        case PeerKind::Hello:
            break;  // only ever valid through the relay
    }
}

void GameClient::run_peer(Peer& p, uint64_t now_ms) {
    if (p.path == Path::none) {
        if (now_ms >= p.punch_deadline_ms) {
            set_path(p, Path::relay, Endpoint{});
            return;
        }
        if (now_ms >= p.next_probe_ms) {
            send_probes(p, 0);
            p.next_probe_ms = now_ms + PROBE_INTERVAL_MS;
        }
        return;
    }
    if (p.path != Path::direct) return;
    if (now_ms >= p.next_keepalive_ms) {
        const uint64_t nonce = peer_nonce(room_id_, slot_, p.slot);
        outgoing.push({p.direct, encode_peer_probe(PeerKind::Probe, slot_, p.slot, nonce, p.token)});
        ++p.figures.datagrams_sent;
        p.next_keepalive_ms = now_ms + config_.path_keepalive_ms;
    }
    // Two keep-alives without an answer: the mapping is gone. Punch again
    // (game data uses the relay meanwhile) and ask the server where the peer is now.
    if (now_ms - p.last_heard_ms > 2ull * config_.path_keepalive_ms + PUNCH_GUARD_MS * 5) {
        start_punch(p, now_ms, false);
        refresh_membership(now_ms);
    }
}

uint64_t GameClient::next_peer_wakeup(uint64_t next) const {
    for (const auto& [slot, p] : peers_) {
        if (p.path == Path::none) next = std::min({next, p.next_probe_ms, p.punch_deadline_ms});
        else if (p.path == Path::direct) next = std::min(next, p.next_keepalive_ms);
    }
    return next;
}

}  // namespace quorvane::client
