// The configuration and security commands: #LWM2MCFG (an agent's numbered
// parameters), #LWM2MCUST (carrier customisation data), +ODIS (the host
// device's identity, with the NV items as fallback), #LWM2MCIPHERENA and
// #LWM2MINJKEYS (injected endpoint name, identity and key; never echoed
// into a trace or an answer by this module).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"

namespace {

constexpr uint32_t kOdisField = 65, kOdisLen = 64;
constexpr uint32_t kNvOdisId = 50155, kNvOdisInfo = 50200;

bool cfg_value_ok(uint32_t param, uint32_t v) {
  switch (param) {
    case 0: return v == 0 || (v >= 30 && v <= 604800);
    case 1: return v <= 1;
    case 4: return v >= 2;
    case 5: return v <= 6;
    default: return true;
  }
}

// Removes every double quote of the text in place.
void atlwm2m_strip_quotes(char *t) {
  char *w = t;
  for (char *r = t; *r; r++)
    if (*r != '"') *w++ = *r;
  *w = 0;
}

// Writes the identity strings into the NV items: the fallback of +ODIS.
bool atlwm2m_odis_nv_write(uint32_t inst, char *const ids[4]) {
  uint8_t idItem[512] = {}, info[512] = {};
  uint32_t got1 = 0, got2 = 0;
  if (inst > 1) {
    ATLWM2M_LOG("Failed managing Odis change request");
    return false;
  }
  if (!atlwm2m_nv_read(kNvOdisId, idItem, sizeof idItem, &got1) ||
      !atlwm2m_nv_read(kNvOdisInfo, info, sizeof info, &got2))
    return false;
  auto put = [](uint8_t *field, const char *s) {
    std::memset(field, 0, kOdisField);
    std::strncpy(reinterpret_cast<char *>(field), s, kOdisField);
  };
  put(idItem + inst * kOdisField, ids[0]);
  for (uint32_t k = 0; k < 3; k++) put(info + (2 * k + inst) * kOdisField, ids[k + 1]);
  const bool w1 = atlwm2m_nv_write(kNvOdisId, idItem, got1);
  const bool w2 = atlwm2m_nv_write(kNvOdisInfo, info, got2);
  if (!w1 || !w2) ATLWM2M_LOG("Failed saving nv items: %d %d", (int)w1, (int)w2);
  return w1 && w2;
}

}  // namespace

// ---- #LWM2MCFG -----------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mCFGCallback) {
  char test[128];
  std::snprintf(test, sizeof test, "%s: (0-%d),(0-%d),(%d,%d)", "#LWM2MCFG", 3, 9, 0, 1);
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 3, 4)) return;
  uint32_t agent = 0, param = 0, action = 0;
  if (ATLWM2M_CHECK(
          c, !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_digit(c.arg(1), &param) || !atlwm2m_digit(c.arg(2), &action),
          3, "Parameter %d is not in the correct format", 1))
    return;
  const bool hasValue = c.count() == 4 && *c.arg(3);
  if (ATLWM2M_CHECK(
          c, agent > 3 || param > 9 || action > 1 || (action == 0 && !hasValue) || (action == 1 && c.count() == 4), 3,
          "Internal failure. Invalid args"))
    return;
  uint32_t value = 0;
  if (ATLWM2M_CHECK(c, action == 0 && (at_utils_str_to_u32(c.arg(3), &value) != 0 || !cfg_value_ok(param, value)), 3,
                    "Parameter %d is not in the correct format", 4))
    return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  const YMRA_LWM2M_CFG_PARAMS q{uint16_t(agent), param, action, value};
  YMRA_LWM2M_CFG_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_CFG_RES, [&] { return ymra_lwm2m_cfg(atlwm2m_ctx().general, &q); });
  if (ATLWM2M_CHECK(c, rc != kAnswered || r.result != 0, 3)) return;
  if (r.read == 1) c.line("%s: %d,%d,%d", "#LWM2MCFG", (int)r.agent, (int)r.param, (int)r.value);
  c.ok();
}

