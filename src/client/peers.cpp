// The other players of the room: the membership lists the server sends, and
// the traffic of each pair's PeerConnection (keys, sealed probes and answers,
// the path, keep-alives, timeout and goodbye) to and from the wire.
#include <algorithm>

#include "protocol/messages.hpp"
#include "client/game_client.hpp"
#include "client/random.hpp"
#include "protocol/framing.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

// A new stay: a key pair of its own, from the system's generator.
void GameClient::enter_room(uint64_t room_id, std::string_view password) {
    std::array<uint8_t, KEY_SEED_SIZE> seed{};
    fill_random(seed);
    keys_ = std::make_unique<RoomKeys>(seed);
    std::fill(seed.begin(), seed.end(), uint8_t{0});
    room_password_ = std::string(password);
    departed_.clear();
    listed_departed_ = 0;
    pending_hellos_.clear();
    unlisted_ = false;
    reannouncing_ = false;
    (void)room_id;
}

// Players we agreed keys with and still hear: they keep a stay going without the server.
bool GameClient::peers_alive() const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [](const auto& e) { return !e.second.link->gone() && e.second.link->secure(); });
}

void GameClient::set_members(const std::vector<MemberEntry>& members, uint64_t now_ms, bool newcomer) {
    if (!keys_) return;
    std::map<uint8_t, const MemberEntry*> listed;
    std::set<uint8_t> listed_departed;
    for (const MemberEntry& e : members) {
        if (e.slot == slot_ || e.slot == ALL_SLOTS) continue;
        // A player that said goodbye or timed out stays gone, also when the
        // server keeps naming it (a host that left a running game).
        if (departed_.contains(e.slot)) listed_departed.insert(e.slot);
        else listed[e.slot] = &e;
    }
    listed_departed_ = listed_departed.size();
    for (auto it = peers_.begin(); it != peers_.end();) {
        // Players of the room before a re-announce are in no list of this one.
        if (listed.contains(it->first) || it->second.room_id != room_id_) {
            ++it;
            continue;
        }
        const uint8_t slot = it->first;
        ++it;
        drop_peer(slot, QVC_LEFT_LEFT);
    }
    PeerTiming timing;
    timing.punch_window_ms = config_.punch_window_ms;
    timing.path_keepalive_ms = config_.path_keepalive_ms;
    timing.peer_keepalive_ms = config_.peer_keepalive_ms;
    timing.peer_timeout_ms = config_.peer_timeout_ms;
    for (const auto& [slot, e] : listed) {
        auto found = peers_.find(slot);
        if (found != peers_.end() && found->second.room_id != room_id_) continue;  // that slot is taken
        const bool fresh = found == peers_.end();
        if (fresh) {
            Peer p;
            p.slot = slot;
            p.room_id = room_id_;
            p.link = std::make_unique<PeerConnection>(*keys_, room_id_, slot_, slot, room_password_, timing, now_ms);
            p.link->set_own_private_endpoints(private_endpoints_);
            p.channels = std::make_unique<PeerLink>(link_config());
            found = peers_.emplace(slot, std::move(p)).first;
        }
        Peer& p = found->second;
        const bool changed = !fresh && (!(p.public_endpoint == e->endpoint) || p.private_endpoints != e->private_endpoints);
        p.public_endpoint = e->endpoint;
        p.private_endpoints = e->private_endpoints;
        if (fresh) {
            Event joined = event(EventType::player_joined);
            joined.slot = slot;
            joined.endpoint = e->endpoint;
            emit(std::move(joined));
        }
        if (fresh || changed) {
            // A newcomer's old members learn of it only from its hello (which
            // makes them ask the server), so it waits for their probes.
            p.link->introduce(e->endpoint, e->private_endpoints, newcomer && slot != 0, now_ms);
        }
        if (fresh) {
            if (auto h = pending_hellos_.find(slot); h != pending_hellos_.end()) {
                p.link->on_hello(h->second, now_ms);
                pending_hellos_.erase(h);
            }
        }
        after_peer(p, now_ms);
    }
}

