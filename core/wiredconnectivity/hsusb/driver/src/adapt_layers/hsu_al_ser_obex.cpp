// The data-type ports (diagnostics, NMEA, SER3 to SER6, DCI and the trace
// port), one per OBEX function: their open, the trace port's open and
// transmit, the diagnostic port's close, their ioctls, and the handlers of
// the OBEX function's callbacks.
//
// A data-type port has no serial-line control. Its one line state is
// whether the host has the function enabled ("connected"); a client learns
// it through its connection-change callback (ioctl 0x06, called at
// registration and on each change, with the stack lock held) or ioctl 0x0C.
// A port that keeps its data while disabled (NMEA) reports itself
// connected always: what is written before the host enables the function
// waits and goes out afterwards.
//
// Decisions:
// - The trace port's hardware path: an open with mode byte 1 puts the
//   trace function's bulk IN pipe on the DBM (DBM endpoint 0, the data FIFO
//   in the on-chip pipe memory), registers the port's BAM connection,
//   resets the USB BAM, connects the trace BAM's pipe 0 to the USB BAM's
//   consumer pipe and starts the endless transfer, once the function is
//   enabled; the flow state machine switches those pipes afterwards. The
//   transfer ends at a suspend or disable (the pipes are aborted); the flow
//   state machine restarts it at resume, and a new enable restarts it too,
//   so a path whose bus event went elsewhere does not stay still.
// - The diagnostic port, SER5 and SER6 keep their data while disabled but
//   report the host's enable as their line state: their services (the
//   diagnostic service, the flash log, the debugger's transport) end a
//   tool's session (masks, framing, a debug session) when the line drops,
//   and the host resets the interface (SET_INTERFACE) when the tool's
//   program goes.
// - Every class request the host sends to an OBEX function is refused
//   (-95), which stalls EP0; the image goes on.
//
// Lock: every entry runs with the stack lock held (the function driver's
// callbacks arrive with it; the port driver takes it around the others).
#include "cdc_fd.h"
#include "hsu_al_ser_internal.h"
#include "hsu_bam_sm.h"
#include "hsu_power.h"
#include "hsusb_shared.h"

