// The requests to the server: hosting, joining, leaving, the room list, the
// keep-alives of a stay, their repeats, and the host's check of its endpoint.
#include <algorithm>

#include "client/game_client.hpp"
#include "client/random.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

namespace {

constexpr size_t JOIN_CODE_MAX = 16;

int refusal_of(ReplyCode code) {
    const int c = static_cast<int>(code);
    return (c >= 1 && c <= 8) ? c : QVC_REFUSAL_UNKNOWN;
}

}  // namespace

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

// Sends a membership request now and repeats it until answered.
void GameClient::ask(Phase next, std::vector<uint8_t> bytes, uint64_t now_ms, const char* why) {
    change(next, why);
    endpoint_checked_ = false;
    membership_.bytes = std::move(bytes);
    membership_.sends = 0;
    transmit(membership_, now_ms);
}

void GameClient::transmit(Request& r, uint64_t now_ms) {
    // Moving between rooms: an endpoint still in a room that sends another
    // session is ignored, so the old stay is left first, before every repeat
    // until the new one is answered.
    if (&r == &membership_ && leave_session_ != 0) outgoing.push({config_.server, encode_leave_room(leave_session_)});
    outgoing.push({config_.server, r.bytes});
    const size_t i = std::min<size_t>(static_cast<size_t>(r.sends), std::size(RETRY_DELAYS_MS) - 1);
    r.next_send_ms = now_ms + std::min(RETRY_DELAYS_MS[i], RETRY_CAP_MS);
    ++r.sends;
}

void GameClient::end_stay(bool say_left, const char* why) {
    for (const auto& [slot, p] : peers_) {
        Event e = event(EventType::player_left);
        e.slot = slot;
        e.reason = QVC_LEFT_LEFT;
        emit(std::move(e));
    }
    peers_.clear();
    if (say_left) emit(event(EventType::left));
    change(Phase{}, why);
    room_code_.clear();
    room_id_ = 0;
    slot_ = 0;
    refresh_wanted_ = false;
    keys_.reset();
    departed_.clear();
    listed_departed_ = 0;
    pending_hellos_.clear();
    unlisted_ = false;
    reannouncing_ = false;
    endpoint_checked_ = false;
}

// The server no longer knows our room, but players are still connected to
// us: we stay with them and ask the server nothing more for the room.
void GameClient::become_unlisted(uint64_t now_ms, const char* why) {
    server_answered(now_ms);
    unlisted_ = true;
    reannouncing_ = false;
    refresh_wanted_ = false;
    change(Phase{phase_.role, Stay::quiet, false}, why);
    emit(event(EventType::room_unlisted));
}

int GameClient::host(const RoomSettings& settings, uint64_t now_ms) {
    settings_ = settings;
    if (settings_.houses.size() > HOUSES_CAP) settings_.houses.resize(HOUSES_CAP);
    if (phase_.role == Role::host) {
        // An update of our own room with the same session; while the server
        // is being asked whether it still knows us, it follows the answer.
        if (phase_.stay == Stay::testing || phase_.stay == Stay::moving) {
            refresh_wanted_ = true;
            return QVC_OK;
        }
        ask(Phase{Role::host, Stay::asking, phase_.silent}, host_message(), now_ms, "room update");
        return QVC_OK;
    }
    if (phase_.role == Role::hosting) {
        ask(phase_, host_message(), now_ms, "host again");
        return QVC_OK;
    }
    if (phase_.role != Role::none) {
        leave_session_ = session_;
        end_stay(false, "host elsewhere");
    }
    session_ = random_u64(true);
    ask(Phase{Role::hosting, Stay::asking, false}, host_message(), now_ms, "host");
    return QVC_OK;
}

int GameClient::join(std::string_view join_code, uint64_t password_hash, uint64_t now_ms, std::string_view password) {
    if (join_code.empty() || join_code.size() > JOIN_CODE_MAX) return QVC_ERR_BAD_ARGUMENT;
    if (phase_.role != Role::none) {
        leave_session_ = session_;
        end_stay(false, "join elsewhere");
    }
    join_code_ = std::string(join_code);
    password_hash_ = password_hash;
    join_password_ = std::string(password);
    session_ = random_u64(true);
    ask(Phase{Role::joining, Stay::asking, false}, join_message(), now_ms, "join");
    return QVC_OK;
}

