// What the client's file readers and writer share: trace, paths of the
// agent folder's trees, the Security key rule. Nothing outside files/
// includes it.
#ifndef LWM2M_FILES_COMMON_H
#define LWM2M_FILES_COMMON_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// A Security key's bytes from its value text: sealed (this image's form or
// an older image's fixed-key form) or, in a factory file, plain ("0x" and
// hexadecimal digits, or the text itself). *was_sealed says which. False
// when a sealed value does not open. (lwm2m_files_read.cpp)
bool security_key(const std::string &text, std::vector<uint8_t> &out, bool *was_sealed = nullptr);

// Rewrites a Security instance file whose keys are in clear with those keys
// sealed, every other line as it was; a file with no key in clear is left
// alone. The rewrite replaces the file whole (written beside, renamed), so a
// power cut leaves it in clear or sealed, never cut. False when a key
// cannot be sealed or the file not written. (lwm2m_files_write.cpp)
bool seal_security_file(const char *path);

}  // namespace lwm2m_files

#endif
