/*
 * Reads and writes the header and the shared field encodings of the server protocol. Reading leans
 * on the sticky failure of the byte reader: after the first error later reads yield zeros or empty
 * views, so a decoder can read on and test once. Writing puts the header out on construction and
 * shortens oversized strings and lists instead of failing.
 */
#include "protocol/framing.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

// Message numbers that pass the header test; 10 is unassigned but accepted.
constexpr uint8_t MIN_TYPE = 1;
constexpr uint8_t MAX_TYPE = 12;

bool has_magic(const uint8_t* data) { return std::memcmp(data, MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) == 0; }

}  // namespace

std::string_view decode_failure_text(DecodeFailure failure) {
    switch (failure) {
        case DecodeFailure::none: return "ok";
        case DecodeFailure::magic: return "rv: magic";
        case DecodeFailure::type: return "rv: type";
        case DecodeFailure::version: return "rv: version";
        case DecodeFailure::truncated: return "rv: truncated";
        case DecodeFailure::too_many_endpoints: return "rv: too many endpoints";
        case DecodeFailure::truncated_status: return "rv: truncated status";
        case DecodeFailure::field: return "rv: field";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about an enumerator without a text.
    return "rv: unknown";
}

std::optional<MessageType> peek_message_type(std::span<const uint8_t> bytes) {
    // The size test must come first, as the magic comparison and both index reads rely on six
    // bytes being there.
    if (bytes.size() < HEADER_SIZE || !has_magic(bytes.data()) || bytes[5] != PROTOCOL_VERSION) {
        return std::nullopt;
    }
    const uint8_t type = bytes[4];
    if (type < MIN_TYPE || type > MAX_TYPE) {
        return std::nullopt;
    }
    // The result can be 10, which has no enumerator, so a switch over it must cope with an unnamed
    // value.
    return static_cast<MessageType>(type);
}

bool MessageReader::expect_header(MessageType type) {
    const auto magic = read_view(sizeof MESSAGE_MAGIC);
    // The view is empty after a failed read, so ok() has to be tested before four bytes are
    // compared.
    if (ok() && !has_magic(magic.data())) fail(DecodeFailure::magic);
    const uint8_t t = read_u8();
    if (ok() && t != static_cast<uint8_t>(type)) fail(DecodeFailure::type);
    const uint8_t version = read_u8();
    if (ok() && version != PROTOCOL_VERSION) fail(DecodeFailure::version);
    return ok();
}

std::string MessageReader::read_string(size_t cap) {
    // With a length byte of 12 and a cap of 8, 13 bytes are consumed and 8 returned; a truncated
    // string comes back empty.
    const size_t length = read_u8();
    const auto text = read_view(length);
    // The whole string is consumed whatever the cap, so the next field is read from its place.
    std::string out(reinterpret_cast<const char*>(text.data()), std::min(text.size(), cap));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

Endpoint MessageReader::read_endpoint() {
    Endpoint e;
    e.address = read_u32();
    e.port = read_u16();
    return e;
}

std::vector<Endpoint> MessageReader::read_endpoint_list() {
    const size_t count = read_u8();
    if (count > MAX_ENDPOINTS) fail(DecodeFailure::too_many_endpoints);
    std::vector<Endpoint> list;
    // Checked before reserving, so a count byte never reserves more than the datagram holds.
    if (!ok() || remaining() < count * ENDPOINT_SIZE) {
        // After a count above 4 this changes nothing, because the first failure is kept. A count
        // of 3 needs 18 bytes here.
        fail(DecodeFailure::truncated);
        return list;
    }
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) list.push_back(read_endpoint());
    return list;
}

MessageWriter::MessageWriter(std::vector<uint8_t>& out, MessageType type) : ByteWriter(out) { write_header(type); }

// The base only stores the address of `owned_`, which is constructed after it, so the header is
// written in the body, once the vector exists.
MessageWriter::MessageWriter(MessageType type, size_t reserve) : ByteWriter(owned_) {
    owned_.reserve(std::max(reserve, HEADER_SIZE));
    write_header(type);
}

void MessageWriter::write_header(MessageType type) {
    write_bytes(MESSAGE_MAGIC);
    write_u8(static_cast<uint8_t>(type));
    write_u8(PROTOCOL_VERSION);
}

void MessageWriter::write_string(std::string_view text) {
    // The length has to fit the single byte written before the text.
    const size_t length = std::min(text.size(), MAX_STRING);
    write_u8(static_cast<uint8_t>(length));
    write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), length));
}

void MessageWriter::write_endpoint(const Endpoint& e) {
    write_u32(e.address);
    write_u16(e.port);
}

void MessageWriter::write_endpoint_list(std::span<const Endpoint> list) {
    // Cut to the number the list reader accepts: six entries are written as a count of 4 and 24
    // bytes.
    const size_t count = std::min(list.size(), MAX_ENDPOINTS);
    write_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) write_endpoint(list[i]);
}

}  // namespace quorvane
