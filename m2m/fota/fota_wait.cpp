// The firmware-update agent's start-up waits (fota_wait.h).
#include "fota_wait.h"

#include "ymra_atp.h"

namespace {

// Counts one expiry; true when the wait is over (the count reached 0).
bool count_down(fota_wait_ctx *c) { return c->count == 0 || --c->count == 0; }

void again_or_give(fota_wait_ctx *c, bool over) {
  if (over) ymra_os_sem_put(c->sem);
  else ymra_os_tmr_start(c->timer);
}

}  // namespace

extern "C" {

// One wait: a one-shot timer of FOTA_WAIT_TICK_MS with cb, the semaphore
// taken once it is given.
uint32_t fota_wait_on(const char *name, const char *sem_name, YMRA_OS_TMR_CB cb, uint8_t count, uintptr_t arg) {
  fota_wait_ctx ctx{nullptr, nullptr, count ? count : uint8_t{1}, arg};
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  uint32_t rc = ymra_os_sem_setAttrItem(&sa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_INITIAL,
                                        YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_ATTR_NAME, YMRA_OS_V(0),
                                        YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_BINARY), YMRA_OS_V(sem_name));
  if (rc == 0) rc = ymra_os_sem_init(&ctx.sem, &sa);
  if (rc != 0) return rc;
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  rc = ymra_os_tmr_setAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                               YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_START,
                               YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(cb), YMRA_OS_V(&ctx),
                               YMRA_OS_V(ymra_os_ms2ticks(FOTA_WAIT_TICK_MS)), YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_tmr_init(&ctx.timer, &ta);
  if (rc == 0) {
    rc = ymra_os_sem_get(ctx.sem, YMRA_OS_WAIT_FOREVER);
    ymra_os_tmr_deinit(ctx.timer);
  }
  ymra_os_sem_deinit(ctx.sem);
  return rc;
}

void fota_parser_wait_tick(uintptr_t arg) {
  auto *c = reinterpret_cast<fota_wait_ctx *>(arg);
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) == 1) {
    ymra_os_sem_put(c->sem);
    return;
  }
  again_or_give(c, count_down(c));
}

void fota_parameters_tick(uintptr_t arg) {
  auto *c = reinterpret_cast<fota_wait_ctx *>(arg);
  again_or_give(c, count_down(c));
}

uint32_t fota_parser_wait(uint8_t retries) {
  return fota_wait_on("mytmrFotaDelayParser", "SleepFotaParser", fota_parser_wait_tick, retries, 0);
}

uint32_t fota_parameters_wait(uint8_t countdown) {
  return fota_wait_on("mytmrFotaParameters", "SleepFotaSemParameters", fota_parameters_tick, countdown, 0);
}

uint32_t fota_startup_wait(uint8_t parser_retries, uint8_t parameter_countdown) {
  uint32_t rc = fota_parser_wait(parser_retries);
  if (rc == 0) rc = fota_parameters_wait(parameter_countdown);
  return rc;
}

}  // extern "C"