int GameClient::leave(uint64_t now_ms) {
    if (phase_.role == Role::none) return QVC_ERR_NOT_IN_ROOM;
    // The goodbyes go first: once the server has our LeaveRoom it relays nothing of ours.
    say_goodbyes(now_ms);
    // LeaveRoom has no answer; it is sent twice so that one loss does not leave
    // the slot behind until the server's timeout.
    const auto bytes = encode_leave_room(session_);
    outgoing.push({config_.server, bytes});
    outgoing.push({config_.server, bytes});
    leave_session_ = 0;
    end_stay(true, "leave");
    return QVC_OK;
}

std::vector<Outgoing> GameClient::farewell() {
    std::vector<Outgoing> out;
    if (phase_.role == Role::none) return out;
    outgoing.clear();
    leave(last_now_ms_);
    out.assign(outgoing.begin(), outgoing.end());
    outgoing.clear();
    return out;
}

int GameClient::reannounce(uint64_t now_ms) {
    if (!in_room()) return QVC_ERR_NOT_IN_ROOM;
    if (phase_.role != Role::host || !unlisted_ || reannouncing_) return QVC_ERR_UNSUPPORTED;
    // A new stay on the server (a new session), the same players and keys.
    session_ = random_u64(true);
    reannouncing_ = true;
    ask(Phase{Role::host, Stay::asking, false}, host_message(), now_ms, "re-announce");
    return QVC_OK;
}

int GameClient::list_rooms(uint16_t start, uint64_t now_ms) {
    if (list_out_) return QVC_ERR_BUSY;
    list_out_ = true;
    list_.bytes = encode_list_rooms(start);
    list_.sends = 0;
    transmit(list_, now_ms);
    return QVC_OK;
}

void GameClient::on_room_list(RoomList list, uint64_t now_ms) {
    if (!list_out_) return;
    room_list_ = std::move(list);
    list_out_ = false;
    server_answered(now_ms);
    emit(event(EventType::room_list));
}

void GameClient::send_keepalive(uint64_t now_ms) {
    if (phase_.role == Role::member) {
        ask(Phase{Role::member, Stay::asking, phase_.silent}, join_message(), now_ms, "keep-alive");
        return;
    }
    if (phase_.role != Role::host) return;
    // Every keep-alive is preceded by the check of our endpoint: a server
    // that restarted without our room (or forgot our endpoint) would take a
    // HostRoom for a new room, which the game did not ask for.
    send_endpoint_test(now_ms, true);
}

// A HostRoom from a new endpoint (our NAT gave us another port while we heard
// nothing) would open a second room. So after a silence the host first asks
// whether the server still knows this endpoint: a JoinRoom with another
// session and no code is ignored from a member's endpoint and refused from a
// stranger's. A refusal means we moved, and the JoinRoom of our own room with
// our session takes our place back (move_host). Without one, the keep-alive
// follows after HOST_TEST_WAIT_MS, and nothing else goes to the server meanwhile.
bool GameClient::host_silence(uint64_t now_ms) const {
    return silence_seen_ || now_ms - last_heard_any_ms_ > HOST_TEST_AFTER_MS;
}

void GameClient::send_endpoint_test(uint64_t now_ms, bool fresh) {
    JoinRoom test;
    test.session = session_ ^ (random_u64() | 1);
    test.game_version = config_.game_version;
    outgoing.push({config_.server, encode_join_room(test)});
    change(Phase{Role::host, Stay::testing, phase_.silent}, "endpoint check");
    endpoint_checked_ = true;
    membership_.bytes = host_message();
    if (fresh) membership_.sends = 0;
    membership_.next_send_ms = now_ms + HOST_TEST_WAIT_MS;
}

void GameClient::move_host(uint64_t now_ms) {
    JoinRoom m;
    m.session = session_;
    m.game_version = config_.game_version;
    m.join_code = room_code_;
    m.password_hash = settings_.password_hash;
    m.private_endpoints = private_endpoints_;
    ask(Phase{Role::host, Stay::moving, phase_.silent}, encode_join_room(m), now_ms, "endpoint unknown to the server");
}

