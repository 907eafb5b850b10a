// The USB ID database: parsing the list, lookups, and the process's copy.
#include "usb_info/usb_ids.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.hpp"

namespace usb_info {
namespace {

TEST(UsbIds, ReadsVendorsAndTheirProductsOnly) {
  const auto ids = UsbIds::load(USB_INFO_TEST_DATA "/usb.ids");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->vendor(0x0403), "Future Technology Devices International, Ltd");  // first of two lines
  EXPECT_EQ(ids->product(0x0403, 0x6001), "FT232 Serial (UART) IC");
  EXPECT_EQ(ids->product(0x046d, 0xc31c), "Keyboard K120");
  EXPECT_EQ(ids->vendor(0x1d6b), "Linux Foundation");
  EXPECT_EQ(ids->product(0x046d, 0x0000), "");                      // interface lines are not products
  EXPECT_EQ(ids->product(0x0403, 0x0044), "");                      // nor lines of the class section
  EXPECT_EQ(ids->vendor(0xabcd), "");                               // not UTF-8: left out
  EXPECT_EQ(ids->product(0xabcd, 0x0001), "Good product of abcd");  // its products stay
  EXPECT_EQ(ids->vendor(0x1234), "");
  EXPECT_EQ(ids->product(0x0403, 0x1234), "");
  EXPECT_EQ(ids->vendor_count(), 6U);
}

TEST(UsbIds, ToleratesBrokenLines) {
  const UsbIds ids = UsbIds::parse(
      "12\n"
      "zzzz  not hex\n"
      "\t0001  product without vendor\n"
      "1234\n"
      "\t0001  product of a vendor without a name\n"
      "5678  Trailing blanks \t\r\n"
      "\t00\n"
      "\t0002 \n"
      "\t");
  EXPECT_EQ(ids.vendor(0x5678), "Trailing blanks");
  EXPECT_EQ(ids.product(0x5678, 0x0002), "");
  EXPECT_EQ(ids.vendor_count(), 1U);
  EXPECT_EQ(ids.product_count(), 1U);
}

// A vendor listed twice: its first name, and each product's first entry in the list's
// order, whichever of the vendor's blocks holds it; comments and blank lines inside a
// block do not end it.
TEST(UsbIds, RepeatedVendorsKeepTheFirstOfEachEntry) {
  const UsbIds ids = UsbIds::parse(
      "1111  First name\n"
      "\t0001  First one\n"
      "# a comment\n"
      "\n"
      "\t0002  Second one\n"
      "2222  Another\n"
      "\t0001  Another's one\n"
      "1111  Second name\n"
      "\t0001  Later one\n"
      "\t0003  Only here\n");
  EXPECT_EQ(ids.vendor(0x1111), "First name");
  EXPECT_EQ(ids.product(0x1111, 0x0001), "First one");
  EXPECT_EQ(ids.product(0x1111, 0x0002), "Second one");
  EXPECT_EQ(ids.product(0x1111, 0x0003), "Only here");
  EXPECT_EQ(ids.product(0x2222, 0x0001), "Another's one");
  EXPECT_EQ(ids.product(0x2222, 0x0002), "");
  EXPECT_EQ(ids.vendor_count(), 2U);
}

TEST(UsbIds, SystemDatabaseHoldsLittlePrivateMemory) {
  const auto ids = UsbIds::load("/usr/share/misc/usb.ids");
  ASSERT_TRUE(ids.has_value()) << "the usb.ids package is installed by scripts/setup";
  EXPECT_GT(ids->vendor_count(), 1000U);
  EXPECT_GT(ids->product_count(), 10000U);
  EXPECT_LE(ids->memory_bytes(), 256U * 1024);  // the names stay in the mapped file
  EXPECT_EQ(ids->vendor(0x1d6b), "Linux Foundation");
}

// The database is read once per process: this runs in a child.
bool missing_database_warns_once() {
  setenv("PLUGVIGIL_USB_IDS", "/nonexistent/usb.ids", 1);
  logging::Capture capture("warn");
  bool ok = UsbIds::system().vendor(0x1d6b).empty() && UsbIds::system().product(0x1d6b, 2).empty();
  const auto records = capture.records();
  return ok && records.size() == 1 && records[0].level == logging::Level::Warn &&
         records[0].target == "usb_info::usb_ids";
}

TEST(UsbIds, MissingDatabaseLeavesNamesEmptyWithOneWarning) {
  EXPECT_EXIT(std::exit(missing_database_warns_once() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace usb_info
