#include "client/peer_connection.hpp"

#include <algorithm>

namespace quorvane::client {

namespace {

bool usable(const Endpoint& e) { return e.address != 0 && e.port != 0; }

}  // namespace

PeerConnection::PeerConnection(const RoomKeys& mine, uint64_t room_id, uint8_t my_slot, uint8_t peer_slot,
                               std::string_view password, const PeerTiming& timing, uint64_t now_ms)
    : mine_(mine), room_id_(room_id), timing_(timing), session_(room_id, my_slot, peer_slot, password) {
    last_heard_ms_ = now_ms;
    last_sent_ms_ = now_ms;
    send_hello(now_ms);
}

// ---- the exchange of keys ------------------------------------------------------------

void PeerConnection::send_hello(uint64_t now_ms) {
    PeerHello h;
    h.from_slot = session_.my_slot();
    h.to_slot = session_.peer_slot();
    h.room_id = room_id_;
    h.public_key = mine_.public_key();
    const auto bytes = encode_hello(h);
    out.push_back({true, Endpoint{}, 0, false, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    const size_t i = std::min<size_t>(static_cast<size_t>(hellos_), std::size(HELLO_RETRY_MS) - 1);
    next_hello_ms_ = now_ms + HELLO_RETRY_MS[i];
    ++hellos_;
    last_hello_ms_ = now_ms;
    hello_sent_ = true;
}

void PeerConnection::on_hello(const PeerHello& hello, uint64_t now_ms) {
    if (gone_ || hello.room_id != room_id_ || hello.from_slot != session_.peer_slot() ||
        hello.to_slot != session_.my_slot()) {
        return;
    }
    const bool had_keys = session_.has_keys();
    // Only the first key counts: a different one later is not the peer's.
    if (!session_.set_peer_key(mine_, hello.public_key)) return;
    if (!had_keys) {
        keys_agreed(now_ms);
        return;
    }
    // A repeat: the peer has not yet opened anything of ours. Answer, at a
    // bounded rate, with a sealed keep-alive and, while we are not confirmed
    // either, our hello (ours may have been lost).
    if (!session_.confirmed() && now_ms - last_hello_ms_ >= HELLO_ANSWER_SPACING_MS) send_hello(now_ms);
    if (!confirm_sent_ || now_ms - last_confirm_ms_ >= HELLO_ANSWER_SPACING_MS) {
        send_sealed(SealedKind::keepalive, {}, true, Endpoint{}, 0, now_ms);
        confirm_sent_ = true;
        last_confirm_ms_ = now_ms;
    }
}

void PeerConnection::keys_agreed(uint64_t now_ms) {
    // The peer may not have our key yet: our hello goes with the first confirmation.
    if (!session_.confirmed()) send_hello(now_ms);
    send_sealed(SealedKind::keepalive, {}, true, Endpoint{}, 0, now_ms);
    confirm_sent_ = true;
    last_confirm_ms_ = now_ms;
    while (!pending_.empty()) {
        const auto packet = std::move(pending_.front());
        pending_.pop_front();
        send_sealed(SealedKind::data, packet, via_relay(), direct_, 0, now_ms);
    }
    if (punching_ && now_ms >= probes_from_ms_) next_probe_ms_ = now_ms;
}

// ---- sending -----------------------------------------------------------------------------

void PeerConnection::send_sealed(SealedKind kind, std::span<const uint8_t> body, bool relay, const Endpoint& to,
                                 int ttl, uint64_t now_ms) {
    PeerSend s;
    s.relay = relay;
    s.to = relay ? Endpoint{} : to;
    s.ttl = ttl;
    s.game = kind == SealedKind::data;
    s.bytes.resize(body.size() + SEAL_OVERHEAD);
    s.bytes.resize(session_.seal(kind, body, s.bytes));
    if (s.bytes.empty()) return;
    out.push_back(std::move(s));
    last_sent_ms_ = now_ms;
}

bool PeerConnection::send_data(std::span<const uint8_t> packet, uint64_t now_ms) {
    if (gone_) return false;
    if (!session_.has_keys()) {
        if (pending_.size() >= MAX_PENDING_PACKETS) return false;
        pending_.emplace_back(packet.begin(), packet.end());
        return true;
    }
    send_sealed(SealedKind::data, packet, via_relay(), direct_, 0, now_ms);
    return true;
}

void PeerConnection::say_goodbye(uint64_t now_ms) {
    if (gone_) return;
    for (int i = 0; i < 2; ++i) send_sealed(SealedKind::goodbye, {}, via_relay(), direct_, 0, now_ms);
    gone_ = true;
}

// ---- punch-through -----------------------------------------------------------------------

void PeerConnection::introduce(const Endpoint& public_endpoint, const std::vector<Endpoint>& private_endpoints,
                               bool wait_for_them, uint64_t now_ms) {
    public_ = public_endpoint;
    private_.clear();
    for (const Endpoint& e : private_endpoints) {
        if (usable(e) && !(e == public_) && std::find(private_.begin(), private_.end(), e) == private_.end()) {
            private_.push_back(e);
        }
    }
    start_punch(wait_for_them, now_ms);
}

void PeerConnection::repunch(uint64_t now_ms) { start_punch(false, now_ms); }

void PeerConnection::start_punch(bool wait_for_them, uint64_t now_ms) {
    if (gone_) return;
    punching_ = true;
    // Probes are sealed, so the token only tells one round of probes from
    // another; it need not be unpredictable.
    ++token_;
    set_path(PeerPath::none, Endpoint{});
    // The primer opens our own NAT's mapping towards the peer's public
    // endpoint without reaching the peer's router, so that an early datagram
    // of ours cannot make that router bind the peer to another port. Its
    // content never arrives: before the keys it is our hello.
    if (usable(public_)) {
        if (session_.has_keys()) {
            send_probe(public_, PRIMER_TTL, now_ms);
        } else {
            PeerHello h;
            h.from_slot = session_.my_slot();
            h.to_slot = session_.peer_slot();
            h.room_id = room_id_;
            h.public_key = mine_.public_key();
            const auto bytes = encode_hello(h);
            out.push_back({false, public_, PRIMER_TTL, false, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        }
    }
    if (session_.has_keys()) {
        for (const Endpoint& e : private_) send_probe(e, 0, now_ms);
    }
    probes_from_ms_ = now_ms + (wait_for_them ? PUNCH_WAIT_MS : PUNCH_GUARD_MS);
    next_probe_ms_ = probes_from_ms_;
    punch_deadline_ms_ = now_ms + timing_.punch_window_ms + (wait_for_them ? PUNCH_WAIT_MS : 0);
}

void PeerConnection::send_probe(const Endpoint& to, int ttl, uint64_t now_ms) {
    const auto body = encode_probe_body({token_, to});
    send_sealed(SealedKind::probe, body, false, to, ttl, now_ms);
}

void PeerConnection::send_probes(uint64_t now_ms) {
    if (usable(public_)) send_probe(public_, 0, now_ms);
    for (const Endpoint& e : private_) send_probe(e, 0, now_ms);
    for (const Endpoint& e : learned_) {
        if (!(e == public_) && std::find(private_.begin(), private_.end(), e) == private_.end()) send_probe(e, 0, now_ms);
    }
}

bool PeerConnection::candidate(const Endpoint& e) const {
    return e == public_ || std::find(private_.begin(), private_.end(), e) != private_.end() ||
           std::find(learned_.begin(), learned_.end(), e) != learned_.end();
}

// A probe comes straight from the peer's socket: over the internet from its
// public endpoint, and over a LAN, to one of our private endpoints, from one
// of its private ones. (From the path it was already taken.) An endpoint the
// peer was only seen at is not enough: a copy sent from there is what it
// would look like too.
bool PeerConnection::probe_valid_from(const ProbeBody& probe, const Endpoint& from) const {
    if (from == public_) return true;
    const bool to_private = std::find(own_private_.begin(), own_private_.end(), probe.to) != own_private_.end();
    return to_private && std::find(private_.begin(), private_.end(), from) != private_.end();
}

// An authenticated datagram of the peer from an endpoint that is not our
// path: the peer can reach us from there, so we probe it; only a sealed
// answer from it moves the path. At most a few such endpoints are kept.
void PeerConnection::learn(const Endpoint& from, uint64_t now_ms) {
    if (!usable(from)) return;
    const auto it = std::find(learned_.begin(), learned_.end(), from);
    if (it == learned_.end()) {
        if (learned_.size() >= MAX_LEARNED_ENDPOINTS) {
            learned_.erase(learned_.begin());
            learned_probe_ms_.erase(learned_probe_ms_.begin());
        }
        learned_.push_back(from);
        learned_probe_ms_.push_back(now_ms);
    } else {
        uint64_t& last = learned_probe_ms_[static_cast<size_t>(it - learned_.begin())];
        if (now_ms - last < PROBE_INTERVAL_MS) return;
        last = now_ms;
    }
    send_probe(from, 0, now_ms);
}

void PeerConnection::set_path(PeerPath path, const Endpoint& direct) {
    if (path_ == path && (path != PeerPath::direct || direct_ == direct)) return;
    path_ = path;
    direct_ = path == PeerPath::direct ? direct : Endpoint{};
    notes.push_back(PeerNote::path);
}

uint64_t PeerConnection::path_lost_ms() const {
    return 2ull * std::min(timing_.path_keepalive_ms, timing_.peer_keepalive_ms) + 500;
}

// ---- receiving ----------------------------------------------------------------------------

std::optional<std::span<const uint8_t>> PeerConnection::on_sealed(std::span<const uint8_t> datagram, bool via_relay,
                                                                  const Endpoint& from, uint64_t now_ms) {
    if (gone_) return std::nullopt;
    if (opened_.size() < datagram.size()) opened_.resize(datagram.size());
    const bool on_path = !via_relay && path_ == PeerPath::direct && from == direct_;
    const auto m = session_.open(datagram, opened_, via_relay || on_path);
    if (!m) return std::nullopt;
    if (!via_relay && !on_path) {
        // A probe or an answer counts only from an endpoint it is valid for;
        // a copy sent from anywhere else must not use up the counter of the
        // original, nor be answered, nor keep the peer alive.
        const bool answer = m->kind == SealedKind::answer;
        const bool probe = m->kind == SealedKind::probe;
        if ((answer && !(decode_probe_body(m->body)->to == from)) ||
            (probe && !probe_valid_from(*decode_probe_body(m->body), from))) {
            session_.refuse();
            // The peer itself may be there (its NAT gave it another port): a
            // probe of ours finds out, and only its answer moves the path.
            // (Its private endpoints are probed while punching anyway.)
            if (probe && std::find(private_.begin(), private_.end(), from) == private_.end()) learn(from, now_ms);
            return std::nullopt;
        }
        session_.commit(m->counter);
    }
    last_heard_ms_ = now_ms;
    checking_server_ = false;
    if (!was_secure_) {
        was_secure_ = true;
        notes.push_back(PeerNote::secure);
    }
    if (on_path) {
        last_direct_heard_ms_ = now_ms;
    } else if (!via_relay && m->kind != SealedKind::answer) {
        learn(from, now_ms);
    }
    switch (m->kind) {
        case SealedKind::probe: {
            if (via_relay) break;
            const auto probe = decode_probe_body(m->body);
            send_sealed(SealedKind::answer, encode_probe_body(*probe), false, from, 0, now_ms);
            if (punching_ && probes_from_ms_ > now_ms) {
                // The peer has opened its side: probe at once.
                probes_from_ms_ = now_ms;
                next_probe_ms_ = now_ms;
            }
            break;
        }
        case SealedKind::answer: {
            if (via_relay) break;
            const auto answer = decode_probe_body(m->body);
            // The answer names the endpoint our probe went to: only from that
            // very endpoint, and only one we probed, is it a path.
            if (answer->token != token_ || !(answer->to == from) || !candidate(from)) break;
            // Once direct, the first answer of the round has decided; only an
            // endpoint the peer reached us from can take over (it moved).
            if (path_ == PeerPath::direct && !(from == direct_) &&
                std::find(learned_.begin(), learned_.end(), from) == learned_.end()) {
                break;
            }
            punching_ = false;
            set_path(PeerPath::direct, from);
            last_direct_heard_ms_ = now_ms;
            next_path_probe_ms_ = now_ms + timing_.path_keepalive_ms;
            break;
        }
        case SealedKind::keepalive: break;
        case SealedKind::data: return m->body;
        case SealedKind::goodbye:
            gone_ = true;
            notes.push_back(PeerNote::left);
            break;
    }
    return std::nullopt;
}

// ---- timers ---------------------------------------------------------------------------------

void PeerConnection::poll(uint64_t now_ms, bool relay_usable) {
    if (gone_) return;
    if (!session_.confirmed() && now_ms >= next_hello_ms_) send_hello(now_ms);
    if (punching_) {
        if (now_ms >= punch_deadline_ms_) {
            punching_ = false;
            set_path(PeerPath::relay, Endpoint{});
        } else if (session_.has_keys() && now_ms >= next_probe_ms_) {
            send_probes(now_ms);
            next_probe_ms_ = now_ms + PROBE_INTERVAL_MS;
        }
    } else if (path_ == PeerPath::direct) {
        if (now_ms >= next_path_probe_ms_) {
            send_probe(direct_, 0, now_ms);
            next_path_probe_ms_ = now_ms + timing_.path_keepalive_ms;
        }
        if (now_ms - last_direct_heard_ms_ > path_lost_ms()) {
            // The mapping is gone: punch again (data uses the relay
            // meanwhile) and ask the server where the peer is now.
            start_punch(false, now_ms);
            notes.push_back(PeerNote::refresh);
        }
    }
    if (session_.has_keys() && now_ms - last_sent_ms_ >= timing_.peer_keepalive_ms) {
        send_sealed(SealedKind::keepalive, {}, via_relay(), direct_, 0, now_ms);
    }
    if (now_ms - last_heard_ms_ > timing_.peer_timeout_ms) {
        if (via_relay() && !relay_usable) {
            // Through the relay, silence may be the server's: find out first.
            if (!checking_server_) notes.push_back(PeerNote::check_server);
            checking_server_ = true;
            return;
        }
        gone_ = true;
        notes.push_back(PeerNote::timed_out);
    }
}

uint64_t PeerConnection::next_wakeup(uint64_t now_ms) const {
    if (gone_) return UINT64_MAX;
    uint64_t next = last_heard_ms_ + timing_.peer_timeout_ms + 1;
    if (!session_.confirmed()) next = std::min(next, next_hello_ms_);
    if (session_.has_keys()) next = std::min(next, last_sent_ms_ + timing_.peer_keepalive_ms);
    if (punching_) {
        next = std::min(next, punch_deadline_ms_);
        if (session_.has_keys()) next = std::min(next, next_probe_ms_);
    } else if (path_ == PeerPath::direct) {
        next = std::min({next, next_path_probe_ms_, last_direct_heard_ms_ + path_lost_ms() + 1});
    }
    return std::max(next, now_ms);
}

}  // namespace quorvane::client