void GameClient::refresh_membership(uint64_t now_ms) {
    if (!in_room() || unlisted_) return;
    // One refresh at a time and at most five a second; a refresh asked for
    // meanwhile follows at the next poll that allows it.
    if (membership_out() || (last_refresh_ms_ && now_ms - *last_refresh_ms_ < REFRESH_SPACING_MS)) {
        refresh_wanted_ = true;
        return;
    }
    refresh_wanted_ = false;
    last_refresh_ms_ = now_ms;
    send_keepalive(now_ms);
}

// The timers of an answer; the caller changes the phase.
void GameClient::server_answered(uint64_t now_ms) {
    last_answer_ms_ = now_ms;
    silence_seen_ = false;
    next_keepalive_ms_ = now_ms + config_.server_keepalive_ms;
}

void GameClient::run_membership(uint64_t now_ms) {
    if (!membership_out() || now_ms < membership_.next_send_ms) return;
    if (in_room()) {
        // The server stopped answering in the middle of a stay: perhaps our NAT
        // gave us a new port. Keep asking with the same session from the
        // current socket, which lets the server give our slot back.
        if (membership_.sends >= 2 && !phase_.silent) {
            change(Phase{phase_.role, phase_.stay, true}, "requests unanswered");
        }
        // Players connected to us keep the room alive without the server.
        if (now_ms - last_answer_ms_ > SERVER_GIVE_UP_MS && !peers_alive()) {
            end_stay(false, "server gone");
            Event e = event(EventType::room_gone);
            e.error = QVC_ERR_NO_ANSWER;
            emit(std::move(e));
            return;
        }
        // A HostRoom goes only right after a check of our endpoint, the first
        // after a silence and every repeat: the server may have restarted
        // without our room since the last one went, and would take it for a
        // new room. Players talking to us say nothing about the server.
        if (phase_.role == Role::host && !reannouncing_ &&
            (phase_.stay == Stay::asking || phase_.stay == Stay::testing)) {
            if (!endpoint_checked_ && (membership_.sends > 0 || host_silence(now_ms))) {
                send_endpoint_test(now_ms, false);
                return;
            }
            endpoint_checked_ = false;
        }
        transmit(membership_, now_ms);
        return;
    }
    if (membership_.sends < REQUEST_SENDS) {
        transmit(membership_, now_ms);
        return;
    }
    const int request = phase_.role == Role::hosting ? QVC_REQUEST_HOST : QVC_REQUEST_JOIN;
    leave_session_ = 0;
    change(Phase{}, "no answer");
    Event e = event(EventType::no_answer);
    e.error = QVC_ERR_NO_ANSWER;
    e.request = request;
    emit(std::move(e));
}

void GameClient::run_list(uint64_t now_ms) {
    if (!list_out_ || now_ms < list_.next_send_ms) return;
    if (list_.sends < REQUEST_SENDS) {
        transmit(list_, now_ms);
        return;
    }
    list_out_ = false;
    Event e = event(EventType::no_answer);
    e.error = QVC_ERR_NO_ANSWER;
    e.request = QVC_REQUEST_LIST;
    emit(std::move(e));
}

