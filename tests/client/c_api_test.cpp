// The C API's own promises: what it refuses, and buffers that are too small.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvane_client.h"

namespace {

qvc_config valid_config() {
    qvc_config c{};
    c.server = qvc_endpoint{0x0A000001, 47200};
    c.seed = 9;
    return c;
}

TEST(ClientCApi, CreationRefusesWhatCannotWork) {
    EXPECT_EQ(qvc_create(nullptr), nullptr);
    qvc_config c = valid_config();
    c.seed = 0;
    EXPECT_EQ(qvc_create(&c), nullptr) << "a seed of 0 would give every client the same sessions";
    c = valid_config();
    c.server.port = 0;
    EXPECT_EQ(qvc_create(&c), nullptr);
}

TEST(ClientCApi, ATooSmallBufferLeavesTheDatagramQueued) {
    qvc_config c = valid_config();
    qvc_client* client = qvc_create(&c);
    ASSERT_NE(client, nullptr);
    uint8_t buffer[64];
    qvc_endpoint to{};
    size_t size = 0;
    int ttl = -1;
    EXPECT_EQ(qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl), QVC_ERR_NOTHING);
    ASSERT_EQ(qvc_join(client, "ABCDEF", 0, 0), QVC_OK);
    EXPECT_EQ(qvc_next_datagram(client, &to, buffer, 10, &size, &ttl), QVC_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(size, 10u) << "the size needed is reported";
    const size_t needed = size;
    ASSERT_EQ(qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl), QVC_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(to.port, 47200);
    EXPECT_EQ(ttl, 0);
    EXPECT_EQ(std::memcmp(buffer, "QVNR\x03\x01", 6), 0);
    EXPECT_EQ(qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl), QVC_ERR_NOTHING);

    uint8_t from = 0;
    int path = 0;
    EXPECT_EQ(qvc_recv(client, &from, buffer, sizeof buffer, &size, &path), QVC_ERR_NOTHING);
    EXPECT_EQ(qvc_send(client, 0, buffer, 1, 0), QVC_ERR_NOT_IN_ROOM);
    EXPECT_EQ(qvc_join(client, nullptr, 0, 0), QVC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvc_host(client, nullptr, 0), QVC_ERR_BAD_ARGUMENT);
    qvc_room_settings s{};
    s.house_count = 9;
    EXPECT_EQ(qvc_host(client, &s, 0), QVC_ERR_BAD_ARGUMENT);
    qvc_destroy(client);
}

TEST(ClientCApi, ResolvesServerTexts) {
    qvc_endpoint e{};
    ASSERT_EQ(qvc_resolve("127.0.0.1", &e), QVC_OK);
    EXPECT_EQ(e.address, 0x7F000001u);
    EXPECT_EQ(e.port, 47200);
    ASSERT_EQ(qvc_resolve("10.1.2.3:5000", &e), QVC_OK);
    EXPECT_EQ(e.address, 0x0A010203u);
    EXPECT_EQ(e.port, 5000);
    for (const char* bad : {"", ":5000", "10.1.2.3:", "10.1.2.3:0", "10.1.2.3:70000", "10.1.2.3:50x"}) {
        EXPECT_EQ(qvc_resolve(bad, &e), QVC_ERR_BAD_ARGUMENT) << bad;
    }
}

}  // namespace
