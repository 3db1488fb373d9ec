// The USB serial port driver of the serial I/O service: the port table,
// the instance slots and how they are bound to the composition's functions
// and to ports, the five device operations, and the init callbacks through
// which the ACM and OBEX function drivers create the instances.
//
// Slots: two ACM slots (slot 0 the modem port 0x0201, slot 1 the CSVT port
// 0x021B; the first ACM function the stack builds binds slot 0) and eight
// OBEX slots (OBEX function n serves the kind whose per-family instance
// number in the composition is n). A slot is free, taken by an open, or
// closing; a port remembers the slot it was last opened on.
//
// Lock: every operation takes the stack lock; waiting loops (close without
// callback, mode change) release it around each sleep.
#include <array>

#include "err.h"
#include "hsu_al_plix_app.h"
#include "hsu_bam_sm.h"
#include "hsu_al_ser_internal.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"

namespace hsu_al_ser {
namespace {

constexpr uint32_t kAcmSlots = 2;
constexpr uint32_t kObexSlots = 8;
constexpr uint32_t kCloseWaitStepMs = 100;
constexpr uint32_t kCloseWaitMs = 1000;
constexpr uint32_t kAcmCapabilities = 0x32;
constexpr uint32_t kAcmFlags = 0x0E;   // single interface, vendor-specific, no class descriptors
constexpr uint32_t kObexFlags = 0x1E;  // and one alternate setting

enum class Family { kNone, kAcm, kObex };

struct PortRow {
  uint16_t port;
  uint8_t kind;
  Family family;
  uint8_t protocol;  // OBEX functions: the protocol that names the port's use
  const char *slot_fail;
  const char *open_fail;
};

// Kinds are those of the composition table.
constexpr PortRow kPorts[] = {
    {0x0201, VEXA_HSU_IFACE, Family::kAcm, 0xFF, "%s, acm_slot_empty", "%s, VEXA_open_fail"},
    {0x021B, CSVT_HSU_IFACE, Family::kAcm, 0xFF, "%s, csvt_slot_empty", "%s, CSVT_open_fail"},
    {0x0202, DIAG_HSU_IFACE, Family::kObex, 0x30, "%s, DIAG_slot_alloc_fail", "%s, DIAG_open_fail"},
    {0x0203, NMEA_HSU_IFACE, Family::kObex, 0x60, "%s, NMEA_slot_alloc_fail", "%s, NMEA_open_fail"},
    {0x0204, SER3_HSU_IFACE, Family::kObex, 0xFF, "%s, SER3_slot_alloc_fail", "%s, SER3_open_fail"},
    {0x020F, SER4_HSU_IFACE, Family::kObex, 0x10, "%s, SER4_alloc_fail", "%s, SER4_open_fail"},
    {0x021C, SER5_HSU_IFACE, Family::kObex, 0xFF, "%s, SER5_slot_alloc_fail", "%s, SER5_open_fail"},
    {0x021D, SER6_HSU_IFACE, Family::kObex, 0xFF, "%s, SER6_slot_alloc_fail", "%s, SER6_open_fail"},
    {0x0217, DCI_HSU_IFACE, Family::kObex, 0xFF, "%s, DCI_slot_alloc_fail", "%s, DCI_open_fail"},
    {0x0214, VORX_HSU_IFACE, Family::kObex, 0x70, "%s, VORX_slot_alloc_fail", "%s, VORX_open_fail"},
};

// Routed here by the serial I/O service, refused as unknown by open.
constexpr uint16_t kRoutedUnknown[] = {0x0205, 0x0206, 0x0210, 0x0215};

struct NetPort {
  uint16_t port;
  uint8_t kind;
};
constexpr NetPort kNetPorts[] = {{0x0307, 15}, {0x0308, 16}, {0x0309, 17}, {0x030D, 18}, {0x030E, 19}, {0x0311, 20},
                                 {0x0312, 21}, {0x0313, 22}, {0x0316, 25}, {0x0318, 26}, {0x0319, 27}};

// Interface strings (communication, data) of each function, in binding
// order: the ACM pair by slot, the OBEX pair by the kind the function
// serves.
struct Names {
  const char *comm;
  const char *data;
};
constexpr Names kAcmNames[kAcmSlots] = {{"MODEM", "MODEM"}, {"CSVT", "CSVT"}};

const char *obex_name(uint8_t kind) {
  switch (kind) {
    case DIAG_HSU_IFACE: return "DIAG";
    case NMEA_HSU_IFACE: return "NMEA";
    case SER3_HSU_IFACE: return "SER3";
    case SER4_HSU_IFACE: return "SER4";
    case SER5_HSU_IFACE: return "SER5";
    case SER6_HSU_IFACE: return "SER6";
    case DCI_HSU_IFACE: return "DCI";
    case VORX_HSU_IFACE: return "VORX";
    default: return nullptr;
  }
}

struct State {
  bool acm_made = false;
  bool obex_made = false;
  std::array<Acm, kAcmSlots> acm{};
  std::array<uint8_t, kAcmSlots> acm_in_use{};
  std::array<Obex, kObexSlots> obex{};
  std::array<uint8_t, kObexSlots> obex_free{};
  std::array<uint8_t, kObexSlots> obex_kind{};
  std::array<sio_vv_func_ptr_type, kAcmSlots + kObexSlots> app_close{};
  std::array<sio_vv_func_ptr_type, kAcmSlots + kObexSlots> app_flush{};
  std::array<Base *, std::size(kPorts)> port_slot{};
  uint8_t acm_bound = 0;
  uint8_t obex_bound = 0;
  std::array<cdc_ctx *, kAcmSlots> acm_handles{};
  std::array<cdc_ctx *, kObexSlots> obex_handles{};
};
State g{};
// The ports' slots belong to one boot: the next binds its functions afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = State{}; });

const PortRow *row_of(uint16_t port) {
  for (const PortRow &r : kPorts) {
    if (r.port == port) return &r;
  }
  return nullptr;
}
size_t row_index(const PortRow *r) { return static_cast<size_t>(r - kPorts); }

size_t slot_index(const Base *b) {
  for (size_t i = 0; i < kAcmSlots; i++) {
    if (&g.acm[i].base == b) return i;
  }
  for (size_t i = 0; i < kObexSlots; i++) {
    if (&g.obex[i].base == b) return kAcmSlots + i;
  }
  fatal(__FILE__, __LINE__);
}

bool is_acm(const Base *b) { return slot_index(b) < kAcmSlots; }
Obex *obex_slot(Base *b) { return reinterpret_cast<Obex *>(b); }

void release_slot(Base *b) {
  const size_t i = slot_index(b);
  if (i < kAcmSlots) {
    g.acm_in_use[i] = 0;
  } else {
    g.obex_free[i - kAcmSlots] = 1;
  }
}

// The OBEX slot of a data-type port in the current composition, 0xFF when
// the composition lacks its kind.
uint8_t obex_slot_for(const PortRow &r) {
  const uint8_t idx = hsu_conf_sel_iface_instance(r.kind);
  hsu_ulog_2(HSU_LOG_DATA, "%s, slot_index_for_port, obex_slot_id %u", kind_name(r.kind), idx);
  if (idx != HSU_INSTANCE_NONE && idx >= kObexSlots) fatal(__FILE__, __LINE__, idx);
  return idx;
}

void on_close(Base *b) {
  require_lock(__LINE__);
  const size_t i = slot_index(b);
  release_slot(b);
  const sio_vv_func_ptr_type cb = g.app_close[i];
  g.app_close[i] = nullptr;
  hsu_ulog_1(HSU_LOG_DATA, "%s, al_ser_on_close, success", kind_name(b->kind));
  if (cb != nullptr) cb();
}

void al_ser_flush_done(Base *b) {
  const size_t i = slot_index(b);
  const sio_vv_func_ptr_type cb = g.app_flush[i];
  g.app_flush[i] = nullptr;
  if (cb != nullptr) cb();
}

void al_ser_close_after_flush(Base *b) {
  al_ser_flush_done(b);
  if (is_acm(b)) {
    hsu_al_ser_acm_close(reinterpret_cast<Acm *>(b), on_close, false);
  } else {
    hsu_al_ser_obex_close(obex_slot(b), on_close, true);
  }
}

void al_ser_internal_flush_tx(Base *b, void (*done)(Base *)) {
  require_lock(__LINE__);
  hsu_ulog_1(HSU_LOG_DATA, "%s, al_ser_internal_flush_tx", kind_name(b->kind));
  if (is_acm(b)) {
    hsu_al_ser_acm_flush_tx(reinterpret_cast<Acm *>(b), done);
  } else {
    hsu_al_ser_base_flush_tx(b, done);
  }
}

// The slot a port operation works on: a port never opened, or an unknown
// one, is a caller's programming error.
Base *slot_for_op(uint16_t port) {
  const PortRow *r = row_of(port);
  if (r == nullptr) fatal(__FILE__, __LINE__, port);
  Base *b = g.port_slot[row_index(r)];
  if (b == nullptr) fatal(__FILE__, __LINE__, port);
  return b;
}

// The slot an ioctl works on. The modem-type ports sit on fixed slots, so
// their attach and DTR listeners, which belong to their users rather than
// to a stream, can be added and removed before the port's first open.
Base *slot_for_ioctl(uint16_t port, sio_ioctl_cmd_type cmd) {
  const PortRow *r = row_of(port);
  const bool listener = cmd == SIO_IOCTL_DTR_EVT_ON || cmd == SIO_IOCTL_DTR_EVT_OFF ||
                        cmd == SIO_IOCTL_SET_USB_ATTACH_CB || cmd == SIO_IOCTL_CLR_USB_ATTACH_CB;
  if (r != nullptr && r->family == Family::kAcm && listener && g.port_slot[row_index(r)] == nullptr) {
    const size_t slot = r->port == 0x0201 ? 0 : 1;
    if (g.acm_made && slot < g.acm_bound) return &g.acm[slot].base;
  }
  return slot_for_op(port);
}

void refill(dsm_pool_mgmt_table_type *pool) {
  auto restart = [pool](Base &b) {
    if (b.pool == pool && b.waiting_for_buffers) {
      b.waiting_for_buffers = 0;
      hsu_ulog_2(HSU_LOG_DATA, "%s, dsm_pool_many_cb_setup_read, dsm_pool_id %u", kind_name(b.kind),
                 reinterpret_cast<uintptr_t>(pool));
      hsu_al_ser_base_i_rx_setup_read(&b);
    }
  };
  for (Acm &a : g.acm) restart(a.base);
  for (Obex &o : g.obex) restart(o.base);
}

uint32_t open_locked(sio_open_type *o) {
  const PortRow *r = row_of(o->port_id);
  if (r == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, unknown, port_id 0x%8X", "hsu_al_ser_open", o->port_id);
    return HSU_AL_SER_OPEN_REFUSED;
  }
  const size_t ri = row_index(r);
  if (r->family == Family::kAcm) {
    const size_t slot = r->port == 0x0201 ? 0 : 1;
    Acm &a = g.acm[slot];
    dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
    if (g.acm_bound <= slot || a.base.fn == nullptr || g.acm_in_use[slot]) {
      hsu_ulog_1(HSU_LOG_ERR, r->slot_fail, kind_name(r->kind));
      return HSU_AL_SER_OPEN_SLOT_TAKEN;
    }
    g.acm_in_use[slot] = 1;
    g.port_slot[ri] = &a.base;
    if (!hsu_al_ser_acm_open(&a, o, pool)) {
      hsu_ulog_1(HSU_LOG_ERR, r->open_fail, kind_name(r->kind));
      g.acm_in_use[slot] = 0;
      g.port_slot[ri] = nullptr;
      return HSU_AL_SER_OPEN_REFUSED;
    }
    hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_open, success", kind_name(r->kind));
    return HSU_AL_SER_OPEN_OK;
  }
  // Data-type ports.
  const uint8_t idx = obex_slot_for(*r);
  if (idx == HSU_INSTANCE_NONE) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, port_id_not_present_in_comp, port_id %u", kind_name(r->kind), r->port);
    hsu_ulog_1(HSU_LOG_ERR, r->slot_fail, kind_name(r->kind));
    return HSU_AL_SER_OPEN_REFUSED;
  }
  if (g.obex_bound <= idx || !g.obex_free[idx]) {
    hsu_ulog_1(HSU_LOG_ERR, r->slot_fail, kind_name(r->kind));
    return HSU_AL_SER_OPEN_REFUSED;
  }
  // The ports whose pool comes from the open parameter block need both.
  dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
  const bool pool_from_block = r->kind == DIAG_HSU_IFACE || r->kind == SER4_HSU_IFACE ||
                               r->kind == VORX_HSU_IFACE || r->kind == DCI_HSU_IFACE;
  if (pool_from_block) {
    auto *const *block = static_cast<dsm_pool_mgmt_table_type *const *>(o->open_param);
    if (block == nullptr || *block == nullptr) {
      hsu_ulog_1(HSU_LOG_ERR, block == nullptr ? "%s, open_param_null" : "%s, dsm_null", kind_name(r->kind));
      return HSU_AL_SER_OPEN_REFUSED;
    }
    pool = *block;
  }
  Obex &ob = g.obex[idx];
  Base &b = ob.base;
  if (b.fn == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, r->open_fail, kind_name(r->kind));
    return HSU_AL_SER_OPEN_REFUSED;
  }
  g.obex_free[idx] = 0;
  g.port_slot[ri] = &b;
  if (r->kind == SER3_HSU_IFACE) b.keep_data_when_disabled = 0;
  // SER4 and the trace port send application buffers named by their items.
  b.app_buffer_mode = (r->kind == SER4_HSU_IFACE || r->kind == VORX_HSU_IFACE) ? 1 : 0;
  const OpenArgs args = open_args(*o, r->kind, pool,
                                  (r->kind == SER4_HSU_IFACE || r->kind == VORX_HSU_IFACE) ? 1 : kInFlightLimit);
  if (r->kind == VORX_HSU_IFACE) {
    hsu_al_ser_obex_open_vorx(&ob, *o, args);
  } else {
    hsu_al_ser_obex_open(&ob, args, pool);
  }
  if (r->kind == DIAG_HSU_IFACE) b.keep_data_when_disabled = 1;
  if (r->kind == VORX_HSU_IFACE) b.keep_data_when_disabled = 0;
  hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_open, success", kind_name(r->kind));
  return HSU_AL_SER_OPEN_OK;
}

