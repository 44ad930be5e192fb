/*
 * Drives the message reader and writer over literal bytes, fixing the six-byte header,
 * little-endian integers, length-prefixed strings and endpoint lists. A reader walks forward
 * through one datagram and records its first failure instead of throwing; after that its reads
 * give empty or zero values, so callers must look at ok() or failure() before using what they
 * read. A writer puts down the header first, appends fields in call order and hands over the bytes
 * with finish(). peek_message_type looks at the header alone, without a reader.
 */
#include "protocol/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "byte_text.hpp"

namespace quorvane {
namespace {

using test::Bytes;
using test::hex;

// Runs `read` over `bytes` and returns the text of the reader's failure, or "" when it succeeds.
template <class F>
std::string error_of(const Bytes& bytes, F read) {
    // A failure is state kept in the reader, so `read` runs to its end and the reason is collected
    // afterwards.
    MessageReader r(bytes);
    read(r);
    return r.ok() ? "" : std::string(decode_failure_text(r.failure()));
}

// Each datagram is judged twice: by expect_header, which wants one particular type and gives a
// reason, and by peek_message_type, which takes a range of types and gives no reason.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    std::string expect_header_error;        // for expect_header(HostRoom)
    std::optional<MessageType> peeked;
};

// The checks follow the bytes: four of magic, then type, then version. Three wrong bytes are
// therefore truncated, not a bad magic, and a fifth byte with the wrong type is reported before
// the missing version byte is noticed.
TEST(Header, BadHeadersFailInTheStatedOrder) {
    const HeaderCase cases[] = {
        {"empty", {}, "rv: truncated", std::nullopt},
        {"three bytes of the magic", hex("51 56 4E"), "rv: truncated", std::nullopt},
        {"three bytes, not the magic", hex("00 00 00"), "rv: truncated", std::nullopt},
        {"four bytes of the magic", hex("51 56 4E 52"), "rv: truncated", std::nullopt},
        {"five bytes, right type", hex("51 56 4E 52 01"), "rv: truncated", std::nullopt},
        {"five bytes, wrong type", hex("51 56 4E 52 03"), "rv: type", std::nullopt},
        {"wrong magic", hex("51 56 4E 53 01 01"), "rv: magic", std::nullopt},
        {"magic in the wrong order", hex("52 4E 56 51 01 01"), "rv: magic", std::nullopt},
        {"wrong type before bad version", hex("51 56 4E 52 02 00"), "rv: type", std::nullopt},
        {"version 0", hex("51 56 4E 52 01 00"), "rv: version", std::nullopt},
        {"version 2", hex("51 56 4E 52 01 02"), "rv: version", std::nullopt},
        {"type 0", hex("51 56 4E 52 00 01"), "rv: type", std::nullopt},
        {"type 10 is unassigned but passes the header test", hex("51 56 4E 52 0A 01"), "rv: type",
         static_cast<MessageType>(10)},
        {"type 13", hex("51 56 4E 52 0D 01"), "rv: type", std::nullopt},
        {"type 255", hex("51 56 4E 52 FF 01"), "rv: type", std::nullopt},
        {"good", hex("51 56 4E 52 01 01"), "", MessageType::HostRoom},
        {"good with trailing bytes", hex("51 56 4E 52 01 01 FF FF"), "", MessageType::HostRoom},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.bytes, [](MessageReader& r) { r.expect_header(MessageType::HostRoom); }),
                  c.expect_header_error);
        // Peeking yields nothing for a bad version too, so a type that comes back implies that the
        // magic and version matched.
        EXPECT_EQ(peek_message_type(c.bytes), c.peeked);
    }
}

// The header takes exactly six bytes, and the body must start at the next one; trailing bytes are
// left for the caller to read or reject.
TEST(Header, ExpectHeaderLeavesThePositionAfterTheHeader) {
    const Bytes bytes = hex("51 56 4E 52 05 01 AA");
    MessageReader r(bytes);
    r.expect_header(MessageType::LeaveRoom);
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.read_u8(), 0xAA);
}

TEST(Header, PeekAcceptsTypesOneToTwelveOnly) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int type = 0; type <= 255; ++type) {
        SCOPED_TRACE(type);
        const Bytes bytes = test::header(static_cast<uint8_t>(type));
        const auto peeked = peek_message_type(bytes);
        if (type >= 1 && type <= 12) {
            ASSERT_TRUE(peeked.has_value());
            EXPECT_EQ(static_cast<int>(*peeked), type);  // 10 is unassigned but passes
        } else {
            EXPECT_FALSE(peeked.has_value());
        }
    }
}

// The full header of type 11 is one that peeking accepts, so the missing bytes are the sole cause
// of refusal for lengths 0 to 5.
TEST(Header, PeekRejectsEveryDatagramShorterThanTheHeader) {
    const Bytes good = test::header(11);
    for (size_t n = 0; n < good.size(); ++n) {
        const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(peek_message_type(prefix).has_value()) << n;
    }
}

