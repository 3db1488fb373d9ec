// Device configuration properties from a blob laid out by tools/devcfg:
// the blob's selection by the SOC version register, version blocks, the
// device and common blocks, every stored type, lookups by name and by
// number, and what a damaged blob gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DALProp.h"
#include "devcfg_fixture.h"
#include "hw/hw.h"
#include "kernel_harness.h"

extern const DalPropInfoEntry fixture_devcfg_table[];
const FixtureThing g_fixture_thing = {1, 2, 3};
const DalDriverRecord fixture_driver = {nullptr, 0, nullptr};

namespace {

uint32_t g_soc_version = 0x20130100u;
uint32_t soc_version(void *, uint32_t) { return g_soc_version; }

void with_board(uint32_t version, const std::function<void()> &body) {
  EXPECT_EQ(0, ktest::run_in_kernel([&] {
    g_soc_version = version;
    // The version register's window outlives one kernel: added once.
    static const int added = hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
    ASSERT_EQ(0, added);
    DALSYS_SetPropertyInfoTable(fixture_devcfg_table);
    body();
  }));
}

uint32_t u32(const DALSYSPropertyHandle &h, const char *name, uint32_t id = 0) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, id, &v) != 0) return 0xDEADBEEF;
  EXPECT_EQ(DALPROP_ATTR_TYPE_UINT32, v.type);
  return static_cast<uint32_t>(v.value);
}

TEST(Devcfg, VersionBlockThenDeviceBlockThenCommonBlock) {
  struct Case {
    uint32_t version;
    uint32_t in_device, only_v100;
  };
  for (Case c : {Case{0x20130100, 11, 100}, Case{0x20130200, 12, 0xDEADBEEF}, Case{0x20130300, 10, 0xDEADBEEF}}) {
    SCOPED_TRACE(c.version);
    with_board(c.version, [&] {
      DALSYSPropertyHandle h{};
      ASSERT_EQ(0, DALSYS_GetDALPropertyHandle(0x02000002, &h));
      EXPECT_EQ(c.in_device, u32(h, "in_device"));
      EXPECT_EQ(c.only_v100, u32(h, "only_v100"));
      EXPECT_EQ(0xABCDu, u32(h, "after_five")) << "found in the device block past a version table";
      EXPECT_EQ(2u, u32(h, "shared")) << "the device's own value first";
      EXPECT_EQ(77u, u32(h, "common_only")) << "then the common block";
      EXPECT_EQ(0xDEADBEEFu, u32(h, "missing"));
    });
  }
}

TEST(Devcfg, EveryStoredTypeComesBackAsItsReturnedType) {
  with_board(0x20130100, [] {
    DALSYSPropertyHandle h{};
    ASSERT_EQ(0, DALSYS_GetDALPropertyHandle(0x02000001, &h));
    DALSYSPropertyVar v{};
    ASSERT_EQ(0, DALSYS_GetPropertyValue(&h, "five", 0, &v));
    EXPECT_EQ(DALPROP_ATTR_TYPE_BYTE_SEQ, v.type);
    ASSERT_EQ(5u, v.length);
    EXPECT_EQ(0, std::memcmp("\x01\x02\x03\x04\x05", reinterpret_cast<const void *>(v.value), 5));
    ASSERT_EQ(0, DALSYS_GetPropertyValue(&h, "seq", 0, &v));
    EXPECT_EQ(DALPROP_ATTR_TYPE_BYTE_SEQ, v.type);
    ASSERT_EQ(3u, v.length);
    EXPECT_EQ(9, reinterpret_cast<const uint8_t *>(v.value)[0]);
    ASSERT_EQ(0, DALSYS_GetPropertyValue(&h, "list", 0, &v));
    EXPECT_EQ(DALPROP_ATTR_TYPE_UINT32_SEQ, v.type);
    ASSERT_EQ(3u, v.length);
    uint32_t w[3];
    std::memcpy(w, reinterpret_cast<const void *>(v.value), sizeof w);
    EXPECT_EQ((std::vector<uint32_t>{100, 200, 300}), std::vector<uint32_t>(w, w + 3));
    ASSERT_EQ(0, DALSYS_GetPropertyValue(&h, "label", 0, &v));
    EXPECT_EQ(DALPROP_ATTR_TYPE_STRING_PTR, v.type);
    EXPECT_EQ(5u, v.length);
    EXPECT_STREQ("hello", reinterpret_cast<const char *>(v.value));
    ASSERT_EQ(0, DALSYS_GetPropertyValue(&h, "thing", 0, &v));
    EXPECT_EQ(DALPROP_ATTR_TYPE_UINT32_SEQ, v.type);
    EXPECT_EQ(sizeof(FixtureThing), v.length);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_fixture_thing), v.value);
    // By number: the name field is the number; a name lookup does not see it.
    EXPECT_EQ(555u, u32(h, nullptr, 5));
    EXPECT_EQ(0xDEADBEEFu, u32(h, nullptr, 6));
  });
}