void GameClient::on_room_state(const RoomState& m, uint64_t now_ms) {
    if (phase_.role == Role::member) {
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
    if (phase_.role != Role::hosting && phase_.role != Role::host) return;
    if (m.status != ReplyCode::ok) {
        if (!membership_out()) return;
        leave_session_ = 0;
        if (reannouncing_) {
            become_unlisted(now_ms, "re-announce refused");
            Event e = event(EventType::refused);
            e.error = QVC_ERR_REFUSED;
            e.refusal = refusal_of(m.status);
            e.request = QVC_REQUEST_HOST;
            emit(std::move(e));
            return;
        }
        server_answered(now_ms);
        const bool was_host = phase_.role == Role::host;
        end_stay(false, "host refused");
        if (was_host) {
            Event gone = event(EventType::room_gone);
            gone.error = QVC_ERR_ROOM_GONE;
            emit(std::move(gone));
        }
        Event e = event(EventType::refused);
        e.error = QVC_ERR_REFUSED;
        e.refusal = refusal_of(m.status);
        e.request = QVC_REQUEST_HOST;
        emit(std::move(e));
        return;
    }
    bool opened = phase_.role == Role::hosting;
    if (phase_.role == Role::host && (m.room_code != room_code_ || m.room_id != room_id_)) {
        if (reannouncing_) {
            opened = true;
        } else {
            // The server did not know our room any more and our HostRoom opened
            // a new one, which nobody asked for: it is closed at once.
            outgoing.push({config_.server, encode_leave_room(session_)});
            if (peers_alive()) {
                become_unlisted(now_ms, "room unknown to the server");
                return;
            }
            end_stay(false, "room expired");
            Event gone = event(EventType::room_gone);
            gone.error = QVC_ERR_ROOM_GONE;
            emit(std::move(gone));
            return;
        }
    }
    if (phase_.role == Role::hosting) enter_room(m.room_id, settings_.password);
    reannouncing_ = false;
    unlisted_ = false;
    leave_session_ = 0;
    server_answered(now_ms);
    const bool moved = !opened && !(m.host_endpoint == public_endpoint_);
    change(Phase{Role::host, Stay::quiet, false}, opened ? "room open" : "room state");
    slot_ = 0;
    room_code_ = m.room_code;
    room_id_ = m.room_id;
    region_ = m.region;
    public_endpoint_ = m.host_endpoint;
    if (opened) {
        Event e = event(EventType::hosted);
        e.endpoint = public_endpoint_;
        emit(std::move(e));
    }
    if (moved) repunch_all(now_ms);
    set_members(m.members, now_ms, false);
}

void GameClient::on_join_reply(const JoinReply& m, uint64_t now_ms) {
    if (phase_.role == Role::host && phase_.stay == Stay::testing && m.result != ReplyCode::ok &&
        m.room_code.empty()) {
        move_host(now_ms);
        return;
    }
    if (phase_.role == Role::host && phase_.stay == Stay::moving && m.result != ReplyCode::ok) {
        // The move was refused (or we had not moved and the room is closed now).
        if (peers_alive()) {
            become_unlisted(now_ms, "move refused");
            return;
        }
        server_answered(now_ms);
        end_stay(false, "move refused");
        Event e = event(EventType::room_gone);
        if (m.result == ReplyCode::room_not_found) {
            e.error = QVC_ERR_ROOM_GONE;
        } else {
            e.error = QVC_ERR_REFUSED;
            e.refusal = refusal_of(m.result);
        }
        emit(std::move(e));
        return;
    }
    if (phase_.role != Role::joining && phase_.role != Role::member) return;
    if (!membership_out()) return;
    leave_session_ = 0;
    server_answered(now_ms);
    if (m.result != ReplyCode::ok) {
        const bool was_member = phase_.role == Role::member;
        if (was_member && peers_alive()) {
            become_unlisted(now_ms, "stay refused");
            return;
        }
        end_stay(false, was_member ? "stay refused" : "join refused");
        Event e = event(was_member ? EventType::room_gone : EventType::refused);
        if (was_member && m.result == ReplyCode::room_not_found) {
            e.error = QVC_ERR_ROOM_GONE;
        } else {
            e.error = QVC_ERR_REFUSED;
            e.refusal = refusal_of(m.result);
            e.request = QVC_REQUEST_JOIN;
        }
        emit(std::move(e));
        return;
    }
    const bool joined = phase_.role == Role::joining || m.room_id != room_id_ || m.slot != slot_;
    const bool moved = !joined && !(m.your_endpoint == public_endpoint_);
    if (joined && phase_.role == Role::member) peers_.clear();
    if (joined) enter_room(m.room_id, join_password_);
    change(Phase{Role::member, Stay::quiet, false}, joined ? "joined" : "stay answered");
    slot_ = m.slot;
    room_code_ = m.room_code;
    room_id_ = m.room_id;
    region_ = m.region;
    public_endpoint_ = m.your_endpoint;
    if (joined) {
        Event e = event(EventType::joined);
        e.slot = slot_;
        e.endpoint = public_endpoint_;
        emit(std::move(e));
    }
    if (moved) repunch_all(now_ms);
    std::vector<MemberEntry> members;
    members.reserve(m.members.size() + 1);
    members.push_back(MemberEntry{m.host_slot, m.host_endpoint, m.host_private_endpoints});
    members.insert(members.end(), m.members.begin(), m.members.end());
    set_members(members, now_ms, joined);
}

}  // namespace quorvane::client