namespace hsu_al_ser {
namespace {

// The trace port's open parameter block: the receive pool, then the mode
// word (1: hardware path).
struct VorxOpenParam {
  dsm_pool_mgmt_table_type *pool;
  uint32_t mode;
};

constexpr uint32_t kVorxHardwareMode = 1;
// The trace connection's DBM endpoint and its data FIFO, the first entry
// of the on-chip pipe memory.
constexpr uint8_t kVorxDbmEp = 0;
constexpr uint16_t kVorxPortId = 0x0214;
constexpr uint32_t kVorxDataFifo = 0x08627800u, kVorxDataFifoBytes = 1536;

Obex *g_vorx = nullptr;  // the trace port's instance while it is open in hardware mode

void start_endless(Obex *o) {
  Base &b = o->base;
  if (!o->hw_mode || !b.enabled || o->pipes_running || b.fn == nullptr) {
    hsu_ulog_1(HSU_LOG_BAM, !o->hw_mode ? "%s, not_bam_mode" : o->pipes_running ? "%s, already_done"
                                                                               : "%s, instance_not_enabled",
               "hsu_al_bam_enable_read_write_infinite_vorx_bam_ep");
    return;
  }
  if (cdc_sps_read_write_infinite(b.fn, 0xFF, 1, kVorxDbmEp, 1) != 0) fatal(__FILE__, __LINE__);
  hsu_ulog_1(HSU_LOG_BAM, "%s", "hsu_al_bam_enable_read_write_infinite_vorx_bam_ep");
  o->pipes_running = 1;
}

void conn_start_endless(void *port) { start_endless(static_cast<Obex *>(port)); }

// The flow state machine's actions on the hardware path.
void sm_enable_all() { hsu_al_bam_utils_enable_all_pipes(1, 1); }
void sm_disable_all() { hsu_al_bam_utils_disable_all_pipe(1, 1); }

// Sets the hardware path up once per open, then starts the transfer.
void hsu_al_obex_enable_bam(Obex *o) {
  Base &b = o->base;
  // The DBM endpoint at every enable: a controller restart (a re-plug)
  // resets the DBM, whose endpoints must then be initialised again (as
  // once-per-open, the path stayed still after a re-plug).
  if (b.fn == nullptr || cdc_set_dbm_pipe(b.fn, o, kVorxDbmEp, kVorxDataFifo, kVorxDataFifoBytes) != 0)
    fatal(__FILE__, __LINE__);
  if (!o->pipes_allocated) {
    hsu_al_bam_connection &c = o->conn;
    if (!c.port) {
      c = hsu_al_bam_connection{};
      c.port_id = kVorxPortId;
      c.port = o;
      c.start_endless = conn_start_endless;
    }
    (void)hsu_al_bam_allocate_pipes(&c);
    hsu_al_bam_reset();
    hsu_al_bam_init_pipes_for_ipa_and_bam(&c);
    o->pipes_allocated = 1;
    g_vorx = o;
    hsu_bam_sm_ops ops{};
    ops.enable_all_pipes = sm_enable_all;
    ops.disable_all_pipes = sm_disable_all;
    ops.peer_enable = hsu_al_bam_utils_peer_all_pipe_enable;
    ops.peer_disable = hsu_al_bam_utils_peer_all_pipe_disable;
    ops.bam_reset = hsu_al_bam_reset;
    ops.start_endless = hsu_al_bam_enable_read_write_infinite_vorx_bam_ep;
    hsu_bam_sm_set_ops(&ops);
    hsu_bam_sm_set_active(1);
  }
  hsu_al_bam_enable_read_write_infinite_vorx_bam_ep();
}

Obex *obex_of(void *app) { return static_cast<Obex *>(app); }

bool line_follows_enable(uint8_t kind) {
  return kind == DIAG_HSU_IFACE || kind == SER5_HSU_IFACE || kind == SER6_HSU_IFACE;
}

void set_connected(Obex *o, bool on) {
  if (o->connected == (on ? 1 : 0)) return;
  o->connected = on ? 1 : 0;
  if (o->conn_cb != nullptr) o->conn_cb();
}

int hsu_al_ser_obex_enabled(void *app) {
  reload_obex_handles();
  Obex *o = obex_of(app);
  if (o->hw_mode) {
    o->base.enabled = 1;
    hsu_al_obex_enable_bam(o);
  } else if (!o->base.enabled) {
    hsu_al_ser_base_i_enabled(&o->base);
  }
  set_connected(o, true);
  return 0;
}

void hsu_al_ser_obex_disabled(void *app) {
  Obex *o = obex_of(app);
  Base &b = o->base;
  if (o->hw_mode) {
    o->pipes_running = 0;
    b.enabled = 0;
    set_connected(o, false);
    return;
  }
  if (b.enabled) hsu_al_ser_base_i_disabled(&b);
  if (!b.keep_data_when_disabled) {
    // Nothing waits for a host that is gone.
    if (b.txq != nullptr) DSM_EMPTY_QUEUE(b.txq);
    if (b.pending != nullptr) DSM_FREE_PACKET(&b.pending);
  }
  set_connected(o, false);
}

void hsu_al_ser_obex_uninit(void *app) {
  Obex *o = obex_of(app);
  forget_obex_binding(&o->base);
  hsu_bus_mode_unregister(0, hsu_al_ser_obex_suspend_resume_mode_changed_cb, o);
  hsu_al_ser_base_reset(&o->base);
}

int hsu_al_ser_obex_resumed(void *app) {
  hsu_al_ser_base_i_resumed(&obex_of(app)->base);
  return 0;
}

int cb_class_request(void *, uint8_t, uint16_t, uint16_t, uint16_t) { return HSU_ENOTSUP; }

}  // namespace

void obex_slot_init(Obex *o) {
  hsu_al_ser_base_init(&o->base);
  o->connected = 0;
  o->conn_cb = nullptr;
  o->hw_mode = 0;
  o->pipes_allocated = 0;
  o->pipes_running = 0;
}

void obex_fill_callbacks(cdc_app_cbs *cbs) {
  *cbs = cdc_app_cbs{};
  cbs->enabled = hsu_al_ser_obex_enabled;
  cbs->disabled = hsu_al_ser_obex_disabled;
  cbs->uninit = hsu_al_ser_obex_uninit;
  cbs->read_multi_done = hsu_al_ser_base_i_read_done;
  cbs->write_multi_done = hsu_al_ser_base_i_tx_done;
  cbs->resume = hsu_al_ser_obex_resumed;
  // Slot 10 of an OBEX function is its class-request handler.
  cbs->set_comm_feature = reinterpret_cast<int (*)(uint8_t, const uint8_t *, void *)>(
      reinterpret_cast<void *>(cb_class_request));
}

void obex_register_bus_mode(Obex *o) {
  hsu_bus_mode_unregister(0, hsu_al_ser_obex_suspend_resume_mode_changed_cb, o);
  if (!hsu_bus_mode_register(hsu_al_ser_obex_suspend_resume_mode_changed_cb, o)) fatal(__FILE__, __LINE__);
}

void hsu_al_ser_obex_open(Obex *o, const OpenArgs &args, dsm_pool_mgmt_table_type *pool) {
  Base &b = o->base;
  hsu_al_ser_base_open(&b, args);
  hsu_al_ser_base_watch_pool(pool);
  if (b.enabled && has_bulk_out(&b)) hsu_al_ser_base_i_rx_setup_read(&b);
}

void hsu_al_ser_obex_open_vorx(Obex *o, const sio_open_type &open, const OpenArgs &args) {
  const auto *param = static_cast<const VorxOpenParam *>(open.open_param);
  o->hw_mode = param != nullptr && param->mode == kVorxHardwareMode ? 1 : 0;
  o->pipes_allocated = o->pipes_running = 0;
  hsu_al_ser_base_open(&o->base, args);
  if (o->hw_mode) {
    hsu_ulog_1(HSU_LOG_BAM, "%s, vorx_hw_mode", kind_name(o->base.kind));
    if (o->base.enabled) hsu_al_obex_enable_bam(o);
    return;
  }
  // Stream mode 3 carries the trace sink's own pipe data in large items
  // it allocates itself; the others receive into the large pool.
  if (open.stream_mode != SIO_GENERIC_MODE) hsu_al_ser_base_watch_pool(DSM_LARGE_ITEM_POOL);
  // The trace function has no bulk OUT pipe: no read to set up.
  if (o->base.enabled && has_bulk_out(&o->base)) hsu_al_ser_base_i_rx_setup_read(&o->base);
}

void hsu_al_ser_obex_close(Obex *o, void (*done)(Base *), bool abort) {
  require_lock(__LINE__);
  if (o == g_vorx) {
    // The endless transfer goes with the pipes' abort in the close; the
    // machine's restarts have no instance any more.
    if (o->pipes_running && o->base.fn != nullptr) (void)cdc_abort_write(o->base.fn);
    hsu_bam_sm_set_ops(nullptr);
    g_vorx = nullptr;
    o->pipes_running = o->pipes_allocated = 0;
  }
  hsu_al_ser_base_close(&o->base, done, abort);
  o->conn_cb = nullptr;
}

void hsu_al_ser_obex_transmit(Obex *o, dsm_item_type *chain) {
  if (o->hw_mode) {
    // The hardware carries the trace data; software data has no path.
    DSM_FREE_PACKET(&chain);
    return;
  }
  hsu_al_ser_base_transmit(&o->base, chain);
}

bool hsu_al_ser_obex_ioctl(Obex *o, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  if (param == nullptr) fatal(__FILE__, __LINE__, cmd);
  require_lock(__LINE__);
  Base &b = o->base;
  if (hsu_al_ser_base_ioctl(&b, cmd, param)) return true;
  switch (cmd) {
    case SIO_IOCTL_DTR_CB_ON:
      o->conn_cb = param->callback;
      if (o->conn_cb != nullptr) o->conn_cb();
      return true;
    case SIO_IOCTL_DTR_CB_OFF:
      o->conn_cb = nullptr;
      return true;
    case SIO_IOCTL_GET_DTR:
      if (param->out_byte != nullptr)
        *param->out_byte = ((b.keep_data_when_disabled && !line_follows_enable(b.kind)) || o->connected) ? 1 : 0;
      return true;
    case SIO_IOCTL_DCD_ON: case SIO_IOCTL_DCD_OFF: case SIO_IOCTL_RI_ON: case SIO_IOCTL_RI_OFF:
    case SIO_IOCTL_RX_FLOW_ON: case SIO_IOCTL_RX_FLOW_OFF: case SIO_IOCTL_DSR_ON: case SIO_IOCTL_DSR_OFF:
      return true;
    default:
      return false;
  }
}

void hsu_al_ser_obex_suspend_resume_mode_changed_cb(uint8_t mode, void *arg) {
  Obex *o = obex_of(arg);
  Base &b = o->base;
  if (mode == HSU_BUS_MODE_RESET) base_bus_reset(&b);
  if (mode == HSU_BUS_MODE_SUSPENDED && o->hw_mode) {
    o->pipes_running = 0;  // the suspend aborts the endless transfer
  } else if (mode == HSU_BUS_MODE_SUSPENDED) {
    // A trace write in flight across a suspend would hold the port's one
    // transfer until the bus resumes; the trace stream drops it instead.
    if (b.kind == VORX_HSU_IFACE && !o->hw_mode && b.enabled && b.write_in_progress) {
      hsu_ulog_1(HSU_LOG_DATA, "%s, vorx_nonbam_mode_abort_write", kind_name(b.kind));
      if (b.fn != nullptr) (void)hsu_cdc_fd_api_abort_write(b.fn);
    }
  } else if (mode == HSU_BUS_MODE_RESUME_COMPLETED) {
    if (b.keep_data_when_disabled && !hsu_al_ser_base_is_closed(&b)) base_start_poll_timer(&b);
  }
}

}  // namespace hsu_al_ser
