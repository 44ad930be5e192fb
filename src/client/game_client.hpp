#pragma once
// The client's state machine: datagrams and the time in, datagrams to send,
// events and game data out. It never touches a socket or a clock; the C API
// (quorvane_client.h) wraps it, and tests drive it with chosen times.
//
// Its code is split by concern:
//   game_client.cpp  the phase and its one door (change), events, dispatch
//                    of received datagrams, the timers (poll), figures;
//   requests.cpp     the requests to the server: host, join, leave, list,
//                    keep-alives, retries, the host's endpoint check and move;
//   peers.cpp        the other players: membership lists, and the traffic of
//                    each pair's PeerConnection (keys, sealed probes, the
//                    path, keep-alives, timeout, goodbye) to and from the wire;
//   game_data.cpp    the game's own data on whichever path: send and receive.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/peer_connection.hpp"
#include "client/link.hpp"
#include "client/link_simulator.hpp"
#include "client/queues.hpp"
#include "client/relay_budget.hpp"
#include "net/endpoint.hpp"
#include "protocol/messages.hpp"

namespace quorvane::client {

inline constexpr size_t MAX_CHANNELS = 8;

struct ClientConfig {
    Endpoint server;
    uint32_t game_version = 0;
    uint32_t server_keepalive_ms = 15000;  // a quarter of the server's 60 s silence limits
    uint32_t path_keepalive_ms = 15000;    // below common NAT UDP mapping timeouts (30 s and more)
    uint32_t punch_window_ms = 1500;       // no two-way answer by then: relay
    RelayLimits relay;
    uint32_t event_queue = 1024;               // events
    uint32_t receive_queue_bytes = 4u << 20;   // received messages waiting, all peers
    uint32_t send_queue_bytes = 2u << 20;      // game data waiting to be sent, per peer
    uint32_t peer_timeout_ms = 5000;
    uint32_t peer_keepalive_ms = 1000;
    uint32_t max_datagram = 1200;
    std::array<uint8_t, MAX_CHANNELS> channel_kind = {0, 1, 2, 1, 1, 1, 1, 1};
};

// (The punch-through's timing is in peer_connection.hpp.)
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
inline constexpr uint8_t ALL_SLOTS = 255;
inline constexpr size_t MAX_PENDING_HELLOS = 16;
inline constexpr uint64_t REPUNCH_WITHOUT_RELAY_MS = 3000;  // punch again this often while the relay is away     // hellos of slots not yet introduced, kept until they are

// What the game asks for when it hosts; the session, version and private
// endpoints are the client's own.
struct RoomSettings {
    uint8_t flags = 0x05;
    uint8_t mode = 0;
    uint8_t player_count = 1;
    uint8_t max_players = 2;
    uint64_t password_hash = 0;
    std::string password;  // as text: the keys between the players are bound to it
    std::string title, map, details;
    std::vector<uint8_t> houses;
};

// Cuts UTF-8 text to at most `cap` bytes without splitting a character.
std::string cut_utf8(std::string_view text, size_t cap);

// Where the client stands. Every change goes through GameClient::change.
enum class Role : uint8_t {
    none,     // in no room
    hosting,  // our HostRoom is out; the room is not open yet
    joining,  // our JoinRoom is out; we are not in the room yet
    host,     // we host an open room
    member,   // we are in another player's room
};
// What is asked of the server in a room (host or member).
enum class Stay : uint8_t {
    quiet,    // nothing: the keep-alive timer runs
    asking,   // a keep-alive, refresh or update is out (hosting and joining: the request)
    testing,  // host, after a silence: asked whether the server still knows our endpoint;
              // the keep-alive follows when no refusal came
    moving,   // host: the server did not know our endpoint; our JoinRoom of our own room
              // takes our place back
};
struct Phase {
    Role role = Role::none;
    Stay stay = Stay::quiet;
    bool silent = false;  // the server stopped answering in the room (SERVER_SILENT was given)
    friend bool operator==(const Phase&, const Phase&) = default;
};
const char* role_name(Role r);
const char* stay_name(Stay s);

// The per-link figures that exist today (qvc_link_stats).
struct LinkFigures {
    Path path = Path::none;
    uint64_t datagrams_sent = 0;
    uint64_t datagrams_received = 0;
    uint64_t throttled = 0;
    uint64_t dropped_unauthenticated = 0;
    uint64_t dropped_replayed = 0;
    LinkStats link;  // the channels' own figures
};

class GameClient {
public:
    explicit GameClient(const ClientConfig& config);

