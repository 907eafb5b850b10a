// The port map file, and device places looked up in what it gives. The input's first
// line is a device port text, the rest the file. Properties:
// - reading never crashes; a map that reads writes back ("key: name" per line) to a
//   file that reads as the same map;
// - the place of the port text under that map (and under the plain rule) keeps the
//   text before its first ':' as device port, names a socket that the map gives for
//   the device port itself when it has one, and has a port name made of the socket's
//   name and, when the device sits behind hubs, "." and the hubs, which end the device
//   port.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "common/fuzz_check.hpp"
#include "usb_info/usb_portmap.hpp"

namespace {

void check_place(std::string_view port_text, const usb_info::UsbPortMap* map) {
  const auto port = usb_info::UsbPort::from_port(port_text, map);
  FUZZ_CHECK(port.devport == port_text.substr(0, port_text.find(':')));
  const std::string* name = map == nullptr ? nullptr : map->find(port.devport);
  if (name != nullptr) FUZZ_CHECK(port.hostport == *name && port.portname == port.hostport && port.hubs.empty());
  if (port.portname != port.hostport) {
    FUZZ_CHECK(port.portname == port.hostport + "." + port.hubs);
    FUZZ_CHECK(std::string_view(port.devport).ends_with("." + port.hubs));
  } else {
    FUZZ_CHECK(port.hubs.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view port_text = input.substr(0, newline);
  std::istringstream file(std::string(newline == std::string_view::npos ? "" : input.substr(newline + 1)));
  const auto map = usb_info::UsbPortMap::read(file);
  check_place(port_text, nullptr);
  if (!map) return 0;
  check_place(port_text, &*map);

  std::string written;
  for (const auto& [devport, name] : map->names()) written += devport + ": " + name + "\n";
  std::istringstream written_file(written);
  const auto again = usb_info::UsbPortMap::read(written_file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->names() == map->names());
  return 0;
}
