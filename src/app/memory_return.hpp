#pragma once
// Giving the system back the pages that freed records leave, in small steps.
//
// The server runs on jemalloc (see src/CMakeLists.txt), which keeps a page
// that no longer holds anything live for a while, in case it is needed
// again, and gives it back along a decay curve: about ten seconds after a
// mass expiry its memory has left the resident set. jemalloc moves along
// that curve only when it is asked or when its arenas are busy, and a server
// whose rooms are gone is quiet, so the main loop asks every
// MEMORY_RETURN_INTERVAL_MS: each call gives back only what the curve has
// made due since the last one (a few MB after a million rooms went at once),
// outside the core's lock. Without jemalloc (the sanitizer builds, the tests)
// it does nothing.

#include <cstdint>

namespace quorvane {

inline constexpr uint64_t MEMORY_RETURN_INTERVAL_MS = 10;

// True when the process's allocator gives memory back in steps (jemalloc is linked in).
bool memory_return_available();
// Gives the system the free pages whose time has come; a few microseconds when none has.
void return_freed_memory();

}  // namespace quorvane
