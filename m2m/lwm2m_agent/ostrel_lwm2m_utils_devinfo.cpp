// Device information and host-device data in NV (ostrel_lwm2m_devinfo.h),
// and the module identity text of the LWM2M client.
//
// Handles: each agent task keeps an information handle (kind 0), an NV
// handle (kind 3) and its NV event group (kind 4, bit 0x02). The NV
// callback runs in the messaging client's context: it stores the answer in
// the task's NV data set (under the task table's mutex) and sets the bit;
// one NV request per task is in flight at a time.
#include "ostrel_lwm2m_devinfo.h"

#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_info.h"
#include "ymra_nv.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils";
constexpr uint32_t kShortRetries = 4;
constexpr uint32_t kShortWaitS = 2, kLongWaitS = 30;
constexpr uint32_t kMsisdnKeepAgent1 = 10, kMsisdnKeep = 25;
constexpr size_t kTidChars = 34;
constexpr size_t kIdentityBytes = 36;

// The agent's selectors onto the information service's items (-1 none).
constexpr int32_t kInfoItem[LWM2M_INFO_SELECTORS] = {
    YMRA_INFO_IMEI,         YMRA_INFO_REVISION,   YMRA_INFO_SW_VERSION,   YMRA_INFO_MANUFACTURER,
    YMRA_INFO_MODEL,        YMRA_INFO_HW_CONFIG,  YMRA_INFO_MSISDN,       YMRA_INFO_IMSI,
    YMRA_INFO_IMEISV,       -1,                   YMRA_INFO_SMSS,         YMRA_INFO_SECONDARY_ID,
    YMRA_INFO_ICCID,        YMRA_INFO_FACTORY_IMEI, YMRA_INFO_SW_VERSION,
};

YMRA_INFO_HANDLE *info_of(uintptr_t task) {
  return reinterpret_cast<YMRA_INFO_HANDLE *>(ostrel_lwm2m_get_task_data(task, LWM2M_H_INFO));
}

// One read of selector 6 with the handle: 0, -1 (empty or does not fit), -2.
int32_t msisdn_once(YMRA_INFO_HANDLE *h, char *out, uint32_t size) {
  char *text = nullptr;
  if (ymra_info_get(h, YMRA_INFO_MSISDN, &text) != 1) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_msisdn ERROR!");
    return -2;
  }
  if (!text) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_msisdn fails! NULL DATA");
    return -2;
  }
  const size_t n = std::strlen(text);
  const size_t keep = ostrel_lwm2m_get_agent_id(0) == 1 ? kMsisdnKeepAgent1 : kMsisdnKeep;
  const size_t from = n > keep ? n - keep : 0;
  if (n == 0 || n - from >= size) {
    LWM2M_LOG(3u, "ostrel_lwm2m_utils_get_msisdn got tmpLen %d!", (int)n);
    return -1;
  }
  std::memcpy(out, text + from, n - from);
  out[n - from] = 0;
  return 0;
}

int32_t plain_getter(const char *name, char *out, uint32_t size, uint32_t selector) {
  if (!out) {
    LWM2M_ERROR("%s fails! INVALID ARGS", name);
    return -2;
  }
  const int32_t rc = ostrel_lwm2m_utils_get_info(out, size, selector, nullptr);
  if (rc != 0) LWM2M_ERROR("%s fails!", name);
  return rc;
}

// The NV handle of the calling task and the item's size (mode 1), opened
// for this call when missing (owned set); mode 0 releases what mode 1 made.
int32_t ostrel_lwm2m_utils_nv_handle(uint32_t mode, YMRA_NV_HANDLE **out, uint32_t *size, uint8_t *owned,
                                     uint32_t item) {
  if (!owned) {
    LWM2M_ERROR("Invalid argument");
    return -2;
  }
  if (mode == 0) {
    if (*owned && ostrel_lwm2m_utils_nv_deinit() != 0) {
      LWM2M_ERROR("Failed deinitializing nv handler");
      return -1;
    }
    return 0;
  }
  if (!out || !size) {
    LWM2M_ERROR("Invalid argument(s)");
    return -2;
  }
  *owned = 0;
  if (!ostrel_lwm2m_get_task_data(0, LWM2M_H_NV)) {
    if (ostrel_lwm2m_utils_nv_init() != 0) {
      LWM2M_ERROR("Failed setting up nv handle");
      return -1;
    }
    *owned = 1;
  }
  *out = reinterpret_cast<YMRA_NV_HANDLE *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NV));
  *size = ymra_nv_select(*out, item);
  return *out ? 0 : -1;
}

