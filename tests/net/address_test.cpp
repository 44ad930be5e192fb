/*
 * Checks how "HOST" and "HOST:PORT" texts are split, and how they become a numeric IPv4 endpoint.
 * The parser is tested alone on its table of texts, then the resolver is run on good texts,
 * malformed texts and hosts that cannot be found. The default port 47200 is passed in by the
 * caller and applies when the text has no colon. A failed resolve must name the offending text and
 * leave the output endpoint untouched.
 */
#include "net/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(ParseHostPort, Cases) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
    };
    // A port is one to five digits with a value from 1 to 65535. Leading zeros are allowed within
    // that length, so "00080" is 80 while "000080" is refused.
    const std::vector<Case> cases = {
        {"example", true, "example", 47200},
        {"example:5000", true, "example", 5000},
        {"1.2.3.4:1", true, "1.2.3.4", 1},
        {"h:65535", true, "h", 65535},
        {"h:00080", true, "h", 80},
        {"a:b:5000", true, "a:b", 5000},  // split at the last colon
        {"", false, "", 47200},
        {":5000", false, "", 5000},
        {"h:", false, "h", 47200},
        {"h:0", false, "h", 47200},
        {"h:65536", false, "h", 47200},
        {"h:000080", false, "h", 47200},  // six characters
        {"h:+80", false, "h", 47200},
        {"h:-1", false, "h", 47200},
        {"h: 80", false, "h", 47200},
        {"h:8a", false, "h", 47200},
        {"h:99999", false, "h", 47200},
        {":", false, "", 47200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const HostPort parsed = parse_host_port(c.text, 47200);
        EXPECT_EQ(parsed.ok, c.ok);
        // Only ok is checked for refused texts, so the host and port in those rows have no effect.
        if (c.ok) {
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

TEST(ResolveAddress, DottedAndLocalNames) {
    // Only numeric addresses and names from the hosts file, so no name server is asked.
    struct Case {
        std::string text;
        Endpoint expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {0x7F000001u, 47200}},
        {"127.0.0.1:5000", {0x7F000001u, 5000}},
        {"10.1.2.3:9", {0x0A010203u, 9}},
        {"255.255.255.255", {0xFFFFFFFFu, 47200}},
        {"localhost:5000", {0x7F000001u, 5000}},
    };
    for (const auto& c : cases) {
        Endpoint out;
        std::string error;
        ASSERT_TRUE(resolve_address(c.text, 47200, out, error)) << c.text << ": " << error;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(ResolveAddress, MalformedTextsAreNamedWhole) {
    for (const std::string text : {"", ":5000", "h:", "h:0", "h:65536", "h:123456", "h:+1", "a:b:"}) {
        // The preset value would show any write to the output on a failed call.
        Endpoint out{1, 2};
        std::string error;
        EXPECT_FALSE(resolve_address(text, 47200, out, error));
        EXPECT_EQ(error, "bad address \"" + text + "\" (HOST or HOST:PORT)");
        EXPECT_EQ(out, (Endpoint{1, 2}));
    }
}

TEST(ResolveAddress, UnresolvableHostsAreNamed) {
    // Both fail inside this process: a NUL byte would make the C lookup see
    // another name, and a 64-byte DNS label is refused before any query is built.
    const std::vector<std::string> hosts = {std::string("localhost\0evil", 14), std::string(64, 'a') + ".test"};
    for (const auto& host : hosts) {
        Endpoint out{1, 2};
        std::string error;
        EXPECT_FALSE(resolve_address(host + ":80", 47200, out, error));
        EXPECT_EQ(error, "cannot find the address of \"" + host + "\"");
        EXPECT_EQ(out, (Endpoint{1, 2}));
    }
}

}  // namespace
}  // namespace quorvane
