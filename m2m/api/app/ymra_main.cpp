// Main task of the module API (start-up entry "m2m_app", group 7): brings
// the module API up in a fixed order, registers the AT commands, starts
// the application manager, then stays as a once-a-second housekeeping loop
// that counts and logs the heap statistics.
//
// Decisions (open points, settled here):
//  - Services that are not in this image yet (file-programming listener,
//    firmware update, secure item store, power saving, low power, info,
//    LWM2M, virtual SIM) are skipped; the wake-up check answers 0 without a
//    power-saving service to ask.
//  - The marker "apps_nvfiles_reset" is consumed (deleted); the stored
//    configurations it asks to erase belong to services not built yet.
//  - The one-second pause of the loop is a periodic timer of the timer
//    service's default group that sets a bit on the task's signal, beside
//    the termination bit, so the task acknowledges its group's termination
//    at once. The default group is deferrable: an idle core is not woken
//    for housekeeping, and the count goes on at the next wake-up that
//    something else causes (missed seconds are skipped, not repeated).
#include <cstdio>
#include <cstdlib>

#include "efs.h"
#include "memheap.h"
#include "rcevt.h"
#include "rcinit.h"
#include "timer.h"
#include "ymra_appmng.h"
#include "ymra_atp.h"
#include "ymra_fs.h"
#include "ymra_main.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

constexpr uint32_t kRandomSeed = 0x4D324D41u;
constexpr uint32_t kTermMask = 1u << 0;
constexpr uint32_t kLoopMask = 1u << 1;
constexpr uint64_t kLoopMs = 1000;
constexpr uint32_t kComponentSupport = 2;
constexpr const char *kResetMarker = "apps_nvfiles_reset";
constexpr const char *kFile = "ymra_main";

uint32_t g_pool_size = 0xFFFFFFFFu;

// Start-up registrations of the feature modules' AT commands, in order
// (the image's feature table).
const ymra_feature_init_fn *g_features = nullptr;
uint32_t g_feature_count = 0;

void heap_report() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO,
                 "heap profile data total_bytes = %d used_bytes = %d heap_used_bytes = %d free_memory_bytes = %d "
                 "max_used = %d  max_request = %d",
                 (int)st.total_bytes, (int)(st.used_bytes + st.header_bytes), (int)st.used_bytes,
                 (int)(st.total_bytes - st.used_bytes), (int)st.peak_requested, (int)st.largest_request);
  uint32_t value = 0;
  if (g_pool_size == 0xFFFFFFFFu) {
    if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_SIZE, &value) == 0)
      g_pool_size = value;
    else
      ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, size %d", (int)value);
  }
  uint32_t fragments = 0, available = 0, max_used = 0;
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_FRAGMENTS, &fragments) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, memory_fragments %d",
                   (int)fragments);
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &available) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, available_bytes %d",
                   (int)available);
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_MAX_USED, &max_used) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, max_occupation %d",
                   (int)max_used);
  ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO,
                 "VRK heap memInfo: memory_fragments %d, available_bytes: %d, max_occupation %d, size: %d",
                 (int)fragments, (int)available, (int)max_used, (int)g_pool_size);
}

}  // namespace

extern "C" void ymra_main_set_features(const ymra_feature_init_fn *inits, uint32_t count) {
  g_features = inits;
  g_feature_count = inits ? count : 0;
}

extern "C" void ymra_main_task(uintptr_t) {
  zelt_signal_t sig;
  zelt_signal_init(&sig);
  const uint32_t group = rcinit_lookup_group("m2m_app");
  char event[16] = {};
  rcevt_sigex_zelt term{&sig, kTermMask};
  if (group < RCINIT_GROUP_MAX) {
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }
  rcinit_handshake_startup();
  std::srand(kRandomSeed);

  if (ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_memInit failed");

  struct efs_stat st{};
  if (efs_stat(kResetMarker, &st) == 0) efs_unlink(kResetMarker);

  // Support tasks, then the API modules the router dispatches to.
  ymra_rm_support_init();
  ymra_rm_util_init();
  ymra_rm_service_init();
  ymra_rm_ready_mark(kComponentSupport);
  if (ymra_os_api_register() != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "OS layer not registered");
  ymra_fs_register();

  ymra_trace_config_load();

  // The AT ports are bound once every start-up group has finished.
  rcevt_wait_count_name("initgroups", 1);

  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_init(&h, 0, nullptr, nullptr) != 1) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_atp_init failed");
    h = nullptr;
  } else {
    for (uint32_t i = 0; i < g_feature_count; i++)
      if (g_features[i]) g_features[i](h);
    ymra_atp_start(h);
  }
  ymra_hivebay_start();

  static timer_type loop_timer;
  timer_def_osal(&loop_timer, &timer_default_group, TIMER_NOTIFY_SIGNAL, &sig, kLoopMask);
  timer_set_64(&loop_timer, kLoopMs, kLoopMs, TIME_UNIT_MSEC);
  uint64_t counter = 0;
  bool acked = false;
  for (;;) {
    const uint32_t bits = zelt_signal_wait(&sig, kTermMask | kLoopMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if ((bits & kTermMask) && !acked && group < RCINIT_GROUP_MAX) {
      ymra_appMng_stopAll();
      rcevt_signal_name("rci:trmack");
      acked = true;
    }
    if (!(bits & kLoopMask)) continue;
    counter++;
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "Cnt M2M main [%llu]", (unsigned long long)counter);
    heap_report();
  }
}
