// The monitoring, acknowledgement and firmware-update commands: #LWM2MMON,
// #LWM2MACK, #LWM2MCOAPACK, #LWM2MNFYACKENA, #LWM2MNFYACKURI,
// #LWM2MFOTACFG, #LWM2MFOTAACK, #LWM2MFOTASTATE and #FOTAURC.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"

namespace {

}  // namespace

// ---- #LWM2MMON -----------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mMONCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.text("#LWM2MMON: (0,1),(1-65535)");
    c.ok();
    return;
  }
  if (ATLWM2M_CHECK(c, c.form() != YMRA_ATP_CMD_SET && c.form() != YMRA_ATP_CMD_READ, 4, "***** DEFAULT *****")) return;
  if (atlwm2m_reboot_gate(c, 0)) return;
  AtLwm2mCtx &x = atlwm2m_ctx();
  uint8_t request[2] = {1, 0};
  YMRA_LWM2M_RES_PATH path{0, 0, 0, 0, 0};
  if (c.form() == YMRA_ATP_CMD_SET) {
    if (ATLWM2M_CHECK(c, c.count() != 2, 4)) return;
    if (ATLWM2M_CHECK(c, !at_utils_is_number(c.arg(0)) || !at_utils_is_number(c.arg(1)), 3,
                      "At least one parameter is not numerical"))
      return;
    if (ATLWM2M_CHECK(c, std::strlen(c.arg(0)) != 1, 3, "Wrong data type format")) return;
    const uint32_t action = uint32_t(c.arg(0)[0] - '0');
    char *o = at_utils_strip_leading_zeros(c.arg(1));
    const uint32_t object = uint32_t(std::strtoul(o, nullptr, 10));
    if (ATLWM2M_CHECK(c, object == 0, 3, "Object 0 is not monitorable")) return;
    if (ATLWM2M_CHECK(c, action > 1, 3, "Invalid action parameter range")) return;
    if (object > 65535) {  // would otherwise be taken modulo 65536
      c.cme(3);
      return;
    }
    request[0] = 0;
    request[1] = uint8_t(action);
    path.object = uint16_t(object);
  }
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok(), 3)) return;
  uint16_t value;
  std::memcpy(&value, request, 2);
  YMRA_LWM2M_MON_RES_T r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_MON_RES, [&] { return ymra_lwm2m_mon(x.general, &path, &value); });
  auto *list = rc == kAnswered ? reinterpret_cast<uint8_t *>(r.list) : nullptr;
  if (rc != kAnswered || r.result != 0) {
    if (list) ymra_os_free(list);
    c.cme(3);
    return;
  }
  if (c.form() == YMRA_ATP_CMD_SET) {
    if (list) ymra_os_free(list);
    c.ok();
    return;
  }
  if (ATLWM2M_CHECK(c, !list, 3, "READ FAILED!")) return;
  AtLwm2mLines lines;
  for (uint32_t i = 0; i < 6; i++) {
    uint16_t object = 0;
    std::memcpy(&object, list + 10 * i + 2, 2);
    if (object == 0) break;
    lines.add("#LWM2MMON: \"%u\"", (unsigned)object);
  }
  ymra_os_free(list);
  lines.send(c);
  c.ok();
}

// ---- #LWM2MACK -----------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mACKCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.text("#LWM2MACK: (1)");
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (atlwm2m_reboot_gate(c, 0)) return;
  if (!atlwm2m_count(c, 1, 1)) return;
  char *t = c.arg(0);
  if (ATLWM2M_CHECK(c, std::strlen(t) != 1 || !atlwm2m_check_str_param(t, 0, 1, false), 3)) return;
  const int v = t[0] - '0';
  if (ATLWM2M_CHECK(c, v < 1, 4, "Parameter %d has invalid value", 1)) return;
  if (ATLWM2M_CHECK(c, v > 1, 3, "Parameter %d is not in the proper range", 1)) return;
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok(), 3)) return;
  YMRA_LWM2M_STATE_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_ACK_RES, [] { return ymra_lwm2m_ack(atlwm2m_ctx().general, 1); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MCOAPACK -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mCOAPACKCallback) {
  AtLwm2mCtx &x = atlwm2m_ctx();
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.ok();
    return;
  }
  if (c.form() == YMRA_ATP_CMD_READ) {
    char line[100];
    std::snprintf(line, sizeof line, "%s: %d", c.req->name, (int)x.coapAck);
    c.text(line);
    c.ok();
    return;
  }
  if (c.form() != YMRA_ATP_CMD_SET || c.count() < 1 || !*c.arg(0)) {
    ATLWM2M_LOG("input value is empty");
    c.error();
    return;
  }
  const long v = std::strtol(c.arg(0), nullptr, 10);
  if (v < 1) {
    ATLWM2M_LOG("inValue is invalid");
    c.error();
    return;
  }
  x.coapAck = uint32_t(v);
  c.ok();
}

