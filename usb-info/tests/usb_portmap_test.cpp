// The port map file, the rule from a port text to a place, and the place's wire forms.
#include "usb_info/usb_portmap.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "test_support/process.hpp"

namespace usb_info {
namespace {

constexpr std::string_view kTarget = "usb_info::usb_portmap";

UsbPortMap front_map() {
  UsbPortMap map;
  map.insert("1-2", "FRONT");
  return map;
}

struct PlaceCase {
  std::string port_text;
  UsbPort expected;  // portname, devport, hostport, hubs
};

// Trace "1-2.4.1": the part before the first dot, 1-2, is a key, so hostport becomes FRONT and
// hubs keep "4.1". portname joins them as FRONT.4.1, and devport keeps the raw text. A ":1.0"
// suffix is cut off first, so it never shows up in any field.
TEST(UsbPortFromPort, NamedSocketsAndHubChains) {
  const UsbPortMap map = front_map();
  const PlaceCase cases[] = {
      {"1-2", {"FRONT", "1-2", "FRONT", ""}},
      {"1-2.4.1", {"FRONT.4.1", "1-2.4.1", "FRONT", "4.1"}},
      {"1-3.2", {"1-3.2", "1-3.2", "1-3", "2"}},
      {"1-2:1.0", {"FRONT", "1-2", "FRONT", ""}},
      {"1-2.4:1.0", {"FRONT.4", "1-2.4", "FRONT", "4"}},
      {"1-20", {"1-20", "1-20", "1-20", ""}},  // a key is a whole place, not a text prefix
      {"", {"", "", "", ""}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(UsbPort::from_port(text, &map), expected) << text;
  }
}

// With no map, or an empty one, hostport is the text up to the first dot and hubs is the rest. A
// null pointer and an empty map must give the same place.
TEST(UsbPortFromPort, WithoutMapOrWithEmptyMapSplitsAtFirstDot) {
  const UsbPortMap empty;
  const PlaceCase cases[] = {
      {"1-2", {"1-2", "1-2", "1-2", ""}},
      {"1-2.4.1", {"1-2.4.1", "1-2.4.1", "1-2", "4.1"}},
      {"3", {"3", "3", "3", ""}},
      {"2-1:1.0", {"2-1", "2-1", "2-1", ""}},
      {"", {"", "", "", ""}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(UsbPort::from_port(text, nullptr), expected) << text;
    EXPECT_EQ(UsbPort::from_port(text, &empty), expected) << text;
  }
}

// An empty name still replaces its key, so "1-2.3" gets portname ".3". Keys match only exactly, so
// the key "1-3 " with a trailing space never matches "1-3".
TEST(UsbPortFromPort, EmptyNameAndExactKeys) {
  UsbPortMap map;
  map.insert("1-2", "");
  map.insert("1-3 ", "spaced key");
  map.insert("1-4.1", "Printer");
  map.insert("1-4", "Desk");
  EXPECT_EQ(UsbPort::from_port("1-2.3", &map), (UsbPort{".3", "1-2.3", "", "3"}));
  EXPECT_EQ(UsbPort::from_port("1-3", &map), (UsbPort{"1-3", "1-3", "1-3", ""}));
  // The most specific socket wins.
  EXPECT_EQ(UsbPort::from_port("1-4.1.2", &map), (UsbPort{"Printer.2", "1-4.1.2", "Printer", "2"}));
  // "1-4.2" is not a key, so the shorter key 1-4 gives hostport. hostport_hubs reports a missing
  // hub chain as nullopt, not as an empty string.
  EXPECT_EQ(map.hostport_hubs("1-4.2"), (std::pair<std::string, std::optional<std::string>>{"Desk", "2"}));
  EXPECT_EQ(map.hostport_hubs("1-4"), (std::pair<std::string, std::optional<std::string>>{"Desk", std::nullopt}));
}

// An empty hubs field is left out, so a device at the socket serializes three fields and a device
// behind a hub serializes four. ordered_json keeps the order portname, devport, hostport, hubs.
TEST(UsbPortForms, JsonAndMessagePackLeaveOutEmptyHubs) {
  const UsbPort at_socket{"FRONT", "1-2", "FRONT", ""};
  const UsbPort behind_hub{"FRONT.4", "1-2.4", "FRONT", "4"};
  EXPECT_EQ(nlohmann::ordered_json(at_socket).dump(), R"({"portname":"FRONT","devport":"1-2","hostport":"FRONT"})");
  EXPECT_EQ(nlohmann::ordered_json(behind_hub).dump(),
            R"({"portname":"FRONT.4","devport":"1-2.4","hostport":"FRONT","hubs":"4"})");

  msgpack::sbuffer buffer;
  msgpack::pack(buffer, at_socket);
  // The literal is split into pieces because a hex escape would otherwise swallow the hex-digit
  // letters after it, such as the d and e of "devport".
  const std::string expected =
      "\x83"
      "\xa8portname\xa5"
      "FRONT"
      "\xa7"
      "devport\xa3"
      "1-2"
      "\xa8hostport\xa5"
      "FRONT";
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);
  // The buffer is emptied so the second map starts at offset 0, which the first-byte check relies
  // on.
  buffer.clear();
  msgpack::pack(buffer, behind_hub);
  // 0x84 is the MessagePack header for a four-entry map, one entry more than the socket case.
  EXPECT_EQ(static_cast<unsigned char>(buffer.data()[0]), 0x84);
  EXPECT_TRUE(std::string(buffer.data(), buffer.size())
                  .ends_with("\xa4hubs\xa1"
                             "4"));
}

TEST(UsbPortForms, EqualityAndHashUseAllFourFields) {
  const UsbPort base{"FRONT.4", "1-2.4", "FRONT", "4"};
  std::unordered_set<UsbPort> set{base};
  // Each pass changes exactly one field through a pointer to member. If equality or the hash
  // ignored that field, the changed copy would compare equal or be found in the set.
  for (auto change : {&UsbPort::portname, &UsbPort::devport, &UsbPort::hostport, &UsbPort::hubs}) {
    UsbPort other = base;
    other.*change += "x";
    EXPECT_NE(other, base);
    EXPECT_FALSE(set.contains(other));
  }
  // A fresh copy must still be found, so lookup goes by field values.
  EXPECT_TRUE(set.contains(UsbPort(base)));
}

// Each test gets its own temporary directory. write always uses the same file name in it and
// returns the file's path.
class PortMapFile : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view contents) { return dir_.write("usb-portmap.conf", contents); }
  test_support::TempDir dir_;
};

// Whitespace around keys and names is trimmed, including \r and the non-ASCII spaces. Only the
// first colon splits a line, so names may hold colons. The final comment line has no newline and
// is still skipped.
TEST_F(PortMapFile, ReadsKeysAndNamesSkippingCommentsAndBlankLines) {
  const auto path = write(
      "# sockets on the front panel\n"
      "1-1: Front left\n"
      "\n"
      "   \t\n"
      "  1-2 :  Front right  \r\n"
      "2-3: Label printer: left tray\n"
      "1-1: Front left, again\n"
      "3-1:\n"
      "\u00a04-1\u3000: wide spaces\u00a0\n"
      "  # indented comment");
  const auto map = UsbPortMap::load(path);
  ASSERT_TRUE(map.has_value());
  // Six entry lines give five keys, because the second 1-1 line replaces the first.
  EXPECT_EQ(map->size(), 5U);
  const std::pair<std::string, std::string> expected[] = {{"1-1", "Front left, again"},
                                                          {"1-2", "Front right"},
                                                          {"2-3", "Label printer: left tray"},
                                                          {"3-1", ""},
                                                          {"4-1", "wide spaces"}};
  for (const auto& [key, name] : expected) {
    const std::string* found = map->find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, name);
  }
}

