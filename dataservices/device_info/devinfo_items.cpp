// The device-information items: the Get and Set dispatchers. There is no
// cache: every Get asks its source at the moment of the call. The only
// state kept here are the three band-filter slots of items 54 to 56.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_info_clients.h"
#include "devinfo_internal.h"
#include "zelt_boot.h"

namespace {

uint64_t g_band_filter[3] = {};
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (uint64_t &f : g_band_filter) f = 0;
});

int text_item(plix_Device_Info_Record *rec, uint16_t item, char *text, const char *what) {
  if (!text) return DEVINFO_FAILED;
  if (what) DEVINFO_LOG(DEVINFO_MED, "%s: %s", what, text);
  devinfo::set_text(*rec, item, text, (uint32_t)std::strlen(text));
  std::free(text);
  return DEVINFO_OK;
}

// An integer item from its source (which fills v and returns 0).
template <typename Source>
int int_item(plix_Device_Info_Record *rec, uint16_t item, Source source) {
  int64_t v = 0;
  if (source(v) != 0) return DEVINFO_FAILED;
  devinfo::set_int(*rec, item, v);
  return DEVINFO_OK;
}

}  // namespace

namespace devinfo {

uint64_t band_filter(int slot) { return g_band_filter[slot]; }

int device_info_get_item(uint16_t item, plix_Device_Info_Record *rec) {
  if (!rec) return DEVINFO_FAILED;
  rec->id = (uint8_t)item;
  switch (item) {
    case DEVINFO_BUILD_ID: return text_item(rec, item, dms_text(item), "Build id");
    case DEVINFO_IMEI: return text_item(rec, item, dms_text(item), "IMEI");
    case DEVINFO_OS_VERSION: return text_item(rec, item, dms_text(item), "OS version");
    case DEVINFO_MANUFACTURER: return text_item(rec, item, dms_text(item), "Manufacturer");
    case DEVINFO_MODEL_ID: return text_item(rec, item, dms_text(item), "Device Model id");
    case DEVINFO_MDN: return text_item(rec, item, dms_text(item), "MDN");
    case DEVINFO_FW_VERSION: return text_item(rec, item, dms_text(item), "FW version");
    case DEVINFO_IMSI: return text_item(rec, item, card_imsi(), "IMSI");
    case DEVINFO_ICCID: {
      char *t = card_iccid();
      if (!t) return DEVINFO_FAILED;
      const size_t n = std::strlen(t);
      if (n == 0 || n > 60) {  // a string without a value
        std::free(t);
        std::memset(rec, 0, sizeof *rec);
        rec->id = (uint8_t)item;
        rec->type = DEVINFO_TYPE_STRING;
        return DEVINFO_OK;
      }
      return text_item(rec, item, t, "ICCID");
    }
    case DEVINFO_MCC:
    case DEVINFO_MNC: {
      char text[4] = {};
      uint32_t len = 0;
      if (nas_plmn(item, text, len) != 0) return DEVINFO_FAILED;
      DEVINFO_LOG(DEVINFO_MED, "%s: %s", item == DEVINFO_MCC ? "MCC" : "MNC", text);
      set_text(*rec, item, text, len);
      return DEVINFO_OK;
    }
    case DEVINFO_REGISTERED:
    case DEVINFO_REGISTERED_IND: return int_item(rec, item, nas_registered);
    case DEVINFO_LTE_MODE: return int_item(rec, item, nas_lte_mode);
    case DEVINFO_CELL_ID:
    case DEVINFO_SERVING_CELL: return int_item(rec, item, nas_cell_id);
    case DEVINFO_TAC: return int_item(rec, item, nas_tac);
    case DEVINFO_LAC: return int_item(rec, item, nas_lac);
    case DEVINFO_ROAMING: return int_item(rec, item, nas_roaming);
    case DEVINFO_SIGNAL_STRENGTH:
    case 22:
    case DEVINFO_SIGNAL_QUALITY:
    case 77: return int_item(rec, item, [item](int64_t &v) { return nas_signal(item, v); });
    case DEVINFO_GSM_SCAN:
    case DEVINFO_LTE_M_SCAN:
    case DEVINFO_NB_SCAN: return nas_scan(item, rec);
    case 47:
    case 48: return int_item(rec, item, [item](int64_t &v) { return side_state_word(item == 47 ? 11 : 9, v); });
    case 35:
      return int_item(rec, item, [](int64_t &v) {
        v = device_info_fetch_item35();
        return v < 0 ? -1 : 0;
      });
    case 80:
      return int_item(rec, item, [](int64_t &v) {
        uint32_t *r = device_info_fetch_item80();
        if (!r) return -1;
        v = r[0];
        std::free(r);
        return 0;
      });
    case 58:
    case 59:
      return int_item(rec, item, [item](int64_t &v) {
        uint32_t pair[2] = {};
        if (dms_value_pair(pair) != 0) return DEVINFO_FAILED;
        v = (int32_t)pair[item - 58];
        return DEVINFO_OK;
      });
    case DEVINFO_OPERATING_MODE: return int_item(rec, item, dms_operating_mode);
    // Network access, the further reads.
    case DEVINFO_TIME_ZONE: return int_item(rec, item, nas_time_zone);
    case DEVINFO_RCCS:
    case DEVINFO_EMMS:
    case DEVINFO_SERVING_PCI:
    case DEVINFO_SERVING_CHANNEL: return int_item(rec, item, [item](int64_t &v) { return nas_cell_word(item, v); });
    case DEVINFO_SEL_PREF_WORD:
    case DEVINFO_SEL_MASK_A:
    case DEVINFO_SEL_MASK_B:
    case DEVINFO_SEL_PREF_VALUE:
    case DEVINFO_SEL_RECORD:
    case DEVINFO_SEL_CODE:
    case DEVINFO_BAND_MASK_A:
    case DEVINFO_BAND_MASK_B: return nas_sel_get(item, rec);
    case DEVINFO_SCAN_SUMMARY: return nas_scan(item, rec);
    case DEVINFO_NAS_TIMER: {
      int64_t v = 0;
      const int rc = nas_timer(v);
      if (rc == DEVINFO_OK) set_int(*rec, item, v);
      return rc;
    }
    case DEVINFO_NAS_VALUE16: return int_item(rec, item, nas_value16);
    default: return DEVINFO_BAD_ARG;
  }
}

int device_info_set_item(uint16_t item, uint32_t len, const void *value) {
  if (!value && item != 65) return DEVINFO_FAILED;
  if (item < 40 || item > 79) return DEVINFO_BAD_ARG;
  const auto *w = static_cast<const uint32_t *>(value);
  switch (item) {
    case 54:
    case 55:
    case 56:
      if (len == 1) g_band_filter[item - 54] = w[0];
      else if (len == 2) g_band_filter[item - 54] = (uint64_t)w[0] << 32 | w[1];
      else return DEVINFO_BAD_ARG;
      return DEVINFO_OK;
    case 57: return len ? dms_set_switch(w[0]) : DEVINFO_BAD_ARG;
    case DEVINFO_OPERATING_MODE:
      if (!len) return DEVINFO_BAD_ARG;
      return w[0] <= 1 ? dms_set_operating_mode(w[0]) : DEVINFO_FAILED;
    case DEVINFO_SEL_PREF_WORD:
    case DEVINFO_SEL_MASK_A:
    case DEVINFO_SEL_MASK_B:
    case DEVINFO_SEL_PREF_VALUE:
    case DEVINFO_SEL_RECORD:
    case DEVINFO_SEL_FIELD_A4:
    case DEVINFO_SEL_FIELD_A3:
    case DEVINFO_SEL_FEATURE:
    case DEVINFO_SEL_CODE:
    case DEVINFO_BAND_MASK_A:
    case DEVINFO_BAND_MASK_B: return nas_sel_set(item, len, w);
    case DEVINFO_NAS_TIMER: return len >= 1 ? nas_timer_set(w[0]) : DEVINFO_BAD_ARG;
    default: return DEVINFO_BAD_ARG;
  }
}

}  // namespace devinfo