// ---- #LWM2MNFYACKENA -----------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mNFYACKENACallback) {
  char test[64];
  std::snprintf(test, sizeof test, "#LWM2MNFYACKENA: (0-%d),(0-%d)", 4, 2);
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 2, 2)) return;
  uint32_t agent = 0, action = 0;
  if (ATLWM2M_CHECK(
          c, !atlwm2m_number(c.arg(0), 1, &agent) || !atlwm2m_digit(c.arg(1), &action) || agent > 4 || action > 2, 3,
          "invalid parameter range"))
    return;
  if (agent < 4 && atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_NFYACK_RES_T r;
  const uint8_t set = action == 2 ? 0 : 1, value = action == 1 ? 1 : 0;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_NFYACK_STATUS_RES,
                                     [&] { return ymra_lwm2m_nfyack_status(atlwm2m_ctx().general, set, value); });
  if (ATLWM2M_CHECK(c, rc != kAnswered || r.result != 0 || r.agent != agent, 3)) return;
  if (action == 2) c.line("#LWM2MNFYACKENA: %hu,%hu", (unsigned short)agent, (unsigned short)r.status);
  c.ok();
}

// ---- #LWM2MNFYACKURI -----------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mNFYACKURICallback) {
  char test[96];
  std::snprintf(test, sizeof test, "#LWM2MNFYACKURI: (0-%d),(0-%d),(0-%d),(0-%d),(0-%d)", 4, 2, 65535, 65535, 65535);
  if (atlwm2m_common_forms(c, test)) return;
  const uint32_t n = c.count();
  if (ATLWM2M_CHECK(c, n < 2 || n > 5, 4)) return;
  uint32_t agent = 0, action = 0, object = 0, instance = 0, resource = 65535;
  bool good = atlwm2m_number(c.arg(0), 5, &agent) && atlwm2m_digit(c.arg(1), &action) && agent <= 4 && action <= 2;
  if (good && action < 2) {
    good = n >= 4 && atlwm2m_number(c.arg(2), 5, &object) && atlwm2m_number(c.arg(3), 5, &instance) &&
           object <= 65535 && instance <= 65535;
    if (good && n == 5) {
      if (*c.arg(4)) good = atlwm2m_number(c.arg(4), 5, &resource) && resource <= 65534;
      else resource = 0;  // an empty resource is sent as 0
    }
  } else if (good) {
    good = n == 2;
  }
  if (ATLWM2M_CHECK(c, !good, 3)) return;
  if (agent < 4 && atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_NFYACK_RES_T r;
  if (action < 2) {
    const YMRA_LWM2M_RES_PATH path{3, uint16_t(object), uint16_t(instance), uint16_t(resource), 0};
    const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_NFYACK_URI_RES, [&] {
      return ymra_lwm2m_nfyack_uri(atlwm2m_ctx().general, uint8_t(action), &path);
    });
    if (ATLWM2M_CHECK(c, rc != kAnswered || r.result != 0 || r.agent != agent, 3,
                      "NfyAckURI mismatch detected: Res %hu, agent %hu", (unsigned short)r.result, r.agent))
      return;
    c.ok();
    return;
  }
  auto *list = static_cast<YMRA_LWM2M_RES_PATH *>(ymra_os_calloc(6 * sizeof(YMRA_LWM2M_RES_PATH)));
  if (ATLWM2M_CHECK(c, !list, 4)) return;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_NFYACK_LIST_RES, [&] { return ymra_lwm2m_nfyack_list(atlwm2m_ctx().general, list, 6); },
      offsetof(YMRA_LWM2M_NFYACK_RES_T, list), list);
  if (!atlwm2m_list_answer(c, rc, r.agent == agent ? r.result : 1, r.entries, 6, r.list, list)) return;
  AtLwm2mLines lines;
  for (uint8_t i = 0; i < r.entries; i++) {
    const YMRA_LWM2M_RES_PATH &e = list[i];
    if (e.resource == 65535)
      lines.add("#LWM2MNFYACKURI: \"/%hu/%hu\"", e.object, e.instance);
    else
      lines.add("#LWM2MNFYACKURI: \"/%hu/%hu/%hu\"", e.object, e.instance, e.resource);
  }
  atlwm2m_release_buffer(list);
  lines.send(c);
  c.ok();
}

