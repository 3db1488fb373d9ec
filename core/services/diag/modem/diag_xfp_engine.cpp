// The programming engine (diag_xfp_engine.h). Its lock is taken before the
// modem side's; the modem side's hooks only record their result here, and
// the engine goes on once CEFS_retry has returned.
#include "diag_xfp_engine.h"

#include <cstring>
#include <initializer_list>

#include "diag.h"
#include "diag_xfp.h"
#include "diag_xfp_proto.h"
#include "zelt.h"

namespace {

constexpr uint8_t kReady = 4;
constexpr uint32_t kMaxSteps = 3;

struct Engine {
  xfp_engine_hooks hooks{};
  uint32_t plan[kMaxSteps] = {};
  uint32_t steps = 0, at = 0;  // no plan: steps 0
  int result = -1;             // the modem side's last result, -1 none
} e;
zelt_lazy_pimutex g_m;

void on_result(uint8_t code) { e.result = code; }
// A request that cannot reach the modem fails the step at once.
int on_request(const void *req, uint16_t len) {
  const int rc = e.hooks.request ? e.hooks.request(req, len) : -1;
  if (rc != 0) e.result = XFP_ST_FAILED;
  return rc;
}
void on_restart() {
  if (e.hooks.restart) e.hooks.restart();
}
void on_display(const uint8_t line[XFP_STATUS_BYTES]) {
  if (e.hooks.display) e.hooks.display(line);
}

void answer(uint8_t code) {
  e.steps = e.at = 0;
  if (e.hooks.status) e.hooks.status(code);
}

// The write request of the piece in the programming record.
void prepare_write() {
  uint16_t len = 0;
  const uint8_t *r = xfp_prog_record(&len);
  if (!len) return;
  uint8_t req[XFP_PROG_RECORD_BYTES];
  std::memcpy(req, r, len);
  const uint32_t fd = (uint32_t)diag_xfp_fd();
  for (int i = 0; i < 4; i++) req[4 + i] = (uint8_t)(fd >> (8 * i));
  diag_xfp_set_write(req, len);
  xfp_prog_record_consume();
}

void call(uint32_t event, const uint8_t *rsp, uint32_t len) {
  if (event == XFP_EV_WRITE) prepare_write();
  e.result = -1;
  CEFS_retry(event, rsp, len);
}

// After each call into the modem side: a result other than 0xA0 (or the
// last step's) is the event's answer; 0xA0, or an open that reached the
// ready state (it gives no result), starts the next step; else the step
// waits for the modem.
void settle() {
  while (e.steps) {
    int r = e.result;
    if (r == XFP_RC_SWITCHED) r = -1;  // the mode change follows on its own
    const bool opened = r < 0 && e.plan[e.at] == XFP_EV_OPEN && diag_xfp_state() == kReady;
    if (r >= 0 && (r != XFP_RC_DONE || e.at + 1 == e.steps)) return answer((uint8_t)r);
    if (r < 0 && !opened) return;
    e.at++;
    call(e.plan[e.at], nullptr, 0);
  }
}

// Event 1: the framed answer back to its bytes, and on to the step that
// waits for it.
void take_answer() {
  if (!e.hooks.take) return;
  uint32_t n = 0;
  const uint8_t *framed = e.hooks.take(0, 0, &n);
  if (framed && n) {
    static uint8_t rsp[XFP_CMD_RESPONSE_MAX];  // under the engine's lock
    diag_hdlc_decode_type d{framed, 0, n, rsp, 0, sizeof rsp, 0};
    if (diag_unframe_pkt(&d) && d.dest_idx && e.steps) {
      call(XFP_EV_RESPONSE, rsp, d.dest_idx);
      settle();
    }
  }
  if (e.hooks.clear) e.hooks.clear();
}

void start(std::initializer_list<uint32_t> plan) {
  e.steps = 0;
  for (uint32_t ev : plan) e.plan[e.steps++] = ev;
  e.at = 0;
  call(e.plan[0], nullptr, 0);
  settle();
}

}  // namespace

extern "C" {

void xfp_engine_setup(const xfp_engine_hooks *hooks) {
  zelt_lock_guard hold(g_m.get());
  e = Engine{};
  if (hooks) e.hooks = *hooks;
  diag_xfp_init();
  static const diag_xfp_hooks kHooks = {on_request, on_result, on_display, on_restart};
  diag_xfp_hooks_set(&kHooks);
  diag_xfp_reset();
}

void xfp_prog_event(uint32_t event) {
  zelt_lock_guard hold(g_m.get());
  switch (event) {
    case XFP_PROG_START:
      diag_xfp_set_selector((uint8_t)xfp_transfer_type());
      if (diag_xfp_state() == 0) return start({XFP_EV_GET_IMAGE, XFP_EV_OPEN, XFP_EV_WRITE});
      return start({XFP_EV_OPEN, XFP_EV_WRITE});
    case XFP_PROG_PIECE: return start({XFP_EV_WRITE});
    case XFP_PROG_BAD_SUM: return start({XFP_EV_CLOSE});
    case XFP_PROG_GOOD_SUM:
      diag_xfp_set_selector((uint8_t)xfp_transfer_type());
      return start({XFP_EV_CLOSE_SAVE});
    case XFP_PROG_CST_DEL: return start({XFP_EV_UNLINK});
    case XFP_PROG_RESET: return start({XFP_EV_REBUILD});
    case XFP_PROG_SKU: return answer(XFP_ST_DONE);
    case XFP_PROG_RESPONSE: return take_answer();
    default: return;
  }
}

void xfp_engine_response(const uint8_t *rsp, uint32_t len) {
  zelt_lock_guard hold(g_m.get());
  if (!e.steps || !rsp || !len) return;
  call(XFP_EV_RESPONSE, rsp, len);
  settle();
}

int xfp_engine_busy(void) {
  zelt_lock_guard hold(g_m.get());
  return e.steps != 0;
}

}  // extern "C"
