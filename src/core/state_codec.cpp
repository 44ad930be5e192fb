// Encoding and decoding the state file. All numbers are little-endian;
// texts and lists carry their length first (one byte for texts and short
// lists, four for the record counts); a double is its IEEE-754 bits.

#include "core/state_codec.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quorvane {

namespace {

class StateWriter {
public:
    explicit StateWriter(size_t reserve) { bytes_.reserve(reserve); }
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void u64(uint64_t v) { little(v, 8); }
    void f64(double v) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void text(const std::string& v) {  // at most 255 bytes
        const size_t n = std::min<size_t>(v.size(), 255);
        u8(static_cast<uint8_t>(n));
        raw(v.data(), n);
    }
    void endpoint(const Endpoint& e) {
        u32(e.address);
        u16(e.port);
    }
    void bucket(const TokenBucket& b) {
        f64(b.tokens);
        u64(b.last_ms);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    void little(uint64_t v, size_t n) {
        uint8_t buffer[8];
        for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(v >> (8 * i));
        raw(buffer, n);
    }
    void raw(const void* data, size_t n) {
        const size_t at = bytes_.size();
        if (bytes_.capacity() < at + n) bytes_.reserve(std::max(at + n, bytes_.capacity() * 2));
        bytes_.resize(at + n);
        std::memcpy(bytes_.data() + at, data, n);
    }
    std::vector<uint8_t> bytes_;
};

// Bounds-checked reading: a read past the end fails this and every later read.
class StateReader {
public:
    explicit StateReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    size_t left() const { return bytes_.size() - pos_; }
    void fail() { ok_ = false; }

