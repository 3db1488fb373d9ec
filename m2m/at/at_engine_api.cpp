// The AT engine's module API (ymra_atp.h): client handles; the running
// command's request, information text, result and input mode; a command's
// online data; unsolicited codes; the instances and their ports. Callers
// on any task fill an instance's fields under the engine lock and post:
// the parser task does the writing.
#include <cstdio>
#include <cstring>

#include "at_engine_internal.h"
#include "memheap.h"
#include "msg.h"
#include "rdevmap.h"

struct ymra_atp_client {
  uint32_t magic;
  uint32_t bitmap;
  ymra_atp_client_cb_t cb;
  void *user;
};

namespace {

constexpr uint32_t kClientMagic = 0x41545043;  // "ATPC"

}  // namespace

using namespace atp;

extern "C" {

// ---- client handles ----------------------------------------------------------
int32_t ymra_atp_init(ymra_atp_handle_t *out, uint32_t instance_bitmap, ymra_atp_client_cb_t cb,
                      void *user) {
  if (!out) return 0;
  *out = nullptr;
  if (!engine_start()) return 0;
  auto *c = static_cast<ymra_atp_client *>(zelt_calloc(1, sizeof(ymra_atp_client)));
  if (!c) return 0;
  c->magic = kClientMagic;
  c->bitmap = instance_bitmap;
  c->cb = cb;
  c->user = user;
  *out = c;
  return 1;
}

int32_t ymra_atp_deinit(ymra_atp_handle_t h) {
  if (!h || h->magic != kClientMagic) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (g_engine.system_handle == h) g_engine.system_handle = nullptr;
  }
  h->magic = 0;
  zelt_free(h);
  return 1;
}

int32_t ymra_atp_start(ymra_atp_handle_t h) {
  if (!h || h->magic != kClientMagic || !engine_start()) return 0;
  // The handle is the system's before the ports take commands: a command
  // run on the first line finds the handle its unsolicited lines go out on.
  {
    zelt_pimutex_guard g(&g_engine.lock);
    g_engine.system_handle = h;
  }
  uint8_t variant = 0;
  if (!rdm_get_portcfg(&variant)) variant = 0;
  atport_apply_portcfg(variant);
  if (atport_set_dtr_handler(host_dtr) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ATP: no DTR line on UART1");  // the other ports still report
  return 1;
}

int32_t ymra_atp_get_atp_handle(ymra_atp_handle_t *out) {
  if (!out) return 0;
  if (!g_state) {
    *out = nullptr;
    return 0;
  }
  zelt_pimutex_guard g(&g_engine.lock);
  *out = g_engine.system_handle;
  return *out ? 1 : 0;
}

// ---- running a command -----------------------------------------------------
int32_t ymra_atp_get_input_data(ymra_atp_handle_t, uint8_t instance, ymra_atp_request_t **out) {
  if (!out || instance >= AT_INSTANCE_COUNT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "WRONG INPUT");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  zelt_pimutex_guard g(&g_engine.lock);
  *out = in && in->have_req ? &in->req : nullptr;
  return 1;
}

int32_t ymra_atp_msgout(ymra_atp_handle_t, uint8_t instance, const char *text) {
  if (!text) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "INVALID BUFFER");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    const uint32_t n = frame_info(*in, text, in->out + in->out_len, AT_OUTPUT_MAX - in->out_len);
    if (!n) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "OUTPUT BUFFER IS FULL");
      return 0;
    }
    in->out_len += n;
  }
  post_once(in->out_posted, kMsgOutput, instance);
  return 1;
}

int32_t ymra_atp_release(ymra_atp_handle_t, uint8_t instance, int32_t kind, int32_t code,
                         const char *text) {
  const bool bad_text = text && std::strlen(text) > AT_RELEASE_TEXT_MAX;
  const bool bad_kind = kind < YMRA_ATP_RESULT_SESSION || kind > YMRA_ATP_RESULT_CMS;
  const bool bad_code = kind == YMRA_ATP_RESULT_SESSION && (code < -1 || code > 2);
  if (bad_text || bad_kind || bad_code || instance >= AT_INSTANCE_COUNT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Wrong input");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->cmd != CmdState::Local || in->release_pending) return 0;
    in->release_pending = true;
    in->rel_kind = kind;
    in->rel_code = code;
    std::snprintf(in->rel_text, sizeof in->rel_text, "%s", text ? text : "");
  }
  if (!post_wait(kMsgRelease, instance)) {
    zelt_pimutex_guard g(&g_engine.lock);
    in->release_pending = false;
    return 0;
  }
  return 1;
}

int32_t ymra_atp_change_input_mode(ymra_atp_handle_t, uint8_t instance, uint32_t mode) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || mode > YMRA_ATP_MODE_MAX) return -1;
  uint32_t old;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    old = in->input_mode;
    in->input_mode = static_cast<uint8_t>(mode);
    in->banner = mode == YMRA_ATP_MODE_COMMAND ? 0 : static_cast<uint8_t>(mode);
  }
  if (mode == YMRA_ATP_MODE_COMMAND && old != YMRA_ATP_MODE_COMMAND) leave_data_mode(*in, old);
  if (mode != YMRA_ATP_MODE_COMMAND && !post_wait(kMsgMode, instance)) return -1;
  return 1;
}

