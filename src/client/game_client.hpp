#pragma once
// The client's state machine: datagrams and the time in, datagrams to send,
// events and game data out. It never touches a socket or a clock; the C API
// (quorvane_client.h) wraps it, and tests drive it with chosen times.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "protocol/peer_wire.hpp"
#include "client/relay_budget.hpp"
#include "net/endpoint.hpp"
#include "protocol/messages.hpp"

namespace quorvane::client {

struct ClientConfig {
    Endpoint server;
    uint32_t game_version = 0;
    uint64_t seed = 1;
    uint32_t server_keepalive_ms = 15000;  // a quarter of the server's 60 s silence limits
    uint32_t path_keepalive_ms = 15000;    // below common NAT UDP mapping timeouts (30 s and more)
    uint32_t punch_window_ms = 1500;       // no two-way answer by then: relay
    RelayLimits relay;
};

// Timing of the punch-through, in milliseconds.
inline constexpr uint64_t PUNCH_GUARD_MS = 100;      // primers first, full probes after this
inline constexpr uint64_t PUNCH_WAIT_MS = 400;       // a newcomer waits this long for an old member's probe
inline constexpr uint64_t PROBE_INTERVAL_MS = 50;
inline constexpr int PRIMER_TTL = 2;                 // leaves our NAT, dies before the peer's router
inline constexpr uint64_t REFRESH_SPACING_MS = 200;  // at most five membership refreshes a second
// Retries of control requests: the delays before each repeat.
inline constexpr uint64_t RETRY_DELAYS_MS[] = {500, 1000, 2000};
inline constexpr int REQUEST_SENDS = 4;              // a host, join or list request is sent at most this often
inline constexpr uint64_t RETRY_CAP_MS = 2000;       // keep-alives in a room keep being repeated at this spacing
inline constexpr uint64_t SERVER_GIVE_UP_MS = 60000; // the server's default member and host silence limit
// A host that heard nothing from anyone this long checks that the server still
// knows its endpoint before its next keep-alive, and waits this long for a refusal.
inline constexpr uint64_t HOST_TEST_AFTER_MS = 1000;
inline constexpr uint64_t HOST_TEST_WAIT_MS = 300;

enum class EventType : int {
    hosted = 1, joined, refused, room_list, player_joined, player_left, path, throttled, room_gone,
    server_silent, server_back, left,
};
enum class Path : int { none = 0, direct = 1, relay = 2 };

// Library error codes beyond the server's ReplyCode values 1 to 8.
enum class ClientError : int {
    ok = 0, unknown_refusal = 9, no_answer, not_in_room, bad_argument, no_such_player, too_large, throttled,
    room_gone, nothing, buffer_too_small, socket,
};
const char* error_text(int code);

struct Event {
    EventType type = EventType::hosted;
    int error = 0;
    Path path = Path::none;
    uint8_t slot = 0;
    Endpoint endpoint;
    uint64_t room_id = 0;
    std::string room_code;
    std::string region;
};

struct Outgoing {
    Endpoint to;
    std::vector<uint8_t> bytes;
    int ttl = 0;  // 0: the system default
};

struct GameDatagram {
    uint8_t from_slot = 0;
    Path path = Path::none;
    std::vector<uint8_t> payload;
};

// What the game asks for when it hosts; the session, version and private
// endpoints are the client's own.
struct RoomSettings {
    uint8_t flags = 0x05;
    uint8_t mode = 0;
    uint8_t player_count = 1;
    uint8_t max_players = 2;
    uint64_t password_hash = 0;
    std::string title, map, details;
    std::vector<uint8_t> houses;
};

// Cuts UTF-8 text to at most `cap` bytes without splitting a character.
std::string cut_utf8(std::string_view text, size_t cap);

class GameClient {
public:
    explicit GameClient(const ClientConfig& config);

    void set_private_endpoints(std::vector<Endpoint> list);
    int host(const RoomSettings& settings, uint64_t now_ms);
    int join(std::string_view join_code, uint64_t password_hash, uint64_t now_ms);
    int leave(uint64_t now_ms);
    int list_rooms(uint16_t start, uint64_t now_ms);

    // One received datagram; `from` is its source as the socket saw it.
    void receive(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms);
    // Runs the timers; returns when it wants to run again.
    uint64_t poll(uint64_t now_ms);
    // Game data to one slot, or to every other player with slot 255.
    int send(uint8_t to_slot, std::span<const uint8_t> payload, uint64_t now_ms);