    void set_private_endpoints(std::vector<Endpoint> list);
    // Each returns 0 or a QVC_ERR_* value.
    int host(const RoomSettings& settings, uint64_t now_ms);
    // `password`: the text behind password_hash; the keys between the players are bound to it.
    int join(std::string_view join_code, uint64_t password_hash, uint64_t now_ms, std::string_view password = {});
    // Leaves: a sealed goodbye to every peer, then LeaveRoom.
    int leave(uint64_t now_ms);
    // The client is about to be freed: what leave() sends (the sealed
    // goodbyes on each player's path, then the LeaveRoom), handed back for
    // the caller to send at once, outside the simulator. Whatever else was
    // waiting is dropped. Nothing outside a room, and nothing a second time.
    std::vector<Outgoing> farewell();
    // The host of a room the server no longer knows opens it again, with a
    // new code; the players in it stay connected.
    int reannounce(uint64_t now_ms);
    int list_rooms(uint16_t start, uint64_t now_ms);

    // One received datagram; `from` is its source as the socket saw it.
    void receive(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms);
    // Runs the timers; returns when it wants to run again.
    uint64_t poll(uint64_t now_ms);
    // Game data to one slot, or to every other player with ALL_SLOTS, on a channel.
    int send(uint8_t to_slot, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms);
    // The network simulator on everything sent and received; nullptr turns it off.
    void set_simulator(const SimulatorSettings* settings);
    // The datagrams ready for the socket: `outgoing` itself, or what has
    // come through the simulator.
    OutgoingQueue& wire() { return sim_out_ ? sim_ready_ : outgoing; }

    OutgoingQueue outgoing;
    EventQueue events;
    MessageQueue game_data;

    const Phase& phase() const { return phase_; }
    bool in_room() const { return phase_.role == Role::host || phase_.role == Role::member; }
    uint8_t my_slot() const { return slot_; }
    uint64_t session() const { return session_; }
    const RoomList& room_list() const { return room_list_; }
    // The path to a member and, when direct, its endpoint.
    Path path_to(uint8_t slot, Endpoint* endpoint = nullptr) const;
    std::vector<uint8_t> peer_slots() const;
    std::optional<LinkFigures> link_figures(uint8_t slot) const;
    uint64_t malformed() const { return malformed_; }
    uint64_t from_strangers() const { return from_strangers_; }
    // The server no longer knows our room; the players stay connected.
    bool unlisted() const { return unlisted_; }

    // Called at every change of phase, with what caused it (for tests and debugging).
    using Trace = std::function<void(const Phase& from, const Phase& to, const char* why)>;
    void set_trace(Trace trace) { trace_ = std::move(trace); }

private:
    struct Request {
        std::vector<uint8_t> bytes;
        uint64_t next_send_ms = 0;
        int sends = 0;
    };

    struct Peer {
        uint8_t slot = 0;
        uint64_t room_id = 0;  // the room it was introduced in (ours, or the one before a re-announce)
        Endpoint public_endpoint;
        std::vector<Endpoint> private_endpoints;
        std::unique_ptr<PeerConnection> link;
        std::unique_ptr<PeerLink> channels;  // the game's messages: channels, acknowledgements, retransmission
        bool throttled = false;  // THROTTLED was given and nothing went through since
        uint64_t next_repunch_ms = 0;  // on the relay while there is none: the next try of a direct path
        LinkFigures figures;
        Path path() const { return static_cast<Path>(link->path()); }
    };

    // ---- game_client.cpp: the one door, events, dispatch ----
    void change(Phase next, const char* why);
    Event event(EventType type) const;
    void emit(Event e) { events.push(std::move(e)); }
    void heard(uint64_t now_ms);

