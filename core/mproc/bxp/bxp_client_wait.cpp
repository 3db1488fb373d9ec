// Messaging client core: wait blocks, the signal a caller of the client
// API waits on (its own signal object, or one it brings), with an optional
// timer bit that marks a wait that ran out.
#include "bxp_client.h"
#include "bxp_internal.h"

extern "C" {

static bool single_bit(uint32_t v) { return v && !(v & (v - 1)); }

int bxp_client_os_params_init(bxp_client_os_params *p) {
  if (!p) return -1;
  p->inited = 0;
  if (!single_bit(p->sig)) return -1;
  if (!single_bit(p->timer_sig)) p->timer_sig = 0;
  if (!p->ext_signal) zelt_signal_init(&p->signal);
  p->timer_avail = p->timer_sig != 0;
  p->timed_out = 0;
  p->inited = 1;
  return 0;
}

void bxp_client_os_params_deinit(bxp_client_os_params *p) {
  if (!p || !p->inited) return;
  if (!p->ext_signal) zelt_signal_destroy(&p->signal);
  p->inited = 0;
}

zelt_signal_t *bxp_client_os_signal_obj(bxp_client_os_params *p) { return p->ext_signal ? p->ext_signal : &p->signal; }

void bxp_client_os_signal_set(bxp_client_os_params *p) {
  if (p && p->inited) zelt_signal_set(bxp_client_os_signal_obj(p), p->sig);
}

void bxp_client_os_signal_clear(bxp_client_os_params *p) {
  if (!p || !p->inited) return;
  zelt_signal_clear(bxp_client_os_signal_obj(p), p->sig | p->timer_sig);
  p->timed_out = 0;
}

void bxp_client_os_signal_wait(bxp_client_os_params *p, uint32_t timeout_ms) {
  if (!p || !p->inited) return;
  zelt_signal_t *s = bxp_client_os_signal_obj(p);
  const uint32_t mask = p->sig | p->timer_sig;
  if (timeout_ms && p->timer_avail) {
    uint32_t bits = 0;
    const int rc = zelt_signal_wait_timed(s, mask, ZELT_SIGNAL_ANY, &bits, timeout_ms * bxp::kCounterTicksPerMs);
    if (rc != ZELT_EOK || (bits & p->sig) == 0) {
      zelt_signal_set(s, p->timer_sig);
      p->timed_out = 1;
    }
  } else {
    zelt_signal_wait(s, mask, ZELT_SIGNAL_ANY);
  }
}

}  // extern "C"
