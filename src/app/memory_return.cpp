#include "app/memory_return.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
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

MemoryReturner::MemoryReturner() {
    if (!memory_return_available()) return;
    thread_ = std::thread([this] {
        // Lowering its own class needs no privilege; if it fails, the thread runs as the others do.
        const sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        pthread_setname_np(pthread_self(), "qv-memory");
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(MEMORY_RETURN_INTERVAL_MS), [this] { return stop_; })) {
            lock.unlock();
            return_freed_memory();
            lock.lock();
        }
    });
}

MemoryReturner::~MemoryReturner() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane
