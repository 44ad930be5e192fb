/*
 * Renders the settings table as a Markdown table, commented-out sample lines and roff entries, and
 * finds or replaces that text inside a document. DOCUMENTS ties each path and its two marker lines
 * to one renderer. find_section turns the markers into offsets, with which generated_section cuts
 * the section out and with_generated_section splices a new rendering in. Defaults are read from a
 * default-constructed Settings, so a changed default reaches every rendering. No file is opened
 * here: the caller passes the text in and gets text back.
 */
#include "config/settings_docs.hpp"

#include <algorithm>
#include <cstddef>

#include "config/setting_table.hpp"

namespace quorvane {

namespace {

// The help texts mark names and values with backquotes; each document writes
// them its own way.
std::string marked(std::string_view text, std::string_view open, std::string_view close) {
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (c == '`') {
            // Backquotes open and close in turn, so they have to come in pairs. With both
            // replacements empty the marks just vanish: "`yes` or `no`" becomes "yes or no".
            out += inside ? close : open;
            inside = !inside;
        } else {
            out += c;
        }
    }
    return out;
}

// Roff reads a backslash as an escape; within a name or a value a hyphen is
// written as a minus sign, so that it can be copied (elsewhere it is a hyphen).
std::string roff_text(std::string_view text) {
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (c == '`') {
            out += inside ? "\\fR" : "\\fB";
            inside = !inside;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && inside) {
            // "`a-b` c-d" comes out as "\fBa\-b\fR c-d": only the first hyphen lies within a mark.
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string default_text(const SettingRow& row) {
    const std::string value = setting_value_text(row, Settings{});
    return value.empty() ? "(empty)" : value;
}

// A marker must equal its whole line in the document, so changing one here means changing it there
// too; otherwise find_section returns nullopt.
const SettingsDocument DOCUMENTS[] = {
    {"README.md", "<!-- settings table: written by tools/settings_docs from src/config/setting_table.cpp -->",
     "<!-- end of settings table -->", settings_markdown_table},
    {"quorvane-server.conf", "# ---- every key, from the settings table (tools/settings_docs) ----",
     "# ---- end of the keys ----", settings_sample_lines},
    {"docs/quorvane-server.1", ".\\\" settings: written by tools/settings_docs from src/config/setting_table.cpp",
     ".\\\" end of settings", settings_manual_entries},
};

// Half-open range of offsets that leaves out both marker lines.
struct Section {
    std::size_t first = 0;  // after the begin marker's line
    std::size_t last = 0;   // where the end marker's line starts
};

std::optional<Section> find_section(std::string_view text, const SettingsDocument& document) {
    const auto line_at = [&](std::string_view marker, std::size_t from) -> std::size_t {
        for (std::size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
            // A marker counts only when it fills a line from start to end; one quoted within a
            // sentence is passed over and the search goes on.
            const bool starts = at == 0 || text[at - 1] == '\n';
            const std::size_t after = at + marker.size();
            if (starts && (after == text.size() || text[after] == '\n')) return at;
        }
        return std::string_view::npos;
    };
    const std::size_t begin = line_at(document.begin, 0);
    if (begin == std::string_view::npos) return std::nullopt;
    Section section;
    // The extra 1 steps over the newline. If the text ends right at the begin marker there is no
    // newline, first lands one past the size, and the check below rejects it before it is used as
    // an offset.
    section.first = begin + document.begin.size() + 1;
    if (section.first > text.size()) return std::nullopt;
    // Searching from first rejects an end marker that stands only before the begin marker. One
    // directly after it gives first == last, an empty section that can still be filled.
    section.last = line_at(document.end, section.first);
    if (section.last == std::string_view::npos) return std::nullopt;
    return section;
}

}  // namespace

std::string settings_markdown_table() {
    std::string out = "| Key | Default | Values | On reload | Meaning |\n|---|---|---|---|---|\n";
    for (const SettingRow& row : setting_table()) {
        out += "| `" + std::string(row.name) + "` | " + default_text(row) + " | " + setting_values_text(row) + " | ";
        out += row.live ? "applied" : "needs a restart";
        out += " | " + marked(row.help, "`", "`") + " |\n";
    }
    return out;
}

std::string settings_sample_lines() {
    constexpr std::size_t COMMENT_COLUMN = 32;
    std::string out;
    for (const SettingRow& row : setting_table()) {
        const std::string value = setting_value_text(row, Settings{});
        std::string line = "# " + std::string(row.name) + " =" + (value.empty() ? "" : " " + value);
        // Pads to the comment column but by at least one space, so it never cuts a long line: "#
        // max_rooms = 2000" grows from 18 to 32 characters, a line of 40 to 41.
        line.resize(std::max(line.size() + 1, COMMENT_COLUMN), ' ');
        // With its leading "# " removed the line loads as it stands, because load_settings_file
        // drops everything from this second "#" on.
        line += "# " + marked(row.help, "", "");
        if (row.kind == SettingKind::number) line += " (" + setting_values_text(row) + ")";
        if (!row.live) line += "; needs a restart";
        out += line + "\n";
    }
    return out;
}

std::string settings_manual_entries() {
    std::string out;
    for (const SettingRow& row : setting_table()) {
        const std::string value = setting_value_text(row, Settings{});
        // .BR sets its arguments in bold and roman by turns; the quotes keep the bracketed part,
        // spaces included, one argument.
        out += ".TP\n.BR " + std::string(row.name) + " \" (" + roff_text(setting_values_text(row)) + ", default " +
               roff_text(value.empty() ? "empty" : value) + (row.live ? "" : ", needs a restart") + ")\"\n";
        std::string text(row.manual.empty() ? row.help : row.manual);
        // Only a borrowed help line is made into a sentence, "idle rooms" becoming "Idle rooms.";
        // a manual text is used as written.
        if (row.manual.empty() && !text.empty()) {
            text[0] = static_cast<char>(text[0] >= 'a' && text[0] <= 'z' ? text[0] - 'a' + 'A' : text[0]);
            text += ".";
        }
        // One sentence per line, as roff wants it to see where sentences end.
        for (std::size_t at = text.find(". "); at != std::string::npos; at = text.find(". ", at + 1)) {
            // A capital or digit must follow, so "e.g. a name" stays whole while "is off. 0 means"
            // is split; the space becomes the newline.
            if (at + 2 < text.size() && ((text[at + 2] >= 'A' && text[at + 2] <= 'Z') ||
                                         (text[at + 2] >= '0' && text[at + 2] <= '9'))) {
                text[at + 1] = '\n';
            }
        }
        out += roff_text(text) + "\n";
    }
    return out;
}

std::span<const SettingsDocument> settings_documents() { return DOCUMENTS; }

std::optional<std::string> generated_section(std::string_view text, const SettingsDocument& document) {
    const auto section = find_section(text, document);
    if (!section) return std::nullopt;
    return std::string(text.substr(section->first, section->last - section->first));
}

std::optional<std::string> with_generated_section(std::string_view text, const SettingsDocument& document) {
    const auto section = find_section(text, document);
    if (!section) return std::nullopt;
    // Both marker lines are kept, and each renderer ends its rows with a newline, so the end
    // marker still starts a line and the section can be found again next time.
    return std::string(text.substr(0, section->first)) + document.render() + std::string(text.substr(section->last));
}

}  // namespace quorvane
