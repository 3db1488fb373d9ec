// The storage-partition client over a fake device behind listener 0x2001
// and the trusted OS's device 11: tables made on blank devices only,
// partitions made, written and read back, and the refusals.
#include <gtest/gtest.h>

#include "gp_host.h"

namespace {

using gptest::Bytes;
using gptest::Device;
using gptest::Files;
using gptest::rd32;
using gptest::TaHost;

// Drives the partition client through device init, adding and opening partitions and moving
// sectors, and compares the results with the raw bytes of the fake device. Each test builds its
// own files and TA host, so no state passes from one test to the next. An init yields a device
// handle, which adds and opens partitions; an open yields a client handle, which reads and writes
// sectors counted from the partition's start. Sector 0 of a device holds the table, and the
// partitions follow it.
const Bytes kApp(32, 0x33);
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(GpPartition, ABlankDeviceGetsATableAndItsPartitionsKeepTheirData) {
  Files files;
  Device dev;
  dev.listed = {{0x51, 4}};
  TaHost ta(files, kApp, &dev);
  vesk_stor_handle d{}, c{}, c2{};
  ASSERT_EQ(vesk_stor_device_init(7, kGuid, &d), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dev.data.data()), 4), "PTBL");
  EXPECT_EQ(rd32(&dev.data[12]), 1u) << "the listed partition";
  // The table's sector and the listed 4 leave 59 of the 64 sectors free. These 8 bring that down
  // to 51, so the request for 60 further down fails for lack of space.
  ASSERT_EQ(vesk_stor_add_partition(&d, 0x52, 8), 0);
  EXPECT_EQ(vesk_stor_add_partition(&d, 0x52, 1), -19);
  EXPECT_EQ(vesk_stor_add_partition(&d, 0x53, 70000), -2) << "beyond the 16-bit size field";
  EXPECT_EQ(vesk_stor_add_partition(&d, 0x53, 60), -2) << "more than the free sectors";
  ASSERT_EQ(vesk_stor_open_partition(&d, 0x52, &c), 0);
  ASSERT_EQ(vesk_stor_open_partition(&d, 0x52, &c2), 0);
  EXPECT_EQ(c.id, c2.id);
  EXPECT_EQ(vesk_stor_open_partition(&d, 0x99, &c2), -4);
  Bytes out(2 * 512), in(2 * 512);
  for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 13);
  // Writes the last two of the 8 sectors. On the device they begin at sector 1 + 4 + 6 = 11, byte
  // 5632. Two sectors from 7 would end at 9, which is why that read is refused.
  ASSERT_EQ(vesk_stor_write_sectors(&c, 6, 2, out.data()), 0);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), dev.data.begin() + (1 + 4 + 6) * 512)) << "behind the first partition";
  ASSERT_EQ(vesk_stor_read_sectors(&c, 6, 2, in.data()), 0);
  EXPECT_EQ(in, out);
  EXPECT_EQ(vesk_stor_read_sectors(&c, 7, 2, in.data()), -2) << "past the partition's end";
  EXPECT_EQ(vesk_stor_read_sectors(&c, 0, 0, in.data()), -1);
  vesk_stor_info info{};
  ASSERT_EQ(vesk_stor_client_get_info(&c, &info), 0);
  EXPECT_EQ(info.sectors, 8u);
  ASSERT_EQ(vesk_stor_device_get_info(&d, &info), 0);
  EXPECT_EQ(info.free_sectors, 64u - 1 - 12);
  EXPECT_EQ(vesk_stor_remove_client(&c), 0);
  // Known again: the same handle, the table read back.
  vesk_stor_handle again{};
  ASSERT_EQ(vesk_stor_device_init(7, kGuid, &again), 0);
  EXPECT_EQ(again.id, d.id);
  ASSERT_EQ(vesk_stor_device_get_info(&again, &info), 0);
  EXPECT_EQ(info.free_sectors, 64u - 1 - 12);
}

TEST(GpPartition, ADeviceWithForeignDataInSectorZeroIsRefusedAndLeftAlone) {
  Files files;
  Device dev;
  for (size_t i = 0; i < dev.data.size(); i++) dev.data[i] = (uint8_t)(i * 31 + 7);
  const Bytes before = dev.data;
  TaHost ta(files, kApp, &dev);
  vesk_stor_handle d{};
  // The sector begins 7, 38, 69, which is neither a table nor blank.
  EXPECT_EQ(vesk_stor_device_init(7, kGuid, &d), -1);
  EXPECT_EQ(dev.data, before);
  // All 0xFF counts as blank.
  std::fill(dev.data.begin(), dev.data.end(), 0xFF);
  EXPECT_EQ(vesk_stor_device_init(7, kGuid, &d), 0);
}

TEST(GpPartition, AVersionOneListenerIsAskedAgainAndDeviceThreeAlwaysFails) {
  Files files;
  Device dev;
  dev.versions_served = 1;
  TaHost ta(files, kApp, &dev);
  vesk_stor_handle d{};
  ASSERT_EQ(vesk_stor_device_init(7, kGuid, &d), 0);
  // Checked before the next inits, which could add to the list: version 2 is asked for first, then
  // 1.
  EXPECT_EQ(dev.versions_asked, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(vesk_stor_device_init(3, kGuid, &d), -1);
  EXPECT_EQ(vesk_stor_device_init(7, nullptr, &d), -2);
}

TEST(GpPartition, DeviceElevenGoesThroughTheTrustedOs) {
  Files files;
  TaHost ta(files, kApp);
  vesk_stor_handle d{}, c{};
  ASSERT_EQ(vesk_stor_device_init(11, kGuid, &d), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ta.dev11.data()), 4), "PTBL");
  ASSERT_EQ(vesk_stor_add_partition(&d, 9, 3), 0);
  ASSERT_EQ(vesk_stor_open_partition(&d, 9, &c), 0);
  Bytes out(512, 0x6B), in(512);
  ASSERT_EQ(vesk_stor_write_sectors(&c, 2, 1, out.data()), 0);
  ASSERT_EQ(vesk_stor_read_sectors(&c, 2, 1, in.data()), 0);
  EXPECT_EQ(in, out);
  // Partition 9 is the first on this device, so its sector 2 is device sector 1 + 2 = 3, bytes
  // 1536 to 2047.
  EXPECT_EQ(Bytes(ta.dev11.begin() + 3 * 512, ta.dev11.begin() + 4 * 512), out);
}

}  // namespace