int bind_common(cdc_ctx *ctx, cdc_app_cbs *cbs, cdc_init_info *info, void **app) {
  if (ctx == nullptr || cbs == nullptr || info == nullptr || app == nullptr) return HSU_EINVAL;
  if (ctx->core == nullptr) fatal(__FILE__, __LINE__);
  require_lock(__LINE__);
  return 0;
}

}  // namespace

bool hsu_al_lock_is_held() { return hsu_al_lock_nesting() != 0; }

void require_lock(uint32_t line) {
  if (!hsu_al_lock_is_held()) fatal(__FILE__, line);
}

void fatal(const char *file, uint32_t line, uintptr_t a) {
  const char *base = file;
  for (const char *p = file; *p; p++) {
    if (*p == '/') base = p + 1;
  }
  ERR_FATAL_AT(base, line, static_cast<uint32_t>(a), 0, 0);
}

const char *kind_name(uint8_t kind) {
  switch (kind) {
    case DIAG_HSU_IFACE: return "DIAG_HSU_IFACE";
    case NMEA_HSU_IFACE: return "NMEA_HSU_IFACE";
    case SER3_HSU_IFACE: return "SER3_HSU_IFACE";
    case SER4_HSU_IFACE: return "SER4_HSU_IFACE";
    case SER5_HSU_IFACE: return "SER5_HSU_IFACE";
    case SER6_HSU_IFACE: return "SER6_HSU_IFACE";
    case DCI_HSU_IFACE: return "DCI_HSU_IFACE";
    case VORX_HSU_IFACE: return "VORX_HSU_IFACE";
    case VEXA_HSU_IFACE: return "VEXA_HSU_IFACE";
    case CSVT_HSU_IFACE: return "CSVT_HSU_IFACE";
    default: return "HSU_IFACE";
  }
}

