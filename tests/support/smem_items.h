// Items of the partition this processor shares with the modem, as a test
// reads them back (null when the item is not there).
#ifndef TESTS_SUPPORT_SMEM_ITEMS_H
#define TESTS_SUPPORT_SMEM_ITEMS_H

#include <stdint.h>

#include "smem.h"

namespace ktest {

inline uint8_t *modem_part_item(uint32_t id, uint32_t *size = nullptr) {
  smem_alloc_params p{};
  p.remote_host = SMEM_HOST_MODEM;
  p.smem_type = (uint16_t)id;
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS) return nullptr;
  if (size) *size = p.size;
  return static_cast<uint8_t *>(p.buffer);
}

}  // namespace ktest
#endif
