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

TEST(UsbIds, SystemDatabaseFitsInTwoMebibytes) {
  const auto ids = UsbIds::load("/usr/share/misc/usb.ids");
  ASSERT_TRUE(ids.has_value()) << "the usb.ids package is installed by scripts/setup";
  EXPECT_GT(ids->vendor_count(), 1000U);
  EXPECT_GT(ids->product_count(), 10000U);
  EXPECT_LE(ids->memory_bytes(), 2U * 1024 * 1024);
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
