// The maker's VSD API (ymra_vsd.h): one handle per virtual serial device
// over the driver's AT-engine end. The handle list guards the list itself;
// a handle's configuration is changed only by its owner's calls, and the
// driver's calls it makes take the device's own locks.
//
// Requests 12, 13, 15 and 16 ask the modem's data-port service about the
// modem data port bound to the device (the data-service bridge's channel
// that holds the device's port): 12 its state, 13 open it, 15 hold its
// data, 16 close it. The service's client is made on first use and kept.
#include "ymra_vsd.h"

#include <cstring>

#include "bxp_client.h"
#include "dport_service_v01.h"
#include "zelt.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "ymra_vsd";
constexpr uint32_t kPortServiceWaitMs = 1000;

struct ymra_vsd_record {
  uint8_t device;
  YMRA_VSD_CFG cfg;
};

YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });

int compare(void *key, void *item) { return key == item ? 0 : 1; }
void destroy(void *item) { ymra_os_free(item); }
YMRA_LIST_CALLBACKS g_callbacks = {compare, destroy};

void trace(int line, const char *fmt, uint32_t a, uint32_t b) {
  ymra_trace_log(kFile, line, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, fmt, a, b);
}

ymra_vsd_record *listed(YMRA_VSD_HANDLE h) {
  auto *r = reinterpret_cast<ymra_vsd_record *>(h);
  if (r == nullptr || g_list == nullptr || ymra_FindHandleInList(g_list, r) < 0) return nullptr;
  return r;
}

bool device_taken(uint8_t device) {
  if (g_list == nullptr) return false;
  for (int i = 0; i < ymra_GetListCount(g_list); i++) {
    auto *r = static_cast<ymra_vsd_record *>(ymra_GetItemFromList(g_list, i));
    if (r && r->device == device) return true;
  }
  return false;
}

// The data-port service's client (made once, under the lock).
bxp_client_handle port_client() {
  static zelt_lazy_pimutex lock;
  static bxp_client_handle h = 0;
  zelt_pimutex_guard g(lock.get());
  if (!h && bxp_client_init_wait(dport_get_service_object_v01(), 0, nullptr, nullptr, nullptr, kPortServiceWaitMs,
                                 &h) != BXP_NO_ERR)
    h = 0;
  return h;
}

// The modem data port bound to the device and the service's client; false
// (traced) when the bridge binds no port or the service is not there.
bool ask_target(uint8_t dev, uint32_t &port, bxp_client_handle &h) {
  sio_port_id_type p = 0;
  port = m2m_vsd_vsd2smd(dev, &p) ? p : 0;
  h = port ? port_client() : 0;
  if (!h) trace(__LINE__, "ymra_vsd_ioctl: device %d has no modem port (%x) to ask", dev, port);
  return h != 0;
}

// Request 12: the bound port's state (0, 1 or 3) into *state.
int port_state(uint8_t dev, uint8_t *state) {
  uint32_t port = 0;
  bxp_client_handle h = 0;
  if (!ask_target(dev, port, h)) return -1;
  dport_get_state_req_msg_v01 q{port};
  dport_get_state_resp_msg_v01 r{};
  if (bxp_client_send_msg_sync(h, DPORT_GET_STATE_REQ_V01, &q, sizeof q, &r, sizeof r, kPortServiceWaitMs) !=
          BXP_NO_ERR ||
      r.resp.result != 0 || !r.state_valid) {
    trace(__LINE__, "ymra_vsd_ioctl: state of modem port %x not read (%d)", port, r.resp.error);
    return -1;
  }
  *state = r.state;
  return 0;
}

// Requests 13, 15, 16: one port request about the bound port.
int port_request(uint8_t dev, uint8_t request) {
  uint32_t port = 0;
  bxp_client_handle h = 0;
  if (!ask_target(dev, port, h)) return -1;
  dport_port_req_msg_v01 q{port, request};
  dport_port_resp_msg_v01 r{};
  if (bxp_client_send_msg_sync(h, DPORT_PORT_REQ_V01, &q, sizeof q, &r, sizeof r, kPortServiceWaitMs) !=
          BXP_NO_ERR ||
      r.resp.result != 0) {
    trace(__LINE__, "ymra_vsd_ioctl: request %d on modem port %x refused", request, port);
    return -1;
  }
  return 0;
}

bool needs_argument(uint32_t request) {
  return request <= YMRA_VSD_IOCTL_GET_PORT_STATE || request == YMRA_VSD_IOCTL_DTR ||
         request == YMRA_VSD_IOCTL_SET_FOURTH_CB;
}

template <typename T>
void put(void *argument, const T &value) {
  std::memcpy(argument, &value, sizeof value);
}

uint8_t byte_at(const void *argument) { return *static_cast<const uint8_t *>(argument); }