bool is_modem_kind(uint8_t kind) { return kind == VEXA_HSU_IFACE || kind == CSVT_HSU_IFACE; }

Base *port_slot(uint16_t port) {
  const PortRow *r = row_of(port);
  return r != nullptr ? g.port_slot[row_index(r)] : nullptr;
}

void reload_obex_handles() {
  for (size_t i = 0; i < kObexSlots; i++) {
    if (g.obex_handles[i] != nullptr) g.obex[i].base.fn = g.obex_handles[i];
  }
}

void forget_acm_binding(Acm *) {
  if (g.acm_bound == 0) return;
  g.acm_bound = 0;
  g.acm_handles = {};
}

void forget_obex_binding(Base *) {
  if (g.obex_bound == 0) return;
  g.obex_bound = 0;
  g.obex_handles = {};
}

}  // namespace hsu_al_ser

using namespace hsu_al_ser;

extern "C" {

int hsu_al_ser_init(void) {
  hsu_dun_log_init(hsu_conf_sel_nv_value(HSU_NV_DUN_LOG_ENABLED));
  hsu_bam_sm_init();
  hsu_al_dsm_utils_set_refill_handler(refill);
  hsu_al_task_set_serial_rx_handler(hsu_al_ser_base_forward_rx_to_app);
  return 0;
}

uint8_t hsu_al_ser_port_to_iface(sio_port_id_type port) {
  if (const PortRow *r = row_of(port)) return r->kind;
  for (const NetPort &n : kNetPorts) {
    if (n.port == port) return n.kind;
  }
  return 0;
}

uint32_t hsu_al_ser_open(sio_open_type *o) {
  if (!hsu_conf_sel_stack_started()) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, usb_not_init, open_ptr 0x%8X", "hsu_al_ser_open", reinterpret_cast<uintptr_t>(o));
    return HSU_AL_SER_OPEN_NOT_INIT;
  }
  if (o == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, open_ptr_null, open_ptr 0x%8X", "hsu_al_ser_open", 0);
    return HSU_AL_SER_OPEN_REFUSED;
  }
  if (row_of(o->port_id) == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, unknown, port_id 0x%8X", "hsu_al_ser_open", o->port_id);
    return HSU_AL_SER_OPEN_REFUSED;
  }
  HSU_LOCK();
  const uint32_t rc = open_locked(o);
  HSU_UNLOCK();
  return rc;
}

