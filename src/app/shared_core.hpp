#pragma once
// The one Server that every I/O thread feeds, owned here behind one lock. A
// thread takes the lock once per kernel batch of received datagrams (at most
// 64) and for each timer, so the core sees one sequential stream of calls:
// each datagram handled whole, those of one endpoint in their arrival order
// (the kernel keeps an endpoint on one socket, and a socket on one thread),
// and the clock never going back. The Server is reached only through with():
// the reload and the saves included, nothing holds it but this object.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/server.hpp"

namespace quorvane {

class SharedCore {
public:
    // Takes the Server over; it lives as long as this object.
    explicit SharedCore(std::unique_ptr<Server> server) : server_(std::move(server)) {}
    SharedCore(const SharedCore&) = delete;
    SharedCore& operator=(const SharedCore&) = delete;

    // Runs `work(server, now)` under the lock. Threads read the clock at the
    // start of their own pass, so `now_ms` is raised to the latest time
    // handed to the core before: its input stays that of a monotonic clock.
    template <class Work>
    decltype(auto) with(uint64_t now_ms, Work&& work) {
        std::lock_guard lock(mutex_);
        core_now_ms_ = std::max(core_now_ms_, now_ms);
        return work(*server_, core_now_ms_);
    }

private:
    std::mutex mutex_;
    const std::unique_ptr<Server> server_;
    uint64_t core_now_ms_ = 0;
};

}  // namespace quorvane
