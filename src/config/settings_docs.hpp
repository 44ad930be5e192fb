#pragma once
// The settings sections of the README, the sample settings file and the
// manual page, written from the settings table. Each document holds its
// section between a begin and an end marker line; everything else in it is
// hand-written. tools/settings_docs rewrites the sections, and a test fails
// while a document and the table disagree.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

struct SettingsDocument {
    std::string_view path;   // relative to the source tree
    std::string_view begin;  // the marker line before the section
    std::string_view end;    // the marker line after it
    std::string (*render)();
};

// The README's table, the sample file's commented-out defaults, the manual page's entries.
std::string settings_markdown_table();
std::string settings_sample_lines();
std::string settings_manual_entries();

// The three documents with their markers.
std::span<const SettingsDocument> settings_documents();

// The section between the markers of `document` in `text`; nullopt when a
// marker is missing or they are out of order.
std::optional<std::string> generated_section(std::string_view text, const SettingsDocument& document);

// `text` with its section replaced by the rendering; nullopt as above.
std::optional<std::string> with_generated_section(std::string_view text, const SettingsDocument& document);

}  // namespace quorvane
