#pragma once
// The end-to-end tests of a serving binary run once with one I/O thread and
// once with four: a test suite derived from IoThreadsE2e and instantiated with
// QV_IO_THREADS_TABLE gets both, and every server that start_server (or
// serving_args) starts in it has that io_threads.

#include <gtest/gtest.h>

#include <string>

#include "server_process.hpp"

namespace quorvane::testing {

class IoThreadsE2e : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { io_threads_under_test() = GetParam(); }
    void TearDown() override { io_threads_under_test() = 1; }
};

inline std::string io_threads_name(const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + (info.param == 1 ? "_thread" : "_threads");
}

}  // namespace quorvane::testing

#define QV_IO_THREADS_TABLE(suite) \
    INSTANTIATE_TEST_SUITE_P(IoThreads, suite, ::testing::Values(1, 4), ::quorvane::testing::io_threads_name)