// One request on a listed handle: 0 or -1.
int run(ymra_vsd_record &r, uint32_t request, void *argument, uint32_t link_word) {
  const uint8_t dev = r.device;
  switch (request) {
    case YMRA_VSD_IOCTL_SET_CFG: std::memcpy(&r.cfg, argument, sizeof r.cfg); return 0;
    case YMRA_VSD_IOCTL_GET_CFG: std::memcpy(argument, &r.cfg, sizeof r.cfg); return 0;
    case YMRA_VSD_IOCTL_SET_TX_CB: {
      const auto cb = reinterpret_cast<m2m_vsd_tx_cb_type>(argument);
      if (!m2m_vsd_register_tx_cb(dev, cb)) return -1;
      r.cfg.tx_cb = cb;
      return 0;
    }
    case YMRA_VSD_IOCTL_GET_TX_CB: put(argument, r.cfg.tx_cb); return 0;
    case YMRA_VSD_IOCTL_SET_CHANNEL_CB: {
      const auto cb = reinterpret_cast<vsd_data_handler_type>(argument);
      if (VSD_Bind_Channel_Handler(dev, cb) < 0) return -1;
      r.cfg.channel_cb = cb;
      return 0;
    }
    case YMRA_VSD_IOCTL_GET_CHANNEL_CB: put(argument, r.cfg.channel_cb); return 0;
    case YMRA_VSD_IOCTL_LINK: {
      const uint8_t selector = byte_at(argument);
      if (!m2m_vsd_link_phy_dev(dev, m2m_vsd_link_selector_to_port(selector), link_word)) return -1;
      r.cfg.link_selector = selector;
      return 0;
    }
    case YMRA_VSD_IOCTL_GET_LINK: put(argument, r.cfg.link_selector); return 0;
    case YMRA_VSD_IOCTL_SET_THIRD_CB: r.cfg.third_cb = reinterpret_cast<YMRA_VSD_CB>(argument); return 0;
    case YMRA_VSD_IOCTL_GET_THIRD_CB: put(argument, r.cfg.third_cb); return 0;
    case YMRA_VSD_IOCTL_SET_FLOWCTRL: {
      const uint8_t value = byte_at(argument);
      if (!m2m_vsd_set_flowctrl(dev, value)) return -1;
      r.cfg.flow_control = value;
      return 0;
    }
    case YMRA_VSD_IOCTL_GET_FLOWCTRL: put(argument, r.cfg.flow_control); return 0;
    case YMRA_VSD_IOCTL_GET_PORT_STATE: return port_state(dev, static_cast<uint8_t *>(argument));
    case YMRA_VSD_IOCTL_PORT_REQ_1: return port_request(dev, DPORT_REQ_OPEN_V01);
    case YMRA_VSD_IOCTL_PORT_REQ_2: return port_request(dev, DPORT_REQ_HOLD_V01);
    case YMRA_VSD_IOCTL_PORT_REQ_3: return port_request(dev, DPORT_REQ_CLOSE_V01);
    case YMRA_VSD_IOCTL_SET_IOCTL_IND_CB: {
      const auto cb = reinterpret_cast<m2m_vsd_ioctl_ind_cb_type>(argument);
      if (!m2m_vsd_register_ioctl_ind_cb(dev, cb)) return -1;
      r.cfg.ioctl_ind_cb = cb;
      return 0;
    }
    case YMRA_VSD_IOCTL_DTR: m2m_vsd_rx_dtr_ind(dev, byte_at(argument)); return 0;
    case YMRA_VSD_IOCTL_SET_FOURTH_CB: r.cfg.fourth_cb = reinterpret_cast<YMRA_VSD_CB>(argument); return 0;
    default: return -1;
  }
}

}  // namespace

extern "C" {

YMRA_VSD_HANDLE ymra_vsd_init(uint8_t device) {
  if (device >= M2M_VSD_DEV_COUNT) {
    trace(__LINE__, "ymra_vsd_init: no device %d", device, 0);
    return nullptr;
  }
  if (device_taken(device)) {
    trace(__LINE__, "ymra_vsd_init: device %d has a handle", device, 0);
    return nullptr;
  }
  auto *r = static_cast<ymra_vsd_record *>(ymra_os_calloc(sizeof(ymra_vsd_record)));
  if (r == nullptr) {
    trace(__LINE__, "ymra_vsd_init: no memory for device %d", device, 0);
    return nullptr;
  }
  r->device = device;
  if (ymra_AddHandleIntoList(&g_list, &g_callbacks, r) != 1) {
    trace(__LINE__, "ymra_vsd_init: handle of device %d not listed", device, 0);
    ymra_os_free(r);
    return nullptr;
  }
  return reinterpret_cast<YMRA_VSD_HANDLE>(r);
}

int ymra_vsd_deinit(YMRA_VSD_HANDLE handle) {
  ymra_vsd_record *r = listed(handle);
  if (r == nullptr) return -1;
  const int at = ymra_FindHandleInList(g_list, r);
  return at >= 0 && ymra_DeleteItemFromList(g_list, at) >= 0 ? 0 : -1;
}

int ymra_vsd_ioctl(YMRA_VSD_HANDLE handle, uint32_t request, void *argument, uint32_t link_word) {
  ymra_vsd_record *r = listed(handle);
  if (r == nullptr || request >= YMRA_VSD_IOCTL_COUNT || (argument == nullptr && needs_argument(request))) {
    trace(__LINE__, "ymra_vsd_ioctl: request %d refused", request, 0);
    return -1;
  }
  const int rc = run(*r, request, argument, link_word);
  if (rc != 0) trace(__LINE__, "ymra_vsd_ioctl: request %d failed on device %d", request, r->device);
  return rc;
}

uint32_t ymra_vsd_reserve(YMRA_VSD_HANDLE handle, uint32_t bytes) {
  ymra_vsd_record *r = listed(handle);
  if (r == nullptr) return 0;
  const uint32_t free_bytes = m2m_vsd_get_pool_free_size(r->device);
  return m2m_vsd_reserve_pool_space(r->device, bytes < free_bytes ? bytes : free_bytes);
}

}  // extern "C"
