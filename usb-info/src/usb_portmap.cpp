/*
 * Turns a device's port text into a UsbPort with a host port and a hub path, renamed through an
 * optional map read from "devport: name" lines. The map is installed at most once into a
 * process-wide atomic pointer and read without a lock. from_port falls back to an empty map when
 * none is installed, and an empty map simply splits at the first '.'. UsbPort also gets a hash
 * over its four strings.
 */
#include "usb_info/usb_portmap.hpp"

#include <array>
#include <atomic>
#include <fstream>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "text.hpp"

namespace usb_info {

namespace {

constexpr std::string_view kTarget = "usb_info::usb_portmap";
constexpr std::size_t kReadBuffer = 8 * 1024;

// USB_PORT_MAP_INSTANCE: installed once and never freed, so readers need no lock.
std::atomic<const UsbPortMap*> g_instance{nullptr};

// With no separator, find gives npos and substr returns the whole text.
std::string_view before(std::string_view text, char separator) { return text.substr(0, text.find(separator)); }

void hash_combine(std::size_t& seed, const std::string& text) {
  // Folds each field's hash into seed in turn, so the order of the fields changes the result.
  seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const UsbPort& port) {
  json = nlohmann::ordered_json::object();
  for_each_entry(port, [&json](const char* key, const std::string& text) { json[key] = text; });
}

UsbPort UsbPort::from_port(std::string_view port_text) { return from_port(port_text, UsbPortMap::instance()); }

UsbPort UsbPort::from_port(std::string_view port_text, const UsbPortMap* map) {
  // Everything from the first ':' on is dropped: "1-2.3:1.0" gives "1-2.3".
  const std::string_view devport = before(port_text, ':');
  auto [host, hubs] = map ? map->hostport_hubs(devport) : UsbPortMap().hostport_hubs(devport);
  UsbPort port;
  port.devport = devport;
  // Host "1-2" with hubs "3.4" gives portname "1-2.3.4"; with no hubs, portname is just the host.
  port.portname = hubs ? host + "." + *hubs : host;
  port.hostport = std::move(host);
  port.hubs = hubs.value_or("");
  return port;
}

const std::string* UsbPortMap::find(const std::string& devport) const {
  auto found = names_.find(devport);
  return found == names_.end() ? nullptr : &found->second;
}

std::pair<std::string, std::optional<std::string>> UsbPortMap::hostport_hubs(std::string_view devport) const {
  if (!names_.empty()) {
    const std::string text(devport);
    if (const std::string* name = find(text)) return {*name, std::nullopt};
    // Every key that the text continues with "." ends where the text has a '.'.
    for (std::size_t dot = text.rfind('.'); dot != std::string::npos && dot > 0; dot = text.rfind('.', dot - 1)) {
      if (const std::string* name = find(text.substr(0, dot))) return {*name, text.substr(dot + 1)};
    }
  }
  // Without a matching key, the text splits at its first '.': "1-2.3.4" gives host "1-2" and hubs
  // "2.3.4"... that is, hubs "3.4".
  const std::size_t dot = devport.find('.');
  if (dot == std::string_view::npos) return {std::string(devport), std::nullopt};
  return {std::string(devport.substr(0, dot)), std::string(devport.substr(dot + 1))};
}

std::optional<UsbPortMap> UsbPortMap::load(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a failing status check from throwing.
  if (path.empty() || std::filesystem::is_directory(path, error)) return std::nullopt;
  std::array<char, kReadBuffer> buffer{};
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  file.open(path);
  if (!file.is_open()) return std::nullopt;
  return read(file);
}

std::optional<UsbPortMap> UsbPortMap::read(std::istream& lines) {
  UsbPortMap map;
  std::string raw;
  while (std::getline(lines, raw)) {
    // One non-UTF-8 line, or one line without a ':', rejects the whole file.
    if (!common::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view line = detail::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    map.insert(std::string(detail::trim_white_space(line.substr(0, colon))),
               std::string(detail::trim_white_space(line.substr(colon + 1))));
  }
  // getline stops at end of file by setting failbit, not badbit, so only a real read error fails
  // here.
  if (lines.bad()) return std::nullopt;
  return map;
}

Result<void> UsbPortMap::initialize_from_file_or_default(const std::filesystem::path& path) {
  std::optional<UsbPortMap> loaded = load(path);
  if (loaded) {
    logging::debug(kTarget, "Initializing USB portmap from: '{}'", path.string());
  } else {
    logging::debug(kTarget, "Didn't find USB portmap file. Using default.");
    // A missing or unreadable file still installs an empty map.
    loaded.emplace();
  }
  auto* candidate = new UsbPortMap(std::move(*loaded));
  const UsbPortMap* expected = nullptr;
  // Only the first caller installs its map; later callers free theirs and get already_set. The
  // installed map is never freed, so every pointer that instance() returns stays valid.
  if (!g_instance.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return std::unexpected(Error::already_set());
  }
  return {};
}

const UsbPortMap* UsbPortMap::instance() { return g_instance.load(std::memory_order_acquire); }

}  // namespace usb_info

std::size_t std::hash<usb_info::UsbPort>::operator()(const usb_info::UsbPort& port) const noexcept {
  std::size_t seed = 0;
  for (const std::string* field : {&port.portname, &port.devport, &port.hostport, &port.hubs}) {
    usb_info::hash_combine(seed, *field);
  }
  return seed;
}
