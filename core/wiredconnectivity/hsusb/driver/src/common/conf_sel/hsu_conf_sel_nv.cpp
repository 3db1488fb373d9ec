// The USB stack's 24 configuration items: item files under
// "/nv/item_files/hsusb/", read once at start into memory, and the list
// file the backup tools read ("/nv/item_files/conf/hsusb0.conf").
//
// The table is written only by the start (hsu_conf_sel_nv_read_all and the
// composition write-back), before the stack thread runs; afterwards every
// reader sees fixed values without a lock.
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "err.h"
#include "hsu_conf_sel.h"

namespace {

constexpr uint32_t kItemWriteFlags = EFS_O_AUTODIR | EFS_O_CREAT;                // 0x80040
constexpr uint32_t kListWriteFlags = EFS_O_AUTODIR | EFS_O_CREAT | EFS_O_RDWR;  // 0x80042
constexpr uint32_t kFileMode = 0777;
constexpr uint32_t kListBufferBytes = 1024;
constexpr const char *kListDir = "/nv/item_files/conf/hsusb";

#define ITEM(id, name, size, def) {id, HSU_NV_DIR name, def, HSU_NV_UNREAD, size}

hsu_conf_sel_nv_item items[HSU_NV_ITEM_COUNT] = {
    ITEM(HSU_NV_USB_CORE_SELECT, "usb_core_select", 1, 0),
    ITEM(HSU_NV_HIDE_FTL, "hide_ftl", 1, 0),
    ITEM(HSU_NV_REMOTE_WAKEUP_DELAY, "remote_wakeup_delay", 4, 0),
    ITEM(HSU_NV_DISABLE_LPM, "disable_lpm", 1, 0),
    ITEM(HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND, "reconnect_on_reset_during_suspend", 1, 0),
    ITEM(HSU_NV_DISABLE_SLEEP_VOTING, "disable_sleep_voting", 1, 1),
    ITEM(HSU_NV_PHY_CONFIG, "phy_config", 4, 0xFFFFFFFFu),
    ITEM(HSU_NV_DEVICE_COMPOSITION, "device_composition", 1, 0xFFFFFFFFu),
    ITEM(HSU_NV_LDO_POWER_COLLAPSE, "ldo_power_collapse", 1, 1),
    ITEM(HSU_NV_GPIO_REMOTE_WAKEUP_TIMEOUT, "gpio_remote_wakeup_timeout", 4, 0),
    ITEM(HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING, "aggressive_ep0_error_capturing", 1, 0),
    ITEM(HSU_NV_DISABLE_A2_PC_FOR_SUSPEND, "disable_a2_pc_for_suspend", 1, 0),
    ITEM(HSU_NV_A2_PC_DEBOUNCE_TIME_FOR_SUSPEND, "a2_pc_debounce_time_for_suspend", 4, 0xFFFFFFFFu),
    ITEM(HSU_NV_AHB2AHB_BYPASS, "ahb2ahb_bypass", 1, 0),
    ITEM(HSU_NV_IGNORE_DTR_DROP, "ignore_dtr_drop", 1, 0),
    ITEM(HSU_NV_PERFORMANCE_SETTINGS, "performance_settings", 1, 1),
    ITEM(HSU_NV_UL_BAM_BYPASS, "ul_bam_bypass", 1, 1),
    ITEM(HSU_NV_ECM_RX_DSM_ITEM_SIZE, "ecm_rx_dsm_item_size", 4, 16384),
    ITEM(HSU_NV_ECM_RX_DSM_ITEM_CNT, "ecm_rx_dsm_item_cnt", 4, 25),
    ITEM(HSU_NV_ECM_RX_TIMEOUT_MS, "ecm_rx_timeout_ms", 4, 0),
    ITEM(HSU_NV_DUN_LOG_ENABLED, "dun_log_enabled", 4, 0),
    ITEM(HSU_NV_AUDIO_SELF_LOOPBACK_ENABLED, "audio_self_loopback_enabled", 1, 0),
    ITEM(HSU_NV_COMPLIANCE_TEST_MODE_ENABLED, "compliance_test_mode_enabled", 1, 0),
    ITEM(HSU_NV_SS_PHY_DISABLED, "ss_phy_disabled", 1, 0),
};
#undef ITEM

uint8_t lpm_allowed = 1;

bool files_disabled() {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  return p != nullptr && p->nv_files_disabled != 0;
}

hsu_conf_sel_nv_item &item(uint32_t id) {
  if (id >= HSU_NV_ITEM_COUNT) ERR_FATAL_AT("hsu_conf_sel_nv", __LINE__, id, 0, 0);
  return items[id];
}

// The value, or the default before the start-up read.
uint32_t current(uint32_t id) {
  const hsu_conf_sel_nv_item &it = item(id);
  return it.value == HSU_NV_UNREAD ? it.default_value : it.value;
}

// Writes one list file unless it already holds exactly this text.
void flush_list(uint32_t number, const char *text, uint32_t len) {
  char name[kListBufferBytes];
  const int n = std::snprintf(name, sizeof name, "%s%d.%s", kListDir, static_cast<int>(number),
                              "conf");
  if (n < 0 || static_cast<uint32_t>(n) >= sizeof name) {
    ERR_FATAL_AT("hsu_conf_sel_nv", __LINE__, number, 0, 0);
  }
  char back[kListBufferBytes];
  if (efs_get(name, back, len) == static_cast<int>(len)) return;
  if (efs_put(name, text, len, kListWriteFlags, kFileMode) < 0) {
    ERR_FATAL_AT("hsu_conf_sel_nv", __LINE__, number, len, 0);
  }
}

}  // namespace

