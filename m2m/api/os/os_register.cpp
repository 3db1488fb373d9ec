// Joins the OS layer to the request router: the dispatcher of API module
// id 7, its size table, the teardown of a stopping application's objects
// and the caller lookup. The main task calls ymra_os_api_register once
// after the router's support tasks exist.
#include <array>

#include "ymra_os.h"
#include "ymra_os_api.h"
#include "ymra_rm.h"

namespace {

constexpr std::array<uint32_t, 7> kBases = {YMRA_OS_SUB_TASK_BASE, YMRA_OS_SUB_SEM_BASE, YMRA_OS_SUB_MTX_BASE,
                                            YMRA_OS_SUB_EV_BASE,   YMRA_OS_SUB_Q_BASE,   YMRA_OS_SUB_MEM_BASE,
                                            YMRA_OS_SUB_TMR_BASE};
constexpr std::array<uint32_t, 7> kCounts = {YMRA_OS_SUB_TASK_COUNT, YMRA_OS_SUB_SEM_COUNT, YMRA_OS_SUB_MTX_COUNT,
                                             YMRA_OS_SUB_EV_COUNT,   YMRA_OS_SUB_Q_COUNT,   YMRA_OS_SUB_MEM_COUNT,
                                             YMRA_OS_SUB_TMR_COUNT};
constexpr uint32_t kPairs = 77;
ymra_rm_size_pair g_sizes[kPairs];

}  // namespace

extern "C" int32_t ymra_os_api_register(void) {
  uint32_t n = 0;
  for (size_t r = 0; r < kBases.size(); r++)
    for (uint32_t i = 0; i < kCounts[r] && n < kPairs; i++, n++)
      g_sizes[n] = {ymra_os_param_size(kBases[r] + i, 0), ymra_os_param_size(kBases[r] + i, 1)};
  ymra_os_set_caller_lookup(ymra_rm_caller_instance);
  int32_t rc = ymra_rm_register_sizes(YMRA_OS_MODULE_ID, g_sizes, n);
  if (rc == 0) rc = ymra_rm_register_dispatcher(YMRA_OS_MODULE_ID, ymra_os_dispatcher);
  if (rc == 0) rc = ymra_rm_register_teardown(YMRA_OS_MODULE_ID, ymra_os_release_caller);
  return rc;
}