// The widths add up to 1 + 2 + 4 + 8 = 15 bytes, the whole input, so a read that advanced by the
// wrong amount would spoil the values after it.
TEST(Reader, IntegersAreLittleEndian) {
    const Bytes bytes = hex("AB 34 12 78 56 34 12 08 07 06 05 04 03 02 01");
    MessageReader r(bytes);
    EXPECT_EQ(r.read_u8(), 0xAB);
    EXPECT_EQ(r.read_u16(), 0x1234);
    EXPECT_EQ(r.read_u32(), 0x12345678u);
    EXPECT_EQ(r.read_u64(), 0x0102030405060708u);
    EXPECT_EQ(r.remaining(), 0u);
}

// Each input is one byte short of its integer, the closest case to a valid read.
TEST(Reader, ShortIntegerReadsFail) {
    EXPECT_EQ(error_of({}, [](MessageReader& r) { r.read_u8(); }), "rv: truncated");
    EXPECT_EQ(error_of(hex("01"), [](MessageReader& r) { r.read_u16(); }), "rv: truncated");
    EXPECT_EQ(error_of(hex("01 02 03"), [](MessageReader& r) { r.read_u32(); }), "rv: truncated");
    EXPECT_EQ(error_of(hex("01 02 03 04 05 06 07"), [](MessageReader& r) { r.read_u64(); }), "rv: truncated");
}

TEST(Reader, AFailedReadMakesEveryLaterReadFailAndKeepsTheFirstReason) {
    // The count 5 fails first; the bytes after it would make a valid list and string.
    const Bytes bytes = hex("05 01 01 00 00 0A 01 00 02 41 42 07");
    MessageReader r(bytes);
    EXPECT_TRUE(r.read_endpoint_list().empty());
    EXPECT_EQ(r.failure(), DecodeFailure::too_many_endpoints);
    // Failure uses up the datagram: nothing counts as remaining although eleven bytes follow the
    // count.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.read_u8(), 0);
    EXPECT_EQ(r.read_u16(), 0);
    EXPECT_EQ(r.read_u64(), 0u);
    EXPECT_EQ(r.read_string(40), "");
    // A view of zero bytes succeeds on a healthy reader, so an empty result does not show whether
    // the read worked; only the failure state does.
    EXPECT_TRUE(r.read_view(0).empty());
    EXPECT_TRUE(r.read_rest().empty());
    EXPECT_EQ(r.failure(), DecodeFailure::too_many_endpoints);

    // A short read leaves nothing behind it: a later smaller read cannot succeed.
    const Bytes three = hex("01 02 03");
    MessageReader t(three);
    // Three bytes are too few for the u32. Were they left in place, the u8 read below would return
    // 1 and hide that the message is broken.
    EXPECT_EQ(t.read_u32(), 0u);
    EXPECT_EQ(t.read_u8(), 0);
    EXPECT_EQ(t.failure(), DecodeFailure::truncated);
}

// The cap limits the text kept, not the bytes consumed, which is why the position is checked apart
// from the text.
struct StringCase {
    const char* name;
    Bytes bytes;
    size_t cap;
    std::string expected;  // the decoded text
    size_t position;       // where the reader stands afterwards
};

TEST(Reader, StringsAreCutAndCleaned) {
    // The length byte 0x32 announces 50. With a cap of 40 the reader keeps 40 letters but stands
    // at 1 + 50 = 51, on the 7A that plays the next field.
    const Bytes fifty = test::cat({hex("32"), test::repeat('x', 50), hex("7A")});
    const StringCase cases[] = {
        {"empty string consumes one byte", hex("00 7A"), 40, "", 1},
        {"fifty bytes with cap 40", fifty, 40, std::string(40, 'x'), 51},
        {"exactly the cap", test::cat({hex("10"), test::repeat('y', 16)}), 16, std::string(16, 'y'), 17},
        {"control bytes become spaces", hex("05 41 09 42 00 43"), 40, "A B C", 6},
        {"line breaks and 0x1F become spaces", hex("03 0A 0D 1F"), 40, "   ", 4},
        {"0x20, 0x7F and high bytes stay", hex("05 20 7F C3 A9 FF"), 40, "\x20\x7F\xC3\xA9\xFF", 6},
        {"cap 0 keeps nothing but consumes all", hex("03 41 42 43"), 0, "", 4},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageReader r(c.bytes);
        EXPECT_EQ(r.read_string(c.cap), c.expected);
        // Stopping at the cap would make the next field start inside this string's leftover bytes.
        EXPECT_EQ(r.position(), c.position);
    }
}

