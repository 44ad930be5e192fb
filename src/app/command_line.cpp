/*
 * Turns the argument vector into a CommandLine, then, as a second step, into settings. Parsing
 * only collects texts and judges no value; build_settings applies them after the settings file, so
 * an override follows the file wherever it stood on the command line.
 */
#include "app/command_line.hpp"

#include "config/settings_file.hpp"

namespace quorvane {

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine result;
    // The value of an option is the next argument whatever it looks like, or
    // empty when the option is the last argument.
    auto value_after = [&](int& i) -> std::string {
        if (i + 1 < argc) {
            // Moving the caller's index makes the loop skip the value: "--set --help" stores
            // "--help" as an override and shows no help.
            ++i;
            return argv[i];
        }
        return {};
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--config") {
            result.config_path = value_after(i);
        } else if (arg == "--port") {
            result.overrides.push_back("port=" + value_after(i));
        } else if (arg == "--set") {
            result.overrides.push_back(value_after(i));
        } else if (arg == "--query") {
            result.action = CommandLine::Action::query;
            result.argument = value_after(i);
            // Arguments after the query target are not looked at, so only overrides given before
            // it are kept.
            return result;
        } else if (arg == "--version") {
            result.action = CommandLine::Action::version;
            return result;
        } else if (arg == "--help" || arg == "-h") {
            result.action = CommandLine::Action::help;
            return result;
        } else {
            result.action = CommandLine::Action::unknown_option;
            result.argument = std::string(arg);
            return result;
        }
    }
    return result;
}

bool build_settings(const CommandLine& command_line, Settings& settings, std::string& error) {
    settings = Settings{};
    if (!command_line.config_path.empty() &&
        !load_settings_file(command_line.config_path, settings, error)) {
        return false;
    }
    for (const std::string& override_text : command_line.overrides) {
        // Split at the first "=", nothing trimmed; without "=" the error text is empty.
        const size_t eq = override_text.find('=');
        std::string reason;
        // "a=b=c" gives the key "a" and the value "b=c". Without "=" apply_setting is not called,
        // which leaves `reason` empty.
        const bool ok = eq != std::string::npos &&
                        apply_setting(settings, std::string_view(override_text).substr(0, eq),
                                      std::string_view(override_text).substr(eq + 1), reason);
        if (!ok) {
            error = "bad setting \"" + override_text + "\" " + reason;
            // `settings` keeps what was applied before the failing override, so it is only
            // complete when true is returned.
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
