#include "usb_sim/testbed.hpp"

#include <fmt/core.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "usb_sim/kernel_strings.hpp"
#include "usbfs_emulation.hpp"

namespace usb_sim {

namespace {

std::string take(gchar* text) {
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

std::string speed_text(Speed speed) {
  switch (speed) {
    case Speed::Low: return "1.5";
    case Speed::Full: return "12";
    case Speed::High: return "480";
    case Speed::Super: return "5000";
    case Speed::SuperPlus: return "10000";
    case Speed::Unknown: break;
  }
  return "unknown";
}

// Alternating names and values, as umockdev_testbed_add_devicev wants them.
class Pairs {
 public:
  Pairs& add(std::string name, std::string value) {
    texts_.push_back(std::move(name));
    texts_.push_back(std::move(value));
    return *this;
  }
  gchar** get() {
    pointers_.clear();
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> texts_;
  std::vector<gchar*> pointers_;
};

// umockdev takes a removed device's directory away but leaves its links in
// /sys/bus/*/devices and /sys/class/*, and the record of a tty's node in /dev/.node, and
// refuses to add a device whose link or record is taken: without this a device could
// not come back to the place it left.
void remove_leftovers(const std::filesystem::path& root, const std::string& tty_syspath) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!tty_syspath.empty()) fs::remove(root / "dev" / ".node" / fs::path(tty_syspath).filename(), error);
  const fs::path sys = root / "sys";
  std::vector<fs::path> folders;
  for (const auto& bus : fs::directory_iterator(sys / "bus", error)) folders.push_back(bus.path() / "devices");
  for (const auto& kind : fs::directory_iterator(sys / "class", error)) folders.push_back(kind.path());
  for (const auto& folder : folders) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_symlink(error) && !fs::exists(entry.path(), error)) fs::remove(entry.path(), error);
    }
  }
}

Device root_hub(std::uint8_t bus) {
  Device device = hub(bus, {});
  device.vid = 0x1d6b;
  device.pid = 0x0002;
  device.manufacturer = "Linux 6.1.0 xhci-hcd";
  device.product = "xHCI Host Controller";
  device.serial = fmt::format("0000:00:{:02x}.0", bus);
  return device;
}

// Where the device descriptor names its strings.
constexpr std::size_t kManufacturerIndexAt = 14;
constexpr std::size_t kProductIndexAt = 15;
constexpr std::size_t kSerialIndexAt = 16;
constexpr std::size_t kDeviceDescriptorLength = 18;

// The string descriptors the device answers, by index: its language table (US English
// alone), its texts, then the raw ones, which win.
StringDescriptors string_descriptors(const Device& device) {
  StringDescriptors strings;
  strings[0] = {4, 3, 0x09, 0x04};
  const std::pair<std::uint8_t, const std::string*> texts[] = {
      {1, &device.manufacturer}, {2, &device.product}, {3, &device.serial}};
  for (const auto& [index, text] : texts) {
    if (!text->empty()) strings[index] = string_descriptor(*text);
  }
  for (const auto& [index, raw] : device.raw_strings) strings[index] = raw;
  return strings;
}

std::string parent_sysname(const Device& device) {
  if (device.ports.size() <= 1) return fmt::format("usb{}", device.bus);
  Device parent = device;
  parent.ports.pop_back();
  return parent.sysname();
}

}  // namespace

struct Testbed::Impl {
  struct Node {
    std::string syspath;
    std::string devnode;                  // /dev/bus/usb/BBB/DDD
    UMockdevIoctlBase* usbfs = nullptr;   // the node's emulation; none for an unopenable device
    std::vector<std::string> interfaces;  // syspaths, in interface order
    std::string tty;                      // syspath, empty when none
  };

  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::map<std::string, Node> nodes;              // by sysname
  std::map<std::uint8_t, unsigned> next_address;  // per bus; 1 is the root hub
  // Emulations of unplugged devices: they answer ENODEV until the last file on them is
  // closed and a grace time has passed, so that a process that opened the node just
  // before it went still reaches them (a device address is never used twice).
  struct Unplugged {
    std::string devnode;
    UMockdevIoctlBase* usbfs;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Unplugged> unplugged;

  ~Impl() {
    for (auto& [name, node] : nodes) {
      if (node.usbfs) detail::detach_usbfs(testbed, node.devnode, node.usbfs);
    }
    for (auto& gone : unplugged) detail::detach_usbfs(testbed, gone.devnode, gone.usbfs);
    g_object_unref(testbed);
  }

  void detach_unused_unplugged() {
    const auto settled = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::erase_if(unplugged, [&](const Unplugged& gone) {
      if (gone.at > settled || detail::usbfs_in_use(gone.usbfs)) return false;
      detail::detach_usbfs(testbed, gone.devnode, gone.usbfs);
      return true;
    });
  }

  std::filesystem::path root() const { return take(umockdev_testbed_get_root_dir(testbed)); }