// ---- #LWM2MCUST ----------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mCUSTCallback) {
  char test[128];
  std::snprintf(test, sizeof test, "%s: (0,%d)", "#LWM2MCUST", 1);
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 1, 2)) return;
  uint32_t action = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &action) || action > 1, 3, "Parameter %d is not in the proper range",
                    1))
    return;
  YMRA_LWM2M_CUST_PARAMS q{action, nullptr, 2, 0};
  if (action == 0) {
    if (ATLWM2M_CHECK(c, c.count() < 2, 3, "Parameter DATA is missing")) return;
    const char *d = at_utils_strip_quotes(c.arg(1));
    const size_t n = std::strlen(d);
    if (ATLWM2M_CHECK(c, n == 0 || n >= 32, 3, "Internal failure. Invalid args")) return;
    q.data = d;
    q.length = uint32_t(n);
  } else if (c.count() > 1) {
    c.cme(4);
    return;
  }
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, -1)) return;
  YMRA_LWM2M_RESULT_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_CUST_RES, [&] { return ymra_lwm2m_cust(atlwm2m_ctx().general, &q); });
  atlwm2m_end(c, rc, r.result);
}

// ---- +ODIS ---------------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mODISCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line("+ODIS: (0,1),%d,%d,%d,%d", 64, 64, 64, 64);
    c.ok();
    return;
  }
  if (c.form() == YMRA_ATP_CMD_READ) {
    AtLwm2mLock lock;
    uint8_t info[512] = {};
    uint32_t got = 0;
    if (ATLWM2M_CHECK(c, !lock.ok() || !atlwm2m_nv_read(kNvOdisInfo, info, sizeof info, &got), 3,
                      "ymra_nv_read error on item %d", (int)kNvOdisInfo))
      return;
    AtLwm2mLines lines;
    for (uint32_t i = 0; i < 2; i++) {
      char f[3][kOdisField + 1] = {};
      for (uint32_t k = 0; k < 3; k++) std::memcpy(f[k], info + (2 * k + i) * kOdisField, kOdisField);
      lines.add("+ODIS: %d,\"%s\",\"%s\",\"%s\"", (int)i, f[0], f[1], f[2]);
    }
    lines.send(c);
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (ATLWM2M_CHECK(c, c.count() != 5, 4, "Parameter number mismatch: %d", (int)c.count())) return;
  uint32_t inst = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &inst) || inst > 1, 3)) return;
  char *ids[4];
  for (uint32_t k = 0; k < 4; k++) {
    ids[k] = at_utils_strip_quotes(c.arg(k + 1));
    if (ATLWM2M_CHECK(c, std::strlen(ids[k]) > kOdisLen, 3, "Invalid Odis parameters format")) return;
  }
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok(), 3)) return;
  if (!atlwm2m_slot_free()) {  // another request pending: refused, as every command
    c.cme(3);
    return;
  }
  ymra_lwm2m_handle *g = atlwm2m_ctx().general;
  bool done = false;
  bool staged = g != nullptr;
  for (uint32_t k = 0; staged && k < 4; k++) {
    if (ymra_lwm2m_odis_config(g, int32_t(k), ids[k]) != 1) {
      ATLWM2M_LOG("Failed configuring %d", (int)k + 1);
      staged = false;
    }
  }
  if (staged) {
    YMRA_LWM2M_RESULT_T r;
    const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_ODIS_RES, [&] { return ymra_lwm2m_odis_set(g, uint8_t(inst)); });
    done = rc == kAnswered && r.result == 0;
    if (!done) ATLWM2M_LOG("ymra_lwm2m_odis_set internal failure");
  }
  if (g && ymra_lwm2m_odis_reset(g) != 1) ATLWM2M_LOG("Failed while executing ymra_lwm2m_odis_reset");
  if (done) {
    c.ok();
    return;
  }
  ATLWM2M_LOG("Fallback to Odis direct Nv write");
  if (ATLWM2M_CHECK(c, !atlwm2m_odis_nv_write(inst, ids), 3, "Failed accessing to NV for Odis. RES %d", -1)) return;
  c.ok();
}