    uint8_t u8() { return static_cast<uint8_t>(little(1)); }
    uint16_t u16() { return static_cast<uint16_t>(little(2)); }
    uint32_t u32() { return static_cast<uint32_t>(little(4)); }
    uint64_t u64() { return little(8); }
    double f64() {
        const uint64_t bits = u64();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    bool flag() {
        const uint8_t v = u8();
        if (v > 1) ok_ = false;
        return v == 1;
    }
    std::string text() { return take(u8()); }
    Endpoint endpoint() {
        Endpoint e;
        e.address = u32();
        e.port = u16();
        return e;
    }
    TokenBucket bucket() {
        TokenBucket b;
        b.tokens = f64();
        b.last_ms = u64();
        if (!std::isfinite(b.tokens)) ok_ = false;
        return b;
    }
    // A count of records of at least `min_size` bytes each: refused when the
    // bytes left cannot hold them, so that no damaged count makes us reserve.
    size_t count(uint64_t n, size_t min_size) {
        if (!ok_ || n > left() / min_size) {
            ok_ = false;
            return 0;
        }
        return static_cast<size_t>(n);
    }

private:
    uint64_t little(size_t n) {
        if (!ok_ || left() < n) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += n;
        return v;
    }
    std::string take(size_t n) {
        if (!ok_ || left() < n) {
            ok_ = false;
            return {};
        }
        std::string v(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return v;
    }
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Smallest encodings, for the count checks.
constexpr size_t MIN_ROOM = 6 + 8 + 8 + 8 + 4 + 5 + 3 + 2 + 8 + 1 + 8 + 1;
constexpr size_t MIN_MEMBER = 1 + 6 + 1 + 8 + 8 + 16 + 16;
constexpr size_t MIN_INDEX = 8 + 1 + 1;
constexpr size_t MIN_CLIENT = 4 + 16 + 16 + 4 + 4 + 8;
// Largest encodings, for the bound on a file's size: texts of 40 bytes,
// 8 houses, 4 private endpoints; the server part with a boot id of 255 bytes.
constexpr size_t MAX_ROOM = MIN_ROOM + 3 * 40 + 8;
constexpr size_t MAX_MEMBER = MIN_MEMBER + 4 * 6;
constexpr size_t MAX_INDEX = MIN_INDEX + 6;
constexpr size_t MAX_CLIENT = MIN_CLIENT;
constexpr size_t MAX_FIXED = 512;

// CRC-32 tables for slicing by eight bytes at a time (table[0] is the classic one).
std::array<std::array<uint32_t, 256>, 8> crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

void write_member(StateWriter& w, const Member& m) {
    w.u8(m.slot);
    w.endpoint(m.endpoint);
    w.u8(static_cast<uint8_t>(m.private_endpoints.size()));
    for (const Endpoint& e : m.private_endpoints) w.endpoint(e);
    w.u64(m.session);
    w.u64(m.last_seen_ms);
    w.bucket(m.relay_bytes_bucket);
    w.bucket(m.relay_packets_bucket);
}

void write_room(StateWriter& w, const Room& r) {
    w.text(r.room_code);
    w.u64(r.room_id);
    w.u64(r.password_hash);
    w.u64(r.created_ms);
    w.u32(r.game_version);
    w.u8(r.flags);
    w.u8(r.mode);
    w.u8(r.player_count);
    w.u8(r.max_players);
    w.u8(r.next_slot);
    w.text(r.title);
    w.text(r.map);
    w.text(r.details);
    w.u8(r.host_gone ? 1 : 0);
    w.u8(r.game_started ? 1 : 0);
    w.u64(r.game_started_ms);
    w.u8(static_cast<uint8_t>(r.player_houses.size()));
    for (uint8_t h : r.player_houses) w.u8(h);
    w.u64(r.list_seq);
    w.u8(static_cast<uint8_t>(r.members.size()));
    for (const Member& m : r.members) write_member(w, m);
}

Member read_member(StateReader& r) {
    Member m;
    m.slot = r.u8();
    m.endpoint = r.endpoint();
    const size_t privates = r.count(r.u8(), 6);
    m.private_endpoints.reserve(privates);
    for (size_t i = 0; i < privates; ++i) m.private_endpoints.push_back(r.endpoint());
    m.session = r.u64();
    m.last_seen_ms = r.u64();
    m.relay_bytes_bucket = r.bucket();
    m.relay_packets_bucket = r.bucket();
    return m;
}

Room read_room(StateReader& r, size_t& members_read) {
    Room room;
    room.room_code = r.text();
    room.room_id = r.u64();
    room.password_hash = r.u64();
    room.created_ms = r.u64();
    room.game_version = r.u32();
    room.flags = r.u8();
    room.mode = r.u8();
    room.player_count = r.u8();
    room.max_players = r.u8();
    room.next_slot = r.u8();
    room.title = r.text();
    room.map = r.text();
    room.details = r.text();
    room.host_gone = r.flag();
    room.game_started = r.flag();
    room.game_started_ms = r.u64();
    const size_t houses = r.count(r.u8(), 1);
    room.player_houses.reserve(houses);
    for (size_t i = 0; i < houses; ++i) room.player_houses.push_back(r.u8());
    room.list_seq = r.u64();
    const size_t members = r.count(r.u8(), MIN_MEMBER);
    room.members.reserve(members);
    for (size_t i = 0; i < members && r.ok(); ++i) room.members.push_back(read_member(r));
    members_read += members;
    return room;
}

}  // namespace

uint64_t StateLimits::max_file_bytes() const {
    return MAX_FIXED + rooms * MAX_ROOM + members * (MAX_MEMBER + MAX_INDEX) + clients * MAX_CLIENT;
}

uint32_t crc32_of(std::span<const uint8_t> bytes) {
    static const std::array<std::array<uint32_t, 256>, 8> t = crc_tables();
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const uint8_t* p = bytes.data() + i;
        const uint32_t low = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; i < bytes.size(); ++i) c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> encode_state(const StateImage& s) {
    StateWriter w(64 + s.rooms.size() * 320 + s.clients.size() * 52 + s.member_index.size() * 16);
    for (char c : STATE_MAGIC) w.u8(static_cast<uint8_t>(c));
    w.u32(STATE_FORMAT_VERSION);
    w.u64(0);  // the file's length, filled in below

    w.u64(s.saved_core_ms);
    w.u64(s.saved_monotonic_ms);
    w.u64(static_cast<uint64_t>(s.saved_wall_ms));
    w.text(s.boot_id);

    w.u8(s.has_first_seen ? 1 : 0);
    w.u64(s.first_seen_ms);
    w.u64(s.latest_ms);
    w.bucket(s.relay_total_bucket);
    w.bucket(s.reply_bucket);
    const ServerCounters& c = s.counters;
    for (uint64_t v : {c.rooms_created, c.joins, c.refused_joins, c.rate_limited, c.relay_packets, c.relay_bytes,
                       c.relay_dropped}) {
        w.u64(v);
    }
    w.u64(s.next_list_seq);
    w.u64(s.generator_draws);

    size_t members = 0;
    for (const Room& r : s.rooms) members += r.members.size();
    w.u32(static_cast<uint32_t>(s.rooms.size()));
    w.u32(static_cast<uint32_t>(members));
    w.u32(static_cast<uint32_t>(s.member_index.size()));
    w.u32(static_cast<uint32_t>(s.clients.size()));

    for (const Room& r : s.rooms) write_room(w, r);
    for (const auto& [key, ref] : s.member_index) {
        w.u64(key);
        w.text(ref.room_code);
        w.u8(ref.slot);
    }
    for (const auto& [address, client] : s.clients) {
        w.u32(address);
        w.bucket(client.control_bucket);
        w.bucket(client.join_bucket);
        w.u32(static_cast<uint32_t>(client.memberships));
        w.u32(static_cast<uint32_t>(client.hosted_rooms));
        w.u64(client.last_seen_ms);
    }

    w.u32(0);  // the CRC-32, filled in below
    std::vector<uint8_t>& bytes = w.bytes();
    const uint64_t length = bytes.size();
    for (int i = 0; i < 8; ++i) bytes[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    reseal_state(bytes);
    return std::move(bytes);
}

void reseal_state(std::vector<uint8_t>& bytes) {
    if (bytes.size() < STATE_HEADER_SIZE + STATE_TRAILER_SIZE) return;
    const size_t body = bytes.size() - STATE_TRAILER_SIZE;
    const uint32_t crc = crc32_of(std::span<const uint8_t>(bytes.data(), body));
    for (int i = 0; i < 4; ++i) bytes[body + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

bool decode_state(std::span<const uint8_t> bytes, StateImage& s, std::string& error, const StateLimits& limits) {
    if (bytes.size() < STATE_HEADER_SIZE + STATE_TRAILER_SIZE) {
        error = "shorter than its header";
        return false;
    }
    if (std::memcmp(bytes.data(), STATE_MAGIC, sizeof STATE_MAGIC) != 0) {
        error = "not a state file";
        return false;
    }
    StateReader header(bytes.subspan(8, 12));
    const uint32_t version = header.u32();
    const uint64_t length = header.u64();
    // The version first: a newer server's file is unknown, not damaged.
    if (version != STATE_FORMAT_VERSION) {
        error = "unknown format version " + std::to_string(version);
        return false;
    }
    if (length != bytes.size()) {
        error = "length " + std::to_string(bytes.size()) + " bytes, the header says " + std::to_string(length);
        return false;
    }
    const size_t body_end = bytes.size() - STATE_TRAILER_SIZE;
    StateReader trailer(bytes.subspan(body_end));
    if (crc32_of(bytes.first(body_end)) != trailer.u32()) {
        error = "checksum mismatch";
        return false;
    }

    StateReader r(bytes.subspan(STATE_HEADER_SIZE, body_end - STATE_HEADER_SIZE));
    s.saved_core_ms = r.u64();
    s.saved_monotonic_ms = r.u64();
    s.saved_wall_ms = static_cast<int64_t>(r.u64());
    s.boot_id = r.text();
    s.has_first_seen = r.flag();
    s.first_seen_ms = r.u64();
    s.latest_ms = r.u64();
    s.relay_total_bucket = r.bucket();
    s.reply_bucket = r.bucket();
    ServerCounters& c = s.counters;
    for (uint64_t* v : {&c.rooms_created, &c.joins, &c.refused_joins, &c.rate_limited, &c.relay_packets,
                        &c.relay_bytes, &c.relay_dropped}) {
        *v = r.u64();
    }
    s.next_list_seq = r.u64();
    s.generator_draws = r.u64();

    const uint32_t room_count = r.u32();
    const uint32_t member_count = r.u32();
    const uint32_t index_count = r.u32();
    const uint32_t client_count = r.u32();
    // Before anything is reserved or read: no more than this server can hold.
    const auto over = [&](const char* what, uint64_t count, uint64_t limit) {
        error = "holds " + std::to_string(count) + " " + what + ", more than the " + std::to_string(limit) +
                " this server can hold";
        return false;
    };
    if (room_count > limits.rooms) return over("rooms", room_count, limits.rooms);
    if (member_count > limits.members) return over("members", member_count, limits.members);
    if (client_count > limits.clients) return over("clients", client_count, limits.clients);
    s.rooms.clear();
    s.rooms.reserve(r.count(room_count, MIN_ROOM));
    size_t members_read = 0;
    for (uint32_t i = 0; i < room_count && r.ok(); ++i) s.rooms.push_back(read_room(r, members_read));
    s.member_index.clear();
    s.member_index.reserve(r.count(index_count, MIN_INDEX));
    for (uint32_t i = 0; i < index_count && r.ok(); ++i) {
        const uint64_t key = r.u64();
        MemberRef ref;
        ref.room_code = r.text();
        ref.slot = r.u8();
        s.member_index.emplace_back(key, std::move(ref));
    }
    s.clients.clear();
    s.clients.reserve(r.count(client_count, MIN_CLIENT));
    for (uint32_t i = 0; i < client_count && r.ok(); ++i) {
        const uint32_t address = r.u32();
        Client client;
        client.control_bucket = r.bucket();
        client.join_bucket = r.bucket();
        client.memberships = static_cast<int32_t>(r.u32());
        client.hosted_rooms = static_cast<int32_t>(r.u32());
        client.last_seen_ms = r.u64();
        s.clients.emplace_back(address, client);
    }
    if (!r.ok()) {
        error = "a record runs past the end of the file";
        return false;
    }
    if (r.left() != 0) {
        error = std::to_string(r.left()) + " bytes after the last record";
        return false;
    }
    if (members_read != member_count) {
        error = "the rooms hold " + std::to_string(members_read) + " members, the header says " +
                std::to_string(member_count);
        return false;
    }
    return check_state(s, error);
}

}  // namespace quorvane