void nv_event_cb(YMRA_NV_HANDLE *handle, uint32_t event, uint32_t, void *record, void *user) {
  auto *slot = static_cast<LwM2MTaskEntry *>(user);
  if (!slot) {
    LWM2M_ERROR("Error updating NV Data %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return;
  }
  if (event == YMRA_NV_EV_READ && record) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    if (r->item == LWM2M_NV_HOST_DEV_ITEM || r->item == LWM2M_NV_HOST_DEV_SECTIONS_ITEM) {
      if (r->success && r->data) updateTaskNVData(slot->taskHandle, reinterpret_cast<const char *>(r->data), r->length);
      setTaskNVLastResult(slot->taskHandle, r->success ? 0 : -1);
    }
  } else if (event == YMRA_NV_EV_WRITE && record) {
    const auto *w = static_cast<const YMRA_NV_WRITE_EVENT *>(record);
    if (w->item == LWM2M_NV_HOST_DEV_ITEM || w->item == LWM2M_NV_HOST_DEV_SECTIONS_ITEM)
      setTaskNVLastResult(slot->taskHandle, w->success ? 0 : -1);
  }
  ostrel_lwm2m_utils_os_ev_set(reinterpret_cast<YMRA_OS_EV_HANDLE>(slot->lwm2mHandles[LWM2M_H_NV_EV]),
                               LWM2M_SIGNAL_MASK_NV);
}

// A read or write of a whole item on the calling task: 0, -1 or -2.
int32_t nv_transfer(bool write, uint8_t **buffer, const uint8_t *source, uint32_t item, uint8_t classify) {
  if (write ? !source : !buffer) {
    LWM2M_ERROR("Invalid argument");
    return classify ? -1 : -2;
  }
  YMRA_NV_HANDLE *h = nullptr;
  uint32_t size = 0;
  uint8_t owned = 0;
  if (ostrel_lwm2m_utils_nv_handle(1, &h, &size, &owned, item) != 0) {
    LWM2M_ERROR("Failed getting a valid Nv handle");
    return classify ? ostrel_lwm2m_utils_classify_result(-1) : -1;
  }
  int32_t rc = -1;
  auto *g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NV_EV));
  if (size == 0) {
    LWM2M_ERROR("Invalid nv Item %d size %d", (int)item, (int)size);
  } else if (!write) {
    if (*buffer) ymra_os_free(*buffer);
    *buffer = static_cast<uint8_t *>(ymra_os_calloc(size + 1));
    auto *work = static_cast<uint8_t *>(ymra_os_calloc(size));
    uint32_t got = 0;
    int32_t last = -1;
    setTaskNVLastResult(0, -1);
    if (!*buffer || !work) {
      rc = -1;
    } else if (ymra_nv_read(h, item, size, work) != 1) {
      LWM2M_ERROR("nv read error");
    } else if (ostrel_lwm2m_utils_os_ev_wait(g, LWM2M_SIGNAL_MASK_NV, &got) == 0 && getTaskNVLastResult(0, &last) == 0 &&
               last == 0) {
      rc = getTaskNVData(0, reinterpret_cast<char *>(*buffer)) == 0 ? 0 : -1;
    }
    ymra_os_free(work);
  } else {
    uint32_t got = 0;
    int32_t last = -1;
    setTaskNVLastResult(0, -1);
    if (ymra_nv_write(h, item, size, source) != 1) {
      LWM2M_ERROR("nv write error");
    } else if (ostrel_lwm2m_utils_os_ev_wait(g, LWM2M_SIGNAL_MASK_NV, &got) == 0 && getTaskNVLastResult(0, &last) == 0) {
      rc = last == 0 ? 0 : -1;
    }
  }
  if (ostrel_lwm2m_utils_nv_handle(0, nullptr, nullptr, &owned, item) != 0)
    LWM2M_LOG(3u, "Failed deinitializing the nv item handler");
  if (rc != 0) LWM2M_ERROR(write ? "Failed set host dev info. ERR %d" : "Failed get host dev info. ERR %d", (int)rc);
  return classify ? ostrel_lwm2m_utils_classify_result(rc) : rc;
}

