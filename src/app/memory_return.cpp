#include "app/memory_return.hpp"

#include <cstddef>

// jemalloc's control interface, when the program links jemalloc; null otherwise.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_length, void* new_value, size_t new_length)
    __attribute__((weak));

namespace quorvane {

namespace {

// "arena.<i>.decay" for every arena: <i> is MALLCTL_ARENAS_ALL (4096).
constexpr const char* DECAY_ALL_ARENAS = "arena.4096.decay";

}  // namespace

bool memory_return_available() { return mallctl != nullptr; }

void return_freed_memory() {
    if (mallctl != nullptr) mallctl(DECAY_ALL_ARENAS, nullptr, nullptr, nullptr, 0);
}

}  // namespace quorvane
