#include "client/game_client.hpp"

#include <algorithm>

#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane::client {

namespace {

constexpr size_t JOIN_CODE_MAX = 16;
constexpr uint8_t ALL_SLOTS = 255;

int refusal_code(ReplyCode code) {
    const int c = static_cast<int>(code);
    return (c >= 1 && c <= 8) ? c : static_cast<int>(ClientError::unknown_refusal);
}

}  // namespace

const char* error_text(int code) {
    switch (code) {
        case 0: return "ok";
        case 1: return "room not found";
        case 2: return "wrong password";
        case 3: return "room full";
        case 4: return "room closed";
        case 5: return "game version mismatch";
        case 6: return "too many join attempts, wait a little";
        case 7: return "server full";
        case 8: return "too many rooms or players from this address";
        case 9: return "refused by the server";
        case 10: return "no answer from the server";
        case 11: return "not in a room";
        case 12: return "bad argument";
        case 13: return "no such player";
        case 14: return "datagram too large for the relay";
        case 15: return "relay throttled";
        case 16: return "the room is gone";
        case 17: return "nothing waiting";
        case 18: return "buffer too small";
        case 19: return "socket error";
        default: return "unknown error";
    }
}

std::string cut_utf8(std::string_view text, size_t cap) {
    if (text.size() <= cap) return std::string(text);
    size_t end = cap;
    // Step back over continuation bytes (10xxxxxx) so that no character is split.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

GameClient::GameClient(const ClientConfig& config) : config_(config), rng_(config.seed) {}

uint64_t GameClient::new_session() {
    uint64_t s = 0;
    while (s == 0) s = rng_();
    return s;
}

void GameClient::emit(EventType type, int error, uint8_t slot) {
    Event e;
    e.type = type;
    e.error = error;
    e.slot = slot;
    e.room_id = room_id_;
    e.room_code = room_code_;
    e.region = region_;
    events.push_back(std::move(e));
}

void GameClient::set_private_endpoints(std::vector<Endpoint> list) {
    if (list.size() > MAX_ENDPOINTS) list.resize(MAX_ENDPOINTS);
    private_endpoints_ = std::move(list);
}

// ---- control requests --------------------------------------------------------

std::vector<uint8_t> GameClient::host_message() const {
    HostRoom m;
    m.session = session_;
    m.game_version = config_.game_version;
    m.flags = settings_.flags;
    m.password_hash = settings_.password_hash;
    m.mode = settings_.mode;
    m.player_count = settings_.player_count;
    m.max_players = settings_.max_players;
    m.title = cut_utf8(settings_.title, ROOM_TEXT_CAP);
    m.map = cut_utf8(settings_.map, ROOM_TEXT_CAP);
    m.details = cut_utf8(settings_.details, ROOM_TEXT_CAP);
    m.private_endpoints = private_endpoints_;
    m.player_houses = settings_.houses;
    return encode_host_room(m);
}

std::vector<uint8_t> GameClient::join_message() const {
    JoinRoom m;
    m.session = session_;
    m.game_version = config_.game_version;
    // Once in the room, repeats name the room's own code: the server compares
    // it with the room's after normalising.
    m.join_code = room_code_.empty() ? join_code_ : room_code_;
    m.password_hash = password_hash_;
    m.private_endpoints = private_endpoints_;
    return encode_join_room(m);
}

void GameClient::send_request(Request& r, std::vector<uint8_t> bytes, bool in_room, uint64_t now_ms) {
    r.active = true;
    r.bytes = std::move(bytes);
    r.sends = 0;
    r.in_room = in_room;
    transmit(r, now_ms);
}

void GameClient::transmit(Request& r, uint64_t now_ms) {
    // Moving between rooms: an endpoint still in a room that sends another
    // session is ignored, so the old stay is left first, before every repeat
    // until the new one is answered.
    if (&r == &membership_ && leave_session_ != 0) outgoing.push_back({config_.server, encode_leave_room(leave_session_)});
    outgoing.push_back({config_.server, r.bytes});
    const size_t i = std::min<size_t>(static_cast<size_t>(r.sends), std::size(RETRY_DELAYS_MS) - 1);
    r.next_send_ms = now_ms + std::min(RETRY_DELAYS_MS[i], RETRY_CAP_MS);
    ++r.sends;
}

void GameClient::leave_room_state(bool say_left) {
    for (const auto& [slot, p] : peers_) emit(EventType::player_left, 0, slot);
    peers_.clear();
    if (say_left) emit(EventType::left);
    role_ = Role::none;
    room_code_.clear();
    room_id_ = 0;
    slot_ = 0;
    membership_.active = false;
    server_silent_ = false;
    host_moving_ = false;
    endpoint_test_ = false;
}

int GameClient::host(const RoomSettings& settings, uint64_t now_ms) {
    settings_ = settings;
    if (settings_.houses.size() > 8) settings_.houses.resize(8);
    if (role_ == Role::host || role_ == Role::hosting) {
        // An update of our own room (or a repeat of the request) with the same session.
        send_request(membership_, host_message(), role_ == Role::host, now_ms);
        return 0;
    }
    if (in_room() || role_ == Role::joining) {
        leave_session_ = session_;
        leave_room_state(false);
    }
    session_ = new_session();
    role_ = Role::hosting;
    send_request(membership_, host_message(), false, now_ms);
    return 0;
}

int GameClient::join(std::string_view join_code, uint64_t password_hash, uint64_t now_ms) {
    if (join_code.empty() || join_code.size() > JOIN_CODE_MAX) return static_cast<int>(ClientError::bad_argument);
    if (role_ != Role::none) {
        leave_session_ = session_;
        leave_room_state(false);
    }
    join_code_ = std::string(join_code);
    password_hash_ = password_hash;
    session_ = new_session();
    role_ = Role::joining;
    send_request(membership_, join_message(), false, now_ms);
    return 0;
}

int GameClient::leave(uint64_t now_ms) {
    (void)now_ms;
    if (role_ == Role::none) return static_cast<int>(ClientError::not_in_room);
    // LeaveRoom has no answer; it is sent twice so that one loss does not leave
    // the slot behind until the server's timeout.
    const auto bytes = encode_leave_room(session_);
    outgoing.push_back({config_.server, bytes});
    outgoing.push_back({config_.server, bytes});
    leave_session_ = 0;
    leave_room_state(true);
    return 0;
}

int GameClient::list_rooms(uint16_t start, uint64_t now_ms) {
    send_request(list_, encode_list_rooms(start), false, now_ms);
    return 0;
}

void GameClient::send_keepalive(uint64_t now_ms) {
    if (role_ == Role::member) send_request(membership_, join_message(), true, now_ms);
    if (role_ != Role::host) return;
    if (!endpoint_test_ && host_silence(now_ms)) {
        send_endpoint_test(now_ms);
        next_keepalive_ms_ = now_ms + HOST_TEST_WAIT_MS;
        return;
    }
    // While the answer to the test may still come, nothing else goes out.
    if (endpoint_test_ && now_ms < endpoint_test_ms_ + HOST_TEST_WAIT_MS) return;
    send_request(membership_, host_message(), true, now_ms);
}

// A HostRoom from a new endpoint (our NAT gave us another port while we heard
// nothing) would open a second room. So after a silence the host first asks
// whether the server still knows this endpoint: a JoinRoom with another
// session and no code is ignored from a member's endpoint and refused from a
// stranger's. A refusal means we moved, and the JoinRoom of our own room with
// our session takes our place back (move_host).
bool GameClient::host_silence(uint64_t now_ms) const {
    return silence_seen_ || now_ms - last_heard_any_ms_ > HOST_TEST_AFTER_MS;
}

void GameClient::send_endpoint_test(uint64_t now_ms) {
    endpoint_test_ = true;
    endpoint_test_ms_ = now_ms;
    JoinRoom test;
    test.session = session_ ^ (rng_() | 1);
    test.game_version = config_.game_version;
    outgoing.push_back({config_.server, encode_join_room(test)});
}

void GameClient::heard(uint64_t now_ms) {
    // A datagram after a long gap: our NAT may have forgotten us meanwhile.
    if (now_ms - last_heard_any_ms_ > HOST_TEST_AFTER_MS) silence_seen_ = true;
    last_heard_any_ms_ = now_ms;
}

void GameClient::move_host(uint64_t now_ms) {
    endpoint_test_ = false;
    host_moving_ = true;
    JoinRoom m;
    m.session = session_;
    m.game_version = config_.game_version;
    m.join_code = room_code_;
    m.password_hash = settings_.password_hash;
    m.private_endpoints = private_endpoints_;
    send_request(membership_, encode_join_room(m), true, now_ms);
}

void GameClient::refresh_membership(uint64_t now_ms) {
    if (!in_room()) return;
    // One refresh at a time and at most two a second; a refresh asked for
    // meanwhile follows at the next poll that allows it.
    if (membership_.active || (refreshed_once_ && now_ms - last_refresh_ms_ < REFRESH_SPACING_MS)) {
        refresh_wanted_ = true;
        return;
    }
    refresh_wanted_ = false;
    refreshed_once_ = true;
    last_refresh_ms_ = now_ms;
    send_keepalive(now_ms);
}

void GameClient::server_answered(uint64_t now_ms) {
    last_answer_ms_ = now_ms;
    host_moving_ = false;
    endpoint_test_ = false;
    silence_seen_ = false;
    next_keepalive_ms_ = now_ms + config_.server_keepalive_ms;
    if (server_silent_) {
        server_silent_ = false;
        emit(EventType::server_back);
        events.back().endpoint = public_endpoint_;
    }
}

void GameClient::run_request(Request& r, bool membership, uint64_t now_ms) {
    if (!r.active || now_ms < r.next_send_ms) return;
    if (r.in_room) {
        // The server stopped answering in the middle of a stay: perhaps our NAT
        // gave us a new port. Keep asking with the same session from the
        // current socket, which lets the server give our slot back.
        if (r.sends >= 2 && !server_silent_) {
            server_silent_ = true;
            emit(EventType::server_silent);
        }
        if (now_ms - last_answer_ms_ > SERVER_GIVE_UP_MS) {
            leave_room_state(false);
            emit(EventType::room_gone, static_cast<int>(ClientError::no_answer));
            return;
        }
        if (membership && role_ == Role::host && !host_moving_ && !endpoint_test_ && host_silence(now_ms)) {
            send_endpoint_test(now_ms);
            r.next_send_ms = now_ms + HOST_TEST_WAIT_MS;
            return;
        }
        transmit(r, now_ms);
        return;
    }
    if (r.sends < REQUEST_SENDS) {
        transmit(r, now_ms);
        return;
    }
    r.active = false;
    if (membership) {
        role_ = Role::none;
        leave_session_ = 0;
    }
    emit(EventType::refused, static_cast<int>(ClientError::no_answer));
    if (!membership) events.back().type = EventType::room_list;
}

// ---- received datagrams ----------------------------------------------------------

void GameClient::receive(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms) {
    if (from == config_.server) {
        const auto type = peek_message_type(bytes);
        if (!type) return;
        heard(now_ms);
        // A malformed answer is dropped as if it had never come.
        switch (*type) {
            case MessageType::RoomState:
                if (const auto m = decode_room_state(bytes)) on_room_state(*m, now_ms);
                break;
            case MessageType::JoinReply:
                if (const auto m = decode_join_reply(bytes)) on_join_reply(*m, now_ms);
                break;
            case MessageType::RoomList: {
                if (!list_.active) return;
                auto list = decode_room_list(bytes);
                if (!list) return;
                room_list_ = std::move(*list);
                list_.active = false;
                server_answered(now_ms);
                emit(EventType::room_list);
                break;
            }
            case MessageType::RelayDeliver:
                if (const auto m = decode_relay_deliver(bytes)) on_relay_deliver(*m, now_ms);
                break;
            default: break;
        }
        return;
    }
    if (const auto m = decode_peer(bytes)) on_peer(from, *m, now_ms);
}

void GameClient::on_room_state(const RoomState& m, uint64_t now_ms) {
    if (role_ == Role::member) {
        // Sent to every member after a player moved to a new endpoint: the
        // latest endpoints of the room (the host's private ones are not in it).
        if (m.status != ReplyCode::ok || m.room_code != room_code_ || m.room_id != room_id_) return;
        last_answer_ms_ = now_ms;
        std::vector<MemberEntry> members;
        members.reserve(m.members.size() + 1);
        auto host = peers_.find(0);
        members.push_back(MemberEntry{0, m.host_endpoint,
                                      host != peers_.end() ? host->second.private_endpoints : std::vector<Endpoint>{}});
        members.insert(members.end(), m.members.begin(), m.members.end());
        set_members(members, now_ms, false);
        return;
    }
    if (role_ != Role::hosting && role_ != Role::host) return;
    if (m.status != ReplyCode::ok) {
        if (!membership_.active) return;
        membership_.active = false;
        leave_session_ = 0;
        server_answered(now_ms);
        const bool was_host = role_ == Role::host;
        leave_room_state(false);
        if (was_host) emit(EventType::room_gone, static_cast<int>(ClientError::room_gone));
        emit(EventType::refused, refusal_code(m.status));
        return;
    }
    if (role_ == Role::host && (m.room_code != room_code_ || m.room_id != room_id_)) {
        // Our room expired while we were silent and this answer opened a new one.
        leave_room_state(false);
        emit(EventType::room_gone, static_cast<int>(ClientError::room_gone));
        role_ = Role::hosting;
    }
    membership_.active = false;
    leave_session_ = 0;
    server_answered(now_ms);
    const bool opened = role_ == Role::hosting;
    const bool moved = !opened && !(m.host_endpoint == public_endpoint_);
    role_ = Role::host;
    slot_ = 0;
    room_code_ = m.room_code;
    room_id_ = m.room_id;
    region_ = m.region;
    public_endpoint_ = m.host_endpoint;
    if (opened) {
        emit(EventType::hosted);
        events.back().endpoint = public_endpoint_;
    }
    if (moved) {
        for (auto& [slot, p] : peers_) start_punch(p, now_ms, false);
    }
    set_members(m.members, now_ms, false);
}

void GameClient::on_join_reply(const JoinReply& m, uint64_t now_ms) {
    if (role_ == Role::host && endpoint_test_ && !host_moving_ && m.result != ReplyCode::ok &&
        m.room_code.empty()) {
        move_host(now_ms);
        return;
    }
    if (role_ == Role::host && host_moving_ && membership_.active && m.result != ReplyCode::ok) {
        // The move was refused (or we had not moved and the room is closed now).
        server_answered(now_ms);
        leave_room_state(false);
        emit(EventType::room_gone, m.result == ReplyCode::room_not_found ? static_cast<int>(ClientError::room_gone)
                                                                         : refusal_code(m.result));
        return;
    }
    if (role_ != Role::joining && role_ != Role::member) return;
    if (!membership_.active) return;
    membership_.active = false;
    leave_session_ = 0;
    server_answered(now_ms);
    if (m.result != ReplyCode::ok) {
        const bool was_member = role_ == Role::member;
        leave_room_state(false);
        if (was_member) {
            emit(EventType::room_gone, m.result == ReplyCode::room_not_found ? static_cast<int>(ClientError::room_gone)
                                                                             : refusal_code(m.result));
        } else {
            emit(EventType::refused, refusal_code(m.result));
        }
        return;
    }
    const bool joined = role_ == Role::joining || m.room_id != room_id_ || m.slot != slot_;
    const bool moved = !joined && !(m.your_endpoint == public_endpoint_);
    if (joined && role_ == Role::member) peers_.clear();
    role_ = Role::member;
    slot_ = m.slot;
    room_code_ = m.room_code;
    room_id_ = m.room_id;
    region_ = m.region;
    public_endpoint_ = m.your_endpoint;
    if (joined) {
        emit(EventType::joined, 0, slot_);
        events.back().endpoint = public_endpoint_;
    }
    if (moved) {
        for (auto& [slot, p] : peers_) start_punch(p, now_ms, false);
    }
    std::vector<MemberEntry> members;
    members.reserve(m.members.size() + 1);
    members.push_back(MemberEntry{m.host_slot, m.host_endpoint, m.host_private_endpoints});
    members.insert(members.end(), m.members.begin(), m.members.end());
    set_members(members, now_ms, joined);
}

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
        emit(EventType::player_left, 0, it->first);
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
            emit(EventType::player_joined, 0, slot);
            events.back().endpoint = e->endpoint;
        }
        if (fresh || changed) {
            // A newcomer's old members learn of it only by asking the server, so
            // it tells them through the relay and waits for their probes.
            const bool tell = newcomer && slot != 0;
            start_punch(p, now_ms, tell);
            if (tell) {
                std::vector<uint8_t> hello;
                encode_peer_header(hello, PeerKind::Hello, slot_, slot, peer_nonce(room_id_, slot_, slot));
                outgoing.push_back({config_.server, encode_relay_send(session_, slot, hello)});
            }
        }
    }
}