    // ---- requests.cpp ----
    bool membership_out() const { return phase_.role == Role::hosting || phase_.role == Role::joining ||
                                         (in_room() && phase_.stay != Stay::quiet); }
    void ask(Phase next, std::vector<uint8_t> bytes, uint64_t now_ms, const char* why);
    void transmit(Request& r, uint64_t now_ms);
    void run_membership(uint64_t now_ms);
    void run_list(uint64_t now_ms);
    void send_keepalive(uint64_t now_ms);
    void move_host(uint64_t now_ms);
    bool host_silence(uint64_t now_ms) const;
    void send_endpoint_test(uint64_t now_ms, bool fresh);
    std::vector<uint8_t> host_message() const;
    std::vector<uint8_t> join_message() const;
    void end_stay(bool say_left, const char* why);
    void become_unlisted(uint64_t now_ms, const char* why);
    void server_answered(uint64_t now_ms);
    void refresh_membership(uint64_t now_ms);
    void on_room_state(const RoomState& m, uint64_t now_ms);
    void on_join_reply(const JoinReply& m, uint64_t now_ms);
    void on_room_list(RoomList list, uint64_t now_ms);

    // ---- peers.cpp ----
    void set_members(const std::vector<MemberEntry>& members, uint64_t now_ms, bool newcomer);
    void enter_room(uint64_t room_id, std::string_view password);
    void repunch_all(uint64_t now_ms);
    bool peers_alive() const;
    void on_peer(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms);
    void on_relayed_peer(uint8_t from_slot, std::span<const uint8_t> bytes, uint64_t now_ms);
    void after_peer(Peer& p, uint64_t now_ms);
    void drop_peer(uint8_t slot, int reason);
    void say_goodbyes(uint64_t now_ms);
    bool relay_usable(uint64_t now_ms) const;
    size_t relay_fan_out() const;
    void run_peers(uint64_t now_ms);
    uint64_t next_peer_wakeup(uint64_t next, uint64_t now_ms) const;

    // ---- game_data.cpp ----
    LinkConfig link_config() const;
    int send_to(Peer& p, uint8_t channel, std::span<const uint8_t> payload, uint64_t now_ms);
    void on_relay_deliver(const RelayDeliver& d, uint64_t now_ms);
    void deliver(Peer& p, Path path, std::span<const uint8_t> packet, uint64_t now_ms);
    void drain(Peer& p, Path path);
    void flush_links(uint64_t now_ms);
    uint64_t next_link_wakeup(uint64_t next, uint64_t now_ms) const;
    void throttle_event(Peer& p);
    void receive_now(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms);
    void run_simulator(uint64_t now_ms);

    ClientConfig config_;
    Phase phase_;
    Trace trace_;
    std::vector<Endpoint> private_endpoints_;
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
    bool list_out_ = false;
    RoomList room_list_;
    uint64_t next_keepalive_ms_ = 0;
    std::optional<uint64_t> last_refresh_ms_;
    bool refresh_wanted_ = false;     // a refresh was asked for while one could not go out
    bool endpoint_checked_ = false;   // the check of our endpoint went; the HostRoom may follow
    uint64_t last_answer_ms_ = 0;
    uint64_t last_heard_any_ms_ = 0;  // the last valid datagram from the server or a player
    bool silence_seen_ = false;       // a gap in what we heard since the server last answered
    std::map<uint8_t, Peer> peers_;
    RelayShare relay_share_;  // the server's one relay budget of ours, for every peer on the relay
    std::vector<uint8_t> packet_buffer_;
    std::optional<NetworkSimulator> sim_out_, sim_in_;
    OutgoingQueue sim_ready_;
    uint64_t last_now_ms_ = 0;  // the latest time we were given, for figures asked without one
    // Our key pair for this stay, the password text it binds, the slots that
    // left (never brought back by the server's lists), hellos of slots not
    // yet introduced.
    std::unique_ptr<RoomKeys> keys_;
    std::string room_password_;
    std::set<uint8_t> departed_;
    // Of those, the ones the server's latest member list still names (a host
    // that left a running game): the server's relay budget still counts them.
    size_t listed_departed_ = 0;
    std::map<uint8_t, PeerHello> pending_hellos_;
    bool unlisted_ = false;       // the server no longer knows our room
    bool reannouncing_ = false;   // our HostRoom opens the room again with a new code
    std::string join_password_;
    uint64_t malformed_ = 0;
    uint64_t from_strangers_ = 0;
};

}  // namespace quorvane::client