extern "C" {

const hsu_conf_sel_nv_item *hsu_conf_sel_nv_item_get(uint32_t id) {
  return id < HSU_NV_ITEM_COUNT ? &items[id] : nullptr;
}

uint32_t hsu_conf_sel_nv_value(uint32_t id) { return current(id); }

int hsu_conf_sel_nv_read_item(uint32_t id) {
  hsu_conf_sel_nv_item &it = item(id);
  if (files_disabled()) {
    it.value = it.default_value;
    return 0;
  }
  uint32_t word = 0;
  uint8_t raw[4] = {};
  if (efs_get(it.path, raw, it.size) != static_cast<int>(it.size)) {
    it.value = it.default_value;
    return 0;
  }
  for (uint32_t i = 0; i < it.size; ++i) word |= static_cast<uint32_t>(raw[i]) << (8 * i);
  it.value = word;
  return 1;
}

int hsu_conf_sel_nv_efs_write(uint32_t id, uint32_t value) {
  const hsu_conf_sel_nv_item &it = item(id);
  uint8_t raw[4];
  for (uint32_t i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(value >> (8 * i));
  return efs_put(it.path, raw, it.size, kItemWriteFlags, kFileMode) >= 0 ? 1 : 0;
}

void hsu_conf_sel_nv_read_all(void) {
  for (uint32_t i = 0; i < HSU_NV_ITEM_COUNT; ++i) {
    if (items[i].id != i || items[i].size > 4) ERR_FATAL_AT("hsu_conf_sel_nv", __LINE__, i, 0, 0);
  }
  for (uint32_t id = 0; id < HSU_NV_ITEM_COUNT; ++id) {
    hsu_conf_sel_nv_item &it = items[id];
    switch (id) {
      case HSU_NV_USB_CORE_SELECT:
        it.value = it.default_value;
        break;
      case HSU_NV_DISABLE_LPM:
        hsu_conf_sel_nv_read_item(id);
        lpm_allowed = it.value == 0 ? 1 : 0;
        break;
      case HSU_NV_IGNORE_DTR_DROP:
        // The primary core is always the high-speed core here.
        hsu_conf_sel_nv_read_item(id);
        it.value = it.value != 0 ? 1 : 0;
        break;
      case HSU_NV_SS_PHY_DISABLED: {
        const hsu_platform_info_t *p = hsu_platform_get_info();
        it.default_value = p != nullptr && p->ss_phy_disabled_default ? 1 : 0;
        it.value = it.default_value;
        hsu_conf_sel_nv_read_item(id);
        break;
      }
      default:
        hsu_conf_sel_nv_read_item(id);
        break;
    }
  }
}

void hsu_conf_sel_nv_write_conf_files(void) {
  if (files_disabled()) return;
  char buf[kListBufferBytes];
  uint32_t len = 0, number = 0;
  for (const hsu_conf_sel_nv_item &it : items) {
    const uint32_t need = static_cast<uint32_t>(std::strlen(it.path)) + 1;
    if (need > kListBufferBytes) ERR_FATAL_AT("hsu_conf_sel_nv", __LINE__, it.id, need, 0);
    if (len + need > kListBufferBytes) {
      flush_list(number++, buf, len);
      len = 0;
    }
    std::memcpy(buf + len, it.path, need - 1);
    buf[len + need - 1] = '\n';
    len += need;
  }
  flush_list(number, buf, len);
}

uint8_t hsu_conf_sel_nv_lpm_allowed(void) { return lpm_allowed; }

uint32_t hsu_conf_sel_remote_wakeup_delay(void) { return current(HSU_NV_REMOTE_WAKEUP_DELAY); }
#define HSU_NV_BYTE_ACCESSOR(fn, id) \
  uint8_t fn(void) { return static_cast<uint8_t>(current(id)); }
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_reconnect_on_reset_during_suspend,
                     HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_disable_sleep_voting, HSU_NV_DISABLE_SLEEP_VOTING)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_device_composition, HSU_NV_DEVICE_COMPOSITION)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_aggressive_ep0_error_capturing,
                     HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_disable_a2_pc_for_suspend, HSU_NV_DISABLE_A2_PC_FOR_SUSPEND)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_ignore_dtr_drop, HSU_NV_IGNORE_DTR_DROP)
HSU_NV_BYTE_ACCESSOR(hsu_conf_sel_performance_settings, HSU_NV_PERFORMANCE_SETTINGS)
#undef HSU_NV_BYTE_ACCESSOR

}  // extern "C"
