// The virtual SIM's client of the modem's AT service (message 0x28): it
// registers once, and each request the modem sends (1 select, 2 ready,
// 17 wake) is answered from the task "vsimAtSvc", never from the client's
// receive context, since an answer may wait for the SimOs application for
// more than 10 s.
//
// Queue: at most kQueued requests wait (the modem asks one at a time per
// control command); one more is answered at once with error 47 (busy).
// Lock: g_lock guards the ring only, a leaf.
#include <cstring>

#include "at_service_v01.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kQueued = 8;
constexpr uint32_t kErrBusy = 47;
constexpr uint32_t kRegisterTimeoutMs = 5000;
constexpr uint32_t kTaskStackBytes = 4096, kTaskPriority = 200;
constexpr uint32_t kWorkBit = 1u << 0;

struct Client {
  ymra_bxp_client_t client = 0;
  zelt_lazy_pimutex lock;
  zelt_signal_t sig;
  at_service_vsim_ind_msg_v01 ring[kQueued] = {};
  uint32_t head = 0, count = 0;
  YMRA_OS_TASK_HANDLE task = nullptr;
};

Client &C() {
  static Client *c = [] {
    auto *n = new Client;  // never freed: the receive context may run at exit
    zelt_signal_init(&n->sig);
    return n;
  }();
  return *c;
}

void on_answered(bxp_client_handle, uint32_t, void *resp, uint32_t, void *, bxp_client_error) { zelt_free(resp); }

void answer(const at_service_vsim_ind_msg_v01 &q, uint32_t code) {
  at_service_vsim_req_msg_v01 a{q.request, q.token, code};
  auto *resp = static_cast<at_service_resp_msg_v01 *>(zelt_calloc(1, sizeof(at_service_resp_msg_v01)));
  if (!resp) return;
  if (bxp_client_send_msg_async(C().client, AT_SERVICE_VSIM_REQ_V01, &a, sizeof a, resp, sizeof *resp, on_answered,
                                nullptr, nullptr) != BXP_NO_ERR) {
    zelt_free(resp);
    SIM_TRACE("AT service answer %u not sent", (unsigned)q.request);
  }
}

void on_ind(bxp_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len, void *) {
  if (msg_id != AT_SERVICE_VSIM_IND_V01) return;
  at_service_vsim_ind_msg_v01 q{};
  if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, ind, ind_len, &q, sizeof q) != 0) return;
  Client &c = C();
  bool queued = false;
  {
    zelt_pimutex_guard g(c.lock.get());
    if (c.count < kQueued) {
      c.ring[(c.head + c.count) % kQueued] = q;
      c.count++;
      queued = true;
    }
  }
  if (queued) zelt_signal_set(&c.sig, kWorkBit);
  else answer(q, kErrBusy);
}

void worker(uintptr_t) {
  Client &c = C();
  for (;;) {
    zelt_signal_wait(&c.sig, kWorkBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    for (;;) {
      at_service_vsim_ind_msg_v01 q{};
      {
        zelt_pimutex_guard g(c.lock.get());
        if (!c.count) break;
        q = c.ring[c.head];
        c.head = (c.head + 1) % kQueued;
        c.count--;
      }
      answer(q, ymra_vsim_at_service_request(q.request, q.field1, q.field2));
    }
  }
}

}  // namespace

extern "C" int vsim_at_client_start(void) {
  Client &c = C();
  if (c.client) return 1;
  const bxp_idl_service_object *svc =
      bxp_at_service_object(AT_SERVICE_V01_IDL_MAJOR_VERS, AT_SERVICE_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
  if (!c.task && !(c.task = start_task("vsimAtSvc", kTaskStackBytes, kTaskPriority, worker))) {
    SIM_TRACE("AT service task not started");
    return 0;
  }
  c.client = svc ? ymra_bxp_init(svc, on_ind, nullptr) : 0;
  if (!c.client) {
    SIM_TRACE("no client of the AT service");
    return 0;
  }
  at_service_vsim_req_msg_v01 reg{AT_SERVICE_VSIM_REGISTER_V01, 0, 0};
  at_service_resp_msg_v01 resp{};
  if (bxp_client_send_msg_sync(c.client, AT_SERVICE_VSIM_REQ_V01, &reg, sizeof reg, &resp, sizeof resp,
                               kRegisterTimeoutMs) != BXP_NO_ERR ||
      resp.resp.result != 0) {
    SIM_TRACE("AT service registration refused");
    return 0;
  }
  return 1;
}