// read on a stream and load on a path must give the same entries. read also rejects a line without
// a colon.
TEST_F(PortMapFile, StreamsReadAsTheFileWithTheSameEntries) {
  const std::string_view contents = "# front\n1-1: Front left\n 1-2 : Front right \n1-1: Again\n";
  std::istringstream lines{std::string(contents)};
  const auto from_stream = UsbPortMap::read(lines);
  const auto from_file = UsbPortMap::load(write(contents));
  ASSERT_TRUE(from_stream.has_value());
  ASSERT_TRUE(from_file.has_value());
  const std::unordered_map<std::string, std::string> expected{{"1-1", "Again"}, {"1-2", "Front right"}};
  EXPECT_EQ(from_stream->names(), expected);
  EXPECT_EQ(from_file->names(), expected);
  std::istringstream broken("1-1: Front\nno colon\n");
  EXPECT_FALSE(UsbPortMap::read(broken).has_value());
}

// One bad line fails the whole load instead of being skipped. Byte sequences that are not valid
// UTF-8 count as faults.
TEST_F(PortMapFile, AnyFaultMakesTheWholeFileUnusable) {
  const std::string faults[] = {
      "1-1: Front\nno colon here\n",
      "1-1: Front\n1-2: Bad \xff byte\n",
      "1-1: Front \xed\xa0\x80 surrogate\n",
  };
  for (const auto& contents : faults) {
    EXPECT_FALSE(UsbPortMap::load(write(contents)).has_value()) << contents;
  }
  // A missing file, an empty path and a directory all give no value.
  EXPECT_FALSE(UsbPortMap::load(dir_.path() / "missing.conf").has_value());
  EXPECT_FALSE(UsbPortMap::load("").has_value());
  EXPECT_FALSE(UsbPortMap::load(dir_.path()).has_value());
}

