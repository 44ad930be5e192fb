// Which replies the reply budget charges: every reply to the requester larger
// than its request, whatever its kind; a reply over the budget is not sent,
// but the request still takes effect.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

const Endpoint HOST = ep(10, 0, 0, 1, 5000);
const Endpoint ASKER = ep(10, 5, 5, 5, 6000);

// A room hosted by HOST (session 1) with three members (sessions 11 to 13),
// each reporting two private endpoints, so that its replies are long.
std::string busy_room(ServerFixture& f) {
    HostRoom h = host_message(1);
    h.private_endpoints = {ep(192, 168, 0, 1, 1), ep(192, 168, 0, 2, 1)};
    const auto state = f.host(HOST, h);
    EXPECT_TRUE(state && state->status == ReplyCode::ok);
    for (uint8_t i = 1; i <= 3; ++i) {
        JoinRoom j = join_message(10 + i, state->room_code);
        j.private_endpoints = {ep(192, 168, i, 1, 1), ep(192, 168, i, 2, 1)};
        const auto reply = f.join(ep(10, 0, 1, i, 5000), j);
        EXPECT_TRUE(reply && reply->result == ReplyCode::ok);
    }
    return state->room_code;
}

struct ChargeCase {
    const char* name;
    // Prepares the server and returns the requester and its request.
    std::function<std::pair<Endpoint, std::vector<uint8_t>>(ServerFixture&)> request;
    MessageType reply;
    bool charged;
    // What must hold after the request whether or not its reply was sent.
    std::function<void(ServerFixture&)> took_effect = [](ServerFixture&) {};
};

std::vector<ChargeCase> charge_cases() {
    return {
        {"a room list", [](ServerFixture& f) {
             busy_room(f);
             return std::make_pair(ASKER, encode_list_rooms(0));
         }, MessageType::RoomList, true},
        {"a status report", [](ServerFixture&) { return std::make_pair(ASKER, encode_status_request()); },
         MessageType::StatusReply, true},
        {"a status report asked for with more bytes than it has, charged all the same", [](ServerFixture&) {
             std::vector<uint8_t> padded = encode_status_request();
             padded.resize(4000, 0);
             return std::make_pair(ASKER, padded);
         }, MessageType::StatusReply, true},
        {"the join reply to a member's repeated join", [](ServerFixture& f) {
             const std::string code = busy_room(f);
             return std::make_pair(ep(10, 0, 1, 2, 5000), encode_join_room(join_message(12, code)));
         }, MessageType::JoinReply, true,
         [](ServerFixture& f) {  // the repeat still replaced the private endpoints
             EXPECT_TRUE(f.server->find_member(ep(10, 0, 1, 2, 5000)).member->private_endpoints.empty());
         }},
        {"the room state of a host's update", [](ServerFixture& f) {
             busy_room(f);
             HostRoom update = host_message(1);
             update.title.clear();
             update.map.clear();
             update.player_count = 4;
             return std::make_pair(HOST, encode_host_room(update));
         }, MessageType::RoomState, true,
         [](ServerFixture& f) { EXPECT_EQ(f.server->find_member(HOST).room->player_count, 4); }},
        {"the join reply of an accepted join", [](ServerFixture& f) {
             const std::string code = busy_room(f);
             return std::make_pair(ASKER, encode_join_room(join_message(20, code)));
         }, MessageType::JoinReply, true,
         [](ServerFixture& f) { EXPECT_TRUE(f.server->find_member(ASKER)); }},
        {"a refusal longer than its join request", [](ServerFixture& f) {
             busy_room(f);
             return std::make_pair(ASKER, encode_join_room(join_message(20, "ZZZZZZ")));
         }, MessageType::JoinReply, true,
         [](ServerFixture& f) { EXPECT_EQ(f.server->counters().refused_joins, 1u); }},
        {"the room state of a new room, shorter than its request", [](ServerFixture&) {
             HostRoom h = host_message(30);
             h.title = std::string(40, 't');
             return std::make_pair(ASKER, encode_host_room(h));
         }, MessageType::RoomState, false},
    };
}

