// AT commands for applications: +M2M (run mode and delay of the manager),
// #M2MRUN (run flag, start and stop of one application), #M2MARG (its
// arguments) and the firmware update's #OTAUP (m2m/fota). They run on an AT task of their own; every handler ends its
// command with ymra_atp_release. The syntax is in ymra_appmng.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appmng_internal.h"
#include "fota_common_priv.h"
#include "ymra_appmng.h"
#include "ymra_atp.h"
#include "zelt_boot.h"

using namespace appmng;

namespace {

constexpr int32_t kCmeNotSupported = 4;
constexpr int32_t kCmeUnknown = 100;
constexpr uint32_t kAtTaskPriority = 180;
constexpr uint32_t kAtTaskStack = 4096;
constexpr uint32_t kMaxDelayS = 65535;

atptask_handle_t g_at_task;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_at_task = nullptr; });

void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
void cme(ymra_atp_handle_t h, uint8_t i, int32_t code) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }

// Decimal parameter within [0, max]; false for anything else.
bool number(const char *p, uint32_t max, uint32_t *out) {
  if (!p || !*p) return false;
  uint64_t v = 0;
  for (const char *c = p; *c; c++) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (uint32_t)(*c - '0');
    if (v > max) return false;
  }
  *out = (uint32_t)v;
  return true;
}

// A text parameter with its enclosing double quotes removed (in place).
char *unquote(char *p) {
  if (!p) return p;
  const size_t n = std::strlen(p);
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {
    p[n - 1] = '\0';
    return p + 1;
  }
  return p;
}

ymra_atp_request_t *request(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  return ymra_atp_get_input_data(h, i, &r) == 1 ? r : nullptr;
}

void at_m2m(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = request(h, i);
  if (!r) return cme(h, i, kCmeUnknown);
  char line[64];
  switch (r->type) {
    case YMRA_ATP_CMD_READ: {
      uint32_t delay = 0, run = 0;
      {
        LockGuard lock;
        read_config();
        ymra_appMng_getRun(&delay, &run);
      }
      std::snprintf(line, sizeof line, "+M2M: %u,%u", (unsigned)run, (unsigned)delay);
      ymra_atp_msgout(h, i, line);
      return ok(h, i);
    }
    case YMRA_ATP_CMD_TEST:
      ymra_atp_msgout(h, i, "+M2M: (0,1,4),(0-60)");
      return ok(h, i);
    case YMRA_ATP_CMD_SET: {
      uint32_t run = 0, delay = 0;
      if (r->count < 1 || r->count > 2 || !number(r->params[0], YMRA_APPMNG_RUN_DELAYED, &run) ||
          (r->count == 2 && !number(r->params[1], YMRA_APPMNG_DELAY_MAX, &delay)))
        return cme(h, i, kCmeNotSupported);
      return ymra_appMng_setRun(delay, run) ? ok(h, i) : cme(h, i, kCmeNotSupported);
    }
    default: return cme(h, i, kCmeNotSupported);
  }
}