// 50 buses × 2000 ports give 100000 lines. One 100000-character key adds the 100001st entry, so no
// line or entry limit may cut the read short.
TEST_F(PortMapFile, LargeFileIsReadWhole) {
  std::string contents;
  for (int bus = 1; bus <= 50; ++bus) {
    for (int port = 1; port <= 2000; ++port)
      contents += fmt::format("{}-{}: Socket {} of bus {}\n", bus, port, port, bus);
  }
  contents += std::string(100000, 'x') + ": one very long key\n";
  const auto map = UsbPortMap::load(write(contents));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 100001U);
  EXPECT_EQ(*map->find("50-2000"), "Socket 2000 of bus 50");
}

// Installing the process-wide map happens once per process: each case runs in a child
// that exits with 0 when every check held.
bool installs_once(const std::filesystem::path& path) {
  logging::Capture capture("debug");
  // Before anything is installed, from_port without a map has no process-wide map to use, so it
  // splits at the first dot.
  bool ok = UsbPort::from_port("1-2.4") == UsbPort{"1-2.4", "1-2.4", "1-2", "4"};
  ok = ok && UsbPortMap::initialize_from_file_or_default(path).has_value();
  ok = ok && capture.has(logging::Level::Debug, kTarget, "Initializing USB portmap from: '" + path.string() + "'");
  ok = ok && UsbPort::from_port("1-2.4") == UsbPort{"FRONT.4", "1-2.4", "FRONT", "4"};
  // A second call fails with already_set even with an empty path, and the first map stays
  // installed.
  const auto again = UsbPortMap::initialize_from_file_or_default("");
  ok = ok && !again && again.error() == Error::already_set() && again.error().text() == "Already Set";
  return ok && UsbPortMap::instance()->find("1-2") != nullptr;
}

// A missing or malformed file still returns success. It installs an empty map and logs exactly one
// line under kTarget.
bool falls_back_to_empty_map(const std::filesystem::path& path) {
  logging::Capture capture("debug");
  bool ok = UsbPortMap::initialize_from_file_or_default(path).has_value();
  ok = ok && capture.texts(kTarget) == std::vector<std::string>{"Didn't find USB portmap file. Using default."};
  return ok && UsbPortMap::instance() != nullptr && UsbPortMap::instance()->size() == 0;
}

// The check runs in a child process because the process-wide map can be set only once. The exit
// code carries the result.
TEST_F(PortMapFile, InstallsOnceWithItsDebugLine) {
  const auto path = write("1-2: FRONT\n");
  EXPECT_EXIT(std::exit(installs_once(path) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(PortMapFile, MalformedFileFallsBackToEmptyMapLikeMissingOne) {
  // The file fails because the line FRONT has no colon, even though the comment line before it is
  // fine.
  const auto malformed = write("# only a comment and\nFRONT\n");
  // Each path gets its own child process, so each install starts with no map set.
  for (const auto& path : {malformed, dir_.path() / "missing.conf"}) {
    EXPECT_EXIT(std::exit(falls_back_to_empty_map(path) ? 0 : 1), ::testing::ExitedWithCode(0), "") << path;
  }
}

}  // namespace
}  // namespace usb_info
