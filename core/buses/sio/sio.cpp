// Serial I/O service: stream table, port entry table, per-major interfaces
// and the forwarding of every stream call to the port's driver.
//
// Ownership: the service owns the three tables; drivers own their interface
// tables (registered by pointer, copied into the per-major table once, so
// a driver's table may live anywhere). Chains: see sio.h.
//
// Locking: one recursive SIO lock guards the stream table, the port entry
// table and the per-major interfaces. Open takes it only for allocation,
// binding and release (never across the driver's open, which may call back
// into the service); close holds it across the driver's close; transmit,
// ioctl and flush take it only inside the lookups and call the driver
// without it, so a driver must guard its own state.
#include "sio.h"

#include <array>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "rdevmap.h"
#include "sio_textlog.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kSioLogBytes = 5120;
constexpr const char *kSioLogName = "SIO Log";
constexpr const char *kErrFile = "sio";

struct StreamEntry {
  uint8_t in_use;
  sio_port_id_type port;
};

struct PortEntry {
  uint32_t marker;
  sio_device_registration_type reg;
  const sio_driver_interface *iface;
};

struct MajorInterface {
  sio_driver_interface iface;
  bool set;
};

std::array<StreamEntry, SIO_MAX_STREAM> g_streams;
uint32_t g_next_stream;
PortEntry g_ports[SIO_MAX_MAJOR][SIO_MINOR_PER_MAJOR];
MajorInterface g_majors[SIO_MAX_MAJOR];
zelt_mutex_t g_lock;
bool g_lock_made;
sio_textlog *g_log;
// The lock is an object of one kernel run and the log lives in the boot's
// heap: the next boot's sio_init makes both anew, not destroys boot 1's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lock = zelt_mutex_t{};
  g_lock_made = false;
  g_log = nullptr;
});

// The service's own driver list: only the placeholder of port 0x0501. The
// image replaces it with its list (sio_driver_list_set).
constexpr sio_driver_init_func_type kOwnDriverList[SIO_DRIVER_INIT_SLOTS] = {
    nullptr,                   // UART driver
    nullptr,                   // USB wrapper
    sio_placeholder_dev_init,  // port 0x0501
};
const sio_driver_init_func_type *g_driver_list = kOwnDriverList;

// ---- default interface: the answers of a port without a driver ----------

uint32_t default_open(sio_open_type *open) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: open on port 0x%04x without a driver",
              open != nullptr ? open->port_id : 0u);
  return SIO_DEFAULT_OPEN_FAIL;
}

void default_close(sio_stream_id_type stream, sio_port_id_type, sio_vv_func_ptr_type) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: close of stream %d without a driver",
              stream);
}

void default_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                   sio_ioctl_param_type *) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: ioctl %u on port 0x%04x without a driver",
              cmd, port);
}

void default_transmit(sio_stream_id_type stream, sio_port_id_type port, dsm_item_type *) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "sio: transmit on port 0x%04x without a driver",
              port);
  ERR_FATAL_AT(kErrFile, __LINE__, port, stream, 0);
}

void default_flush_tx(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: flush on port 0x%04x without a driver",
              port);
}

void default_disable_device(sio_stream_id_type stream) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: disable of stream %d without a driver",
              stream);
}

uint32_t default_control_open(sio_open_type *open) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
              "sio: control open on port 0x%04x without a driver",
              open != nullptr ? open->port_id : 0u);
  return SIO_DEFAULT_OPEN_FAIL;
}

void default_control_close(sio_stream_id_type stream, sio_port_id_type, sio_vv_func_ptr_type) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
              "sio: control close of stream %d without a driver", stream);
}

void default_control_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                           sio_ioctl_param_type *) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
              "sio: control ioctl %u on port 0x%04x without a driver", cmd, port);
}

// A chain handed to transmit belongs to the driver; with no driver to send
// it, the default operation frees it so the items go back to their pool.
void default_control_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
              "sio: control transmit on port 0x%04x without a driver", port);
  DSM_FREE_PACKET(&chain);
}

constexpr sio_driver_interface kDefaultOps = {
    default_open,          default_close,         default_ioctl,         default_transmit,
    default_flush_tx,      default_disable_device, default_control_open, default_control_close,
    default_control_ioctl, default_control_transmit};

