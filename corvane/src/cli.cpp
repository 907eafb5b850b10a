#include "corvane/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace corvane::cli {

std::unique_ptr<CLI::App> app(std::string_view name, std::string_view version) {
  auto command = std::make_unique<CLI::App>("", std::string(name));
  // A flag is on or off by its presence alone: "--mqtt=false" or "--env=0" would
  // otherwise still switch the flag on. Set first, so that every flag made after it
  // (help, version, a program's own) refuses a value other than its own "true".
  command->option_defaults()->disable_flag_override();
  command->set_help_flag("-?,--help", "Print help information");
  command->set_version_flag("-v,--version", std::string(name) + " " + std::string(version), "Print version");
  // CLI11 only takes a description for a flag as a const lvalue.
  const auto add_flag = [&](const std::string& names, const std::string& text) { command->add_flag(names, text); };
  command->add_option("-c,--config", "Use a configuration file")->type_name("FILE");
  command->add_option("-U,--uri", "The server's full connection URI")->type_name("URI");
  command->add_option("-u,--user", "The user name")->type_name("USER");
  command->add_option("-P,--password", "The password")->type_name("PASSWORD");
  add_flag("--env", "Get URI & creds from the Velna environment vars");
  add_flag("-m,--mqtt", "Request an MQTT client");
  add_flag("-5,--mqttv5", "Request an MQTT v5 client");
  add_flag("-3,--mqttv3", "Request an MQTT v3 client");
  command->add_option("--client-id", "The MQTT Client ID (MQTT only)")->type_name("ID");
  add_flag("-z,--ombu", "Request a OMBU client");
  return command;
}

std::optional<int> parse(CLI::App& command, std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  // CLI11 takes the arguments last-first.
  std::ranges::reverse(args);
  try {
    command.parse(std::move(args));
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    out << command.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << command.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n";
    if (const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command.get_formatter())) {
      err << formatter->make_usage(&command, command.get_name());
    } else {
      err << "Usage: " << command.get_name() << " [OPTIONS]\n";
    }
    err << "\nFor more information, try '--help'.\n";
    return 2;
  }
}

void parse_or_exit(CLI::App& command, int argc, const char* const* argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (const auto status = parse(command, std::move(args), std::cout, std::cerr)) {
    std::cout.flush();
    std::exit(*status);
  }
}

std::optional<std::string> value(const CLI::App& command, std::string_view long_name) {
  const CLI::Option* option = command.get_option_no_throw(std::string(long_name));
  if (option == nullptr || option->count() == 0 || option->results().empty()) return std::nullopt;
  return option->results().front();
}

bool flag(const CLI::App& command, std::string_view long_name) {
  const CLI::Option* option = command.get_option_no_throw(std::string(long_name));
  return option != nullptr && option->count() > 0;
}

}  // namespace corvane::cli
