// The thread contract of the client library, as the header states it: a
// client (with the socket pumped with it) is used by one thread at a time and
// may move between threads; different clients run on different threads at
// once; the functions that take no client run on any thread. Run under
// ThreadSanitizer (the tsan preset), this shows the pattern is free of races.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/server_process.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

struct Player {
    qvc_socket* socket = nullptr;
    qvc_client* client = nullptr;
    int received = 0;
    Player(uint16_t port) {
        socket = qvc_socket_open_at(LOOPBACK, 0);
        qvc_config config;
        qvc_config_init(&config);
        config.server = qvc_endpoint{LOOPBACK, port};
        client = qvc_create(&config);
        const qvc_endpoint mine{LOOPBACK, qvc_socket_port(socket)};
        qvc_set_private_endpoints(client, &mine, 1);
    }
    ~Player() {
        qvc_destroy(client);
        qvc_socket_close(socket);
    }
    // Pumps, drains events into `seen` and messages into `received`.
    void pump(std::vector<int>* seen = nullptr, qvc_event* last = nullptr) {
        qvc_socket_pump(socket, client, 2);
        qvc_event e;
        qvc_event_init(&e);
        while (qvc_next_event(client, &e) == QVC_OK) {
            if (seen) seen->push_back(e.type);
            if (last) *last = e;
        }
        uint8_t buffer[256];
        qvc_message_info info{};
        info.size = sizeof info;
        while (qvc_recv(client, &info, buffer, sizeof buffer) == QVC_OK) ++received;
    }
    void send_some() {
        const uint8_t data[] = {1, 2, 3, 4};
        qvc_send(client, 255, QVC_CHANNEL_UNRELIABLE, data, sizeof data, qvc_now_ms());
    }
};

TEST(ClientThreads, OneClientPerThreadAtATimeAndTheFreeFunctionsAnywhere) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    constexpr int ROOMS = 3;
    std::atomic<bool> done{false};
    std::atomic<int> exchanged{0};

    // The functions that take no client, on threads of their own meanwhile.
    std::vector<std::thread> free_threads;
    std::atomic<int> free_failures{0};
    for (int t = 0; t < 2; ++t) {
        free_threads.emplace_back([&, t] {
            if (qvc_password_hash(t == 0 ? "one" : "two") == 0) ++free_failures;
            while (!done) {
                qvc_config c;
                qvc_config_init(&c);
                qvc_endpoint e{};
                if (qvc_resolve("127.0.0.1:5000", &e) != QVC_OK || e.port != 5000) ++free_failures;
                if (qvc_version() != QVC_VERSION || !qvc_error_text(QVC_ERR_QUEUE_FULL)[0]) ++free_failures;
                (void)qvc_refusal_text(QVC_REFUSAL_ROOM_FULL);
                (void)qvc_now_ms();
                std::this_thread::yield();
            }
        });
    }

    std::vector<std::thread> room_threads;
    for (int r = 0; r < ROOMS; ++r) {
        auto code = std::make_shared<std::promise<std::string>>();
        auto code_ready = code->get_future().share();
        // The host, on its thread from start to end.
        room_threads.emplace_back([&, code] {
            Player host(port);
            qvc_room_settings s;
            qvc_room_settings_init(&s);
            s.password = "shared secret";
            qvc_host(host.client, &s, qvc_now_ms());
            qvc_event e;
            qvc_event_init(&e);
            std::vector<int> seen;
            bool told = false;
            for (int i = 0; i < 2000 && !(told && host.received > 0 && done); ++i) {
                host.pump(&seen, &e);
                if (!told && e.type == QVC_EVENT_HOSTED) {
                    code->set_value(e.room_code);
                    told = true;
                }
                host.send_some();
            }
            if (!told) code->set_value("");
            if (host.received > 0) ++exchanged;
        });
        // The guest: joins on one thread, then is handed over to another, which ends its stay.
        room_threads.emplace_back([&, code_ready] {
            const std::string room = code_ready.get();
            auto guest = std::make_unique<Player>(port);
            qvc_join(guest->client, room.c_str(), "shared secret", qvc_now_ms());
            for (int i = 0; i < 1000 && guest->received == 0; ++i) {
                guest->pump();
                guest->send_some();
            }
            std::promise<std::unique_ptr<Player>> hand_over;
            auto taken = hand_over.get_future();
            std::thread next([&] {
                auto p = taken.get();
                for (int i = 0; i < 100; ++i) {
                    p->send_some();
                    p->pump();
                }
                if (p->received > 0) ++exchanged;
                qvc_leave(p->client, qvc_now_ms());
                p->pump();
            });
            hand_over.set_value(std::move(guest));
            next.join();
        });
    }
    // The hosts stop once every guest has had its turn.
    for (int i = 0; i < 3000 && exchanged < ROOMS; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = true;
    for (auto& t : room_threads) t.join();
    for (auto& t : free_threads) t.join();
    EXPECT_EQ(free_failures, 0);
    EXPECT_EQ(exchanged, 2 * ROOMS) << "every host and every guest heard the other";
}

}  // namespace
}  // namespace quorvane::testing
