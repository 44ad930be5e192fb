// The state machine's frame: its phase and the one door every change of it
// passes through, the events, the dispatch of received datagrams and the timers.
#include "client/game_client.hpp"

#include <algorithm>

#include "protocol/framing.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::client {

const char* role_name(Role r) {
    switch (r) {
        case Role::none: return "none";
        case Role::hosting: return "hosting";
        case Role::joining: return "joining";
        case Role::host: return "host";
        case Role::member: return "member";
    }
    return "?";
}

const char* stay_name(Stay s) {
    switch (s) {
        case Stay::quiet: return "quiet";
        case Stay::asking: return "asking";
        case Stay::testing: return "testing";
        case Stay::moving: return "moving";
    }
    return "?";
}

std::string cut_utf8(std::string_view text, size_t cap) {
    if (text.size() <= cap) return std::string(text);
    // The text is longer than cap here, so text[end] exists. Cutting the bytes 61 C3 A9 at 2 finds
    // the continuation byte A9, steps back to the lead byte C3 and keeps only 61.
    size_t end = cap;
    // Step back over continuation bytes (10xxxxxx) so that no character is split.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The queues are sized from the parameter because config_ is declared after them and is not yet
// initialised at that point.
GameClient::GameClient(const ClientConfig& config)
    : events(config.event_queue), game_data(config.receive_queue_bytes), config_(config) {}

// The one door: the phase changes here and nowhere else. The server's
// silence in a room and its end are events of their own.
void GameClient::change(Phase next, const char* why) {
    const Phase before = phase_;
    if (before == next) return;
    phase_ = next;
    if (trace_) trace_(before, next, why);
    // Judged by the new phase, already stored: leaving a room while the server is silent clears
    // the flag without a server_back event.
    const bool room = in_room();
    if (!before.silent && next.silent && room) emit(event(EventType::server_silent));
    if (before.silent && !next.silent && room) {
        Event e = event(EventType::server_back);
        // A newly learned public endpoint must be stored before change is called, or this event
        // carries the old one.
        e.endpoint = public_endpoint_;
        emit(std::move(e));
    }
}

Event GameClient::event(EventType type) const {
    Event e;
    e.type = type;
    e.room_id = room_id_;
    e.room_code = room_code_;
    e.region = region_;
    return e;
}

void GameClient::set_private_endpoints(std::vector<Endpoint> list) {
    if (list.size() > MAX_ENDPOINTS) list.resize(MAX_ENDPOINTS);
    private_endpoints_ = std::move(list);
    // Existing peers get the shortened list too, from the member, since list has been moved from.
    for (auto& [slot, p] : peers_) p.link->set_own_private_endpoints(private_endpoints_);
}

void GameClient::heard(uint64_t now_ms) {
    // A datagram after a long gap: our NAT may have forgotten us meanwhile.
    if (now_ms - last_heard_any_ms_ > HOST_TEST_AFTER_MS) silence_seen_ = true;
    // Must follow the comparison. With 5000 stored, a datagram at 6200 is a gap of 1200 ms and
    // sets the flag; one at 6000 is exactly at the limit and does not.
    last_heard_any_ms_ = now_ms;
}

void GameClient::receive(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms) {
    last_now_ms_ = std::max(last_now_ms_, now_ms);
    if (sim_in_) {
        // Copied because the simulator may hold the datagram longer than the caller keeps its
        // buffer. The loop then takes whatever is due, perhaps nothing or older datagrams; poll
        // picks up the rest later.
        sim_in_->push({from, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0}, now_ms);
        SimDatagram d;
        while (sim_in_->pop(now_ms, d)) receive_now(d.peer, d.bytes, now_ms);
    } else {
        receive_now(from, bytes, now_ms);
    }
    // Acknowledgements and whatever the news let go.
    flush_links(now_ms);
    run_simulator(now_ms);
}

void GameClient::receive_now(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms) {
    if (from == config_.server) {
        const auto type = peek_message_type(bytes);
        if (!type) {
            ++malformed_;
            return;
        }
        // Comes before decoding, so even a reply with a broken body ends the silence once its type
        // is readable, and the handlers below see silence_seen_ up to date.
        heard(now_ms);
        // A malformed answer is counted and dropped as if it had never come.
        bool decoded = true;
        switch (*type) {
            case MessageType::RoomState:
                if (const auto m = decode_room_state(bytes)) on_room_state(*m, now_ms);
                else decoded = false;
                break;
            case MessageType::JoinReply:
                if (const auto m = decode_join_reply(bytes)) on_join_reply(*m, now_ms);
                else decoded = false;
                break;
            case MessageType::RoomList:
                if (auto m = decode_room_list(bytes)) on_room_list(std::move(*m), now_ms);
                else decoded = false;
                break;
            case MessageType::RelayDeliver:
                if (const auto m = decode_relay_deliver(bytes)) on_relay_deliver(*m, now_ms);
                else decoded = false;
                break;
            // A readable type without a case here is ignored and not counted as malformed.
            default: break;
        }
        if (!decoded) ++malformed_;
        return;
    }
    on_peer(from, bytes, now_ms);
}

uint64_t GameClient::poll(uint64_t now_ms) {
    last_now_ms_ = std::max(last_now_ms_, now_ms);
    if (sim_in_) {
        SimDatagram d;
        while (sim_in_->pop(now_ms, d)) receive_now(d.peer, d.bytes, now_ms);
    }
    if (in_room()) {
        // Any path other than direct, none included, is drained as relay.
        for (auto& [slot, p] : peers_) drain(p, p.path() == Path::direct ? Path::direct : Path::relay);
    }
    if (in_room() && phase_.stay == Stay::quiet && !unlisted_ && now_ms >= next_keepalive_ms_) send_keepalive(now_ms);
    if (refresh_wanted_) refresh_membership(now_ms);
    run_membership(now_ms);
    run_list(now_ms);
    if (in_room()) run_peers(now_ms);
    // Checked after run_peers, so that players dropped in this same call no longer count.
    if (in_room() && unlisted_ && !peers_alive() && !reannouncing_) {
        // Unlisted, and the last player is gone: there is no room left.
        end_stay(false, "room unlisted and empty");
        Event e = event(EventType::room_gone);
        e.error = QVC_ERR_ROOM_GONE;
        emit(std::move(e));
    }
    // At most a second ahead; each pending deadline can only bring it closer. At 10000 with a
    // resend due at 10400, the 11000 becomes 10400.
    uint64_t next = now_ms + 1000;
    if (membership_out()) next = std::min(next, membership_.next_send_ms);
    if (list_out_) next = std::min(next, list_.next_send_ms);
    // The same conditions as for sending above. Without them, an overdue keep-alive that may not
    // go out would pull the wake-up to now on every call and keep the caller spinning.
    if (in_room() && phase_.stay == Stay::quiet && !unlisted_) next = std::min(next, next_keepalive_ms_);
    if (refresh_wanted_ && !membership_out() && last_refresh_ms_) {
        next = std::min(next, *last_refresh_ms_ + REFRESH_SPACING_MS);
    }
    next = next_peer_wakeup(next, now_ms);
    flush_links(now_ms);
    run_simulator(now_ms);
    next = next_link_wakeup(next, now_ms);
    // An overdue deadline becomes now, so the caller never gets a time in the past.
    return std::max(next, now_ms);
}

Path GameClient::path_to(uint8_t slot, Endpoint* endpoint) const {
    auto it = peers_.find(slot);
    if (it == peers_.end()) return Path::none;
    // Written for every known slot, whatever its path, so callers must check for Path::direct
    // before using it. An unknown slot leaves it untouched.
    if (endpoint) *endpoint = it->second.link->direct();
    return it->second.path();
}

std::vector<uint8_t> GameClient::peer_slots() const {
    std::vector<uint8_t> slots;
    for (const auto& [slot, p] : peers_) slots.push_back(slot);
    return slots;
}

std::optional<LinkFigures> GameClient::link_figures(uint8_t slot) const {
    auto it = peers_.find(slot);
    if (it == peers_.end()) return std::nullopt;
    LinkFigures f = it->second.figures;
    f.path = it->second.path();
    // No time is passed in, so the figures are as of the latest time the client was given.
    f.link = it->second.channels->stats(last_now_ms_);
    const PeerSession& s = it->second.link->session();
    // One figure for both kinds of drop: 3 unauthenticated and 2 malformed packets show as 5.
    f.dropped_unauthenticated = s.dropped_unauthenticated() + s.malformed();
    f.dropped_replayed = s.dropped_replayed();
    return f;
}

}  // namespace quorvane::client
