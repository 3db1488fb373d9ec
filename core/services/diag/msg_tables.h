// Constant tables of the message service (msg_classes.cpp).
#pragma once

#include <cstdint>

#include "msg.h"

namespace msg_tables {

struct msg_class_row {
  uint16_t ss_id;
  uint32_t ss_mask;
};
struct msg_range {
  uint16_t first;
  uint16_t last;
};

constexpr uint32_t kRangeCount = 26;
constexpr uint32_t kRangeIds = 130 + 7 + 8 + 9 + 15 + 11 + 85 + 17 + 37 + 18 + 82 + 22 + 4 + 12 + 2 +
                               1 + 32 + 9 + 28 + 22 + 11 + 5 + 1 + 28 + 16 + 6;
extern const msg_class_row kClasses[MSG_HASH_CLASSES];
extern const msg_range kRanges[kRangeCount];

}  // namespace msg_tables
