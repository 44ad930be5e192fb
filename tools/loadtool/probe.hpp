#pragma once
// The probe: an operator's check of a deployed server from outside. It hosts
// a room, finds it in the room list, joins it from a second socket, relays
// one datagram each way and leaves with both, printing every step.

#include <string>

namespace quorvane::loadtool {

struct ProbeOptions {
    std::string target;      // HOST or HOST:PORT (default port 47200)
    int timeout_ms = 1000;   // wait for one answer
    int retries = 3;         // further tries of a step after the first
};

// Prints each step with its round trip and verdict to standard output.
// Returns 0 when every step worked, 1 when one failed, 2 when the target is unusable.
int run_probe(const ProbeOptions& options);

}  // namespace quorvane::loadtool
