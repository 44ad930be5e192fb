// The built server runs on the allocator it was built for. With jemalloc the
// library must really be in the process (a linker that drops it as unneeded
// leaves the C library's allocator, whose mass frees stall the serving
// thread), it must take the server's settings (a setting it does not know is
// only a line on standard error, and the memory then stays), and the thread
// that gives freed pages back must run in the idle scheduling class, where it
// never takes a core from a serving thread.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.hpp"

namespace quorvane::testing {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The scheduling policy of each thread of `pid` named `name` (field 41 of its stat line).
std::vector<int> policies_of_threads_named(pid_t pid, const std::string& name) {
    std::vector<int> policies;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return policies;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        if (read_text(task + "/comm") != name + "\n") continue;
        const std::string stat = read_text(task + "/stat");
        // The name in parentheses may hold spaces: count the fields after it (field 3 on).
        std::istringstream after(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 41 && after >> field; ++number) {
            if (number == 41) policies.push_back(std::stoi(field));
        }
    }
    ::closedir(dir);
    return policies;
}

TEST(AllocatorE2e, ServerRunsOnJemallocAndGivesMemoryBackFromAnIdleThread) {
#ifndef QV_SERVER_JEMALLOC
    GTEST_SKIP() << "this build's server keeps the C library's allocator (a sanitizer build)";
#endif
    uint16_t port = 0;
    const auto server = start_server({}, port);
    ASSERT_TRUE(server) << "the server did not start";
    const pid_t pid = server->pid();
    EXPECT_NE(read_text("/proc/" + std::to_string(pid) + "/maps").find("libjemalloc"), std::string::npos)
        << "jemalloc is not mapped into the server";
    // The thread names itself and lowers its class once it runs: wait for that, within a bound.
    std::vector<int> policies;
    for (int attempt = 0; attempt < 200; ++attempt) {
        policies = policies_of_threads_named(pid, "qv-memory");
        if (policies == std::vector<int>{SCHED_IDLE}) break;
        ::usleep(10000);
    }
    EXPECT_EQ(policies, std::vector<int>{SCHED_IDLE});
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
    EXPECT_EQ(server->err().find("<jemalloc>"), std::string::npos) << server->err();
}

}  // namespace
}  // namespace quorvane::testing
