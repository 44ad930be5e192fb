// Rewrites the settings sections of the README, the sample settings file and
// the manual page from the settings table.
//
// Usage: quorvane-settings-docs SOURCE_DIR
// Exit code 0 when every document was written (or already agreed), 1 when a
// document could not be read or written or lacks its markers.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/settings_docs.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane-settings-docs SOURCE_DIR\n");
        return 1;
    }
    int status = 0;
    for (const quorvane::SettingsDocument& document : quorvane::settings_documents()) {
        const std::string path = std::string(argv[1]) + "/" + std::string(document.path);
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            status = 1;
            continue;
        }
        const auto written = quorvane::with_generated_section(text, document);
        if (!written) {
            std::fprintf(stderr, "%s: no settings markers\n", path.c_str());
            status = 1;
            continue;
        }
        if (*written == text) continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *written;
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
            continue;
        }
        std::printf("rewrote %s\n", path.c_str());
    }
    return status;
}
