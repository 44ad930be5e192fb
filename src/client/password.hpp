#pragma once
// The wire's 64-bit password hash of a room password given as text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::client {

// Argon2id (libsodium's crypto_pwhash, ALG_ARGON2ID13) of the UTF-8 bytes as
// given, with these fixed parameters: every game built on the library, of any
// version, must compute the same hash, so they never change.
inline constexpr char PASSWORD_SALT[] = "quorvane-room-pw";  // 16 bytes, crypto_pwhash_SALTBYTES
inline constexpr unsigned long long PASSWORD_OPSLIMIT = 2;   // passes
inline constexpr size_t PASSWORD_MEMLIMIT = 64u << 20;        // bytes (64 MiB)
// Longer texts are refused by qvc_host and qvc_join (BAD_ARGUMENT).
inline constexpr size_t PASSWORD_MAX_BYTES = 256;

// 0 for the empty text (no password); never 0 otherwise (a hash of 0 is
// taken as 1, since the server reads 0 as "no password"). Nothing when the
// memory the derivation needs cannot be had.
std::optional<uint64_t> password_hash(std::string_view text);

}  // namespace quorvane::client