// Each null slot of a driver's table takes the default operation.
sio_driver_interface fill_defaults(const sio_driver_interface &in) {
  sio_driver_interface out = in;
  if (out.open == nullptr) out.open = kDefaultOps.open;
  if (out.close == nullptr) out.close = kDefaultOps.close;
  if (out.ioctl == nullptr) out.ioctl = kDefaultOps.ioctl;
  if (out.transmit == nullptr) out.transmit = kDefaultOps.transmit;
  if (out.flush_tx == nullptr) out.flush_tx = kDefaultOps.flush_tx;
  if (out.disable_device == nullptr) out.disable_device = kDefaultOps.disable_device;
  if (out.control_open == nullptr) out.control_open = kDefaultOps.control_open;
  if (out.control_close == nullptr) out.control_close = kDefaultOps.control_close;
  if (out.control_ioctl == nullptr) out.control_ioctl = kDefaultOps.control_ioctl;
  if (out.control_transmit == nullptr) out.control_transmit = kDefaultOps.control_transmit;
  return out;
}

const sio_driver_interface *default_interface() { return &g_majors[SIO_MAJOR_NULL].iface; }

bool port_in_range(sio_port_id_type port) {
  return SIO_PORT_MAJOR(port) < SIO_MAX_MAJOR && SIO_PORT_MINOR(port) < SIO_MINOR_PER_MAJOR;
}

// ---- streams ---------------------------------------------------------------

sio_stream_id_type stream_alloc() {
  zelt_pimutex_guard g(&g_lock);
  auto take = [](uint32_t s) {
    g_streams[s].in_use = 1;
    g_next_stream = (s + 1) % SIO_MAX_STREAM;
    return static_cast<sio_stream_id_type>(s);
  };
  for (uint32_t s = g_next_stream; s < SIO_MAX_STREAM; ++s)
    if (!g_streams[s].in_use) return take(s);
  for (uint32_t s = 0; s < g_next_stream; ++s)
    if (!g_streams[s].in_use) return take(s);
  return SIO_NO_STREAM_ID;
}

void stream_release(sio_stream_id_type stream) {
  const auto s = static_cast<uint16_t>(stream);
  if (s >= SIO_MAX_STREAM) ERR_FATAL_AT(kErrFile, __LINE__, s, 0, 0);
  zelt_pimutex_guard g(&g_lock);
  g_streams[s].in_use = 0;
  g_streams[s].port = SIO_PORT_NULL;
}

void stream_bind(sio_stream_id_type stream, sio_port_id_type port) {
  zelt_pimutex_guard g(&g_lock);
  g_streams[static_cast<uint16_t>(stream)].port = port;
}

// ---- open ------------------------------------------------------------------

enum class OpenKind { kData, kControl };

sio_stream_id_type open_common(sio_open_type *open, OpenKind kind) {
  const bool data = kind == OpenKind::kData;
  if (open == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
  sio_textlog_printf(g_log, data ? "+sio_open () - Port ID : 0x%08x"
                                 : "+sio_control_open () - Port ID : 0x%08x",
                     open->port_id);
  // A port id outside the table names no port: refuse it like an
  // unregistered one instead of stopping the system on a caller's number.
  if (!port_in_range(open->port_id)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: open of invalid port 0x%04x",
                open->port_id);
    open->port_id = SIO_PORT_NULL;
    return SIO_NO_STREAM_ID;
  }
  const sio_stream_id_type stream = stream_alloc();
  if (stream == SIO_NO_STREAM_ID) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: no free stream for port 0x%04x",
                open->port_id);
    return SIO_NO_STREAM_ID;
  }
  open->stream_id = stream;
  const bool has_rx = open->rx_queue != nullptr || open->rx_func_ptr != nullptr;
  const bool has_tx = open->tx_queue != nullptr;
  if (data) {
    if (open->stream_mode >= SIO_MAX_MODE)
      ERR_FATAL_AT(kErrFile, __LINE__, open->stream_mode, open->port_id, 0);
    if (!has_rx && !has_tx) ERR_FATAL_AT(kErrFile, __LINE__, open->port_id, 0, 0);
    open->stream_type = has_tx ? (has_rx ? SIO_STREAM_RX_TX : SIO_STREAM_TX_ONLY)
                               : SIO_STREAM_RX_ONLY;
  } else if (!has_tx || (open->rx_queue == nullptr && open->rx_func_ptr == nullptr)) {
    ERR_FATAL_AT(kErrFile, __LINE__, open->port_id, 0, 0);
  }
  const sio_driver_interface *iface = sio_port_to_driver(open->port_id);
  const sio_open_fn fn = data ? iface->open : iface->control_open;
  if (fn == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, open->port_id, 0, 0);
  if (fn(open) != 0) {
    stream_release(stream);
    open->port_id = SIO_PORT_NULL;
    return SIO_NO_STREAM_ID;
  }
  const sio_port_id_type port = open->port_id;
  stream_bind(stream, port);
  if (data) {
    sio_ioctl_param_type flow{};
    flow.flow.tx_flow = open->tx_flow;
    flow.flow.rx_flow = open->rx_flow;
    sio_ioctl(stream, SIO_IOCTL_SET_FLOW, &flow);
  }
  open->port_id = SIO_PORT_NULL;
  sio_textlog_printf(g_log,
                     data ? "-sio_open () - Port ID : 0x%08x, Stream ID : 0x%08x"
                          : "-sio_control_open () - Port ID : 0x%08x, Stream ID : 0x%08x",
                     port, static_cast<uint32_t>(stream));
  return stream;
}