void GameClient::on_relay_deliver(const RelayDeliver& d, uint64_t now_ms) {
    if (!in_room()) return;
    const uint8_t from_slot = d.from_slot;
    const auto m = decode_peer(d.payload);
    if (!m || m->from_slot != from_slot || m->to_slot != slot_) return;
    if (m->nonce != peer_nonce(room_id_, from_slot, slot_)) return;
    if (m->kind == PeerKind::Hello) {
        // A newcomer we do not know yet: the server's answer to a refresh introduces it.
        refresh_membership(now_ms);
        return;
    }
    if (m->kind == PeerKind::Data && peers_.contains(from_slot)) {
        game_data.push_back({from_slot, Path::relay, std::vector<uint8_t>(m->payload.begin(), m->payload.end())});
    }
}

// ---- punch-through --------------------------------------------------------------------

bool GameClient::introduced(const Peer& p, const Endpoint& e) const {
    if (e == p.public_endpoint) return true;
    return std::find(p.private_endpoints.begin(), p.private_endpoints.end(), e) != p.private_endpoints.end();
}

void GameClient::set_path(Peer& p, Path path, const Endpoint& direct) {
    if (p.path == path && (path != Path::direct || p.direct == direct)) return;
    p.path = path;
    p.direct = direct;
    Event e;
    e.type = EventType::path;
    e.path = path;
    e.slot = p.slot;
    e.endpoint = path == Path::direct ? direct : Endpoint{};
    e.room_id = room_id_;
    e.room_code = room_code_;
    e.region = region_;
    events.push_back(std::move(e));
}