void at_m2mrun(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = request(h, i);
  if (!r) return cme(h, i, kCmeUnknown);
  char line[128];
  switch (r->type) {
    case YMRA_ATP_CMD_READ:
      for (uint8_t k = 0; ymra_appmng_app *a = ymra_appMng_getHandleByIndex(k); k++) {
        std::snprintf(line, sizeof line, "#M2MRUN: \"%s\",%u,%u,%u", a->entry->name, (unsigned)a->entry->run,
                      (unsigned)a->entry->delay, (unsigned)ymra_appMng_state(a));
        ymra_atp_msgout(h, i, line);
      }
      return ok(h, i);
    case YMRA_ATP_CMD_TEST:
      ymra_atp_msgout(h, i, "#M2MRUN: (0-2),<name>,(0-65535)");
      return ok(h, i);
    case YMRA_ATP_CMD_SET: {
      uint32_t mode = 0, delay = 0;
      if (r->count < 2 || r->count > 3 || !number(r->params[0], 2, &mode) ||
          (r->count == 3 && !number(r->params[2], kMaxDelayS, &delay)))
        return cme(h, i, kCmeNotSupported);
      const char *name = unquote(r->params[1]);
      ymra_appmng_app *a = ymra_appMng_addByName(name);
      if (!a) return cme(h, i, kCmeUnknown);
      {
        LockGuard lock;
        a->entry->run = mode == 0 ? 0 : 1;
        a->run = a->entry->run;
        a->state = (a->state & ~0x10u) | (a->run ? 0x10u : 0);
        if (r->count == 3) {
          a->entry->delay = delay;
          a->pending_delay = (uint16_t)delay;
          if (ymra_appMng_state(a) != YMRA_APPMNG_STATE_RUNNING) a->start_delay = (uint16_t)delay;
        }
        if (!ymra_appMng_saveConfig()) return cme(h, i, kCmeUnknown);
      }
      uint32_t rc = 0;
      const uint32_t state = ymra_appMng_state(a);
      if (mode == 0 && (state == YMRA_APPMNG_STATE_RUNNING || state == YMRA_APPMNG_STATE_STARTING))
        rc = ymra_appMng_stop(a);
      else if (mode == 1 && state != YMRA_APPMNG_STATE_RUNNING && state != YMRA_APPMNG_STATE_STARTING)
        rc = ymra_appMng_start(a);
      return rc == 0 ? ok(h, i) : cme(h, i, kCmeUnknown);
    }
    default: return cme(h, i, kCmeNotSupported);
  }
}

void at_m2marg(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = request(h, i);
  if (!r) return cme(h, i, kCmeUnknown);
  char line[YMRA_APPMNG_NAME_MAX + YMRA_APPMNG_ARGS_MAX + 32];
  switch (r->type) {
    case YMRA_ATP_CMD_READ:
      for (uint8_t k = 0; ymra_appmng_app *a = ymra_appMng_getHandleByIndex(k); k++) {
        std::snprintf(line, sizeof line, "#M2MARG: \"%s\",\"%s\"", a->entry->name, a->entry->args);
        ymra_atp_msgout(h, i, line);
      }
      return ok(h, i);
    case YMRA_ATP_CMD_TEST:
      ymra_atp_msgout(h, i, "#M2MARG: <name>,<args>");
      return ok(h, i);
    case YMRA_ATP_CMD_SET: {
      if (r->count != 2) return cme(h, i, kCmeNotSupported);
      const char *args = unquote(r->params[1]);
      if (std::strlen(args) > YMRA_APPMNG_ARGS_MAX) return cme(h, i, kCmeNotSupported);
      ymra_appmng_app *a = ymra_appMng_addByName(unquote(r->params[0]));
      if (!a) return cme(h, i, kCmeUnknown);
      LockGuard lock;
      std::memcpy(a->entry->args, args, std::strlen(args) + 1);
      a->entry->has_args = *args != '\0';
      return ymra_appMng_saveConfig() ? ok(h, i) : cme(h, i, kCmeUnknown);
    }
    default: return cme(h, i, kCmeNotSupported);
  }
}

}  // namespace

extern "C" atptask_handle_t ymra_appmng_at_task(void) { return g_at_task; }

extern "C" void init_m2mapps_AT_cmd(ymra_atp_handle_t h) {
  if (!g_at_task && atptask_init(&g_at_task, kAtTaskPriority, kAtTaskStack) != 1) {
    g_at_task = nullptr;
    return;
  }
  atptask_register(h, "+M2M", 0, at_m2m, nullptr, g_at_task);
  atptask_register(h, "#M2MRUN", 0, at_m2mrun, nullptr, g_at_task);
  atptask_register(h, "#M2MARG", 0, at_m2marg, nullptr, g_at_task);
  // The firmware update's #OTAUP runs on this task too (m2m/fota).
  atp_otaup_register(h, g_at_task);
}