void GameClient::repunch_all(uint64_t now_ms) {
    for (auto& [slot, p] : peers_) {
        p.link->repunch(now_ms);
        after_peer(p, now_ms);
    }
}

// What a PeerConnection left: its datagrams onto the wire (through the relay
// within the relay's budget, as the server would drop the rest) and its notes
// as events.
void GameClient::after_peer(Peer& p, uint64_t now_ms) {
    PeerConnection& c = *p.link;
    while (!c.out.empty()) {
        PeerSend s = std::move(c.out.front());
        c.out.pop_front();
        ++p.figures.datagrams_sent;
        if (!s.relay) {
            Outgoing o{s.to, std::move(s.bytes), s.ttl, s.game ? p.slot : NO_PEER};
            if (s.game) outgoing.push_game(std::move(o));
            else outgoing.push(std::move(o));
            continue;
        }
        if (p.room_id != room_id_ || unlisted_) continue;  // the server knows no such pair
        // One budget for every destination, as the server keeps it; the link
        // charged its own packets when it built them.
        if (!s.game && !relay_share_.budget.take(config_.relay, s.bytes.size(), relay_fan_out(), now_ms)) {
            ++p.figures.throttled;
            continue;
        }
        Outgoing o{config_.server, encode_relay_send(session_, p.slot, s.bytes), 0, s.game ? p.slot : NO_PEER};
        if (s.game) outgoing.push_game(std::move(o));
        else outgoing.push(std::move(o));
    }
    const std::vector<PeerNote> notes = std::move(c.notes);
    c.notes.clear();
    for (const PeerNote n : notes) {
        switch (n) {
            case PeerNote::path: {
                Event e = event(EventType::path);
                e.path = p.path();
                e.slot = p.slot;
                e.endpoint = c.path() == PeerPath::direct ? c.direct() : Endpoint{};
                emit(std::move(e));
                break;
            }
            case PeerNote::secure: {
                Event e = event(EventType::peer_secure);
                e.slot = p.slot;
                emit(std::move(e));
                break;
            }
            case PeerNote::refresh:
            case PeerNote::check_server: refresh_membership(now_ms); break;
            case PeerNote::left:
            case PeerNote::timed_out: break;  // below: the peer goes
        }
    }
    if (std::find(notes.begin(), notes.end(), PeerNote::left) != notes.end()) {
        drop_peer(p.slot, QVC_LEFT_LEFT);
    } else if (std::find(notes.begin(), notes.end(), PeerNote::timed_out) != notes.end()) {
        drop_peer(p.slot, QVC_LEFT_TIMED_OUT);
    }
}

// `p` is gone after this.
void GameClient::drop_peer(uint8_t slot, int reason) {
    auto it = peers_.find(slot);
    if (it == peers_.end()) return;
    if (reason != QVC_LEFT_LEFT || it->second.link->gone()) departed_.insert(slot);
    peers_.erase(it);
    Event e = event(EventType::player_left);
    e.slot = slot;
    e.reason = reason;
    emit(std::move(e));
}

void GameClient::say_goodbyes(uint64_t now_ms) {
    for (auto& [slot, p] : peers_) {
        p.link->say_goodbye(now_ms);
        after_peer(p, now_ms);
    }
}

// A datagram straight from an endpoint that is not the server's.
void GameClient::on_peer(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms) {
    const auto form = peek_peer(bytes);
    auto it = form == PeerForm::sealed && in_room() && bytes[6] == slot_ ? peers_.find(bytes[5]) : peers_.end();
    if (it == peers_.end()) {
        // Not a sealed datagram for a player we know (a hello is only ever
        // valid through the relay): broken when it comes from a player's
        // endpoint, a stranger's otherwise.
        const bool known = !form && std::any_of(peers_.begin(), peers_.end(), [&](const auto& e) {
            const Peer& q = e.second;
            return from == q.public_endpoint || from == q.link->direct() ||
                   std::find(q.private_endpoints.begin(), q.private_endpoints.end(), from) != q.private_endpoints.end();
        });
        ++(known ? malformed_ : from_strangers_);
        return;
    }
    Peer& p = it->second;
    const uint64_t before = p.link->session().dropped_unauthenticated() + p.link->session().dropped_replayed() +
                            p.link->session().malformed();
    const auto data = p.link->on_sealed(bytes, false, from, now_ms);
    const uint64_t after = p.link->session().dropped_unauthenticated() + p.link->session().dropped_replayed() +
                           p.link->session().malformed();
    if (after == before) {
        heard(now_ms);
        ++p.figures.datagrams_received;
    }
    if (data) deliver(p, Path::direct, *data, now_ms);
    after_peer(p, now_ms);
}

