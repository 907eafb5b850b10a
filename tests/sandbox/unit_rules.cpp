/*
 * Turns a systemd unit's sandbox settings into UnitRules. unit_values collects every value of one
 * key from the [Service] section. combine_syscall_filter folds the SystemCallFilter values into
 * one allow set or one deny set, and read_unit_rules adds the address families and two yes/no
 * options. System call names beginning with '@' are expanded through a GroupTable, which
 * parse_groups builds from a text listing and systemd_groups fills by running systemd-analyze
 * syscall-filter. An unknown group name throws, so the table must hold every group the unit names.
 */
#include "unit_rules.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace sandbox {
namespace {

// Returns an empty view for an all-blank line, so callers can test emptiness after trimming. Only
// spaces, tabs and carriage returns count as blank.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(std::move(word));
  return out;
}

// "name:EPERM" names the call "name"; the errno it would get is not ours to model.
std::string without_errno(std::string word) {
  if (const auto colon = word.find(':'); colon != std::string::npos) word.resize(colon);
  return word;
}

// Names that are not groups go straight into out. seen is shared across one expand_all call, so
// each group expands only once, and a group that reaches itself through its members cannot recurse
// forever.
void expand(const std::string& name, const GroupTable& groups, std::set<std::string>& out,
            std::set<std::string>& seen) {
  if (!name.starts_with('@')) {
    out.insert(name);
    return;
  }
  if (!seen.insert(name).second) return;
  const auto group = groups.find(name);
  if (group == groups.end()) throw std::invalid_argument("unknown system call group " + name);
  for (const auto& member : group->second) expand(member, groups, out, seen);
}

std::set<std::string> expand_all(const std::vector<std::string>& names, const GroupTable& groups) {
  std::set<std::string> out;
  std::set<std::string> seen;
  // Each name loses any ':errno' suffix first, so 'ptrace:EPERM' counts as 'ptrace'.
  for (const auto& name : names) expand(without_errno(name), groups, out, seen);
  return out;
}

bool is_yes(std::string_view value) {
  const auto v = trim(value);
  // Only these four lowercase words count as yes; anything else, including 'Yes', is false.
  return v == "yes" || v == "true" || v == "on" || v == "1";
}

}  // namespace

std::vector<std::string> unit_values(std::string_view unit_text, std::string_view key) {
  std::vector<std::string> values;
  std::istringstream in{std::string(unit_text)};
  bool in_service = false;
  std::string logical;
  // A line ending in a backslash continues onto the next one. The pieces are joined with a space
  // and handled as one logical line once a line without the backslash arrives.
  for (std::string line; std::getline(in, line);) {
    std::string_view view = trim(line);
    if (!logical.empty() || !view.empty()) {
      if (!view.empty() && view.back() == '\\') {
        logical.append(view.substr(0, view.size() - 1)).push_back(' ');
        continue;
      }
      logical.append(view);
    }
    const std::string whole = std::move(logical);
    logical.clear();
    const auto text = trim(whole);
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    if (text.starts_with('[')) {
      // Every section header switches matching on or off, so keys under any other section are
      // ignored.
      in_service = text == "[Service]";
      continue;
    }
    const auto equals = text.find('=');
    if (!in_service || equals == std::string_view::npos || trim(text.substr(0, equals)) != key) continue;
    // Values come back in file order, which the callers rely on because an empty value resets what
    // came before it.
    values.emplace_back(trim(text.substr(equals + 1)));
  }
  return values;
}

UnitRules combine_syscall_filter(const std::vector<std::string>& values, const GroupTable& groups) {
  UnitRules rules;
  bool started = false;
  for (const auto& value : values) {
    // An empty assignment clears everything before it, and the next value picks the mode afresh.
    if (trim(value).empty()) {
      rules = UnitRules{};
      started = false;
      continue;
    }
    auto list = trim(value);
    const bool inverted = list.starts_with('~');
    if (inverted) list.remove_prefix(1);
    const auto names = expand_all(words(list), groups);
    if (!started) {
      started = true;
      rules.allow_list = !inverted;
      // An allow list always keeps what every process needs to start and end.
      if (rules.allow_list) rules.allowed = expand_all({"@default"}, groups);
    }
    auto& list_of_mode = rules.allow_list ? rules.allowed : rules.denied;
    // In an allow list a plain value adds and a '~' value removes; in a deny list it is the
    // reverse. For example, '@system-service' followed by '~@mount' gives @default plus
    // @system-service, minus the @mount members.
    const bool adds = inverted != rules.allow_list;
    for (const auto& name : names) {
      if (adds) {
        list_of_mode.insert(name);
      } else {
        list_of_mode.erase(name);
      }
    }
  }
  return rules;
}

UnitRules read_unit_rules(std::string_view unit_text, const GroupTable& groups) {
  auto rules = combine_syscall_filter(unit_values(unit_text, "SystemCallFilter"), groups);
  for (const auto& value : unit_values(unit_text, "RestrictAddressFamilies")) {
    // An empty value puts the families back to unset. Otherwise every value is added to one union.
    if (trim(value).empty()) {
      rules.address_families.reset();
      continue;
    }
    auto list = words(value);
    if (!list.empty() && list.front().starts_with('~')) {
      throw std::invalid_argument("RestrictAddressFamilies=~ is not modelled");
    }
    if (!rules.address_families) rules.address_families.emplace();
    rules.address_families->insert(list.begin(), list.end());
  }
  // For these yes/no options only the last value counts.
  for (const auto& value : unit_values(unit_text, "MemoryDenyWriteExecute")) rules.deny_write_execute = is_yes(value);
  for (const auto& value : unit_values(unit_text, "RestrictRealtime")) rules.restrict_realtime = is_yes(value);
  return rules;
}

GroupTable parse_groups(std::string_view listing) {
  GroupTable groups;
  std::vector<std::string>* members = nullptr;
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    const auto text = trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    // Headers are unindented lines starting with '@'. Indented lines are members of the most
    // recent header, and indented lines before any header are dropped.
    if (!line.starts_with(' ') && text.starts_with('@')) {
      members = &groups[std::string(text)];
      continue;
    }
    if (line.starts_with(' ') && members != nullptr) members->emplace_back(text);
  }
  return groups;
}

GroupTable systemd_groups() {
  // Standard error is discarded. The pclose deleter closes the pipe on every path, including the
  // throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("systemd-analyze syscall-filter 2>/dev/null", "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run systemd-analyze");
  std::string listing;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
    listing.append(buffer.data(), n);
  auto groups = parse_groups(listing);
  // A listing without @default could not seed an allow list, so it is rejected here.
  if (!groups.contains("@default")) throw std::runtime_error("systemd-analyze syscall-filter listed no @default group");
  return groups;
}

}  // namespace sandbox
