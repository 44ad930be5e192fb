/*
 * Checks the text form of IPv4 endpoints and the 64-bit key that packs address and port into one
 * number.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Endpoint, TextForms) {
    EXPECT_EQ(address_to_text(0), "0.0.0.0");
    EXPECT_EQ(address_to_text(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(address_to_text(0xC0A80105u), "192.168.1.5");
    EXPECT_EQ(address_to_text(0x0A000001u), "10.0.0.1");
    EXPECT_EQ(endpoint_to_text({0xC0A80105u, 47200}), "192.168.1.5:47200");
    EXPECT_EQ(endpoint_to_text({}), "0.0.0.0:0");
    EXPECT_EQ(endpoint_to_text({0x7F000001u, 65535}), "127.0.0.1:65535");
}

TEST(Endpoint, KeyKeepsTheWholeAddress) {
    // The address is widened before the shift, so its top bits are not lost.
    static_assert(endpoint_key({0xFFFFFFFFu, 0xFFFF}) == 0xFFFFFFFFFFFFull);
    // The address sits above the 16 port bits: 0x80000000 shifted by 16, plus port 1.
    EXPECT_EQ(endpoint_key({0x80000000u, 1}), 0x800000000001ull);
    // Shifted within 32 bits, both addresses would become 0 and the keys would be equal.
    EXPECT_NE(endpoint_key({0x00010000u, 5}), endpoint_key({0x00020000u, 5}));
    EXPECT_EQ(endpoint_key({}), 0u);
}

}  // namespace
}  // namespace quorvane
