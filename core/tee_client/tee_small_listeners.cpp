// The time (11) and wait (0x1100) listeners (tee_listeners.h), and the
// start of every listener service. Each small service has a thread and a
// pair of buffers of its own; their requests are a few bytes.
#include <cstring>

#include "hw/hw.h"
#include "msg.h"
#include "tee_fs_ops.h"
#include "tee_listeners.h"
#include "time_genoff.h"
#include "zelt.h"
#include "zelt_tick.h"

#define TL_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define TL_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

extern "C" uint32_t tee_stor_serve(const uint8_t *req, uint8_t *resp, bool *stop); /* tee_stor_listener.cpp */

namespace {

using tee_fs::rd32;
using tee_fs::wr32;

constexpr uint32_t kThreadPriority = 175, kThreadStack = 8192;
constexpr uint32_t kUtc = 0x302, kCalendar = 0x303, kMsec = 0x304, kEnd = 0x306;
constexpr uint64_t kEpochMsFrom1980 = 315964800000ull;
constexpr uint32_t kEpochSecsFrom1980 = 315964800u;
constexpr uint32_t kTmYearBase = 1900;
constexpr uint32_t kWaitResponseBytes = 8;

struct Service {
  const char *thread_name;
  uint32_t (*serve)(const uint8_t *req, uint8_t *resp, bool *stop);
  VESKCom_listener_handle *handle = nullptr;
  zelt_thread_t thread = nullptr;
  uint8_t req[TEE_SMALL_SHARED_BYTES];
  uint8_t resp[TEE_SMALL_SHARED_BYTES];
};

bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t day_of_year(const time_julian_type &j) {
  static constexpr uint16_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const uint32_t m = j.month >= 1 && j.month <= 12 ? j.month - 1u : 0u;
  return kBefore[m] + (j.day ? j.day - 1u : 0u) + (m >= 2 && leap(j.year) ? 1u : 0u);
}

// Time: UTC as {seconds since 1970, milliseconds}; the calendar as nine
// words in the order of the C library's broken-down time (seconds,
// minutes, hours, day of the month, month 0..11, years since 1900, day of
// the week 0 Sunday, day of the year, 0).
uint32_t serve_time(const uint8_t *req, uint8_t *resp, bool *) {
  const uint32_t cmd = rd32(req);
  wr32(resp, cmd);
  const uint64_t ms = time_get_ms() + kEpochMsFrom1980;
  switch (cmd) {
    case kUtc:
      wr32(resp + 4, (uint32_t)(ms / 1000));
      wr32(resp + 8, (uint32_t)(ms % 1000));
      wr32(resp + 12, 0);
      return 16;
    case kCalendar: {
      time_julian_type j{};
      time_julian_from_secs((uint32_t)(ms / 1000) - kEpochSecsFrom1980, &j);
      const uint32_t w[9] = {j.second, j.minute, j.hour, j.day, j.month ? j.month - 1u : 0u,
                             j.year - kTmYearBase, (j.day_of_week + 1u) % 7u, day_of_year(j), 0};
      for (int i = 0; i < 9; i++) wr32(resp + 4 + 4 * i, w[i]);
      wr32(resp + 40, 0);
      return 44;
    }
    case kMsec:
    case kEnd:
      wr32(resp + 4, 0);
      return 8;
    default:
      TL_ERR("time command 0x%x is not found", (unsigned)cmd);
      wr32(resp + 4, (uint32_t)-1);
      return 8;
  }
}

// Wait: {session, milliseconds, flag} -> {session, 0} after the wait.
// A kernel sleep counts whole ticks from the one in progress and so may
// end up to a tick early, while the secure side measures the wait on the
// counter and stops an application whose wait came back short: the sleep
// goes on, a tick at a time, until the counter has passed the deadline.
uint32_t serve_wait(const uint8_t *req, uint8_t *resp, bool *) {
  const uint32_t session = rd32(req);
  uint32_t ms = rd32(req + 4);
  if (ms > TEE_WAIT_MAX_MS) ms = TEE_WAIT_MAX_MS;  // a bad request must not stall every later wait
  const uint64_t deadline = zelt_timetick_get() + hw::ms_to_ticks(ms);
  for (uint64_t now = zelt_timetick_get(); now < deadline; now = zelt_timetick_get()) {
    const uint64_t left = (deadline - now + ZELT_TICKS_PER_KERNEL_TICK - 1) / ZELT_TICKS_PER_KERNEL_TICK;
    zelt_sleep((uint32_t)left);
  }
  wr32(resp, session);
  wr32(resp + 4, 0);
  return kWaitResponseBytes;
}

Service g_time{"time_thread", serve_time};
Service g_wait{"wait_thread", serve_wait};
Service g_stor{"stor_thread", tee_stor_serve};

void service_main(void *arg) {
  auto *s = static_cast<Service *>(arg);
  static const tee_fs::Loop kTexts = {"listener dispatch starts", "before calling ioctl to read the next cmd",
                                      "got the next cmd, ret=%d", "cmd_id = %d", "response sent, return %d"};
  tee_fs::serve_requests(&s->handle, s->req, s->resp, sizeof s->req, kTexts, s->serve);
  TL_MSG("%s ends", s->thread_name);
}

int start(Service &s, uint32_t id) {
  s.handle = nullptr;
  s.thread = nullptr;
  const int rc = VESKCom_register_listener(&s.handle, id, TEE_SMALL_SHARED_BYTES);
  if (rc == -2) return 0;
  if (rc != 0) {
    TL_ERR("listener 0x%x registration failed with ret = %d", (unsigned)id, rc);
    return -1;
  }
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, s.thread_name);
  zelt_thread_attr_set_priority(&a, kThreadPriority);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  if (zelt_thread_create(&s.thread, &a, service_main, &s) != 0) {
    TL_ERR("Error: Creating %s failed!", s.thread_name);
    VESKCom_unregister_listener(s.handle);
    s.handle = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int time_listener_start(uint32_t listener_id) { return start(g_time, listener_id); }
int wait_listener_start(uint32_t listener_id) { return start(g_wait, listener_id); }
int stor_listener_start(uint32_t listener_id) { return start(g_stor, listener_id); }

int listener_services_start(void) {
  int rc = fs_start(TEE_LISTENER_FS);
  if (rc == 0) rc = gpfs_start(TEE_LISTENER_GP);
  if (rc != 0) {
    gpfs_close();
    fs_close();
    return rc;
  }
  if (time_listener_start(TEE_LISTENER_TIME) != 0) TL_ERR("the time listener did not start");
  if (wait_listener_start(TEE_LISTENER_WAIT) != 0) TL_ERR("the wait listener did not start");
  if (stor_listener_start(TEE_LISTENER_STOR) != 0) TL_ERR("the storage partition listener did not start");
  return 0;
}

}  // extern "C"
