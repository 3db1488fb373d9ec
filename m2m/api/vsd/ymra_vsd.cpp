// The maker's VSD API (ymra_vsd.h): one handle per virtual serial device
// over the driver's AT-engine end. The handle list guards the list itself;
// a handle's configuration is changed only by its owner's calls, and the
// driver's calls it makes take the device's own locks.
#include "ymra_vsd.h"

#include <cstring>

#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

constexpr const char *kFile = "ymra_vsd";

struct ymra_vsd_record {
  uint8_t device;
  YMRA_VSD_CFG cfg;
};

YMRA_HANDLE_LIST *g_list = nullptr;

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
    case YMRA_VSD_IOCTL_GET_PORT_STATE:
    case YMRA_VSD_IOCTL_PORT_REQ_1:
    case YMRA_VSD_IOCTL_PORT_REQ_2:
    case YMRA_VSD_IOCTL_PORT_REQ_3:
      trace(__LINE__, "ymra_vsd_ioctl: request %d needs the modem's port service (device %d)", request, dev);
      return -1;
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