void hsu_al_ser_close(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type close_cb) {
  HSU_LOCK();
  Base *b = slot_for_op(port);
  hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_close", kind_name(b->kind));
  if (close_cb != nullptr) {
    g.app_close[slot_index(b)] = close_cb;
    hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_close, flush_start", kind_name(b->kind));
    al_ser_internal_flush_tx(b, al_ser_close_after_flush);
    HSU_UNLOCK();
    return;
  }
  if (is_acm(b)) {
    hsu_al_ser_acm_close(reinterpret_cast<Acm *>(b), on_close, true);
  } else {
    hsu_al_ser_obex_close(obex_slot(b), on_close, true);
  }
  hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_close, no_cb_wait_start", kind_name(b->kind));
  const size_t i = slot_index(b);
  auto taken = [i] { return i < kAcmSlots ? g.acm_in_use[i] != 0 : g.obex_free[i - kAcmSlots] == 0; };
  for (uint32_t waited = 0; taken() && waited < kCloseWaitMs; waited += kCloseWaitStepMs)
    hsu_os_delay_ms(kCloseWaitStepMs);
  if (taken()) fatal(__FILE__, __LINE__, port);
  hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_close, no_cb_wait_finish", kind_name(b->kind));
  HSU_UNLOCK();
}

void hsu_al_ser_flush_tx(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type flush_cb) {
  HSU_LOCK();
  Base *b = slot_for_op(port);
  g.app_flush[slot_index(b)] = flush_cb;
  al_ser_internal_flush_tx(b, al_ser_flush_done);
  HSU_UNLOCK();
}

