/*
 * Checks that the settings table, the Settings record and the generated sections of the documents
 * say the same. Each document is read from the source tree, its section between the two markers is
 * cut out by generated_section and compared with what render() produces from the table. The
 * rewriting function is then tried on edited, stale and broken texts built in memory. The last
 * test walks the table itself and ties each row to one field, one name and a default that can be
 * parsed again.
 */
#include "config/settings_docs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "config/setting_table.hpp"
#include "settings_fields.hpp"

namespace quorvane {
namespace {

// A file that cannot be opened gives an empty string, which the caller has to check for. Binary
// mode keeps the bytes as they are, so the comparison with the rendered text is exact.
std::string read_source_file(std::string_view path) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + std::string(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The README, the sample settings file and the manual page say what the table says.
TEST(SettingsDocs, EveryDocumentAgreesWithTheTable) {
    for (const SettingsDocument& document : settings_documents()) {
        SCOPED_TRACE(document.path);
        const std::string text = read_source_file(document.path);
        ASSERT_FALSE(text.empty());
        const auto section = generated_section(text, document);
        ASSERT_TRUE(section.has_value()) << "the settings markers are missing";
        EXPECT_EQ(*section, document.render())
            << "the document and the settings table disagree: run quorvane-settings-docs " << QV_SOURCE_DIR;
    }
}

TEST(SettingsDocs, AChangedOrMissingSectionIsFound) {
    const SettingsDocument& readme = settings_documents().front();
    // The smallest well-formed document: each marker stands on its own line, and the section is
    // what lies between them, without the marker lines.
    const std::string good = "intro\n" + std::string(readme.begin) + "\n" + readme.render() + std::string(readme.end) +
                             "\nafter\n";
    ASSERT_EQ(generated_section(good, readme), readme.render());
    EXPECT_EQ(with_generated_section(good, readme), good);

    std::string edited = good;
    // The cell "| 2000 |" is 8 characters long, hence the count. The rendered table must contain
    // it: otherwise find returns npos and replace throws.
    edited.replace(edited.find("| 2000 |"), 8, "| 3000 |");
    EXPECT_NE(generated_section(edited, readme), readme.render());
    EXPECT_EQ(with_generated_section(edited, readme), good) << "a rewrite restores the table and keeps the rest";

    const std::string stale = "intro\n" + std::string(readme.begin) + "\n| old |\n" + std::string(readme.end) + "\n";
    EXPECT_EQ(with_generated_section(stale, readme),
              "intro\n" + std::string(readme.begin) + "\n" + readme.render() + std::string(readme.end) + "\n");

    // Four ways to be malformed: no marker at all, a begin without an end, the end before the
    // begin, and a begin marker that does not start its line. Both functions must then return
    // nothing, not a guess.
    for (const std::string& broken : {std::string("no markers\n"), "x\n" + std::string(readme.begin) + "\n",
                                      std::string(readme.end) + "\n" + std::string(readme.begin) + "\n",
                                      "x " + std::string(readme.begin) + "\n" + std::string(readme.end) + "\n"}) {
        EXPECT_FALSE(generated_section(broken, readme).has_value()) << broken;
        EXPECT_FALSE(with_generated_section(broken, readme).has_value()) << broken;
    }
}

// Each field of Settings has one row, and each row's default reads back
// unchanged through apply_setting: the table, the record and its defaults agree.
TEST(SettingTable, OneRowPerFieldWhoseDefaultReadsBack) {
    // The tuple's size is the number of fields listed in settings_fields, so a new field needs an
    // entry there and a row in the table.
    EXPECT_EQ(setting_table().size(), std::tuple_size_v<decltype(test::settings_fields(Settings{}))>);
    std::set<std::string_view> names;
    std::set<const void*> fields;
    const Settings defaults;
    for (const SettingRow& row : setting_table()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "two rows of one name";
        EXPECT_EQ(find_setting(row.name), &row);
        // A row names its field through one of four member pointers, and the first that is not
        // null is taken. Applied to the one defaults object it gives an address that identifies
        // the field, so a second row for the same field shows up as a repeated address.
        const void* field = row.number_field ? static_cast<const void*>(&(defaults.*row.number_field))
                            : row.port_field ? static_cast<const void*>(&(defaults.*row.port_field))
                            : row.text_field ? static_cast<const void*>(&(defaults.*row.text_field))
                                             : static_cast<const void*>(&(defaults.*row.truth_field));
        EXPECT_TRUE(fields.insert(field).second) << "two rows of one field";
        EXPECT_FALSE(row.help.empty());
        Settings copy;
        std::string error;
        EXPECT_TRUE(apply_setting(copy, row.name, setting_value_text(row, defaults), error)) << error;
        // The whole record is compared, so a row that writes to a neighbour's field is noticed
        // too.
        EXPECT_EQ(test::settings_fields(copy), test::settings_fields(defaults));
        if (row.kind == SettingKind::number) {
            EXPECT_LT(row.minimum, row.maximum);
            EXPECT_FALSE(apply_setting(copy, row.name, std::to_string(row.maximum + 1), error));
            EXPECT_EQ(error, setting_error(row));
        }
    }
}

}  // namespace
}  // namespace quorvane