// ---- #LWM2MCIPHERENA -----------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mCIPHERENACallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line("#LWM2MCIPHERENA: (0-%d),(0,%d)", 4, 1);
    c.ok();
    return;
  }
  if (c.form() == YMRA_ATP_CMD_READ) {
    AtLwm2mLock lock;
    if (!atlwm2m_begin(c, lock, -1)) return;
    auto *list = static_cast<YMRA_LWM2M_CIPHER_CFG_ENTRY *>(ymra_os_calloc(3 * sizeof(YMRA_LWM2M_CIPHER_CFG_ENTRY)));
    if (ATLWM2M_CHECK(c, !list, 4, "not enough space in HEAP")) return;
    YMRA_LWM2M_CFG_ENTRY_RES_T r;
    const int32_t rc = atlwm2m_request(
        &r, sizeof r, YMRA_LWM2M_CIPHER_CFG_READ_RES,
        [&] { return ymra_lwm2m_cipher_cfg_read(atlwm2m_ctx().general, list, 3); },
        offsetof(YMRA_LWM2M_CFG_ENTRY_RES_T, array), list);
    if (!atlwm2m_list_answer(c, rc, r.result, r.entries, 3, r.array, list)) return;
    AtLwm2mLines lines;
    for (uint16_t i = 0; i < r.entries; i++)
      lines.add("#LWM2MCIPHERENA: %hu,%u", list[i].agent, (unsigned)list[i].mode);
    lines.send(c);
    atlwm2m_release_buffer(list);
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (!atlwm2m_count(c, 2, 2)) return;
  uint32_t agent = 0, enable = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_digit(c.arg(1), &enable), 3,
                    "Parameter %d is not in the correct format", 1))
    return;
  if (ATLWM2M_CHECK(c, enable >= 2 || agent >= 3, 4, "Parameters has invalid value")) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_CFG_ENTRY_RES_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_CIPHER_CFG_RES,
                                     [&] { return ymra_lwm2m_cipher_cfg(atlwm2m_ctx().general, int32_t(enable)); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MINJKEYS -------------------------------------------------------------------------------
namespace {

// The set form: 1 done, 0 refused or failed, -1 another request is pending.
int32_t setAtLwm2mInjKeys(const AtCmd &c) {
  if (c.form() != YMRA_ATP_CMD_SET || c.count() < 2 || c.count() > 5) {
    return 0;
  }
  uint32_t agent = 0, mode = 0;
  if (!at_utils_is_number(c.arg(0)) || !at_utils_is_number(c.arg(1))) {
    return 0;
  }
  agent = uint32_t(std::strtoul(c.arg(0), nullptr, 10));
  mode = uint32_t(std::strtoul(c.arg(1), nullptr, 10));
  if (agent >= 5 || mode >= 4) {
    return 0;
  }
  static const uint8_t kAction[4] = {3, 0, 1, 2};
  YMRA_LWM2M_KEYS_T keys;
  std::memset(&keys, 0, sizeof keys);
  if (mode == 1) {
    const uint32_t n = c.count();
    if (n != 3 && n != 5) {
      return 0;
    }
    char *f[3] = {c.arg(2), c.arg(3), c.arg(4)};
    for (char *t : f) atlwm2m_strip_quotes(t);
    const size_t l1 = std::strlen(f[0]), l2 = std::strlen(f[1]), l3 = std::strlen(f[2]);
    const bool good = n == 3 ? (l1 >= 1 && l1 <= kOdisLen)
                             : (l1 <= kOdisLen && l2 >= 1 && l2 <= kOdisLen && l3 >= 1 && l3 <= kOdisLen);
    if (!good) {
      ATLWM2M_LOG("fill_lwm2m_keys_create: bad field lengths");
      return 0;
    }
    std::memcpy(keys.endpointName, f[0], l1);
    if (n == 5) {
      std::memcpy(keys.publicKey, f[1], l2);
      std::memcpy(keys.psk, f[2], l3);
    }
  }
  // The secret lies in the parameters as typed: wiped once copied.
  for (uint32_t i = 2; i < c.count(); i++) std::memset(c.arg(i), 0, std::strlen(c.arg(i)));
  int32_t outcome = 0;
  {
    AtLwm2mLock lock;
    if (lock.ok()) {
      if (!atlwm2m_bind(agent)) {
        outcome = 0;
      } else if (!atlwm2m_slot_free()) {
        outcome = -1;
      } else {
        YMRA_LWM2M_RESULT_T r;
        const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_INJKEYS_RES,
                                           [&] { return ymra_lwm2m_injkeys(atlwm2m_ctx().general, kAction[mode], &keys); });
        outcome = rc == kAnswered && r.result == 0 ? 1 : 0;
        if (outcome != 1) ATLWM2M_LOG("ymra_lwm2m_injkeys action %u failed", (unsigned)kAction[mode]);
      }
    }
  }
  std::memset(&keys, 0, sizeof keys);
  return outcome;
}

}  // namespace

ATLWM2M_HANDLER(atlwm2mINJKEYSCallback) {
  if (c.form() == YMRA_ATP_CMD_READ || c.form() == YMRA_ATP_CMD_TEST) {
    c.ok();
    return;
  }
  const int32_t outcome = setAtLwm2mInjKeys(c);
  if (outcome == -1)
    c.cme(3);
  else if (outcome == 1)
    c.ok();
  else
    c.error();
}