void hsu_al_ser_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  if (rtos_interrupt_nesting() != 0) fatal(__FILE__, __LINE__, port);
  // A stream owner with nothing to send, or sending on a port that is not
  // open, loses nothing by being told no: the system goes on.
  if (chain == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, hsu_al_ser_transmit, null_chain, port_id 0x%8X", "hsu_al_ser_transmit", port);
    return;
  }
  HSU_LOCK();
  Base *b = port_slot(port);
  if (b == nullptr || hsu_al_ser_base_is_closed(b)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, hsu_al_ser_transmit, port_not_open, port_id 0x%8X", "hsu_al_ser_transmit", port);
    DSM_FREE_PACKET(&chain);
    HSU_UNLOCK();
    return;
  }
  if (is_acm(b)) {
    hsu_al_ser_acm_transmit(reinterpret_cast<Acm *>(b), chain);
  } else {
    hsu_al_ser_obex_transmit(obex_slot(b), chain);
  }
  HSU_UNLOCK();
}

void hsu_al_ser_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                      sio_ioctl_param_type *param) {
  if (rtos_interrupt_nesting() != 0) fatal(__FILE__, __LINE__, port);
  HSU_LOCK();
  Base *b = slot_for_ioctl(port, cmd);
  bool handled;
  if (is_acm(b)) {
    handled = acm_ioctl(reinterpret_cast<Acm *>(b), cmd, param);
  } else {
    handled = hsu_al_ser_obex_ioctl(obex_slot(b), cmd, param);
  }
  // A command the port does not know is the caller's mistake, but one a
  // host's program can provoke through a shared service: logged, ignored.
  if (!handled)
    hsu_ulog_2(HSU_LOG_ERR, "%s, hsu_al_ser_ioctl, ioctl_not_supported, cmd 0x%8X", kind_name(b->kind), cmd);
  HSU_UNLOCK();
}

int hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_app_cbs *cbs, cdc_init_info *info, void **app) {
  if (!g.acm_made) {
    for (size_t i = 0; i < kAcmSlots; i++) {
      acm_slot_init(&g.acm[i]);
      g.acm_in_use[i] = 0;
      g.app_close[i] = g.app_flush[i] = nullptr;
    }
    g.port_slot[0] = g.port_slot[1] = nullptr;
    g.acm_bound = 0;
    g.acm_handles = {};
    g.acm_made = true;
  }
  if (const int rc = bind_common(ctx, cbs, info, app); rc != 0) return rc;
  const uint8_t slot = g.acm_bound;
  if (slot >= kAcmSlots) fatal(__FILE__, __LINE__, slot);
  g.acm_handles[slot] = ctx;
  Acm &a = g.acm[slot];
  a.base.fn = ctx;
  // The slot's port, for the attach listeners of a port not opened yet.
  if (hsu_al_ser_base_is_closed(&a.base)) a.base.port = slot == 0 ? 0x0201 : 0x021B;
  g.acm_bound++;
  *app = &a;
  acm_fill_callbacks(cbs);
  info->flags = kAcmFlags;
  info->zlp_policy = 1;
  info->subclass = slot == 1 ? 0xFE : 0xFF;
  info->protocol = 0xFF;
  info->comm_string = kAcmNames[slot].comm;
  info->data_string = kAcmNames[slot].data;
  info->acm_capabilities = kAcmCapabilities;
  acm_register_bus_mode(&a);
  return 0;
}