// Where a host-device field lies: its item and offset.
bool field_of(uint32_t instance, uint32_t kind, uint32_t *item, uint32_t *offset) {
  if (instance > 2 || kind > 3) return false;
  *item = kind == 0 ? LWM2M_NV_HOST_DEV_ITEM : LWM2M_NV_HOST_DEV_SECTIONS_ITEM;
  *offset = (kind == 0 ? 0 : LWM2M_HOST_DEV_SECTION_STRIDE * (kind - 1)) + instance * LWM2M_HOST_DEV_FIELD_BYTES;
  return true;
}

uint32_t item_size(uint32_t item) {
  YMRA_NV_HANDLE *h = nullptr;
  uint32_t size = 0;
  uint8_t owned = 0;
  if (ostrel_lwm2m_utils_nv_handle(1, &h, &size, &owned, item) != 0) return 0;
  ostrel_lwm2m_utils_nv_handle(0, nullptr, nullptr, &owned, item);
  return size;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_get_info(char *out, uint32_t size, uint32_t selector, const uintptr_t *task) {
  if (!out || size == 0 || selector >= LWM2M_INFO_SELECTORS || kInfoItem[selector] < 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_info(%d) fails! INVALID ARGS", (int)selector);
    return -2;
  }
  YMRA_INFO_HANDLE *h = info_of(task ? *task : 0);
  if (!h) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_info(%d) fails! INVALID HANDLE", (int)selector);
    return -1;
  }
  char *text = nullptr;
  const int rc = ymra_info_get(h, uint32_t(kInfoItem[selector]), &text);
  if (rc != 1 || !text) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_info(%d) fails! ERR %d. PTR %s", (int)selector, rc, text ? "OK" : "NOK");
    return -1;
  }
  if (std::strlen(text) >= size) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_info(%d) fails! LEN ERROR ", (int)selector);
    return -1;
  }
  std::snprintf(out, size, "%s", text);
  return 0;
}

int32_t ostrel_lwm2m_utils_get_imei(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_imei", out, size, 0);
}
int32_t ostrel_lwm2m_utils_get_fw_version(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_fw_version", out, size, 1);
}
int32_t ostrel_lwm2m_utils_get_sw_version(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_sw_version", out, size, 2);
}
int32_t ostrel_lwm2m_utils_get_manufacturer(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_manufacturer", out, size, 3);
}
int32_t ostrel_lwm2m_utils_get_model(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_model", out, size, 4);
}
int32_t ostrel_lwm2m_utils_get_hw_version(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_hw_version", out, size, 5);
}
int32_t ostrel_lwm2m_utils_get_imsi(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_imsi", out, size, 7);
}
int32_t ostrel_lwm2m_utils_get_factory_imei(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_factory_imei", out, size, 13);
}
int32_t ostrel_lwm2m_utils_get_fw_version_ext(char *out, uint32_t size) {
  return plain_getter("ostrel_lwm2m_utils_get_sw_version", out, size, 14);
}
int32_t ostrel_lwm2m_utils_get_iccid(char *out) {
  return plain_getter("ostrel_lwm2m_utils_get_iccid", out, LWM2M_ICCID_BYTES, 12);
}

