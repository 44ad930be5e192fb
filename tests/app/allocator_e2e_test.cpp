// The built server runs on the allocator it was built for. With jemalloc the
// library must really be in the process (a linker that drops it as unneeded
// leaves the C library's allocator, whose mass frees stall the serving
// thread), and it must take the server's settings: a setting it does not
// know is only a line on standard error, and the memory then stays.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include "server_process.hpp"

namespace quorvane::testing {
namespace {

TEST(AllocatorE2e, ServerRunsOnJemallocWithItsSettings) {
#ifndef QV_SERVER_JEMALLOC
    GTEST_SKIP() << "this build's server keeps the C library's allocator (a sanitizer build)";
#endif
    uint16_t port = 0;
    const auto server = start_server({}, port);
    ASSERT_TRUE(server) << "the server did not start";
    std::ifstream maps("/proc/" + std::to_string(server->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("libjemalloc"), std::string::npos) << "jemalloc is not mapped into the server";
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
    EXPECT_EQ(server->err().find("<jemalloc>"), std::string::npos) << server->err();
}

}  // namespace
}  // namespace quorvane::testing