TEST(ReplyCharging, EveryReplyLargerThanItsRequestIsChargedWhateverItsKind) {
    for (const ChargeCase& c : charge_cases()) {
        SCOPED_TRACE(c.name);
        for (const bool budget_left : {true, false}) {
            SCOPED_TRACE(budget_left ? "budget left" : "budget used up");
            ServerFixture f;
            f.settings.reply_total_kbps = 8;  // 8192 bytes a second, whole server
            f.settings.reply_prefix_kbps = 0;
            f.make();
            const auto [from, request] = c.request(f);
            f.advance(1000);  // the set-up's replies are repaid
            if (!budget_left) {
                ASSERT_TRUE(f.server->charge_reply(ep(10, 99, 0, 1, 1), 8192 - 28, f.now));
            }
            const uint64_t limited_before = f.server->counters().rate_limited;

            const auto out = f.send(from, request);
            const auto reply = ServerFixture::first_to(out, from);
            const bool sent = reply.has_value();
            EXPECT_EQ(sent, budget_left || !c.charged);
            if (sent) {
                EXPECT_EQ(peek_message_type(*reply), c.reply);
                // Room lists and status reports are charged whatever their size.
                if (c.reply != MessageType::StatusReply && c.reply != MessageType::RoomList) {
                    EXPECT_EQ(reply->size() > request.size(), c.charged) << "the case's premise";
                }
            }
            if (c.charged && budget_left) {
                // Full again after the second's pause: one second's worth less the reply and 28 bytes.
                EXPECT_DOUBLE_EQ(f.server->reply_bucket().tokens, 8192.0 - static_cast<double>(reply->size() + 28));
            }
            EXPECT_EQ(f.server->counters().rate_limited - limited_before, sent ? 0u : 1u);
            c.took_effect(f);
            EXPECT_EQ(bookkeeping_fault(*f.server), "");
        }
    }
}

TEST(ReplyCharging, TheHostIsToldOfAJoinEvenWhenTheJoinersReplyIsOverBudget) {
    ServerFixture f;
    f.settings.reply_total_kbps = 8;
    f.settings.reply_prefix_kbps = 0;
    f.make();
    const std::string code = busy_room(f);
    f.advance(1000);
    ASSERT_TRUE(f.server->charge_reply(ep(10, 99, 0, 1, 1), 8192 - 28, f.now));
    const auto out = f.send(ASKER, encode_join_room(join_message(20, code)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, HOST);
    EXPECT_EQ(decode_room_state(out[0].bytes)->members.size(), 4u);
    // The joiner repeats its join and hears its place once the budget allows.
    f.advance(1000);
    const auto again = f.join(ASKER, join_message(20, code));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, ReplyCode::ok);
    EXPECT_EQ(again->slot, 4);
}

TEST(ReplyCharging, ForgedRepeatsAimedAtOneNetworkDrawOnlyItsShare) {
    ServerFixture f;
    f.settings.reply_total_kbps = 64;
    f.settings.reply_prefix_kbps = 2;  // 2048 bytes a second to each /24
    f.settings.control_burst = 100000;
    f.make();
    const std::string code = busy_room(f);
    const Endpoint victim = ep(10, 0, 1, 2, 5000);  // member 12, in 10.0.1.0/24
    f.advance(1000);
    const auto repeat = encode_join_room(join_message(12, code));
    size_t answered = 0;
    size_t reply_size = 0;
    for (int i = 0; i < 200; ++i) {
        const auto out = f.send(victim, repeat);
        if (!out.empty()) reply_size = out[0].bytes.size();
        answered += out.size();
    }
    ASSERT_GT(reply_size, repeat.size());
    EXPECT_EQ(answered, 2048 / (reply_size + 28));
    // Another network is still answered from the rest of the server's budget.
    EXPECT_TRUE(f.list(ASKER, 0));
}

}  // namespace
}  // namespace quorvane::testing