void close_common(sio_stream_id_type stream, sio_vv_func_ptr_type close_done, OpenKind kind) {
  const bool data = kind == OpenKind::kData;
  zelt_pimutex_guard g(&g_lock);
  const sio_port_id_type port = sio_stream_to_port(stream);
  sio_textlog_printf(g_log,
                     data ? "+sio_close () - Port ID : 0x%08x, Stream ID : 0x%08x"
                          : "+sio_control_close () - Port ID : 0x%08x, Stream ID : 0x%08x",
                     port, static_cast<uint32_t>(static_cast<uint16_t>(stream)));
  const sio_driver_interface *iface = sio_port_to_driver(port);
  const sio_close_fn fn = data ? iface->close : iface->control_close;
  if (fn == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
  fn(stream, port, close_done);
  sio_textlog_printf(g_log,
                     data ? "-sio_close () - Port ID : 0x%08x, close fn: 0x%08x"
                          : "-sio_control_close () - Port ID : 0x%08x, close fn: 0x%08x",
                     port, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)));
  stream_release(stream);
}

void transmit_common(sio_stream_id_type stream, dsm_item_type *chain, OpenKind kind) {
  if (chain == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: null chain on stream %d", stream);
    return;
  }
  const sio_port_id_type port = sio_stream_to_port(stream);
  const sio_driver_interface *iface = sio_port_to_driver(port);
  const sio_transmit_fn fn = kind == OpenKind::kData ? iface->transmit : iface->control_transmit;
  if (fn == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
  fn(stream, port, chain);
}

void ioctl_common(sio_stream_id_type stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param,
                  OpenKind kind) {
  const sio_port_id_type port = sio_stream_to_port(stream);
  const sio_driver_interface *iface = sio_port_to_driver(port);
  const sio_ioctl_fn fn = kind == OpenKind::kData ? iface->ioctl : iface->control_ioctl;
  if (fn == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, cmd, 0);
  fn(stream, port, cmd, param);
}

}  // namespace