    std::deque<Outgoing> outgoing;
    std::deque<Event> events;
    std::deque<GameDatagram> game_data;

    bool in_room() const { return role_ == Role::host || role_ == Role::member; }
    uint8_t my_slot() const { return slot_; }
    uint64_t session() const { return session_; }
    const RoomList& room_list() const { return room_list_; }
    // The path to a member and, when direct, its endpoint.
    Path path_to(uint8_t slot, Endpoint* endpoint = nullptr) const;
    std::vector<uint8_t> peer_slots() const;

private:
    enum class Role { none, hosting, joining, host, member };

    struct Request {
        bool active = false;
        std::vector<uint8_t> bytes;
        uint64_t next_send_ms = 0;
        int sends = 0;
        bool in_room = false;  // a keep-alive or refresh: repeated until the server answers
    };

    struct Peer {
        uint8_t slot = 0;
        Endpoint public_endpoint;
        std::vector<Endpoint> private_endpoints;
        Path path = Path::none;
        Endpoint direct;
        bool punching = false;
        uint32_t token = 0;
        uint64_t probes_from_ms = 0;
        uint64_t next_probe_ms = 0;
        uint64_t punch_deadline_ms = 0;
        uint64_t last_heard_ms = 0;
        uint64_t next_keepalive_ms = 0;
        RelayBudget budget;
        bool throttled = false;
    };

    void send_request(Request& r, std::vector<uint8_t> bytes, bool in_room, uint64_t now_ms);
    void transmit(Request& r, uint64_t now_ms);
    void run_request(Request& r, bool membership, uint64_t now_ms);
    void send_keepalive(uint64_t now_ms);
    void move_host(uint64_t now_ms);
    bool host_silence(uint64_t now_ms) const;
    void send_endpoint_test(uint64_t now_ms);
    void heard(uint64_t now_ms);
    std::vector<uint8_t> host_message() const;
    std::vector<uint8_t> join_message() const;
    void leave_room_state(bool say_left);
    void server_answered(uint64_t now_ms);

    void on_room_state(const RoomState& m, uint64_t now_ms);
    void on_join_reply(const JoinReply& m, uint64_t now_ms);
    void on_relay_deliver(const RelayDeliver& d, uint64_t now_ms);
    void on_peer(const Endpoint& from, const PeerMessage& m, uint64_t now_ms);

    void set_members(const std::vector<MemberEntry>& members, uint64_t now_ms, bool newcomer);
    void start_punch(Peer& p, uint64_t now_ms, bool wait_for_them);
    void send_probes(Peer& p, int ttl_public);
    void set_path(Peer& p, Path path, const Endpoint& direct);
    void run_peer(Peer& p, uint64_t now_ms);
    bool introduced(const Peer& p, const Endpoint& e) const;
    int send_to(Peer& p, std::span<const uint8_t> payload, uint64_t now_ms);
    void refresh_membership(uint64_t now_ms);
    void emit(EventType type, int error = 0, uint8_t slot = 0);
    uint64_t new_session();

    ClientConfig config_;
    std::mt19937_64 rng_;
    std::vector<Endpoint> private_endpoints_;
    Role role_ = Role::none;
    uint64_t session_ = 0;
    uint64_t leave_session_ = 0;  // the stay we are moving out of, until the new one is answered
    RoomSettings settings_;
    std::string join_code_;
    uint64_t password_hash_ = 0;
    std::string room_code_;
    std::string region_;
    uint64_t room_id_ = 0;
    uint8_t slot_ = 0;
    Endpoint public_endpoint_;
    Request membership_;
    Request list_;
    RoomList room_list_;
    uint64_t next_keepalive_ms_ = 0;
    uint64_t last_refresh_ms_ = 0;
    bool refreshed_once_ = false;
    bool refresh_wanted_ = false;
    bool server_silent_ = false;
    uint64_t last_answer_ms_ = 0;
    uint64_t last_heard_any_ms_ = 0;  // the last valid datagram from the server or a player
    bool host_moving_ = false;        // the membership request is the JoinRoom that moves the host
    bool endpoint_test_ = false;      // the host asked whether the server still knows its endpoint
    bool silence_seen_ = false;       // a gap in what we heard since the server last answered
    uint64_t endpoint_test_ms_ = 0;
    std::map<uint8_t, Peer> peers_;
};

}  // namespace quorvane::client
