/*
 * Builds the start-up summary by sorting the table rows that have a summary part and filling in
 * their values.
 */
#include "config/settings_summary.hpp"

#include <algorithm>
#include <vector>

#include "config/setting_table.hpp"

namespace quorvane {

std::string settings_summary(const Settings& settings) {
    std::vector<const SettingRow*> shown;
    for (const SettingRow& row : setting_table()) {
        if (!row.summary.empty()) shown.push_back(&row);
    }
    // std::sort keeps no order among equals, so rows need distinct ranks for a fixed order.
    std::sort(shown.begin(), shown.end(),
              [](const SettingRow* a, const SettingRow* b) { return a->summary_rank < b->summary_rank; });
    std::string text;
    for (const SettingRow* row : shown) {
        const std::string value = setting_value_text(*row, settings);
        if (row->summary_only_when_set && (value.empty() || value == "0")) continue;
        if (!text.empty()) text += ", ";
        // "up to % rooms" with 2000 gives "up to 2000 rooms". Every non-empty summary needs its
        // "%", since both cuts depend on it.
        const auto mark = row->summary.find('%');
        text += row->summary.substr(0, mark);
        text += value;
        text += row->summary.substr(mark + 1);
    }
    return text;
}

}  // namespace quorvane
