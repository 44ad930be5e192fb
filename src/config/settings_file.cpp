/*
 * Reads a settings file into memory in one go, then walks it line by line, strips comments and
 * blanks, and hands each key and value to apply_setting, which does the checking. A key given
 * twice ends up with its last value.
 */
#include "config/settings_file.hpp"

#include <string_view>

#include "fs/regular_file.hpp"

namespace quorvane {

namespace {

// The carriage return is included so that files with CRLF line ends load like any other.
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool load_settings_file(const std::string& path, Settings& settings, std::string& error) {
    std::string contents;
    std::string reason;
    if (read_regular_file(path, SETTINGS_FILE_MAX_BYTES, contents, reason) != ReadResult::ok) {
        error = "cannot read " + path + ": " + reason;
        return false;
    }
    const std::string_view text(contents);
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // The last line may lack a newline; start then moves past the size and ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;

        // "#" starts a comment wherever it stands, also inside a value.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        // The first "=" splits the line, so "a = b=c" gives the value "b=c". Nothing after it
        // gives an empty value, which clears a text setting.
        const auto equals = line.find('=');
        const std::string where = path + ":" + std::to_string(line_number) + ": ";
        if (equals == std::string_view::npos) {
            error = where + "expected key = value";
            return false;
        }
        std::string setting_error;
        if (!apply_setting(settings, trim(line.substr(0, equals)), trim(line.substr(equals + 1)), setting_error)) {
            error = where + setting_error;
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