extern "C" {

void sio_driver_list_set(const sio_driver_init_func_type list[SIO_DRIVER_INIT_SLOTS]) {
  g_driver_list = list ? list : kOwnDriverList;
}

void sio_init(void) {
  if (g_lock_made) zelt_pimutex_destroy(&g_lock);
  if (zelt_pimutex_init(&g_lock) != ZELT_EOK) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
  g_lock_made = true;
  rdm_init();
  g_log = sio_textlog_create(kSioLogName, kSioLogBytes);
  {
    zelt_pimutex_guard g(&g_lock);
    g_streams = {};
    g_next_stream = 0;
    std::memset(g_majors, 0, sizeof g_majors);
    g_majors[SIO_MAJOR_NULL].iface = fill_defaults(sio_driver_interface{});
    g_majors[SIO_MAJOR_NULL].set = true;
    zelt_mem_clear(g_ports, sizeof g_ports);  // the table's pages stay untouched until a port registers
  }
  for (uint32_t slot = 0; slot < SIO_DRIVER_INIT_SLOTS; ++slot) {
    const sio_driver_init_func_type init = g_driver_list[slot];
    if (init == nullptr) continue;
    if (init(sio_register_device) == 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: driver init slot %u failed", slot);
  }
}

uint32_t sio_register_device(sio_device_registration_type *reg) {
  if (reg == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
  zelt_pimutex_guard g(&g_lock);
  const uint32_t major = SIO_PORT_MAJOR(reg->port_id);
  const uint32_t minor = SIO_PORT_MINOR(reg->port_id);
  if (major >= SIO_MAX_MAJOR || minor >= SIO_MINOR_PER_MAJOR)
    ERR_FATAL_AT(kErrFile, __LINE__, reg->port_id, major, minor);
  PortEntry &e = g_ports[major][minor];
  e.marker = SIO_PORT_REGISTERED_MARKER;
  e.reg = *reg;
  MajorInterface &m = g_majors[major];
  if (!m.set) {
    m.iface = fill_defaults(reg->driver_interface != nullptr ? *reg->driver_interface
                                                             : sio_driver_interface{});
    m.set = true;
  }
  e.iface = reg->active != 0 ? &m.iface : default_interface();
  return 1;
}

sio_stream_id_type sio_open(sio_open_type *open) { return open_common(open, OpenKind::kData); }

sio_stream_id_type sio_control_open(sio_open_type *open) {
  return open_common(open, OpenKind::kControl);
}

void sio_close(sio_stream_id_type stream, sio_vv_func_ptr_type close_done) {
  close_common(stream, close_done, OpenKind::kData);
}

void sio_control_close(sio_stream_id_type stream, sio_vv_func_ptr_type close_done) {
  close_common(stream, close_done, OpenKind::kControl);
}

void sio_transmit(sio_stream_id_type stream, dsm_item_type *chain) {
  transmit_common(stream, chain, OpenKind::kData);
}

void sio_control_transmit(sio_stream_id_type stream, dsm_item_type *chain) {
  transmit_common(stream, chain, OpenKind::kControl);
}

void sio_ioctl(sio_stream_id_type stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  ioctl_common(stream, cmd, param, OpenKind::kData);
}

void sio_ioctl_open_lines(sio_stream_id_type stream, sio_ioctl_callback_type dtr_cb) {
  for (sio_ioctl_cmd_type cmd : {SIO_IOCTL_RX_FLOW_ON, SIO_IOCTL_DCD_ON, SIO_IOCTL_DSR_ON, SIO_IOCTL_RI_OFF}) {
    sio_ioctl_param_type p{};
    sio_ioctl(stream, cmd, &p);
  }
  sio_ioctl_param_type p{};
  p.callback = dtr_cb;
  sio_ioctl(stream, SIO_IOCTL_DTR_CB_ON, &p);
}

void sio_control_ioctl(sio_stream_id_type stream, sio_ioctl_cmd_type cmd,
                       sio_ioctl_param_type *param) {
  ioctl_common(stream, cmd, param, OpenKind::kControl);
}

void sio_flush_tx(sio_stream_id_type stream, sio_vv_func_ptr_type flush_done) {
  const sio_port_id_type port = sio_stream_to_port(stream);
  const sio_driver_interface *iface = sio_port_to_driver(port);
  if (iface->flush_tx == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
  iface->flush_tx(stream, port, flush_done);
}

sio_port_id_type sio_stream_to_port(sio_stream_id_type stream) {
  const auto s = static_cast<uint16_t>(stream);
  if (s >= SIO_MAX_STREAM) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "sio: invalid stream id %d", stream);
    return SIO_PORT_NULL;
  }
  zelt_pimutex_guard g(&g_lock);
  if (!g_streams[s].in_use || g_streams[s].port == SIO_PORT_NULL) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "sio: stream %u is not bound", s);
    return SIO_PORT_NULL;
  }
  return g_streams[s].port;
}

const sio_driver_interface *sio_port_to_driver(sio_port_id_type port) {
  const uint32_t major = SIO_PORT_MAJOR(port);
  const uint32_t minor = SIO_PORT_MINOR(port);
  if (major >= SIO_MAX_MAJOR || minor >= SIO_MINOR_PER_MAJOR)
    ERR_FATAL_AT(kErrFile, __LINE__, port, major, minor);
  zelt_pimutex_guard g(&g_lock);
  const PortEntry &e = g_ports[major][minor];
  if (e.marker != SIO_PORT_REGISTERED_MARKER) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "sio: port 0x%04x is not registered", port);
    return default_interface();
  }
  if (e.iface == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
  return e.iface;
}

uint32_t sio_placeholder_dev_init(sio_register_device_func_type register_fn) {
  static sio_driver_interface null_ops{};
  sio_device_registration_type reg{};
  reg.port_id = SIO_PORT_PLACEHOLDER;
  reg.inactive = 1;
  reg.active = 0;
  reg.driver_interface = &null_ops;
  return register_fn(&reg);
}

uint32_t sio_log_read(char *buf, uint32_t size) { return sio_textlog_read(g_log, buf, size); }

}  // extern "C"
