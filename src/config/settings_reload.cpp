/*
 * Compares two settings records key by key through their text form, updates the running one where
 * the table allows it, and words the outcome for the log. merge_settings must run first, as
 * reload_log_lines works only from the lists it fills.
 */
#include "config/settings_reload.hpp"

#include "config/setting_table.hpp"

namespace quorvane {

namespace {

std::string shown(const std::string& value) { return value.empty() ? "(empty)" : value; }

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

SettingsChanges merge_settings(Settings& running, const Settings& fresh) {
    SettingsChanges changes;
    for (const SettingRow& key : setting_table()) {
        const std::string before = setting_value_text(key, running);
        const std::string after = setting_value_text(key, fresh);
        if (before == after) continue;
        if (!key.live) {
            // The running value stays as it was, so the same difference is reported again at each
            // reload until the restart.
            changes.need_restart.push_back(std::string(key.name) + " " + shown(before) + " (new " + shown(after) + ")");
            continue;
        }
        // The text form is what apply_setting reads, so a value taken from a
        // valid record is always accepted again.
        std::string ignored;
        apply_setting(running, key.name, after, ignored);
        changes.applied.push_back(std::string(key.name) + " " + shown(before) + " -> " + shown(after));
    }
    return changes;
}

std::vector<std::string> reload_log_lines(const SettingsChanges& changes) {
    std::vector<std::string> lines;
    // This line is written even when only restart-only keys differ; it then says that nothing
    // changed and the second line names them.
    lines.push_back(changes.applied.empty() ? "settings reloaded: nothing changed"
                                            : "settings reloaded: " + joined(changes.applied));
    if (!changes.need_restart.empty()) {
        lines.push_back("settings that need a restart, kept as running: " + joined(changes.need_restart));
    }
    return lines;
}

}  // namespace quorvane
