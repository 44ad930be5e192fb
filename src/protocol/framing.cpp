#include "protocol/framing.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

// Message numbers that pass the header test; 10 is unassigned but accepted.
constexpr uint8_t MIN_TYPE = 1;
constexpr uint8_t MAX_TYPE = 12;
constexpr size_t ENDPOINT_SIZE = 6;
constexpr size_t MAX_STRING = 255;

[[noreturn]] void fail(const char* what) { throw DecodeError(what); }

bool has_magic(const uint8_t* data) { return std::memcmp(data, MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) == 0; }

}  // namespace

std::optional<MessageType> peek_message_type(std::span<const uint8_t> bytes) {
    if (bytes.size() < HEADER_SIZE || !has_magic(bytes.data()) || bytes[5] != PROTOCOL_VERSION) {
        return std::nullopt;
    }
    const uint8_t type = bytes[4];
    if (type < MIN_TYPE || type > MAX_TYPE) {
        return std::nullopt;
    }
    return static_cast<MessageType>(type);
}

MessageReader::MessageReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

void MessageReader::expect_header(MessageType type) {
    // Each part of the header is tested as soon as its bytes are present, so a
    // short datagram from another protocol reports the first thing that is wrong.
    if (remaining() < sizeof MESSAGE_MAGIC) fail("rv: truncated");
    if (!has_magic(data_ + pos_)) fail("rv: magic");
    pos_ += sizeof MESSAGE_MAGIC;
    if (read_u8() != static_cast<uint8_t>(type)) fail("rv: type");
    if (read_u8() != PROTOCOL_VERSION) fail("rv: version");
}

uint8_t MessageReader::read_u8() {
    if (remaining() < 1) fail("rv: truncated");
    return data_[pos_++];
}

uint16_t MessageReader::read_u16() {
    if (remaining() < 2) fail("rv: truncated");
    const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t MessageReader::read_u32() {
    const uint32_t low = read_u16();
    const uint32_t high = read_u16();
    return low | (high << 16);
}

uint64_t MessageReader::read_u64() {
    if (remaining() < 8) fail("rv: truncated");
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += 8;
    return v;
}

std::string MessageReader::read_string(size_t cap) {
    const size_t length = read_u8();
    if (remaining() < length) fail("rv: truncated");
    const char* text = reinterpret_cast<const char*>(data_ + pos_);
    // The whole string is consumed whatever the cap, so the next field is read from its place.
    pos_ += length;
    std::string out(text, std::min(length, cap));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

std::vector<Endpoint> MessageReader::read_endpoint_list() {
    const size_t count = read_u8();
    if (count > MAX_ENDPOINTS) fail("rv: too many endpoints");
    std::vector<Endpoint> list;
    list.reserve(std::min(count, remaining() / ENDPOINT_SIZE));
    for (size_t i = 0; i < count; ++i) {
        Endpoint e;
        e.address = read_u32();
        e.port = read_u16();
        list.push_back(e);
    }
    return list;
}

std::span<const uint8_t> MessageReader::read_view(size_t count) {
    if (remaining() < count) fail("rv: truncated");
    std::span<const uint8_t> view(data_ + pos_, count);
    pos_ += count;
    return view;
}

MessageWriter::MessageWriter(MessageType type, size_t reserve) {
    bytes_.reserve(std::max(reserve, HEADER_SIZE));
    bytes_.insert(bytes_.end(), std::begin(MESSAGE_MAGIC), std::end(MESSAGE_MAGIC));
    bytes_.push_back(static_cast<uint8_t>(type));
    bytes_.push_back(PROTOCOL_VERSION);
}

void MessageWriter::write_u8(uint8_t v) { bytes_.push_back(v); }

void MessageWriter::write_u16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

void MessageWriter::write_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void MessageWriter::write_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void MessageWriter::write_string(std::string_view text) {
    const size_t length = std::min(text.size(), MAX_STRING);
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

void MessageWriter::write_endpoint(const Endpoint& e) {
    write_u32(e.address);
    write_u16(e.port);
}

void MessageWriter::write_endpoint_list(std::span<const Endpoint> list) {
    const size_t count = std::min(list.size(), MAX_ENDPOINTS);
    write_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) write_endpoint(list[i]);
}

void MessageWriter::write_bytes(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace quorvane