  Node& node(const std::string& sysname) {
    auto found = nodes.find(sysname);
    if (found == nodes.end()) throw std::logic_error("no simulated device " + sysname);
    return found->second;
  }

  std::string add_device_node(const std::string& subsystem, const std::string& name, const std::string& parent,
                              Pairs& attributes, Pairs& properties) {
    return take(umockdev_testbed_add_devicev(testbed, subsystem.c_str(), name.c_str(),
                                             parent.empty() ? nullptr : parent.c_str(), attributes.get(),
                                             properties.get()));
  }

  std::string add(const Device& device) {
    const std::string sysname = device.sysname();
    if (nodes.contains(sysname)) throw std::logic_error("simulated place taken: " + sysname);
    std::string parent;
    if (!device.ports.empty()) {
      const std::string parent_name = parent_sysname(device);
      if (!nodes.contains(parent_name)) {
        if (device.ports.size() > 1) throw std::logic_error("add the hub " + parent_name + " before " + sysname);
        add(root_hub(device.bus));
      }
      parent = nodes.at(parent_name).syspath;
    }

    unsigned& next = next_address[device.bus];
    const unsigned address = device.ports.empty() ? 1 : std::max(next, 2U);
    if (!device.ports.empty()) next = address + 1;

    Node node;
    node.devnode = fmt::format("/dev/bus/usb/{:03}/{:03}", device.bus, address);
    const std::vector<std::uint8_t> bytes = descriptors(device);
    // umockdev announces a device ("add") as soon as it is made, before its descriptors,
    // interfaces and node are in place: the node must answer before anyone can learn of
    // it, or a watcher that opens it at once finds a file without its emulation.
    create_devnode(node, device, bytes);
    Pairs attributes;
    attributes.add("busnum", fmt::format("{}\n", device.bus))
        .add("devnum", fmt::format("{}\n", address))
        .add("speed", speed_text(device.speed) + "\n")
        .add("bConfigurationValue", "1\n")
        .add("idVendor", fmt::format("{:04x}\n", device.vid))
        .add("idProduct", fmt::format("{:04x}\n", device.pid))
        .add("bDeviceClass", fmt::format("{:02x}\n", device.device_class));
    add_kernel_strings(device, bytes, attributes);
    Pairs properties;
    properties.add("DEVTYPE", "usb_device")
        .add("DEVNAME", node.devnode)
        .add("BUSNUM", fmt::format("{:03}", device.bus))
        .add("DEVNUM", fmt::format("{:03}", address))
        .add("PRODUCT", fmt::format("{:x}/{:x}/100", device.vid, device.pid));
    node.syspath = add_device_node("usb", sysname, parent, attributes, properties);
    umockdev_testbed_set_attribute_binary(testbed, node.syspath.c_str(), "descriptors",
                                          const_cast<std::uint8_t*>(bytes.data()), static_cast<gint>(bytes.size()));

    for (std::size_t number = 0; number < device.interfaces.size(); ++number) {
      const Interface& itf = device.interfaces[number];
      Pairs itf_attributes;
      itf_attributes.add("bInterfaceNumber", fmt::format("{:02x}\n", number))
          .add("bAlternateSetting", " 0\n")
          .add("bInterfaceClass", fmt::format("{:02x}\n", itf.interface_class))
          .add("bInterfaceSubClass", fmt::format("{:02x}\n", itf.subclass))
          .add("bInterfaceProtocol", fmt::format("{:02x}\n", itf.protocol));
      Pairs itf_properties;
      itf_properties.add("DEVTYPE", "usb_interface")
          .add("INTERFACE", fmt::format("{}/{}/{}", itf.interface_class, itf.subclass, itf.protocol));
      const std::string name =
          fmt::format("{}:1.{}", device.ports.empty() ? fmt::format("{}-0", device.bus) : sysname, number);
      node.interfaces.push_back(add_device_node("usb", name, node.syspath, itf_attributes, itf_properties));
    }

    auto& stored = nodes[sysname] = std::move(node);
    if (device.tty) add_tty(stored, *device.tty);
    return sysname;
  }