TEST(Devcfg, StringDevicesAndOtherChips) {
  with_board(0x20130100, [] {
    DALSYSPropertyHandle h{};
    ASSERT_EQ(0, DALSYS_GetDALPropertyHandleStr("Fixture", &h));
    EXPECT_EQ(42u, u32(h, "by_name"));
    EXPECT_EQ(77u, u32(h, "common_only"));
    ASSERT_EQ(0, DALSYS_GetDALPropertyHandleStr("Props only", &h));
    EXPECT_EQ(1u, u32(h, "x"));
    EXPECT_EQ(-1, DALSYS_GetDALPropertyHandleStr("Nobody", &h));
    EXPECT_EQ(nullptr, h.info);
    EXPECT_EQ(-1, DALSYS_GetDALPropertyHandle(0x02000099, &h));
  });
  // A chip without an entry has no properties at all.
  with_board(0x20140100, [] {
    DALSYSPropertyHandle h{};
    EXPECT_EQ(nullptr, DALSYS_GetChipPropInfo(0));
    EXPECT_EQ(-1, DALSYS_GetDALPropertyHandle(0x02000001, &h));
    EXPECT_EQ(-1, DALSYS_GetDALPropertyHandleStr("Fixture", &h));
    uint32_t out = 0;
    dal_prop_get_u32_default(&h, "in_device", &out, 9);
    EXPECT_EQ(9u, out);
  });
}

// The two word readers other drivers call: a found property's value, and
// for a missing one the default (with the lookup's failure returned) or
// the place left as it was (with 0).
TEST(Devcfg, WordReadersFoundMissingAndNullPlace) {
  with_board(0x20130100, [] {
    DALSYSPropertyHandle h{};
    ASSERT_EQ(0, DALSYS_GetDALPropertyHandleStr("Fixture", &h));
    const DALSYSPropertyHandle none{};
    struct Case {
      const char *what;
      const DALSYSPropertyHandle *h;
      const char *name;
      bool found;
      uint32_t value;
    };
    for (const Case &k : {Case{"device block", &h, "by_name", true, 42}, Case{"common block", &h, "common_only", true, 77},
                          Case{"missing", &h, "not_there", false, 0}, Case{"no handle", nullptr, "by_name", false, 0},
                          Case{"handle without a chip", &none, "by_name", false, 0}}) {
      SCOPED_TRACE(k.what);
      uint32_t v = 5;
      const int32_t rc = dal_prop_get_u32_default(k.h, k.name, &v, 9);
      EXPECT_EQ(k.found, rc == 0);
      EXPECT_EQ(k.found ? k.value : 9u, v);
      uint32_t w = 5;
      EXPECT_EQ(k.found ? 1 : 0, dal_prop_get_u32(0xFFFFFFFFu, k.h, k.name, &w));
      EXPECT_EQ(k.found ? k.value : 5u, w);
    }
    EXPECT_EQ(0, dal_prop_get_u32_default(&h, "by_name", nullptr, 9));
    EXPECT_EQ(0, dal_prop_get_u32(0, &h, "by_name", nullptr));
  });
}

TEST(Devcfg, ADamagedBlobFailsTheLookupAndNothingElse) {
  with_board(0x20130100, [] {
    const DalPropInfo *real = DALSYS_GetChipPropInfo(0);
    ASSERT_NE(nullptr, real);
    const uint32_t size = real->dir[0] | real->dir[1] << 8 | real->dir[2] << 16 | real->dir[3] << 24;
    std::vector<uint8_t> copy(real->dir, real->dir + size);
    DalPropInfo info = *real;
    info.dir = copy.data();
    DALSYSPropertyHandle h{};
    ASSERT_EQ(0, DALSYS_GetDALPropertyHandle(0x02000001, &h));
    h.info = &info;
    EXPECT_EQ(0xABCDu, u32(h, "after_five"));
    // An unknown stored type in the device block's first property: the
    // walk cannot skip it.
    const uint32_t block = h.block;
    copy[block + 8 + 3] = 0x77;  // past the version info property
    EXPECT_EQ(0xDEADBEEFu, u32(h, "after_five"));
    // A block offset past the end.
    h.block = size + 64;
    EXPECT_EQ(0xDEADBEEFu, u32(h, "after_five"));
  });
}

}  // namespace