TEST(Reader, ShortStringsFail) {
    EXPECT_EQ(error_of({}, [](MessageReader& r) { r.read_string(40); }), "rv: truncated");
    EXPECT_EQ(error_of(hex("03 41 42"), [](MessageReader& r) { r.read_string(40); }), "rv: truncated");
    // The whole announced length must be present even when the cap is smaller.
    EXPECT_EQ(error_of(hex("05 41 42 43"), [](MessageReader& r) { r.read_string(2); }), "rv: truncated");
}

// An entry is six bytes: a little-endian address and then a little-endian port. 02 01 A8 C0 reads
// as 0xC0A80102, and 60 B8 as 0xB860, which is 47200.
TEST(Reader, EndpointLists) {
    {
        const Bytes bytes = hex("02 01 00 00 0A 01 00 02 01 A8 C0 60 B8");
        MessageReader r(bytes);
        const auto list = r.read_endpoint_list();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], (Endpoint{0x0A000001, 1}));
        EXPECT_EQ(list[1], (Endpoint{0xC0A80102, 47200}));
        EXPECT_EQ(r.remaining(), 0u);
    }
    {
        const Bytes bytes = hex("00");
        MessageReader r(bytes);
        EXPECT_TRUE(r.read_endpoint_list().empty());
        EXPECT_EQ(r.position(), 1u);
    }
    {
        // Zero addresses and ports come through untested.
        const Bytes bytes = hex("01 00 00 00 00 00 00");
        MessageReader r(bytes);
        EXPECT_EQ(r.read_endpoint_list(), (std::vector<Endpoint>{{0, 0}}));
    }
    auto read = [](MessageReader& r) { r.read_endpoint_list(); };
    // All thirty bytes of five entries are present here, so the limit of four alone refuses them.
    // In the next row the count is judged before the length, otherwise a lone FF would be
    // truncated.
    EXPECT_EQ(error_of(test::cat({hex("05"), test::repeat(0x11, 30)}), read), "rv: too many endpoints");
    EXPECT_EQ(error_of(hex("FF"), read), "rv: too many endpoints");
    EXPECT_EQ(error_of({}, read), "rv: truncated");
    EXPECT_EQ(error_of(hex("01 01 00 00 0A 01"), read), "rv: truncated");
    EXPECT_EQ(error_of(hex("02 01 00 00 0A 01 00"), read), "rv: truncated");
}

// A view is a window on the datagram, not a copy, so the datagram must outlive it and must not be
// resized meanwhile.
TEST(Reader, ViewPointsIntoTheDatagram) {
    const Bytes bytes = hex("01 02 03 04");
    MessageReader r(bytes);
    r.read_u8();
    const auto view = r.read_view(2);
    EXPECT_EQ(view.data(), bytes.data() + 1);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.read_view(1).size(), 1u);
    EXPECT_EQ(r.read_view(0).size(), 0u);
    EXPECT_EQ(error_of(bytes, [](MessageReader& rr) { rr.read_view(5); }), "rv: truncated");
}

TEST(Writer, StartsWithTheHeader) {
    EXPECT_EQ(MessageWriter(MessageType::StatusRequest).finish(), hex("51 56 4E 52 0B 01"));
    // The second argument leaves the output unchanged: even with 0 the header is written in full.
    EXPECT_EQ(MessageWriter(MessageType::HostRoom, 0).finish(), hex("51 56 4E 52 01 01"));
}

// The integers are the same bytes the reader test takes apart, so both sides are held to one
// layout. write_bytes adds no length of its own; DE AD stands bare at the end.
TEST(Writer, PrimitivesAreLittleEndian) {
    MessageWriter w(MessageType::ListRooms);
    w.write_u8(0xAB);
    w.write_u16(0x1234);
    w.write_u32(0x12345678);
    w.write_u64(0x0102030405060708);
    w.write_endpoint({0x0A000001, 1});
    w.write_endpoint({0xC0A80102, 47200});
    w.write_bytes(hex("DE AD"));
    EXPECT_EQ(w.finish(), test::cat({test::header(6),
                                     hex("AB 34 12 78 56 34 12 08 07 06 05 04 03 02 01"),
                                     hex("01 00 00 0A 01 00 02 01 A8 C0 60 B8 DE AD")}));
}

// A string's length must fit one byte, so 300 letters become FF and 255 letters. A list stops at
// the four entries a reader accepts, so endpoints 5 and 6 are dropped. The count written is the
// one after cutting; the original count would make the message unreadable.
TEST(Writer, LongStringsAndListsAreCut) {
    MessageWriter w(MessageType::HostRoom);
    w.write_string(std::string(300, 'q'));
    w.write_string("");
    const std::vector<Endpoint> six = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
    w.write_endpoint_list(six);
    w.write_endpoint_list({});
    EXPECT_EQ(w.finish(), test::cat({test::header(1), hex("FF"), test::repeat('q', 255), hex("00"),
                                     hex("04 01 00 00 00 01 00 02 00 00 00 02 00"),
                                     hex("03 00 00 00 03 00 04 00 00 00 04 00"), hex("00")}));
}

}  // namespace
}  // namespace quorvane
