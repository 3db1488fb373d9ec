// Device data and identity texts, least forms over the factory record and
// the information items: the device-data items are the factory record's
// fields (ico_item_*), the identity formatter hands back the block's text,
// and the module identifier is the secondary identifier (when its type
// says it is the terminal's identifier) or the IMEI.
//
// The two texts live in buffers of this file: each call overwrites the
// last answer, so callers copy what they keep (the LWM2M agent's endpoint
// and identity code do).
#include <cstdio>
#include <cstring>

#include "ymra_info.h"
#include "ymra_os.h"
#include "zelt.h"

namespace {

constexpr size_t kTidChars = 32;
constexpr size_t kIdentityBytes = 16;

zelt_lazy_pimutex g_lock;
char g_identity[kIdentityBytes + 1];
char g_module_id[kTidChars + 1];

// One information item into out (size bytes, terminated): true when read.
bool info_item(uint32_t item, char *out, size_t size) {
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1) return false;
  char *text = nullptr;
  const bool ok = ymra_info_get(h, item, &text) == 1 && text && std::strlen(text) < size;
  if (ok) std::snprintf(out, size, "%s", text);
  ymra_info_deinit(h);
  return ok;
}

}  // namespace

extern "C" {

void *ymra_devdata_item_alloc(uint32_t item, uint32_t *size) {
  uint32_t n = 0;
  void *p = ico_item_alloc(item, &n);
  if (!p) return nullptr;
  std::memset(p, 0, n);
  if (size) *size = n;
  return p;
}

int ymra_devdata_item_read(uint32_t item, void *buffer, uint32_t size) { return ico_item_get(item, buffer, size); }

void ymra_devdata_item_free(void *buffer) { ico_item_free(buffer); }

const char *ymra_identity_format(const char block[16], const uint8_t item3[8]) {
  if (!block || !item3 || !block[0]) return nullptr;
  zelt_pimutex_guard g(g_lock.get());
  std::memcpy(g_identity, block, kIdentityBytes);
  g_identity[kIdentityBytes] = 0;
  return g_identity;
}

const char *ostrel_get_module_identifier(void) {
  char tid[kTidChars + 4] = {};
  char imei[kTidChars + 1] = {};
  const bool terminal = info_item(YMRA_INFO_SECONDARY_ID, tid, sizeof tid) && std::strlen(tid) == kTidChars + 2 &&
                        tid[kTidChars] == ',' && tid[kTidChars + 1] != '0';
  if (!terminal && !info_item(YMRA_INFO_IMEI, imei, sizeof imei)) return nullptr;
  zelt_pimutex_guard g(g_lock.get());
  if (terminal) {
    std::memcpy(g_module_id, tid, kTidChars);
    g_module_id[kTidChars] = 0;
  } else {
    std::snprintf(g_module_id, sizeof g_module_id, "%s", imei);
  }
  return g_module_id;
}

}  // extern "C"