// ---- #LWM2MFOTACFG -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mFOTACFGCallback) {
  char test[64];
  std::snprintf(test, sizeof test, "#LWM2MFOTACFG: (0-%d),(0-%d),(0,%d)", 3, 4, 1);
  if (atlwm2m_common_forms(c, test, false)) return;
  if (c.form() == YMRA_ATP_CMD_READ) {
    AtLwm2mLock lock;
    if (!atlwm2m_begin(c, lock, -1)) return;
    auto *list = static_cast<YMRA_LWM2M_FOTA_CFG_ENTRY *>(ymra_os_calloc(3 * sizeof(YMRA_LWM2M_FOTA_CFG_ENTRY)));
    if (ATLWM2M_CHECK(c, !list, 4)) return;
    YMRA_LWM2M_CFG_ENTRY_RES_T r;
    const int32_t rc = atlwm2m_request(
        &r, sizeof r, YMRA_LWM2M_FOTA_CFG_READ_RES,
        [&] { return ymra_lwm2m_fota_cfg_read(atlwm2m_ctx().general, list, 3); },
        offsetof(YMRA_LWM2M_CFG_ENTRY_RES_T, array), list);
    if (!atlwm2m_list_answer(c, rc, r.result, r.entries, 3, r.array, list)) return;
    AtLwm2mLines lines;
    for (uint16_t i = 0; i < r.entries; i++)
      lines.add("#LWM2MFOTACFG: %hu,%u,%u", list[i].agent, (unsigned)list[i].mode, (unsigned)list[i].option);
    atlwm2m_release_buffer(list);
    lines.send(c);
    c.ok();
    return;
  }
  if (!atlwm2m_count(c, 2, 3)) return;
  uint32_t agent = 0, mode = 0, action = 0;
  if (ATLWM2M_CHECK(c,
                    !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_digit(c.arg(1), &mode) ||
                        (c.count() == 3 && !atlwm2m_digit(c.arg(2), &action)),
                    3, "Parameter %d is not in the correct format", 1))
    return;
  if (ATLWM2M_CHECK(c, agent > 2 || mode > 4 || action > 1, 4, "Parameters has invalid value")) return;
  if (atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_CFG_ENTRY_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_FOTA_CFG_RES, [&] {
    return ymra_lwm2m_fota_cfg(atlwm2m_ctx().general, int32_t(mode), int32_t(action));
  });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MFOTAACK -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mFOTAACKCallback) {
  char test[48];
  std::snprintf(test, sizeof test, "#LWM2MFOTAACK: (0-%d),(1)", 4);
  if (ATLWM2M_CHECK(c, c.form() == YMRA_ATP_CMD_READ, 4)) return;
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 2, 2)) return;
  uint32_t agent = 0, ack = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_digit(c.arg(1), &ack), 3)) return;
  if (ATLWM2M_CHECK(c, ack != 1 || agent > 3, 4)) return;
  if (atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  const uint8_t one = 1;
  YMRA_LWM2M_RESULT_T r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_FOTA_ACK_RES, [&] { return ymra_lwm2m_fota_ack(atlwm2m_ctx().general, &one); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MFOTASTATE -----------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mFOTASTATECallback) {
  char test[48];
  std::snprintf(test, sizeof test, "%s: (0-%d)", "#LWM2MFOTASTATE", 3);
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 1, 1)) return;
  uint32_t agent = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent), 3)) return;
  if (ATLWM2M_CHECK(c, agent > 2, 4)) return;
  if (atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  // The agent's record: the update state, the seconds left of the
  // acknowledgement window, the Firmware Update object's own status.
  auto *words = static_cast<uint32_t *>(ymra_os_calloc(3 * sizeof(uint32_t)));
  if (ATLWM2M_CHECK(c, !words, 4)) return;
  YMRA_LWM2M_CFG_ENTRY_RES_T r;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_FOTA_STATUS_RES, [&] { return ymra_lwm2m_fota_status(atlwm2m_ctx().general, words); },
      offsetof(YMRA_LWM2M_CFG_ENTRY_RES_T, array), words);
  if (rc != kAnswered || r.result != 0) {
    atlwm2m_release_buffer(words);
    c.cme(3);
    return;
  }
  c.line("%s: %d,%d,%lld", "#LWM2MFOTASTATE", (int)words[2], (int)words[0], (long long)words[1]);
  atlwm2m_release_buffer(words);
  c.ok();
}

// ---- #FOTAURC ------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mFOTAURCCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line("%s: (0,1)", "#FOTAURC");
    c.ok();
    return;
  }
  if (c.form() == YMRA_ATP_CMD_READ) {
    AtLwm2mLock lock;
    uint8_t flag = 0;
    if (ATLWM2M_CHECK(c, !lock.ok() || atlwm2m_utils_get_ext_urc(&flag) != 1, 3,
                      "Failed detecting the fota extended urc marker file presence"))
      return;
    c.line("%s: %d", "#FOTAURC", (int)flag);
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (ATLWM2M_CHECK(c, c.count() > 1, 4, "Parameter number wrong: (%d)", (int)c.count())) return;
  uint32_t mode = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_number(c.arg(0), 1, &mode), 3)) return;
  if (ATLWM2M_CHECK(c, mode > 1, 3, "Invalid parameters : action %d", (int)mode)) return;
  AtLwm2mLock lock;
  const uint8_t v = uint8_t(mode);
  const int32_t rc = lock.ok() ? atlwm2m_utils_set_ext_urc(&v) : 0;
  if (ATLWM2M_CHECK(c, rc != 1, 3, "Internal failure, error code (%d)", (int)rc)) return;
  c.ok();
}
