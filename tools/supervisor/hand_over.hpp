#pragma once
// Handing sockets to a child process the way systemd does: the sockets as
// descriptors 3, 4, ..., LISTEN_FDS their count and LISTEN_PID the child's
// process id. For the restart supervisor and the end-to-end tests.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::supervisor {

// The environment of the child: `base` (KEY=VALUE texts, any LISTEN_*
// entries dropped) plus LISTEN_FDS and a LISTEN_PID entry whose digits
// `place_pid` fills in after the fork.
class HandOverEnvironment {
public:
    HandOverEnvironment(const std::vector<std::string>& base, size_t socket_count) {
        for (const std::string& entry : base) {
            if (entry.rfind("LISTEN_", 0) != 0) texts_.push_back(entry);
        }
        texts_.push_back("LISTEN_FDS=" + std::to_string(socket_count));
        texts_.push_back("LISTEN_PID=" + std::string(20, '\0'));
        pid_entry_ = texts_.size() - 1;
        for (std::string& text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }

    // In the child, before exec: writes its process id into LISTEN_PID.
    // Only async-signal-safe work.
    void place_pid() {
        char* digits = texts_[pid_entry_].data() + 11;  // after "LISTEN_PID="
        char reversed[20];
        int count = 0;
        long pid = static_cast<long>(::getpid());
        do {
            reversed[count++] = static_cast<char>('0' + pid % 10);
            pid /= 10;
        } while (pid > 0 && count < 20);
        for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
        digits[count] = '\0';
    }

    char* const* envp() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    size_t pid_entry_ = 0;
};

// In the child, before exec: moves `fds` to 3, 4, ... (without close-on-exec).
// False when a descriptor could not be moved. Only async-signal-safe work.
inline bool place_sockets(const int* fds, size_t count) {
    // First out of the way of 3..3+count, so that no source is overwritten.
    int moved[64];
    if (count > 64) return false;
    for (size_t i = 0; i < count; ++i) {
        moved[i] = ::fcntl(fds[i], F_DUPFD, 100);
        if (moved[i] < 0) return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const int target = 3 + static_cast<int>(i);
        if (::dup2(moved[i], target) != target) return false;  // dup2 clears close-on-exec
        ::close(moved[i]);
    }
    return true;
}

// The current environment as KEY=VALUE texts.
inline std::vector<std::string> current_environment() {
    std::vector<std::string> texts;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) texts.emplace_back(*entry);
    return texts;
}

}  // namespace quorvane::supervisor