int32_t ymra_atp_get_input_mode(ymra_atp_handle_t, uint8_t instance, uint32_t *mode) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || !mode) return -1;
  *mode = in->input_mode;
  return 1;
}

int32_t ymra_atp_rx(ymra_atp_handle_t, uint8_t instance, uint8_t *buf, int32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (!buf) return len == -1 ? static_cast<int32_t>(HW_ASC_QueueCount(&in->data_q)) : -1;
  if (len <= 0) return 0;
  const uint32_t n = HW_ASC_QueueRead(&in->data_q, buf, static_cast<uint32_t>(len));
  // Room again: take what waits on the port.
  if (n) atport_rx_resume(in->at_port);
  return static_cast<int32_t>(n);
}

int32_t ymra_atp_tx(ymra_atp_handle_t, uint8_t instance, const uint8_t *data, int32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (!data) return len == -1 ? atport_tx_free(in->at_port) : -1;
  if (len <= 0) return 0;
  return atport_write(in->at_port, data, static_cast<uint32_t>(len));
}

int32_t ymra_atp_data_out_process(ymra_atp_handle_t, uint8_t instance, void *data, uint32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->dout_count >= kDataOutMax) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ymra_atp_data_out_process: unable to send message to ATP");
      return 0;
    }
    in->dout[(in->dout_head + in->dout_count) % kDataOutMax] = DataOut{data, len};
    in->dout_count++;
  }
  if (!post(kMsgDataOut, instance)) {
    // The queued request stays and goes with the next data-out message.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ymra_atp_data_out_process: unable to send message to ATP");
    zelt_pimutex_guard g(&g_engine.lock);
    in->dout_count--;
    return 0;
  }
  return 1;
}

// ---- unsolicited result codes -------------------------------------------
int32_t ymra_atp_unsolicited_add(uint8_t instance, const char *text, uint32_t) {
  if (instance >= AT_INSTANCE_COUNT || !text) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  const size_t len = std::strlen(text);
  char *copy = static_cast<char *>(zelt_malloc(len + 1));
  if (!copy) return -1;
  std::memcpy(copy, text, len + 1);
  char *dropped = nullptr;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->urc_count >= AT_URC_MAX) {  // full: the oldest goes
      dropped = in->urc[in->urc_head].text;
      in->urc_head = (in->urc_head + 1) % AT_URC_MAX;
      in->urc_count--;
    }
    in->urc[(in->urc_head + in->urc_count) % AT_URC_MAX].text = copy;
    in->urc_count++;
  }
  if (dropped) zelt_free(dropped);
  post_once(in->urc_posted, kMsgUrc, instance);
  return 1;
}

int32_t at_instance_call(ymra_atp_handle_t, uint8_t instance, const char *text, uint32_t flag) {
  if (instance >= AT_INSTANCE_COUNT || !text) return -1;
  return ymra_atp_unsolicited_add(instance, text, flag);
}

int32_t ymra_atp_unsolicited_broadcast(ymra_atp_handle_t, const char *text, uint32_t flag) {
  if (!text) return 0;
  for (uint8_t i = 0; i < AT_INSTANCE_COUNT; ++i) {
    const uint32_t port = g_engine.inst[i].at_port;
    if (AT_PORT_TABLE[port].port_type != AT_PORT_NONE) ymra_atp_unsolicited_add(i, text, flag);
  }
  return 1;
}

// ---- instances and ports ---------------------------------------------------
int32_t ymra_atp_get_instance(uint8_t instance, uint8_t *at_port, uint8_t *flow) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (at_port) *at_port = in->at_port;
  if (flow) *flow = in->flow;
  return 0;
}

int32_t ymra_atp_restore_portcfg(uint32_t count, uint32_t flow) {
  int32_t ok = 1;
  for (uint32_t i = 0; i < count && i < AT_INSTANCE_COUNT; ++i) {
    const uint32_t port = i + 1;
    const uint32_t home = atport_home_code(port);
    if (atport_bind(port, home) != 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD Attach fail");
      ok = 0;
      continue;
    }
    if (home) atport_ioctl(port, AT_PORT_REQ_RESTORE, 0, nullptr);
    g_engine.inst[i].flow = static_cast<uint8_t>(flow);
  }
  return ok;
}

void atp_port_event_cb(void *, uint32_t instance) {
  if (instance >= AT_INSTANCE_COUNT || !g_state) return;
  YMRA_ATP_INSTANCE &in = g_engine.inst[instance];
  {
    IrqMask m;
    at_esc_timeout(&in.esc);
    in.port_state = in.esc.state;
    in.reason = in.esc.sub;
  }
  post(kMsgPortEvent, static_cast<uint16_t>(instance));
}

}  // extern "C"
