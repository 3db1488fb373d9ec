// The trace monitor's dataset operations in the booted image, on the
// board's monitor "vorx" (the first dataset, not the second): element
// ranges across and within words, the bounds, the first enable's defaults,
// parameters read and written around the saved enable bit, and the access
// check for an unlisted monitor or a dataset the monitor lacks.
#include <gtest/gtest.h>

#include <cstdint>

#include "DALSys.h"
#include "hw/hw.h"  // hw_read32: the monitor is read back directly
#include "hw/trace.h"
#include "in_process_image.h"
#include "vorx_dal.h"

namespace {

constexpr uint32_t kElements = HW_TPDM_BASE + 0x848, kControl = HW_TPDM_BASE + 0x780;
constexpr uint32_t kOptions = HW_TPDM_BASE + 0x784, kPatterns = HW_TPDM_BASE + 0x7A8;

int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c) {
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, c);
}
uintptr_t name(const char *n) { return reinterpret_cast<uintptr_t>(n); }
uintptr_t range(uint32_t first, uint32_t last) { return first | last << 16; }
uint32_t element_word(uint32_t w) { return hw_read32(kElements + 4 * w); }

void scenario() {
  DalDeviceHandle *h = nullptr;
  ASSERT_EQ(0, DAL_StringDeviceAttach(VORX_TPDM_NAME, &h));
  const uintptr_t mon = name("vorx");

  // The first enable lays the defaults: options 0 and 2, the pattern masks.
  ASSERT_EQ(0, call(h, VORX_TPDM_DATASETS, mon, 0x02, 1));
  EXPECT_EQ(0x5u, hw_read32(kOptions) & 0x7u);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(0xFFFFFFFFu, hw_read32(kPatterns + 4 * i)) << i;
  EXPECT_EQ(1u, hw_read32(kControl) & 1u);

  struct Case {
    const char *what;
    uint32_t first, last;
    int32_t rc;
    uint32_t words[8];
  };
  const Case cases[] = {
      {"30 to 33 spans two words", 30, 33, 0, {0xC0000000u, 0x3u}},
      {"5 to 5 is one bit", 5, 5, 0, {0x20u}},
      {"0 to 31 is a whole word", 0, 31, 0, {0xFFFFFFFFu}},
      {"20 to 100: words between are whole", 20, 100, 0, {0xFFF00000u, ~0u, ~0u, 0x1Fu}},
      {"255 is the last element", 255, 255, 0, {0, 0, 0, 0, 0, 0, 0, 0x80000000u}},
      {"first above last", 9, 8, VORX_DAL_UNSUPPORTED, {}},
      {"256 is beyond the words", 250, 256, VORX_DAL_UNSUPPORTED, {}},
      {"far beyond", 300, 400, VORX_DAL_UNSUPPORTED, {}},
  };
  // The monitor's registers take writes only while it is unlocked, so the
  // elements are cleared through the device (all 256 off).
  for (const Case &c : cases) {
    ASSERT_EQ(0, call(h, VORX_TPDM_ELEMENT_RANGE, mon, range(0, 255), 0));
    EXPECT_EQ(c.rc, call(h, VORX_TPDM_ELEMENT_RANGE, mon, range(c.first, c.last), 1)) << c.what;
    for (uint32_t w = 0; w < 8; w++) EXPECT_EQ(c.words[w], element_word(w)) << c.what << ", word " << w;
    EXPECT_EQ(1u, hw_read32(kControl) & 1u) << c.what << ": the enable bit is put back";
  }
  // Disabling clears only the range.
  ASSERT_EQ(0, call(h, VORX_TPDM_ELEMENT_RANGE, mon, range(0, 255), 1));
  ASSERT_EQ(0, call(h, VORX_TPDM_ELEMENT_RANGE, mon, range(30, 33), 0));
  EXPECT_EQ(0x3FFFFFFFu, element_word(0));
  EXPECT_EQ(0xFFFFFFFCu, element_word(1));
  EXPECT_EQ(~0u, element_word(2));

  // Parameters: value AND 1 into option bit 0, the rest of the register kept.
  uint32_t out = 7;
  ASSERT_EQ(0, call(h, VORX_TPDM_FIRST_SET, mon, 2, 2));
  EXPECT_EQ(0x4u, hw_read32(kOptions) & 0x7u) << "2 AND 1 is 0";
  ASSERT_EQ(0, call(h, VORX_TPDM_FIRST_SET, mon, 3, 1));
  EXPECT_EQ(0x6u, hw_read32(kOptions) & 0x7u);
  ASSERT_EQ(0, call(h, VORX_TPDM_FIRST_GET, mon, 3, reinterpret_cast<uintptr_t>(&out)));
  EXPECT_EQ(1u, out);
  ASSERT_EQ(0, call(h, VORX_TPDM_FIRST_SET, mon, 1, 1));
  EXPECT_EQ(0x3u, hw_read32(kControl) & 0x3u) << "mode flag set, enable kept";
  EXPECT_EQ(VORX_DAL_UNSUPPORTED, call(h, VORX_TPDM_FIRST_GET, mon, 9, reinterpret_cast<uintptr_t>(&out)));
  EXPECT_EQ(0u, out);
  EXPECT_EQ(VORX_DAL_UNSUPPORTED, call(h, VORX_TPDM_FIRST_SET, mon, 9, 1));
  EXPECT_EQ(1u, hw_read32(kControl) & 1u);

  // The access check.
  EXPECT_EQ(VORX_DAL_UNKNOWN_NAME, call(h, VORX_TPDM_SECOND_SET, mon, 3, 1)) << "no second dataset";
  EXPECT_EQ(VORX_DAL_UNKNOWN_NAME, call(h, VORX_TPDM_SECOND_GET, mon, 3, reinterpret_cast<uintptr_t>(&out)));
  EXPECT_EQ(VORX_DAL_UNKNOWN_NAME, call(h, VORX_TPDM_ELEMENT_RANGE, name("nosuch"), range(0, 1), 1));
  EXPECT_EQ(VORX_DAL_UNKNOWN_NAME, call(h, VORX_TPDM_FIRST_SET, 0, 1, 1));
  EXPECT_EQ(0, DAL_DeviceDetach(h));
}

TEST(TpdmDatasetsImage, ElementRangesParametersDefaultsAndTheAccessCheck) {
  EXPECT_EQ(0, testsupport::run_in_process_image(scenario));
}

}  // namespace
