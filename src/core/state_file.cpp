#include "core/state_file.hpp"

#include <cstdio>
#include <span>

#include "config/regular_file.hpp"
#include "core/state_codec.hpp"
#include "stats/stats_file.hpp"

namespace quorvane {

StateLoadResult read_state_file(const std::string& path) {
    StateLoadResult result;
    std::string text;
    switch (read_regular_file(path, STATE_FILE_MAX_BYTES, text, result.reason)) {
        case ReadResult::missing:
            result.outcome = StateLoad::no_file;
            return result;
        case ReadResult::error:
            result.outcome = StateLoad::cannot_read;
            return result;
        case ReadResult::ok:
            break;
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (decode_state(bytes, result.image, result.reason)) {
        result.outcome = StateLoad::loaded;
        return result;
    }
    result.outcome = StateLoad::rejected;
    result.image = StateImage{};
    // Kept for a look, out of the way of the next save and the next start.
    result.renamed_aside = std::rename(path.c_str(), (path + ".rejected").c_str()) == 0;
    return result;
}

bool write_state_file(const std::string& path, const StateImage& image, std::string* unsynced) {
    const std::vector<uint8_t> bytes = encode_state(image);
    return write_file_replacing(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                unsynced);
}

}  // namespace quorvane