  // The usbfs node: a file answering usbdevfs requests. For a device that cannot be
  // opened, a directory: opening it fails at once (libusb: LIBUSB_ERROR_IO). A missing
  // node would not do: libusb takes ENOENT for an unplugged device and reports it gone.
  // The emulation is attached first and the file appears whole (renamed into place), so
  // whoever opens the node reaches the emulation.
  void create_devnode(Node& node, const Device& device, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = root() / node.devnode.substr(1);
    std::filesystem::create_directories(path.parent_path());
    if (!device.openable) {
      std::filesystem::create_directory(path);
      return;
    }
    attach_usbfs(node, device, bytes);
    std::filesystem::path staged = path;
    staged += ".new";
    std::ofstream(staged, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::rename(staged, path);
  }

  void attach_usbfs(Node& node, const Device& device, const std::vector<std::uint8_t>& bytes) {
    detail::UsbfsContent content{bytes, string_descriptors(device), !device.answers_strings, device.first_reap_fails};
    node.usbfs = detail::attach_usbfs(testbed, node.devnode, std::move(content));
  }

  // The strings the kernel read when it enumerated the device, as it shows them: an
  // attribute for each string it could read, none for a device that did not answer.
  static void add_kernel_strings(const Device& device, const std::vector<std::uint8_t>& bytes, Pairs& attributes) {
    if (!device.answers_strings || bytes.size() < kDeviceDescriptorLength) return;
    const StringDescriptors strings = string_descriptors(device);
    const std::pair<const char*, std::uint8_t> named[] = {{"manufacturer", bytes[kManufacturerIndexAt]},
                                                          {"product", bytes[kProductIndexAt]},
                                                          {"serial", bytes[kSerialIndexAt]}};
    for (const auto& [name, index] : named) {
      if (auto text = kernel_string_attribute(strings, index)) attributes.add(name, std::move(*text));
    }
  }

  void add_tty(Node& node, const std::string& tty_name) {
    if (node.interfaces.empty()) throw std::logic_error("a tty needs an interface to sit below");
    if (!node.tty.empty()) throw std::logic_error("the device has a tty already");
    Pairs attributes;
    attributes.add("dev", "188:0\n");
    Pairs properties;
    properties.add("DEVNAME", "/dev/" + tty_name).add("MAJOR", "188").add("MINOR", "0");
    node.tty = add_device_node("tty", tty_name, node.interfaces.front(), attributes, properties);
  }

  void uevent(const std::string& syspath, const char* action) {
    umockdev_testbed_uevent(testbed, syspath.c_str(), action);
  }

  void remove(const std::string& sysname) {
    Node& node = this->node(sysname);
    // Children first, as the kernel reports them; hubs take their devices along.
    std::vector<std::string> below;
    for (auto& [name, other] : nodes) {
      if (name != sysname && other.syspath.starts_with(node.syspath + "/")) below.push_back(name);
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) remove(*it);
    if (!node.tty.empty()) uevent(node.tty, "remove");
    for (auto it = node.interfaces.rbegin(); it != node.interfaces.rend(); ++it) uevent(*it, "remove");
    uevent(node.syspath, "remove");
    if (node.usbfs) {
      detail::disconnect_usbfs(node.usbfs);
      unplugged.push_back({node.devnode, node.usbfs, std::chrono::steady_clock::now()});
    }
    std::filesystem::remove_all(root() / node.devnode.substr(1));
    umockdev_testbed_remove_device(testbed, node.syspath.c_str());
    remove_leftovers(root(), node.tty);
    nodes.erase(sysname);
    detach_unused_unplugged();
  }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {}
Testbed::~Testbed() = default;

std::string Testbed::add(const Device& device) { return impl_->add(device); }

std::string Testbed::plug(const Device& device) {
  const bool new_bus =
      !device.ports.empty() && device.ports.size() == 1 && !impl_->nodes.contains(parent_sysname(device));
  const std::string sysname = impl_->add(device);
  if (new_bus) impl_->uevent(impl_->node(parent_sysname(device)).syspath, "add");
  const Impl::Node& node = impl_->node(sysname);
  impl_->uevent(node.syspath, "add");
  for (const auto& itf : node.interfaces) impl_->uevent(itf, "add");
  if (!node.tty.empty()) impl_->uevent(node.tty, "add");
  return sysname;
}

void Testbed::unplug(const std::string& sysname) { impl_->remove(sysname); }

void Testbed::add_tty(const std::string& sysname, const std::string& tty_name) {
  Impl::Node& node = impl_->node(sysname);
  impl_->add_tty(node, tty_name);
  impl_->uevent(node.tty, "add");
}

void Testbed::remove_tty(const std::string& sysname) {
  Impl::Node& node = impl_->node(sysname);
  if (node.tty.empty()) return;
  impl_->uevent(node.tty, "remove");
  umockdev_testbed_remove_device(impl_->testbed, node.tty.c_str());
  remove_leftovers(impl_->root(), node.tty);
  node.tty.clear();
}

std::size_t Testbed::opened(const std::string& sysname) const {
  const Impl::Node& node = impl_->node(sysname);
  return node.usbfs ? detail::usbfs_opened(node.usbfs) : 0;
}

std::filesystem::path Testbed::root_dir() const { return impl_->root(); }

std::map<std::string, std::string> Testbed::child_env() const {
  std::string asan = "verify_asan_link_order=0";
  if (const char* current = std::getenv("ASAN_OPTIONS"); current && *current) asan = std::string(current) + ":" + asan;
  return {{"LD_PRELOAD", "libumockdev-preload.so.0"}, {"UMOCKDEV_DIR", root_dir().string()}, {"ASAN_OPTIONS", asan}};
}

}  // namespace usb_sim