int hsu_al_ser_obex_init(cdc_ctx *ctx, cdc_app_cbs *cbs, cdc_init_info *info, void **app) {
  if (!g.obex_made) {
    for (size_t i = 0; i < kObexSlots; i++) {
      obex_slot_init(&g.obex[i]);
      g.obex_free[i] = 1;
      g.app_close[kAcmSlots + i] = g.app_flush[kAcmSlots + i] = nullptr;
    }
    for (size_t i = 2; i < std::size(kPorts); i++) g.port_slot[i] = nullptr;
    g.obex_bound = 0;
    g.obex_handles = {};
    g.obex_made = true;
  }
  if (const int rc = bind_common(ctx, cbs, info, app); rc != 0) return rc;
  const uint8_t slot = g.obex_bound;
  if (slot >= kObexSlots) fatal(__FILE__, __LINE__, slot);
  // The kind this function serves: the one whose instance number is slot.
  uint8_t kind = 0;
  const PortRow *row = nullptr;
  for (const PortRow &r : kPorts) {
    if (r.family == Family::kObex && hsu_conf_sel_iface_instance(r.kind) == slot) {
      kind = r.kind;
      row = &r;
    }
  }
  g.obex_handles[slot] = ctx;
  g.obex[slot].base.fn = ctx;
  g.obex[slot].base.kind = kind;
  g.obex_kind[slot] = kind;
  g.obex_bound++;
  *app = &g.obex[slot];
  obex_fill_callbacks(cbs);
  obex_register_bus_mode(&g.obex[slot]);
  info->flags = kObexFlags | (kind == VORX_HSU_IFACE ? CDC_INIT_TRACE : 0);
  info->zlp_policy = 1;
  info->subclass = 0xFF;
  info->protocol = row != nullptr ? row->protocol : 0xFF;
  info->comm_string = obex_name(kind);
  info->data_string = obex_name(kind);
  return 0;
}

int hsu_al_ser_port_state_get(sio_port_id_type port, hsu_al_ser_port_state *out) {
  if (out == nullptr || (port != 0x0201 && port != 0x021B)) return 0;
  // Read without the stack lock: the control side runs outside the kernel,
  // and a snapshot of these bytes is all it shows.
  const size_t slot = port == 0x0201 ? 0 : 1;
  const Acm &a = g.acm[slot];
  *out = hsu_al_ser_port_state{};
  out->bound = g.acm_made && a.base.fn != nullptr ? 1 : 0;
  out->open = g.acm_made && !hsu_al_ser_base_is_closed(&a.base) ? 1 : 0;
  out->enabled = a.base.enabled;
  out->dtr = (a.lines & kLineDtr) ? 1 : 0;
  out->rts = (a.lines & kLineRts) ? 1 : 0;
  out->dcd = (a.state & kStateDcd) ? 1 : 0;
  out->dsr = (a.state & kStateDsr) ? 1 : 0;
  out->ri = (a.state & kStateRi) ? 1 : 0;
  out->stream_mode = a.base.mode;
  return 1;
}

uint32_t sio_usb_dev_init(sio_register_device_func_type register_fn) {
  static sio_driver_interface ops{};
  ops.open = hsu_al_ser_open;
  ops.close = hsu_al_ser_close;
  ops.ioctl = hsu_al_ser_ioctl;
  ops.transmit = hsu_al_ser_transmit;
  ops.flush_tx = hsu_al_ser_flush_tx;
  auto reg = [&](uint16_t port) {
    sio_device_registration_type r{};
    r.port_id = port;
    r.active = 1;
    r.driver_interface = &ops;
    register_fn(&r);
  };
  for (const PortRow &r : kPorts) reg(r.port);
  // Application modules reach SER3 through their own request row.
  (void)hsu_al_plix_app_register();
  for (uint16_t p : kRoutedUnknown) reg(p);
  return 1;
}

}  // extern "C"
