#include "client/password.hpp"

#include <sodium.h>

namespace quorvane::client {

static_assert(sizeof PASSWORD_SALT - 1 == crypto_pwhash_SALTBYTES);

std::optional<uint64_t> password_hash(std::string_view text) {
    if (text.empty()) return 0;
    static const int ready = sodium_init();
    (void)ready;
    unsigned char out[16];  // crypto_pwhash_BYTES_MIN; the first 8 bytes, little-endian, are the hash
    if (crypto_pwhash(out, sizeof out, text.data(), text.size(), reinterpret_cast<const unsigned char*>(PASSWORD_SALT),
                      PASSWORD_OPSLIMIT, PASSWORD_MEMLIMIT, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;  // only when the memory cannot be had
    }
    uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
    return h == 0 ? 1 : h;
}

}  // namespace quorvane::client
