// The internal AT interface (firmware code typing AT lines into an AT
// instance and reading its answer) and the easy-AT helpers.
//
// An interface takes an AT instance whose AT port has no device; while it
// is attached the instance reads its input from the interface and writes
// its output to it instead of a port. The parser task is the only reader
// of the input ring and the only writer of the answer ring; the owner's
// task writes input and reads answers. Each interface has a mutex of its
// own for its rings; the callback is called without it.
//
// Lifetime: the records are a static table, one per AT instance, taken by
// ymra_ati_init and given back by ymra_ati_deinit, never freed: the parser
// task may still hold a record it read from its instance just before the
// interface detached, and writing into a record that is no longer anyone's
// is harmless.
#include <cstring>

#include "at_internal.h"
#include "msg.h"
#include "zelt_boot.h"

namespace atp {
constexpr uint32_t kAtiInputBytes = AT_LINE_MAX * 2;
constexpr uint32_t kAtiMagic = 0x41544949;  // "ATII"
}  // namespace atp

struct ymra_ati {
  uint32_t magic;
  bool made;
  uint8_t instance;
  ymra_ati_cb_t cb;
  void *user;
  zelt_mutex_t lock;
  uint8_t in[atp::kAtiInputBytes];
  uint32_t in_len;
  uint8_t out[YMRA_ATI_RESP_MAX];
  uint32_t out_len;
  uint32_t dropped;
};

namespace atp {
namespace {

Ati g_ati[AT_INSTANCE_COUNT];
// The interfaces are taken by one boot's tasks (their mutexes that boot's
// kernel objects): a new boot finds them all free and unmade.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  zelt_boot_restore(g_ati);
});

bool instance_free(uint32_t i) {
  const YMRA_ATP_INSTANCE *in = instance(i);
  return in && !in->ati && AT_PORT_TABLE[in->at_port].port_type == AT_PORT_NONE;
}

void notify(YMRA_ATP_INSTANCE &in, uint32_t event) {
  Ati *a = in.ati;
  if (a && a->cb) a->cb(a, event, a->user);
}

}  // namespace

int32_t ati_read(YMRA_ATP_INSTANCE &in, uint8_t *buf, uint32_t max) {
  Ati *a = in.ati;
  if (!a) return 0;
  zelt_pimutex_guard l(&a->lock);
  const uint32_t n = a->in_len < max ? a->in_len : max;
  std::memcpy(buf, a->in, n);
  std::memmove(a->in, a->in + n, a->in_len - n);
  a->in_len -= n;
  return static_cast<int32_t>(n);
}

void ati_output(YMRA_ATP_INSTANCE &in, const char *data, uint32_t len) {
  Ati *a = in.ati;
  if (!a || !len) return;
  {
    zelt_pimutex_guard l(&a->lock);
    const uint32_t room = YMRA_ATI_RESP_MAX - a->out_len;
    const uint32_t n = len < room ? len : room;
    std::memcpy(a->out + a->out_len, data, n);
    a->out_len += n;
    a->dropped += len - n;
  }
  notify(in, YMRA_ATI_EVENT_DATA);
}

void ati_state(YMRA_ATP_INSTANCE &in, bool busy) {
  notify(in, busy ? YMRA_ATI_EVENT_BUSY : YMRA_ATI_EVENT_IDLE);
}

}  // namespace atp

using namespace atp;

extern "C" {

int32_t ymra_ati_init(ymra_ati_handle_t *out, uint32_t instance, ymra_ati_cb_t cb, void *user) {
  if (!out) return -1;
  *out = nullptr;
  if (!engine_start()) return -1;
  if (instance != YMRA_ATI_ANY && instance >= AT_INSTANCE_COUNT) return -1;
  Ati *a = nullptr;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    for (Ati &r : g_ati)
      if (!a && r.magic != kAtiMagic) a = &r;
    if (!a) return 0;
    if (!a->made) {
      zelt_pimutex_init(&a->lock);
      a->made = true;
    }
    {
      zelt_pimutex_guard l(&a->lock);
      a->in_len = a->out_len = a->dropped = 0;
    }
    a->cb = cb;
    a->user = user;
    int32_t pick = -1;
    if (instance == YMRA_ATI_ANY) {
      for (int32_t i = AT_INSTANCE_COUNT - 1; i >= 0 && pick < 0; --i)
        if (instance_free(static_cast<uint32_t>(i))) pick = i;
    } else if (instance_free(instance)) {
      pick = static_cast<int32_t>(instance);
    }
    if (pick < 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ATI: no free AT instance");
      return 0;
    }
    a->magic = kAtiMagic;
    a->instance = static_cast<uint8_t>(pick);
    atp::instance(static_cast<uint32_t>(pick))->ati = a;
  }
  *out = a;
  return 1;
}

int32_t ymra_ati_deinit(ymra_ati_handle_t h) {
  if (!h || h->magic != kAtiMagic) return -1;
  zelt_pimutex_guard g(&g_engine.lock);
  YMRA_ATP_INSTANCE *in = atp::instance(h->instance);
  if (in && in->ati == h) in->ati = nullptr;
  h->cb = nullptr;
  h->magic = 0;
  return 1;
}

int32_t ymra_ati_send_cmd(ymra_ati_handle_t h, const uint8_t *bytes, uint32_t len) {
  if (!h || h->magic != kAtiMagic || !bytes || !len) return -1;
  {
    zelt_pimutex_guard l(&h->lock);
    if (len > kAtiInputBytes - h->in_len) return 0;
    std::memcpy(h->in + h->in_len, bytes, len);
    h->in_len += len;
  }
  YMRA_ATP_INSTANCE *in = atp::instance(h->instance);
  if (!in || !post(kMsgPortRx, h->instance)) {
    // The bytes stay; the next line or the end of the running one takes them.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ATI: parser queue full");
  }
  return 1;
}

int32_t ymra_ati_rcv_resp(ymra_ati_handle_t h, uint8_t *buf, uint32_t size) {
  if (!h || h->magic != kAtiMagic || !buf) return -1;
  zelt_pimutex_guard l(&h->lock);
  const uint32_t n = h->out_len < size ? h->out_len : size;
  std::memcpy(buf, h->out, n);
  std::memmove(h->out, h->out + n, h->out_len - n);
  h->out_len -= n;
  return static_cast<int32_t>(n);
}

int32_t ymra_ati_instance(ymra_ati_handle_t h) {
  if (!h || h->magic != kAtiMagic) return -1;
  return h->instance;
}

// ---- easy-AT ---------------------------------------------------------------
ymra_atp_handle_t easy_at_init(const char *name, const easy_at_entry *table, uint32_t count) {
  if (!table && count) return nullptr;
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_init(&h, 0, nullptr, nullptr) != 1) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: m2m_atp_init failed", name ? name : "easy_at");
    return nullptr;
  }
  atptask_handle_t task = nullptr;
  if (atptask_init(&task, 0, 0) != 1) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: atptask_init failed", name ? name : "easy_at");
    ymra_atp_deinit(h);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (atptask_register(h, table[i].name, table[i].value, table[i].handler, nullptr, task) != 1) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "_easy_at_registerAllCommands failed! Aborting.");
      ymra_atp_deinit(h);
      return nullptr;
    }
  }
  return h;
}

int32_t easy_at_send_cme_error(ymra_atp_handle_t, const easy_at_cmd_ref *ref, int32_t code,
                               const char *text) {
  if (!ref) return -1;
  return ymra_atp_release(ref->atHandle, ref->instance, YMRA_ATP_RESULT_CME, code, text);
}

}  // extern "C"
