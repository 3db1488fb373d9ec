// The size of the block a delivered record points to, by value type: what
// a module's delivery copies beside the record.
#include <gtest/gtest.h>

#include "devinfo_module.h"

namespace {

TEST(DevInfoBlockSize, EachPointingTypeHasItsSizeAndTheRestNone) {
  const struct {
    uint32_t type;
    int32_t size;
  } cases[] = {{DEVINFO_TYPE_REC4, 4},   {DEVINFO_TYPE_REC6, 6},    {DEVINFO_TYPE_REC1, 1},
               {DEVINFO_TYPE_REC5, 5},   {DEVINFO_TYPE_REC8, 8},    {DEVINFO_TYPE_REC72, 72},
               {DEVINFO_TYPE_REC96, 96}, {DEVINFO_TYPE_REC320, 320},
               {DEVINFO_TYPE_SMS_RECEIVED, (int32_t)sizeof(devinfo_sms_received)},
               {DEVINFO_TYPE_BOOL, -1},  {DEVINFO_TYPE_STRING, -1}, {DEVINFO_TYPE_SCAN_SUMMARY, -1},
               {15, -1},                 {0xFFFFFFFFu, -1}};
  for (const auto &c : cases) EXPECT_EQ(dev_info_ind_mask(c.type), c.size) << c.type;
}

}  // namespace
