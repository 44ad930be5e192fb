#pragma once
// Giving the system back the pages that freed records leave.
//
// The server runs on jemalloc (see src/CMakeLists.txt), which keeps a page
// that no longer holds anything live for a while, in case it is needed
// again, and gives it back along a decay curve: about ten seconds after a
// mass expiry its memory has left the resident set. jemalloc moves along that
// curve only when it is asked or when its arenas are busy, and a server whose
// rooms are gone is quiet, so a thread of its own asks every
// MEMORY_RETURN_INTERVAL_MS. Each step gives back what the curve has made due
// since the last one: after a million rooms went, a few MB, which the kernel
// takes 2-8 ms to unmap. That thread runs in the idle scheduling class, so
// that on a core it shares with a serving thread it runs only while that
// thread waits, and it takes no lock of the core. Without jemalloc (the
// sanitizer builds, the tests) there is no such thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorvane {

inline constexpr uint64_t MEMORY_RETURN_INTERVAL_MS = 10;

// True when the process's allocator gives memory back in steps (jemalloc is linked in).
bool memory_return_available();
// One step: gives the system the free pages whose time has come (a few
// microseconds when none has).
void return_freed_memory();

// The thread that takes the steps, from construction until destruction;
// nothing at all when memory_return_available() is false.
class MemoryReturner {
public:
    MemoryReturner();
    ~MemoryReturner();
    MemoryReturner(const MemoryReturner&) = delete;
    MemoryReturner& operator=(const MemoryReturner&) = delete;
    bool running() const { return thread_.joinable(); }

private:
    // The destruction wakes the thread at once: a stop waits for no interval's end.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvane
