#pragma once
// Shared by the fuzz targets.

#include <cstddef>
#include <cstdlib>
#include <string>

namespace quorvane::fuzzing {

// A broken promise of the code under test: abort, so that libFuzzer keeps the input.
inline void check(bool condition) {
    if (!condition) std::abort();
}

// A decoded string: at most `cap` bytes and no control byte below 0x20.
inline void check_text(const std::string& text, size_t cap) {
    check(text.size() <= cap);
    for (char c : text) check(static_cast<unsigned char>(c) >= 0x20);
}

}  // namespace quorvane::fuzzing