// The payload of a RelayDeliver from `from_slot`.
void GameClient::on_relayed_peer(uint8_t from_slot, std::span<const uint8_t> bytes, uint64_t now_ms) {
    const auto form = peek_peer(bytes);
    if (!form || bytes[5] != from_slot || bytes[6] != slot_) {
        ++malformed_;
        return;
    }
    auto it = peers_.find(from_slot);
    if (it == peers_.end() || it->second.room_id != room_id_) {
        if (departed_.contains(from_slot)) return;
        // A player we were not introduced to (its introduction was lost):
        // keep its hello for when we are, and ask the server now.
        if (form == PeerForm::hello) {
            const auto h = decode_hello(bytes);
            if (h && h->room_id == room_id_ && (pending_hellos_.contains(from_slot) || pending_hellos_.size() < MAX_PENDING_HELLOS)) {
                pending_hellos_[from_slot] = *h;
            }
        }
        refresh_membership(now_ms);
        return;
    }
    Peer& p = it->second;
    ++p.figures.datagrams_received;
    if (form == PeerForm::hello) {
        if (const auto h = decode_hello(bytes)) p.link->on_hello(*h, now_ms);
    } else if (const auto data = p.link->on_sealed(bytes, true, Endpoint{}, now_ms)) {
        deliver(p, Path::relay, *data, now_ms);
    }
    after_peer(p, now_ms);
}

// The fan-out F the server scales our relay budget by: the other entries of
// its room. Those are the players of this room we know, and the departed
// ones its latest list still names (a host that left a running game keeps
// its entry). Players of the room before a re-announce are in no list of
// this one. Between a departure and the next list the server may count one
// more than we do: we then grant less than it would, never more.
size_t GameClient::relay_fan_out() const {
    size_t others = listed_departed_;
    for (const auto& [slot, p] : peers_) others += p.room_id == room_id_ ? 1 : 0;
    return std::max<size_t>(others, 1);
}

// Whether silence through the relay is the peer's own: while the server
// answers, and once it has forgotten the room (the relay is gone for good
// then, so a player reachable only through it is gone too). While the server
// is silent it may come back with the room: such players wait.
bool GameClient::relay_usable(uint64_t now_ms) const {
    return unlisted_ || (!phase_.silent && now_ms - last_answer_ms_ <= config_.peer_timeout_ms);
}

void GameClient::run_peers(uint64_t now_ms) {
    const bool usable = relay_usable(now_ms);
    // Without a relay, a pair left on it punches again now and then: the
    // direct path may come back where nothing else can.
    const bool no_relay = unlisted_ || phase_.silent;
    std::vector<uint8_t> slots;
    for (const auto& [slot, p] : peers_) slots.push_back(slot);
    for (const uint8_t slot : slots) {
        auto it = peers_.find(slot);
        if (it == peers_.end()) continue;
        Peer& p = it->second;
        if (no_relay && p.link->secure() && p.link->path() == PeerPath::relay && now_ms >= p.next_repunch_ms) {
            p.link->repunch(now_ms);
            p.next_repunch_ms = now_ms + REPUNCH_WITHOUT_RELAY_MS;
        }
        p.link->poll(now_ms, usable);
        after_peer(p, now_ms);
    }
}

uint64_t GameClient::next_peer_wakeup(uint64_t next, uint64_t now_ms) const {
    for (const auto& [slot, p] : peers_) next = std::min(next, p.link->next_wakeup(now_ms));
    return next;
}

}  // namespace quorvane::client
