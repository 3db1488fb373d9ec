/*
 * The platform-information device (0x02000139, interface version
 * 0x00010000): the platform record the boot chain leaves in the global
 * context (glbctxt_layout.h), read once at the driver's Init.
 *
 * Driver slots, arguments in order:
 *   9  platform type (out word)                -1 for a null out
 *   10 platform information (out 4 words)      type, version, subtype,
 *                                              external-host flag; -1 null out
 *   11 value of a key (key, out word)          -1 for a null out or no such key
 *   12, 13 answer 0
 * A board whose record is missing reads as platform 0 with no host.
 *
 * The driver itself lives in core/power/platinfo; this header only needs
 * the framework, so any driver's client can ask.
 */
#ifndef DAL_PLATFORM_INFO_H
#define DAL_PLATFORM_INFO_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_PLATFORMINFO 0x02000139u
#define PLATFORMINFO_INTERFACE_VERSION 0x00010000u

enum {
  PLATFORMINFO_SLOT_TYPE = 9,
  PLATFORMINFO_SLOT_INFO = 10,
  PLATFORMINFO_SLOT_KEY_VALUE = 11,
  PLATFORMINFO_SLOT_COUNT = 14,
};

typedef struct DalPlatformInfo {
  uint32_t platform;
  uint32_t version;
  uint32_t subtype;
  uint32_t external_host;
} DalPlatformInfo;

/* The four words through a handle: 0, or -1 for a null handle or out. */
static inline int32_t DalPlatformInfo_GetPlatformInfo(DalDeviceHandle *h, DalPlatformInfo *out) {
  if (!h || !h->table || !out) return -1;
  return h->table[PLATFORMINFO_SLOT_INFO]((uintptr_t)h, (uintptr_t)out, 0, 0);
}

/* 1 when an external application processor drives the module, else 0
 * (also when the driver cannot be attached). */
static inline int platform_has_external_host(void) {
  DalDeviceHandle *h = 0;
  if (DAL_DeviceAttach(0, DALDEVICEID_PLATFORMINFO, &h) != 0 || !h) return 0;
  DalPlatformInfo info = {0, 0, 0, 0};
  const int32_t rc = DalPlatformInfo_GetPlatformInfo(h, &info);
  DAL_DeviceDetach(h);
  return rc == 0 && info.external_host != 0;
}

#ifdef __cplusplus
}
#endif
#endif
