#pragma once
// Standard error captured around log lines. The log is written by a thread
// of its own, so what is queued is written out before the capture starts
// (it belongs to no test) and before the captured text is read.

#include <gtest/gtest.h>

#include <string>

#include "app/log.hpp"

namespace quorvane {

inline void capture_log() {
    (void)flush_log();
    ::testing::internal::CaptureStderr();
}

inline std::string captured_log() {
    (void)flush_log();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace quorvane
