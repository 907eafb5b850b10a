#pragma once
// The common command line of every program on the messaging library: the options by
// which a user chooses and configures the bus clients. A program adds its own options
// and a description to the command, then parses.
//
// Help is -? / --help and version -v / --version; -h stays free for the program.
// Flags take no value: "--mqtt=false" is a malformed command line, not a switch.

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// A command named `name` with version `version` and the common options.
[[nodiscard]] std::unique_ptr<CLI::App> app(std::string_view name, std::string_view version);

// Parses `args` (without the program name). Returns the exit status when the process
// should end now: 0 after printing help or version to `out`, 2 after printing the
// parser's error and the usage to `err`. Returns nothing when the program goes on.
[[nodiscard]] std::optional<int> parse(CLI::App& command, std::vector<std::string> args, std::ostream& out,
                                       std::ostream& err);
// parse() over the process arguments, ending the process where parse() says so.
void parse_or_exit(CLI::App& command, int argc, const char* const* argv);

// The value of a one-value option given by its long name ("--config"), if given.
[[nodiscard]] std::optional<std::string> value(const CLI::App& command, std::string_view long_name);
// Whether a flag given by its long name ("--mqtt") was set.
[[nodiscard]] bool flag(const CLI::App& command, std::string_view long_name);

}  // namespace corvane::cli