int32_t ostrel_lwm2m_utils_get_smss(const uintptr_t *task, char *out, uint32_t size) {
  if (!out) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_smss fails! INVALID ARGS");
    return -2;
  }
  const int32_t rc = ostrel_lwm2m_utils_get_info(out, size, 10, task);
  if (rc != 0) LWM2M_ERROR("ostrel_lwm2m_utils_get_smss fails!");
  return rc;
}

int32_t ostrel_lwm2m_utils_get_smss_value(const uintptr_t *task, uint32_t *out) {
  if (!out) {
    LWM2M_ERROR("Invalid argument");
    return -2;
  }
  char text[4] = {};
  if (ostrel_lwm2m_utils_get_smss(task, text, sizeof text) != 0) {
    LWM2M_ERROR("Error retrieving SMSS");
    return -1;
  }
  const size_t n = std::strlen(text);
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') {
      LWM2M_ERROR("Error retrieving SMSS, not valid string");
      return -1;
    }
    v = v * 10 + uint32_t(text[i] - '0');
  }
  if (n < 1 || n > 3) {
    LWM2M_ERROR("Error retrieving SMSS, not valid string");
    return -1;
  }
  *out = v;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_svn(char *out, uint32_t size) {
  if (!out || size < 3) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_svn fails! INVALID ARGS");
    return -2;
  }
  const int32_t rc = ostrel_lwm2m_utils_get_info(out, size, 8, nullptr);
  if (rc != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_svn fails!");
    return rc;
  }
  const size_t n = std::strlen(out);
  if (n == 0) {
    std::snprintf(out, size, "0");
  } else if (n == 1) {
    const char c = out[0];
    out[0] = '0';
    out[1] = c;
    out[2] = 0;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_get_tid_type(int32_t *out) {
  if (!out) return -2;
  char text[kTidChars + 2] = {};
  if (ostrel_lwm2m_utils_get_info(text, kTidChars + 1, 11, nullptr) != 0) return -1;
  const char c = text[kTidChars - 1];
  if (c != '0' && c != '1') {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_tid_type wrong tid_type %c", c ? c : '?');
    return -1;
  }
  *out = c - '0';
  return 0;
}

int32_t ostrel_lwm2m_utils_get_tid_value(char *out, uint32_t size) {
  if (!out || size != LWM2M_TID_VALUE_BYTES) return -2;
  char text[kTidChars + 2] = {};
  if (ostrel_lwm2m_utils_get_info(text, kTidChars + 1, 11, nullptr) != 0) return -1;
  std::memcpy(out, text, LWM2M_TID_VALUE_BYTES - 1);
  out[LWM2M_TID_VALUE_BYTES - 1] = 0;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_msisdn(char *out, uint32_t size, uint8_t retry) {
  if (!out || size == 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_msisdn fails! INVALID ARGS");
    return -2;
  }
  YMRA_INFO_HANDLE *h = info_of(0);
  bool own = false;
  if (!h) {
    if (ymra_info_init(&h) != 1 || !h) {
      LWM2M_ERROR("ostrel_lwm2m_utils_info_init failed");
      h = nullptr;
    } else {
      own = true;
    }
  }
  int32_t rc = -2;
  if (!h) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_msisdn fails! INVALID HANDLE");
  } else {
    uint32_t waited_ms = 0;
    for (uint32_t attempt = 0;; attempt++) {
      rc = msisdn_once(h, out, size);
      if (rc == 0 || !retry) break;
      const uint32_t wait_s = attempt + 1 <= kShortRetries ? kShortWaitS : kLongWaitS;
      if (waited_ms + wait_s * 1000u > LWM2M_MSISDN_WAIT_MAX_MS) {
        rc = -1;
        break;
      }
      LWM2M_LOG(3u, "Waiting msisdn info retry nr %d. Now wait %ld secs.", (int)(attempt + 1), (long)wait_s);
      ymra_os_taskSleep(ymra_os_ms2ticks(wait_s * 1000u));
      waited_ms += wait_s * 1000u;
    }
  }
  if (own && ymra_info_deinit(h) != 1) LWM2M_ERROR("ymra_info_deinit failed!");
  return rc;
}

int32_t ostrel_lwm2m_utils_info_init(void) {
  if (info_of(0)) return 0;
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1) {
    LWM2M_ERROR("ostrel_lwm2m_utils_info_init failed");
    return -1;
  }
  if (!h) {
    LWM2M_ERROR("ostrel_lwm2m_utils_info_init failed - Not well initialized");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_INFO, reinterpret_cast<uintptr_t>(h)) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_info_init failed - Not able to store handle value");
    if (ymra_info_deinit(h) != 1) LWM2M_LOG(3u, "ostrel_lwm2m_utils_info_deinit failed!");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_nv_init(void) {
  if (ostrel_lwm2m_get_task_data(0, LWM2M_H_NV) && ostrel_lwm2m_get_task_data(0, LWM2M_H_NV_EV)) return 0;
  LwM2MTaskEntry *slot = getTaskEntry(0);
  if (!slot) {
    LWM2M_ERROR("ostrel_lwm2m_utils_nv_init failed - NULL data ptr");
    return -1;
  }
  if (!ostrel_lwm2m_get_task_data(0, LWM2M_H_NV)) {
    YMRA_NV_HANDLE *h = nullptr;
    if (ymra_nv_init(&h, nv_event_cb, slot) != 1) {
      LWM2M_ERROR("ymra_nv_init failed");
      return -1;
    }
    if (!h) {
      LWM2M_ERROR("ymra_nv_init failed - Not well initialized");
      return -1;
    }
    if (setTaskLwm2mHandle(0, LWM2M_H_NV, reinterpret_cast<uintptr_t>(h)) != 0) {
      LWM2M_ERROR("ostrel_lwm2m_utils_nv_init failed - Not able to store handle value");
      if (ymra_nv_deinit(h) != 1) LWM2M_LOG(3u, "ymra_nv_deinit deinit failed!");
      return -1;
    }
  }
  if (!ostrel_lwm2m_get_task_data(0, LWM2M_H_NV_EV)) {
    YMRA_OS_EV_HANDLE g = nullptr;
    if (ostrel_lwm2m_utils_os_ev_init(&g) != 0 ||
        setTaskLwm2mHandle(0, LWM2M_H_NV_EV, reinterpret_cast<uintptr_t>(g)) != 0) {
      LWM2M_ERROR("nvOS init failed - Not able to store handle value");
      if (g) ostrel_lwm2m_utils_os_ev_deinit(g);
      return -1;
    }
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_nv_deinit(void) {
  int32_t rc = 0;
  if (auto *h = reinterpret_cast<YMRA_NV_HANDLE *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NV))) {
    if (ymra_nv_deinit(h) != 1) {
      LWM2M_ERROR("ymra_nv_deinit deinit failed!");
      rc = -1;
    } else if (setTaskLwm2mHandle(0, LWM2M_H_NV, 0) != 0) {
      LWM2M_ERROR("nv deinit failed - not able to reset stored handle value");
      rc = -1;
    }
  }
  if (auto g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_NV_EV))) {
    if (ostrel_lwm2m_utils_os_ev_deinit(g) != 0) {
      LWM2M_ERROR("nvOS deinit failed!");
      rc = -1;
    } else if (setTaskLwm2mHandle(0, LWM2M_H_NV_EV, 0) != 0) {
      LWM2M_ERROR("nvOS deinit failed - not able to reset stored handle value");
      rc = -1;
    }
  }
  return rc;
}

