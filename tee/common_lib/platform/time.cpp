/*
 * Time: the normal world's clock through the time listener (id 11), the
 * secure uptime clock (class 18, or supervisor call -1 without it), and
 * the cooperative yield that keeps a long secure computation from
 * starving the normal world: after each budget of running time
 * (ta_minExecTimeout) the TA asks the wait listener (0x1100) for the wait
 * time (ta_minWaitTimeout), so the normal world runs meanwhile.
 *
 * The cycle context (the running period's start) is a heap block of the
 * TA, made on first use and freed by Farrow_release.
 */
#include "farrow_internal.h"

FARROW_HIDDEN uint64_t farrow_uptime_syscall(void);

enum {
  kTimeUtc = 0x302,
  kTimeSystime = 0x303,
  kTimeMsec = 0x304,
  kTimeEnd = 0x306,
  kClockRead = 0,
  kWaitRequestBytes = 9,
  kWaitResponseBytes = 8,
};

/* One request {command} to the time listener. On an answer: 1, the
 * response's result word in *result and the record part [4, result_at)
 * copied to out (when given). 0 when memory or the transport fails, and
 * out is untouched. */
static int time_request(uint32_t command, uint32_t response_len, uint32_t result_at, void *out, int32_t *result) {
  uint8_t *req = (uint8_t *)vesk_malloc(4);
  uint8_t *rsp = (uint8_t *)vesk_malloc(response_len);
  int answered = 0;
  if (req && rsp) {
    farrow_wr32(req, command);
    if (vesk_request_service(FARROW_LISTENER_TIME, req, 4, rsp, response_len) == 0) {
      if (out) memcpy(out, rsp + 4, result_at - 4);
      *result = (int32_t)farrow_rd32(rsp + result_at);
      answered = 1;
    }
  }
  vesk_free(req);
  vesk_free(rsp);
  return answered;
}

int32_t time_getutcsec(uint32_t out[2]) {
  uint8_t rec[8];
  int32_t r;
  if (!time_request(kTimeUtc, 16, 12, rec, &r)) return -1;
  out[0] = farrow_rd32(rec);
  out[1] = farrow_rd32(rec + 4);
  return r;
}

int32_t time_getsystime(uint32_t out[9]) {
  uint8_t rec[36];
  int32_t r;
  if (!time_request(kTimeSystime, 44, 40, rec, &r)) return -1;
  for (int i = 0; i < 9; i++) out[i] = farrow_rd32(rec + 4 * i);
  return r;
}

int32_t time_getmsec(void) {
  int32_t r;
  return time_request(kTimeMsec, 8, 4, 0, &r) ? r : -1;
}

int32_t time_end(void) {
  int32_t r;
  return time_request(kTimeEnd, 8, 4, 0, &r) ? r : -1;
}

int time_is_leap_year(uint32_t year) {
  if (year % 400 == 0) return 1;
  if (year % 4 != 0) return 0;
  if (year % 100 == 0) return 0;
  return 1;
}

uint64_t vesk_get_uptime(void) {
  BroltObject clock;
  vesk_open_singleton(&clock, TEE_OS_CLASS_CLOCK);
  if (brolt_is_null(clock)) return farrow_uptime_syscall();
  uint8_t ms[8] = {0};
  BroltArg a[1];
  brolt_out(&a[0], ms, 8);
  const int32_t r = brolt_invoke(clock, kClockRead, a, BROLT_COUNTS(0, 1, 0, 0));
  brolt_release(&clock); /* the cache keeps its own */
  return r == 0 ? farrow_rd64(ms) : 0;
}

uint64_t *vesk_cy_context(void) {
  LibraryContext *c = farrow_ctx();
  if (!c->cycle) {
    c->cycle = (uint64_t *)vesk_malloc(sizeof *c->cycle);
    if (!c->cycle) {
      vesk_log(VESK_LOG_FATAL, "cyCtx::vesk_malloc failed to allocate memory");
      vesk_err_fatal();
    }
  }
  return c->cycle;
}

void vesk_cy_reset(void) {
  LibraryContext *c = farrow_ctx();
  if (c->cycle) *c->cycle = vesk_get_uptime();
}

void vesk_cy_wait(uint32_t mode) {
  if (mode == 1) {
    vesk_cy_reset();
    return;
  }
  const TAProperties *p = farrow_ctx()->props;
  const uint32_t budget = p ? p->min_exec_timeout_ms : FARROW_DEFAULT_MIN_EXEC_MS;
  const uint32_t wait = p ? p->min_wait_timeout_ms : FARROW_DEFAULT_MIN_WAIT_MS;
  uint64_t *start = vesk_cy_context();
  uint64_t now, elapsed;
  if (*start == 0) {
    now = vesk_get_uptime();
    *start = now;
    elapsed = 0;
  } else {
    now = vesk_get_uptime();
    elapsed = now >= *start ? now - *start : (UINT64_MAX - *start) + now;
  }
  if (wait == 0 || elapsed < budget) return;
  uint8_t req[kWaitRequestBytes], rsp[kWaitResponseBytes];
  memset(req, 0, sizeof req);
  farrow_wr32(req + 4, wait);
  req[8] = 1;
  const int r = vesk_request_service(FARROW_LISTENER_WAIT, req, sizeof req, rsp, sizeof rsp);
  if (r != 0) {
    vesk_log(VESK_LOG_ERROR, "cyWait::vesk_request_service failed (ret = %x)", (unsigned)r);
    return;
  }
  *start = now;
}
