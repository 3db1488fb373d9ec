// What the client's file readers and writer share: trace, paths of the
// agent folder's trees, the Security key rule. Nothing outside files/
// includes it.
#ifndef LWM2M_FILES_COMMON_H
#define LWM2M_FILES_COMMON_H

#include <cstdio>
#include <cstring>

#include "lwm2m_files.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_utils.h"

namespace lwm2m_files {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";

// The tree folder name of a working-directory code ("" for none).
inline const char *tree_of(uint32_t code) {
  return code == LWM2M_WD_CUR ? "CUR/" : code == LWM2M_WD_BST ? "BST/" : code == LWM2M_WD_DEF ? "DEF/" : "";
}

// agentDir joined with a part ("lwm2m/VRK/" + "CUR/0_0"): false when the
// result would reach 113 characters.
inline bool join(char (&out)[LWM2M_PATH_BYTES], const char *agentDir, const char *a, const char *b = "") {
  const size_t n = std::strlen(agentDir);
  const char *sep = n && agentDir[n - 1] == '/' ? "" : "/";
  const int w = std::snprintf(out, sizeof out, "%s%s%s%s", agentDir, sep, a, b);
  return w > 0 && w < static_cast<int>(sizeof out);
}

// The Security object's keys that the credential cipher seals.
inline bool sealed_key(int32_t objectId, int32_t resourceId) {
  return objectId == 0 && (resourceId == 3 || resourceId == 5);
}

}  // namespace lwm2m_files

#endif