int32_t ostrel_lwm2m_utils_nv_item_read(uint8_t **buffer, uint32_t item, uint8_t classify) {
  return nv_transfer(false, buffer, nullptr, item, classify);
}

int32_t ostrel_lwm2m_utils_nv_item_write(const uint8_t *buffer, uint32_t item, uint8_t classify) {
  return nv_transfer(true, nullptr, buffer, item, classify);
}

int32_t ostrel_lwm2m_utils_host_dev_info_read(char *out, uint32_t instance, uint32_t kind) {
  uint32_t item = 0, offset = 0;
  if (!out || !field_of(instance, kind, &item, &offset)) return -1;
  uint8_t *data = nullptr;
  const int32_t rc = ostrel_lwm2m_utils_nv_item_read(&data, item, 0);
  const uint32_t size = rc == 0 ? item_size(item) : 0;
  if (rc != 0 || size == 0 || offset >= size) {
    if (item == LWM2M_NV_HOST_DEV_SECTIONS_ITEM) LWM2M_ERROR("ymra_nv_read error %d SECTION %d", (int)rc, (int)kind - 1);
    else LWM2M_ERROR("ymra_nv_read error %d", (int)rc);
    ymra_os_free(data);
    return -1;
  }
  const uint32_t n = size - offset < LWM2M_HOST_DEV_FIELD_BYTES ? size - offset : LWM2M_HOST_DEV_FIELD_BYTES;
  std::memcpy(out, data + offset, n);
  out[n] = 0;
  ymra_os_free(data);
  return 0;
}

