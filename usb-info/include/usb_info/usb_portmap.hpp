#pragma once
// Where a device is attached, under the site's names for its USB sockets.
//
// A device port text is the bus number, "-", then the port numbers joined by "."
// (1-2.4). The port map names some of those places ("1-2: Front right"); a device
// then sits at a named socket, possibly behind a chain of hubs ("Front right.4").

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "usb_info/error.hpp"

namespace usb_info {

class UsbPortMap;

struct UsbPort {
  std::string portname;  // hostport, or hostport + "." + hubs
  std::string devport;   // the device port text up to its first ':'
  std::string hostport;  // the socket's name, or the device port text up to its first '.'
  std::string hubs;      // hub ports between that socket and the device; empty at the socket itself

  // The place of a device port text ("1-2.4", "1-2:1.0") under the process-wide map,
  // or under the plain rule while no map is installed. Never fails.
  [[nodiscard]] static UsbPort from_port(std::string_view port_text);
  // The same under a given map (nullptr: the plain rule).
  [[nodiscard]] static UsbPort from_port(std::string_view port_text, const UsbPortMap* map);

  friend bool operator==(const UsbPort&, const UsbPort&) = default;
};

// Calls visit(key, text) for every entry of the serialized forms, in order; "hubs"
// only when not empty.
template <typename Visitor>
void for_each_entry(const UsbPort& port, Visitor&& visit) {
  visit("portname", port.portname);
  visit("devport", port.devport);
  visit("hostport", port.hostport);
  if (!port.hubs.empty()) visit("hubs", port.hubs);
}

void to_json(nlohmann::ordered_json& json, const UsbPort& port);

// Device port text -> socket name.
class UsbPortMap {
 public:
  UsbPortMap() = default;

  // Reads a port map file: one "key: name" per line, blank lines and '#' comments
  // skipped, the ends of key and name trimmed, later keys replacing earlier ones.
  // Nothing when the file cannot be read, is not UTF-8, or has a line without ':'.
  [[nodiscard]] static std::optional<UsbPortMap> load(const std::filesystem::path& path);
  // The same rules over lines already open, read to their end.
  [[nodiscard]] static std::optional<UsbPortMap> read(std::istream& lines);
  // Loads the file (or, on any failure, the empty map) and installs it as the
  // process-wide map. AlreadySet when a map was installed before; that one stays.
  [[nodiscard]] static Result<void> initialize_from_file_or_default(const std::filesystem::path& path);
  // The process-wide map (USB_PORT_MAP_INSTANCE), or nullptr while none is installed.
  // Set once, then only read: safe from any thread without locking.
  [[nodiscard]] static const UsbPortMap* instance();

  void insert(std::string devport, std::string name) { names_.insert_or_assign(std::move(devport), std::move(name)); }
  [[nodiscard]] std::size_t size() const { return names_.size(); }
  // Device port text -> name, for every entry.
  [[nodiscard]] const std::unordered_map<std::string, std::string>& names() const { return names_; }
  [[nodiscard]] const std::string* find(const std::string& devport) const;

  // (host port, hubs): a named key itself; else the named key that the text continues
  // with "." (the longest one); else the text split at its first '.'.
  [[nodiscard]] std::pair<std::string, std::optional<std::string>> hostport_hubs(std::string_view devport) const;

 private:
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace usb_info

template <>
struct std::hash<usb_info::UsbPort> {
  std::size_t operator()(const usb_info::UsbPort& port) const noexcept;
};

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {

  // A map of three or four str entries.
  template <>
  struct pack<usb_info::UsbPort> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& out, const usb_info::UsbPort& port) const {
      out.pack_map(port.hubs.empty() ? 3 : 4);
      usb_info::for_each_entry(port, [&out](const char* key, const std::string& text) { out.pack(key).pack(text); });
      return out;
    }
  };

  }  // namespace adaptor
}
}  // namespace msgpack
