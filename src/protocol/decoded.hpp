#pragma once
// What a decoder returns: the message, or the reason it is malformed. Decoders
// never throw; a malformed datagram is an ordinary outcome of the network.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane {

enum class DecodeFailure : uint8_t {
    none = 0,
    magic,               // the first four bytes are not the magic
    type,                // the header names another message type
    version,             // the version byte is not 1
    truncated,           // a read needs more bytes than remain
    too_many_endpoints,  // an endpoint list's count is greater than 4
    truncated_status,    // a StatusReply announces more text than it holds
    field,               // a field holds a value its format forbids
};

// "rv: truncated" and so on; "ok" for none.
std::string_view decode_failure_text(DecodeFailure failure);

template <class T>
class Decoded {
public:
    Decoded(T value) : value_(std::move(value)) {}  // NOLINT: a decoder returns its record directly
    Decoded(DecodeFailure failure) : failure_(failure) {}  // NOLINT

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    DecodeFailure failure() const { return failure_; }

    // Only on success: reaching for the record of a malformed datagram is a
    // fault of the caller, never of the datagram, so it stops the process.
    T& operator*() & { return checked(*this); }
    const T& operator*() const& { return checked(*this); }
    T&& operator*() && { return std::move(checked(*this)); }
    T* operator->() { return &checked(*this); }
    const T* operator->() const { return &checked(*this); }

private:
    // The record, as const as the Decoded it is reached through.
    template <class Self>
    static auto& checked(Self& self) {
        if (!self.value_) std::abort();
        return *self.value_;
    }
    std::optional<T> value_;
    DecodeFailure failure_ = DecodeFailure::none;
};

}  // namespace quorvane