int32_t ostrel_lwm2m_utils_host_dev_info_write(const char *text, uint32_t instance, uint32_t kind) {
  uint32_t item = 0, offset = 0;
  if (instance > 2) {
    LWM2M_ERROR("ymra_nv_write error %d - invalid instance %d", -1, (int)instance);
    return -1;
  }
  if (!text || !field_of(instance, kind, &item, &offset)) return -1;
  uint8_t *data = nullptr;
  int32_t rc = ostrel_lwm2m_utils_nv_item_read(&data, item, 0);
  const uint32_t size = rc == 0 ? item_size(item) : 0;
  if (rc != 0 || offset + LWM2M_HOST_DEV_FIELD_BYTES > size) {
    rc = -1;
  } else {
    std::memset(data + offset, 0, LWM2M_HOST_DEV_FIELD_BYTES);
    std::memcpy(data + offset, text, strnlen(text, LWM2M_HOST_DEV_FIELD_BYTES - 1));
    rc = ostrel_lwm2m_utils_nv_item_write(data, item, 0);
  }
  if (rc != 0) {
    if (item == LWM2M_NV_HOST_DEV_SECTIONS_ITEM) LWM2M_ERROR("ymra_nv_write error %d SECTION %d", (int)rc, (int)kind - 1);
    else LWM2M_ERROR("ymra_nv_write error %d", (int)rc);
  }
  ymra_os_free(data);
  return rc == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_classify_result(int32_t result) {
  switch (result) {
    case 0: return 1;
    case -1:
    case -5: return 0;
    case -2: return -1;
    case -3: return -2;
    default: LWM2M_LOG(3u, "Unclassified error: %d", (int)result); return 0;
  }
}

const char *lwm2m_device_identity(void) {
  static char identity[kIdentityBytes];
  std::memset(identity, 0, sizeof identity);
  int32_t type = 0;
  if (ostrel_lwm2m_utils_get_tid_type(&type) == 0 && type != 0)
    return ostrel_lwm2m_utils_get_tid_value(identity, LWM2M_TID_VALUE_BYTES) == 0 ? identity : nullptr;
  auto *block = static_cast<char *>(ymra_os_malloc(16));
  if (!block) return nullptr;
  std::memset(block, 0, 16);
  uint32_t size = 0;
  auto *item3 = static_cast<uint8_t *>(ymra_devdata_item_alloc(3, &size));
  if (!item3 || ymra_devdata_item_read(3, item3, size) != 0) {
    if (item3) ymra_devdata_item_free(item3);
    ymra_os_free(block);
    return nullptr;
  }
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) == 1) {
    char *text = nullptr;
    if (ymra_info_get(h, YMRA_INFO_FACTORY_IMEI, &text) == 1 && text) std::snprintf(block, 16, "%s", text);
    ymra_info_deinit(h);
  }
  const char *formatted = ymra_identity_format(block, item3);
  const char *result = nullptr;
  if (formatted) {
    std::snprintf(identity, sizeof identity, "%s", formatted);
    result = identity;
  }
  ymra_devdata_item_free(item3);
  ymra_os_free(block);
  return result;
}

}  // extern "C"
