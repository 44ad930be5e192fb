// Encoding and decoding the state file. All numbers are little-endian;
// texts and lists carry their length first (one byte for texts and short
// lists, four for the record counts); a double is its IEEE-754 bits.

#include "core/state_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

namespace quorvane {

// Appends to a buffer that grows without being zero-filled first: the
// encoding of a million rooms is a few hundred MB.
class StateWriter {
public:
    explicit StateWriter(size_t reserve) { grow(reserve); }
    void u8(uint8_t v) { raw(&v, 1); }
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
    // Hands the bytes written to `out` as its next part.
    void move_to(StateBytes& out) {
        out.parts_.emplace_back(data_.get(), size_);
        out.size_ += size_;
        out.buffers_.push_back(std::move(data_));
        size_ = capacity_ = 0;
    }
    uint8_t* at(size_t offset) { return data_.get() + offset; }
    size_t size() const { return size_; }
    void append(const void* data, size_t n) { raw(data, n); }
    // Takes `n` more bytes that the caller fills in through at().
    void extend(size_t n) {
        if (capacity_ - size_ < n) grow(size_ + n);
        size_ += n;
    }

private:
    void little(uint64_t v, size_t n) {
        uint8_t buffer[8];
        for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(v >> (8 * i));
        raw(buffer, n);
    }
    void raw(const void* data, size_t n) {
        if (capacity_ - size_ < n) grow(std::max(size_ + n, capacity_ * 2));
        std::memcpy(data_.get() + size_, data, n);
        size_ += n;
    }
    void grow(size_t capacity) {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

namespace {

// Bounds-checked reading: a read past the end fails this and every later read.
class StateReader {
public:
    explicit StateReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    size_t left() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }
    void fail() { ok_ = false; }
    void skip(size_t n) {
        if (!ok_ || left() < n) {
            ok_ = false;
            return;
        }
        pos_ += n;
    }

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

// Rooms per piece when a large file is read.
constexpr size_t PIECE_RECORDS_READ = 16384;

// Runs work(i) for every i below `count`, on several threads when there are
// more than a few pieces.
template <class Work>
void in_pieces(size_t count, const Work& work) {
    // Pieces of all three kinds even for a small state: threads only pay
    // when several pieces of rooms are there.
    if (count <= 4) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    in_parallel(count, work);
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

// Steps over one room record as read_room reads it, without building it:
// to find where the pieces of a large file's rooms begin.
void skip_room(StateReader& r) {
    r.skip(r.u8());                  // code
    r.skip(8 + 8 + 8 + 4 + 5);       // id, password hash, created, game version, five bytes
    for (int i = 0; i < 3; ++i) r.skip(r.u8());  // title, map, details
    r.skip(1 + 1 + 8);               // host gone, game started, started at
    r.skip(r.u8());                  // houses
    r.skip(8);                       // list number
    const size_t members = r.u8();
    for (size_t i = 0; i < members && r.ok(); ++i) {
        r.skip(1 + 6);               // slot, endpoint
        r.skip(size_t{6} * r.u8());  // private endpoints
        r.skip(8 + 8 + 32);          // session, last seen, two buckets
    }
}

// Reads `count` rooms from `r` into `rooms`: a large file's rooms in pieces
// on several threads (their starts found by a scan first), a small one's in
// line. False when a record runs past its end or holds a bad value.
bool read_rooms(StateReader& r, std::span<const uint8_t> body, size_t body_offset, uint32_t count,
                std::vector<Room>& rooms, size_t& members_read) {
    rooms.clear();
    if (count < 4 * PIECE_RECORDS_READ) {
        rooms.reserve(r.count(count, MIN_ROOM));
        for (uint32_t i = 0; i < count && r.ok(); ++i) rooms.push_back(read_room(r, members_read));
        return r.ok();
    }
    if (r.count(count, MIN_ROOM) != count) return false;
    std::vector<size_t> starts;  // of every piece, then the end of the last
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        if (i % PIECE_RECORDS_READ == 0) starts.push_back(r.position());
        skip_room(r);
    }
    if (!r.ok()) return false;
    starts.push_back(r.position());
    rooms.resize(count);
    const size_t pieces = starts.size() - 1;
    std::vector<size_t> members(pieces, 0);
    std::vector<char> ok(pieces, 0);
    in_pieces(pieces, [&](size_t p) {
        StateReader piece(body.subspan(body_offset + starts[p], starts[p + 1] - starts[p]));
        const size_t end = std::min<size_t>(count, (p + 1) * PIECE_RECORDS_READ);
        for (size_t i = p * PIECE_RECORDS_READ; i < end && piece.ok(); ++i) rooms[i] = read_room(piece, members[p]);
        ok[p] = piece.ok() && piece.left() == 0;
    });
    for (size_t p = 0; p < pieces; ++p) {
        if (!ok[p]) return false;
        members_read += members[p];
    }
    return true;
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

namespace {

// Records per piece of work: large states are encoded by several threads,
// each piece into a buffer of its own, then copied into place and checksummed
// in parallel as well. The work is memory-bound (a cache miss or more per
// record), so threads shorten it almost in proportion.
constexpr size_t PIECE_RECORDS = 16384;

struct Piece {
    enum class Kind { rooms, index, clients } kind;
    size_t begin, end;
    std::unique_ptr<StateWriter> out;
    uint32_t crc = 0;
};

void encode_piece(const StateView& v, Piece& p) {
    StateWriter& w = *p.out;
    switch (p.kind) {
        case Piece::Kind::rooms:
            for (size_t i = p.begin; i < p.end; ++i) write_room(w, *v.rooms[i]);
            break;
        case Piece::Kind::index:
            for (size_t i = p.begin; i < p.end; ++i) {
                const StateView::IndexEntry& e = v.member_index[i];
                w.u64(e.key);
                w.text(*e.room_code);
                w.u8(e.slot);
            }
            break;
        case Piece::Kind::clients:
            for (size_t i = p.begin; i < p.end; ++i) {
                const auto& [address, client] = v.clients[i];
                w.u32(address);
                w.bucket(client->control_bucket);
                w.bucket(client->join_bucket);
                w.u32(static_cast<uint32_t>(client->memberships));
                w.u32(static_cast<uint32_t>(client->hosted_rooms));
                w.u64(client->last_seen_ms);
            }
            break;
    }
}

uint32_t gf2_times(const uint32_t* matrix, uint32_t vector) {
    uint32_t sum = 0;
    for (; vector != 0; vector >>= 1, ++matrix) {
        if (vector & 1) sum ^= *matrix;
    }
    return sum;
}

void gf2_square(uint32_t* square, const uint32_t* matrix) {
    for (int n = 0; n < 32; ++n) square[n] = gf2_times(matrix, matrix[n]);
}

}  // namespace

uint32_t crc32_combine(uint32_t first, uint32_t second, size_t second_length) {
    // The CRC register advanced over second_length zero bytes by squaring the
    // one-bit shift operator (as zlib's crc32_combine does), then the second
    // CRC added: the CRC is linear over GF(2).
    if (second_length == 0) return first;
    uint32_t even[32], odd[32];
    odd[0] = 0xEDB88320u;
    uint32_t row = 1;
    for (int n = 1; n < 32; ++n) {
        odd[n] = row;
        row <<= 1;
    }
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    uint64_t length = second_length;
    for (;;) {
        gf2_square(even, odd);
        if (length & 1) first = gf2_times(even, first);
        length >>= 1;
        if (length == 0) break;
        gf2_square(odd, even);
        if (length & 1) first = gf2_times(odd, first);
        length >>= 1;
        if (length == 0) break;
    }
    return first ^ second;
}

namespace {

// The CRC-32 of a large file in pieces on several threads, combined.
uint32_t crc32_in_pieces(std::span<const uint8_t> bytes) {
    constexpr size_t PIECE_BYTES = size_t{4} << 20;
    const size_t count = (bytes.size() + PIECE_BYTES - 1) / PIECE_BYTES;
    if (count <= 4) return crc32_of(bytes);
    std::vector<uint32_t> crcs(count);
    in_pieces(count, [&](size_t i) { crcs[i] = crc32_of(bytes.subspan(i * PIECE_BYTES).first(
                                          std::min(PIECE_BYTES, bytes.size() - i * PIECE_BYTES))); });
    uint32_t crc = crcs[0];
    for (size_t i = 1; i < count; ++i) crc = crc32_combine(crc, crcs[i], std::min(PIECE_BYTES, bytes.size() - i * PIECE_BYTES));
    return crc;
}

}  // namespace

StateBytes encode_state(const StateView& v) {
    const StateImage& s = *v.head;
    StateWriter head(512);
    for (char c : STATE_MAGIC) head.u8(static_cast<uint8_t>(c));
    head.u32(STATE_FORMAT_VERSION);
    head.u64(0);  // the file's length, filled in below

    head.u64(s.saved_core_ms);
    head.u64(s.saved_monotonic_ms);
    head.u64(static_cast<uint64_t>(s.saved_wall_ms));
    head.text(s.boot_id);

    head.u8(s.has_first_seen ? 1 : 0);
    head.u64(s.first_seen_ms);
    head.u64(s.latest_ms);
    head.bucket(s.relay_total_bucket);
    head.bucket(s.reply_bucket);
    const ServerCounters& c = s.counters;
    for (uint64_t value : {c.rooms_created, c.joins, c.refused_joins, c.rate_limited, c.relay_packets, c.relay_bytes,
                           c.relay_dropped}) {
        head.u64(value);
    }
    head.u64(s.next_list_seq);
    head.u64(s.generator_draws);

    head.u32(static_cast<uint32_t>(v.rooms.size()));
    head.u32(static_cast<uint32_t>(v.members));
    head.u32(static_cast<uint32_t>(v.member_index.size()));
    head.u32(static_cast<uint32_t>(v.clients.size()));

    // The records in pieces, in file order.
    std::vector<Piece> pieces;
    const auto cut = [&](Piece::Kind kind, size_t count, size_t record_bytes) {
        for (size_t begin = 0; begin < count; begin += PIECE_RECORDS) {
            const size_t end = std::min(count, begin + PIECE_RECORDS);
            pieces.push_back(Piece{kind, begin, end, std::make_unique<StateWriter>((end - begin) * record_bytes)});
        }
    };
    cut(Piece::Kind::rooms, v.rooms.size(), 320);
    cut(Piece::Kind::index, v.member_index.size(), 16);
    cut(Piece::Kind::clients, v.clients.size(), 52);
    // Each piece checksummed where it was encoded, the checksums combined.
    in_pieces(pieces.size(), [&](size_t i) {
        Piece& p = pieces[i];
        encode_piece(v, p);
        p.crc = crc32_of(std::span<const uint8_t>(p.out->at(0), p.out->size()));
    });

    size_t length = head.size() + STATE_TRAILER_SIZE;
    for (const Piece& p : pieces) length += p.out->size();
    for (int i = 0; i < 8; ++i) *head.at(12 + static_cast<size_t>(i)) = static_cast<uint8_t>(uint64_t{length} >> (8 * i));
    uint32_t crc = crc32_of(std::span<const uint8_t>(head.at(0), head.size()));
    for (const Piece& p : pieces) crc = crc32_combine(crc, p.crc, p.out->size());
    StateWriter trailer(STATE_TRAILER_SIZE);
    trailer.u32(crc);
    StateBytes bytes;
    head.move_to(bytes);
    for (Piece& p : pieces) {
        if (p.out->size() > 0) p.out->move_to(bytes);
    }
    trailer.move_to(bytes);
    return bytes;
}

std::vector<uint8_t> StateBytes::joined() const {
    std::vector<uint8_t> file;
    file.reserve(size_);
    for (const std::span<const uint8_t> part : parts_) file.insert(file.end(), part.begin(), part.end());
    return file;
}

StateView view_of(const StateImage& s) {
    StateView v;
    v.head = &s;
    v.rooms.reserve(s.rooms.size());
    for (const Room& r : s.rooms) {
        v.rooms.push_back(&r);
        v.members += r.members.size();
    }
    v.member_index.reserve(s.member_index.size());
    for (const auto& [key, ref] : s.member_index) v.member_index.push_back({key, &ref.room_code, ref.slot});
    v.clients.reserve(s.clients.size());
    for (const auto& [address, client] : s.clients) v.clients.emplace_back(address, &client);
    return v;
}

std::vector<uint8_t> encode_state(const StateImage& s) {
    return encode_state(view_of(s)).joined();
}

void reseal_state(std::vector<uint8_t>& bytes) {
    if (bytes.size() < STATE_HEADER_SIZE + STATE_TRAILER_SIZE) return;
    const size_t body = bytes.size() - STATE_TRAILER_SIZE;
    const uint32_t crc = crc32_of(std::span<const uint8_t>(bytes.data(), body));
    for (int i = 0; i < 4; ++i) bytes[body + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

namespace {

// Clients per piece when a large file's client records are read on several threads.
constexpr size_t PIECE_CLIENTS_READ = 65536;

void read_index(StateReader& r, uint32_t count, std::vector<std::pair<uint64_t, MemberRef>>& index) {
    index.clear();
    index.reserve(r.count(count, MIN_INDEX));
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        const uint64_t key = r.u64();
        MemberRef ref;
        ref.room_code = r.text();
        ref.slot = r.u8();
        index.emplace_back(key, std::move(ref));
    }
}

std::pair<uint32_t, Client> read_client(StateReader& r) {
    const uint32_t address = r.u32();
    Client client;
    client.control_bucket = r.bucket();
    client.join_bucket = r.bucket();
    client.memberships = static_cast<int32_t>(r.u32());
    client.hosted_rooms = static_cast<int32_t>(r.u32());
    client.last_seen_ms = r.u64();
    return {address, client};
}

void read_clients(StateReader& r, uint32_t count, std::vector<std::pair<uint32_t, Client>>& clients) {
    clients.clear();
    clients.reserve(r.count(count, MIN_CLIENT));
    for (uint32_t i = 0; i < count && r.ok(); ++i) clients.push_back(read_client(r));
}

// A large state's member index and clients at once: the client records, all
// of one size, fill the end of the body, so they are read in pieces on
// several threads beside the index. True when that read all of both and
// left `r` at the end; false, with `r` where it was, when the bytes do not
// have that shape (the one pass then says what is wrong with them).
bool read_index_and_clients_apart(StateReader& r, std::span<const uint8_t> body, uint32_t index_count,
                                  uint32_t client_count, StateImage& s) {
    const size_t clients_bytes = size_t{client_count} * MIN_CLIENT;
    if (!r.ok() || client_count < 2 * PIECE_CLIENTS_READ || clients_bytes > r.left()) return false;
    const size_t clients_at = r.position() + (r.left() - clients_bytes);
    StateReader index_reader(body.subspan(r.position(), clients_at - r.position()));
    std::thread index_thread([&] { read_index(index_reader, index_count, s.member_index); });
    s.clients.resize(client_count);
    const size_t pieces = (client_count + PIECE_CLIENTS_READ - 1) / PIECE_CLIENTS_READ;
    std::vector<char> whole(pieces, 0);
    in_parallel(pieces, [&](size_t p) {
        const size_t from = p * PIECE_CLIENTS_READ, to = std::min<size_t>(client_count, from + PIECE_CLIENTS_READ);
        StateReader piece(body.subspan(clients_at + from * MIN_CLIENT, (to - from) * MIN_CLIENT));
        for (size_t i = from; i < to; ++i) s.clients[i] = read_client(piece);
        whole[p] = piece.ok() && piece.left() == 0 ? 1 : 0;
    });
    index_thread.join();
    if (!index_reader.ok() || index_reader.left() != 0 ||
        std::find(whole.begin(), whole.end(), 0) != whole.end()) {
        return false;
    }
    r.skip(r.left());
    return true;
}

}  // namespace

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
    if (crc32_in_pieces(bytes.first(body_end)) != trailer.u32()) {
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
    size_t members_read = 0;
    const std::span<const uint8_t> body = bytes.subspan(STATE_HEADER_SIZE, body_end - STATE_HEADER_SIZE);
    if (!read_rooms(r, body, 0, room_count, s.rooms, members_read)) r.fail();
    if (!read_index_and_clients_apart(r, body, index_count, client_count, s)) {
        read_index(r, index_count, s.member_index);
        read_clients(r, client_count, s.clients);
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
