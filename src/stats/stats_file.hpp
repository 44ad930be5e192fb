#pragma once
// The statistics file: a small JSON document of the server's own layout,
// replaced atomically through "<path>.tmp".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/regular_file.hpp"
#include "stats/game_stats.hpp"

namespace quorvane {

std::string stats_to_json(const GameStats& stats);

// A parsed JSON value: non-negative integers, strings, arrays and objects only.
struct JsonValue {
    enum class Kind { number, string, array, object };
    Kind kind = Kind::number;
    uint64_t number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;  // file order, duplicates kept

    // Declared here and defaulted below, once the type is complete: clang
    // cannot define them inside the class for a vector of pairs holding it.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}
    // Reads one value from the current position; check ok() afterwards.
    JsonValue read_value();
    bool ok() const { return ok_; }
    size_t position() const { return pos_; }

    // Pull-style reading, which walks a text of any size while building only
    // what the caller keeps. Each call checks the same rules as read_value().
    // Skips one value; builds nothing.
    void skip_value();
    // Enters the next value when it is an object (`open` '{') or an array
    // ('['); false, with nothing consumed, when it is another kind.
    bool enter(char open);
    // In an entered container, before each member or element: true when one
    // follows; false once `close` is consumed (the container is left) or on failure.
    bool more(char close);
    // Reads a member's key and the ':' after it, keeping at most `keep` bytes
    // of the key in `key` (the rest is checked and dropped).
    bool read_key(std::string& key, size_t keep = std::string::npos);
    // Reads the next value when it is a number; false, with nothing consumed,
    // when it is another kind.
    bool read_number(uint64_t& number);

private:
    std::string read_string();
    void scan_string(std::string& out, size_t keep);
    uint64_t scan_number();
    char peek_value();
    void skip_space();
    bool require(char c);
    std::string_view text_;
    size_t pos_ = 0;
    bool ok_ = true;
    int depth_ = 0;
    uint32_t fresh_ = 0;  // bit d: the container entered at depth d has had no member yet
};

// True and `out` replaced on success; false and `out` untouched otherwise.
bool parse_stats_json(std::string_view text, GameStats& out);

// The file holds at most 600 names (a few tens of KiB); the bound keeps a
// wrong path from filling memory.
inline constexpr size_t STATS_FILE_MAX_BYTES = 64 * 1024 * 1024;

// Reads the statistics file: a regular file of at most STATS_FILE_MAX_BYTES
// (see read_regular_file). `missing` only when the file does not exist; any
// other failure (permissions, I/O error, a directory, a device, a FIFO, a
// file too large) is `error`, with the reason in `reason` when it is given.
ReadResult read_text_file(const std::string& path, std::string& out, std::string* reason = nullptr);

enum class LoadOutcome {
    no_file,       // the file does not exist: start from zero, nothing logged
    not_readable,  // read but not parsable: start from zero, log it
    loaded,        // `stats` replaced
    cannot_read,   // exists but cannot be read: start-up must fail (`reason` says why)
};
LoadOutcome load_stats(const std::string& path, GameStats& stats, std::string* reason = nullptr);

// Writes when `path` is set and `dirty`; clears `dirty` on success. Returns
// false only when a write was tried and failed (the caller logs "cannot write
// PATH: " and the reason, which goes into `error` when it is given).
// A save that succeeded without its directory sync puts a warning line into
// `warning`, the first time in the process only.
bool save_stats(const std::string& path, const GameStats& stats, bool& dirty, std::string* warning = nullptr,
                std::string* error = nullptr);

}  // namespace quorvane