void GameClient::send_probes(Peer& p, int ttl_public) {
    const uint64_t nonce = peer_nonce(room_id_, slot_, p.slot);
    auto probe = encode_peer_probe(PeerKind::Probe, slot_, p.slot, nonce, p.token);
    if (p.public_endpoint.address != 0 && p.public_endpoint.port != 0) {
        outgoing.push_back({p.public_endpoint, probe, ttl_public});
    }
    for (const Endpoint& e : p.private_endpoints) {
        if (e == p.public_endpoint || e.address == 0 || e.port == 0) continue;
        outgoing.push_back({e, probe, 0});
    }
}

void GameClient::start_punch(Peer& p, uint64_t now_ms, bool wait_for_them) {
    p.punching = true;
    p.token = static_cast<uint32_t>(rng_()) | 1u;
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

void GameClient::on_peer(const Endpoint& from, const PeerMessage& m, uint64_t now_ms) {
    if (!in_room() || m.to_slot != slot_) return;
    auto it = peers_.find(m.from_slot);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (m.nonce != peer_nonce(room_id_, m.from_slot, slot_) || !introduced(p, from)) return;
    heard(now_ms);
    switch (m.kind) {
        case PeerKind::Probe:
            outgoing.push_back({from, encode_peer_probe(PeerKind::Answer, slot_, p.slot,
                                                        peer_nonce(room_id_, slot_, p.slot), m.token)});
            if (p.punching && p.probes_from_ms > now_ms) {
                // The peer has opened its side: probe at once.
                p.probes_from_ms = now_ms;
                p.next_probe_ms = now_ms;
            }
            if (p.path == Path::direct && from == p.direct) p.last_heard_ms = now_ms;
            break;
        case PeerKind::Answer:
            if (m.token != p.token) return;
            if (p.punching || p.path != Path::direct) {
                p.punching = false;
                set_path(p, Path::direct, from);
                p.next_keepalive_ms = now_ms + config_.path_keepalive_ms;
            }
            if (from == p.direct) p.last_heard_ms = now_ms;
            break;
        case PeerKind::Data:
            if (p.path == Path::direct && from == p.direct) p.last_heard_ms = now_ms;
            game_data.push_back({p.slot, Path::direct, std::vector<uint8_t>(m.payload.begin(), m.payload.end())});
            break;
        case PeerKind::Hello:
            break;  // only ever valid through the relay
    }
}

void GameClient::run_peer(Peer& p, uint64_t now_ms) {
    if (p.punching) {
        if (now_ms >= p.punch_deadline_ms) {
            p.punching = false;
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
        outgoing.push_back({p.direct, encode_peer_probe(PeerKind::Probe, slot_, p.slot, nonce, p.token)});
        p.next_keepalive_ms = now_ms + config_.path_keepalive_ms;
    }
    // Two keep-alives without an answer: the mapping is gone. Punch again
    // (game data uses the relay meanwhile) and ask the server where the peer is now.
    if (now_ms - p.last_heard_ms > 2ull * config_.path_keepalive_ms + PUNCH_GUARD_MS * 5) {
        start_punch(p, now_ms, false);
        refresh_membership(now_ms);
    }
}

uint64_t GameClient::poll(uint64_t now_ms) {
    if (in_room() && !membership_.active && now_ms >= next_keepalive_ms_) send_keepalive(now_ms);
    if (refresh_wanted_) refresh_membership(now_ms);
    run_request(membership_, true, now_ms);
    run_request(list_, false, now_ms);
    if (in_room()) {
        for (auto& [slot, p] : peers_) run_peer(p, now_ms);
    }
    uint64_t next = now_ms + 1000;
    if (membership_.active) next = std::min(next, membership_.next_send_ms);
    if (list_.active) next = std::min(next, list_.next_send_ms);
    if (in_room() && !membership_.active) next = std::min(next, next_keepalive_ms_);
    if (refresh_wanted_ && !membership_.active) next = std::min(next, last_refresh_ms_ + REFRESH_SPACING_MS);
    for (const auto& [slot, p] : peers_) {
        if (p.punching) next = std::min({next, p.next_probe_ms, p.punch_deadline_ms});
        else if (p.path == Path::direct) next = std::min(next, p.next_keepalive_ms);
    }
    return std::max(next, now_ms);
}

// ---- game data ----------------------------------------------------------------------------

int GameClient::send_to(Peer& p, std::span<const uint8_t> payload, uint64_t now_ms) {
    std::vector<uint8_t> bytes;
    if (p.path == Path::direct) {
        bytes.reserve(PEER_HEADER_SIZE + payload.size());
        encode_peer_header(bytes, PeerKind::Data, slot_, p.slot, peer_nonce(room_id_, slot_, p.slot));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        outgoing.push_back({p.direct, std::move(bytes)});
        return 0;
    }
    const size_t size = PEER_HEADER_SIZE + payload.size();
    if (size > config_.relay.max_packet) return static_cast<int>(ClientError::too_large);
    if (!p.budget.take(config_.relay, size, peers_.size(), now_ms)) {
        if (!p.throttled) {
            p.throttled = true;
            emit(EventType::throttled, static_cast<int>(ClientError::throttled), p.slot);
        }
        return static_cast<int>(ClientError::throttled);
    }
    p.throttled = false;
    bytes.reserve(RELAY_SEND_HEADER_SIZE + size);
    write_relay_send_header(bytes, session_, p.slot);
    encode_peer_header(bytes, PeerKind::Data, slot_, p.slot, peer_nonce(room_id_, slot_, p.slot));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    outgoing.push_back({config_.server, std::move(bytes)});
    return 0;
}

int GameClient::send(uint8_t to_slot, std::span<const uint8_t> payload, uint64_t now_ms) {
    if (!in_room()) return static_cast<int>(ClientError::not_in_room);
    if (to_slot != ALL_SLOTS) {
        auto it = peers_.find(to_slot);
        if (it == peers_.end()) return static_cast<int>(ClientError::no_such_player);
        return send_to(it->second, payload, now_ms);
    }
    int result = 0;
    for (auto& [slot, p] : peers_) {
        const int r = send_to(p, payload, now_ms);
        if (r != 0) result = r;
    }
    return result;
}

Path GameClient::path_to(uint8_t slot, Endpoint* endpoint) const {
    auto it = peers_.find(slot);
    if (it == peers_.end()) return Path::none;
    if (endpoint) *endpoint = it->second.direct;
    return it->second.path;
}

std::vector<uint8_t> GameClient::peer_slots() const {
    std::vector<uint8_t> slots;
    for (const auto& [slot, p] : peers_) slots.push_back(slot);
    return slots;
}

}  // namespace quorvane::client
