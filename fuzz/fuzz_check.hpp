#pragma once
// Shared by the fuzz targets.

#include <cstdlib>

namespace quorvane::fuzzing {

// A broken promise of the code under test: abort, so that libFuzzer keeps the input.
inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace quorvane::fuzzing
