// The agent commands: #LWM2MENA (on and off, the enable settings),
// #LWM2MSTAT, #LWM2MREG (register, deregister, list), #LWM2MSKIP (agents
// kept from starting at the next boot) and #LWM2MSTS (server selection).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"
#include "memheap.h"

namespace {

// The state text of #LWM2MSTAT and #LWM2MENA?, null for 7 and above.
const char *state_text(uint8_t state) {
  switch (state) {
    case 0:
    case 1: return "\"DIS\"";
    case 2:
    case 5: return "\"WAIT\"";
    case 3: return "\"ACTIVE\"";
    case 4: return "\"IDLE\"";
    case 6: return "\"DEREG\"";
    default: return nullptr;
  }
}

// The number of registration entries of the bound agent: 1 and *count, or
// the CME number to end with.
int32_t reg_entries(uint16_t *count) {
  YMRA_LWM2M_COUNT_RES_T r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_GET_REG_RES, [] { return ymra_lwm2m_get_reg_entries(atlwm2m_ctx().general); });
  if (rc != kAnswered || r.result != 0) {
    ATLWM2M_LOG("Invalid data returned");
    return 3;
  }
  *count = r.count;
  return 1;
}

}  // namespace

// ---- #LWM2MENA ---------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mENACallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line("#LWM2MENA: (0,1),(%d-%d),(0,%d),(%d-%d),(%d-%d)", 1, 6, 1, 1, 100, 1, 100);
    c.ok();
    return;
  }
  YMRA_LWM2M_ENABLE_PARAMS p{0, 1, 5, 5, 0};
  bool enable = true;
  if (c.form() == YMRA_ATP_CMD_READ) {
    if (atlwm2m_reboot_gate(c, 0)) return;
    p.kind = 1;
  } else if (c.form() == YMRA_ATP_CMD_SET) {
    if (atlwm2m_reboot_gate(c, 0)) return;
    if (ATLWM2M_CHECK(c, c.count() < 1 || c.count() > 5, 4, "Parameter number mismatch: (%d)", (int)c.count())) return;
    uint32_t v = 0;
    if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &v), 3, "Parameter %d is not in the correct format", 1)) return;
    if (ATLWM2M_CHECK(c, v > 1, 3, "Parameter %d is out of range", 1)) return;
    enable = v == 1;
    if (ATLWM2M_CHECK(c, !enable && c.count() > 1, 4)) return;
    // The optional parameters up to the first missing one; the rest keep
    // their defaults.
    struct Opt {
      uint32_t maxLen, lo, hi;
      uint8_t *field;
    } opts[] = {{1, 1, 6, &p.cid}, {1, 0, 1, &p.flag}, {3, 1, 100, &p.timeout1}, {3, 1, 100, &p.timeout2}};
    for (uint32_t i = 1; i < c.count(); i++) {
      char *t = c.arg(i);
      if (!*t) break;
      const Opt &o = opts[i - 1];
      if (ATLWM2M_CHECK(c, !atlwm2m_check_str_param(t, 1, o.maxLen, false), 3,
                        "Parameter %d is not in the correct format", (int)i + 1))
        return;
      v = uint32_t(std::strtoul(t, nullptr, 10));
      if (ATLWM2M_CHECK(c, v < o.lo || v > o.hi, 3, "Parameter %d is not in the proper range", (int)i + 1)) return;
      *o.field = uint8_t(v);
    }
  } else {
    ATLWM2M_LOG("***** DEFAULT *****");
    c.cme(4);
    return;
  }
  ymra_lwm2m_handle *ih = atlwm2m_get_instance_handle(c.h, c.inst);
  if (ATLWM2M_CHECK(c, !ih, 3)) return;
  if (ymra_atp_change_input_mode(c.h, c.inst, YMRA_ATP_MODE_PENDING) != 1)
    ATLWM2M_LOG("[%s] Cannot change input mode on instance: %d", "#LWM2MENA", (int)c.inst);
  AtLwm2mCtx &x = atlwm2m_ctx();
  x.enaOpen[c.inst] = 1;
  // The delegation on the AT task sends the final result, maybe before this
  // worker runs again: the turn is given back first, so the host's next
  // command never finds the module busy with this one.
  c.finish();
  const int32_t rc = enable ? ymra_lwm2m_enable(ih, &p) : ymra_lwm2m_disable(ih);
  if (rc == 1) return;  // the delegation ends it
  uint8_t open = 1;
  if (x.enaOpen[c.inst].compare_exchange_strong(open, 0)) {
    ATLWM2M_LOG("Internal failure, error code (%d)", (int)rc);
    ymra_atp_change_input_mode(c.h, c.inst, YMRA_ATP_MODE_COMMAND);
    c.cme(3);
  }
}

void atlwm2mENADelegation(ymra_atp_handle_t h, uint8_t inst, uint8_t kind, void *message) {
  AtCmd c;
  c.h = h;
  c.inst = inst;
  ymra_atp_get_input_data(h, inst, &c.req);
  const auto *m = static_cast<const uint8_t *>(message);
  ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
  if (kind != YMRA_ATP_IND_DATA || !m) {
    if (m) zelt_free(const_cast<uint8_t *>(m));
    c.error();
    return;
  }
  const bool read = c.req && c.req->type == YMRA_ATP_CMD_READ;
  // m: kind, then the confirmation {result, state, flag, cid, t1, t2, text}.
  if (m[0] == 0 || !read) {
    if (m[1] == 0)
      c.ok();
    else
      c.error();
  } else if (m[1] != 0) {
    c.error();
  } else if (m[2] == 0 || m[2] == 1 || m[2] == 7) {
    c.text("#LWM2MENA: 0");
    c.ok();
  } else {
    char text[12] = {};
    std::memcpy(text, m + 7, 10);
    const size_t n = std::strlen(text);
    if (n < 1 || n > 19) {
      ATLWM2M_LOG("Invalid string size (%d)", (int)n);
      c.error();
    } else {
      char line[128];
      std::snprintf(line, sizeof line, "#LWM2MENA: %d,%d,%d,%d,%d,%s", 1, m[4], m[3], m[5], m[6], text);
      c.text(line);
      c.ok();
    }
  }
  zelt_free(const_cast<uint8_t *>(m));
}

// ---- #LWM2MSTAT -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mSTATCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.ok();
    return;
  }
  if (ATLWM2M_CHECK(c, c.form() != YMRA_ATP_CMD_EXEC, 4, "***** DEFAULT *****")) return;
  if (atlwm2m_reboot_gate(c, 0)) return;
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok(), 3)) return;
  YMRA_LWM2M_GET_STAT_RES_T r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_GET_STAT_RES, [] { return ymra_lwm2m_get_stat(atlwm2m_ctx().general); });
  if (rc != kAnswered || r.result != 0) {
    if (rc == kNotSent) ATLWM2M_LOG("Internal failure");
    c.cme(3);
    return;
  }
  char *out = atlwm2m_out();
  const char *text = state_text(r.state);
  if (text) {
    std::snprintf(out, kAtlwm2mOutBytes, "#LWM2MGETSTAT: %d,%s", (r.state <= 1 || r.state == 7) ? 0 : 1, text);
  } else {
    std::snprintf(out, kAtlwm2mOutBytes, "#LWM2MGETSTAT: 0");
    ATLWM2M_LOG("GETSTAT err: sending %s", out);
  }
  c.text(out);
  c.ok();
}

// ---- #LWM2MREG --------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mREGCallback) {
  char test[128];
  std::snprintf(test, sizeof test, "%s: (0-%d),(%d-%d),(1-%d)", "#LWM2MREG", 3, 0, 3, 65534);
  if (atlwm2m_common_forms(c, test)) return;
  if (!atlwm2m_count(c, 2, 3)) return;
  uint32_t agent = 0, action = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_digit(c.arg(1), &action), 3,
                    "Parameter %d is not in the correct format", 1))
    return;
  if (agent < 4 && atlwm2m_reboot_gate(c, agent)) return;
  const bool hasSsid = c.count() == 3 && *c.arg(2);
  if (ATLWM2M_CHECK(c, agent > 3 || action > 3 || (action < 3 && !hasSsid), 3, "Internal failure. Invalid args"))
    return;
  uint16_t ssid = 0;
  if (hasSsid) {
    uint32_t v = 0;
    if (ATLWM2M_CHECK(c, !atlwm2m_number(c.arg(2), 5, &v) || v < 1 || v > 65534, 3,
                      "Parameter %d is not in the correct format", 3))
      return;
    ssid = uint16_t(v);
  }
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  uint16_t count = 0;
  if (action == 3 && !hasSsid) {
    const int32_t e = reg_entries(&count);
    if (e != 1) {
      c.cme(e);
      return;
    }
  } else if (action == 3) {
    count = 1;
  }
  YMRA_LWM2M_REG_ENTRY *entries = nullptr;
  if (count) {
    entries = static_cast<YMRA_LWM2M_REG_ENTRY *>(ymra_os_calloc(uint32_t(count * sizeof *entries)));
    if (ATLWM2M_CHECK(c, !entries, 4)) return;
  }
  const YMRA_LWM2M_REG_PARAMS q{uint16_t(agent), hasSsid ? &ssid : nullptr, action};
  YMRA_LWM2M_REG_RES_T r;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_REG_RES, [&] { return ymra_lwm2m_reg(atlwm2m_ctx().general, &q, entries, count); },
      offsetof(YMRA_LWM2M_REG_RES_T, entries), entries);
  if (rc != kAnswered || r.status != 0) {
    switch (rc == kAnswered ? r.reason : 0) {
      case 4: ATLWM2M_LOG("Client not enabled"); break;
      case 3:
        if (hasSsid) ATLWM2M_LOG("Server ID %d not found", ssid);
        else ATLWM2M_LOG("No servers found");
        break;
      case 2: ATLWM2M_LOG("Server ID %d can not deregister now", ssid); break;
      case 1: ATLWM2M_LOG("Server ID %d can not register now", ssid); break;
      default: break;
    }
    atlwm2m_release_buffer(entries);
    c.cme(3);
    return;
  }
  if (action == 3) {
    AtLwm2mLines lines;
    const uint16_t n = r.count < count ? r.count : count;
    for (uint16_t i = 0; i < n; i++) {
      const YMRA_LWM2M_REG_ENTRY &e = entries[i];
      lines.add("%s: %d,%d,%lld,%lld,%lld", "#LWM2MREG", e.shortServerId, (int)e.state, (long long)e.registered,
                (long long)e.nextUpdate, (long long)e.lastActivity);
    }
    lines.send(c);
  }
  atlwm2m_release_buffer(entries);
  c.ok();
}

// ---- #LWM2MSKIP -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mSKIPCallback) {
  if (c.form() == YMRA_ATP_CMD_TEST) {
    c.line("#LWM2MSKIP: (0,%d),(1-%X),(0,%d)", 1, 0xFF, 1);
    c.ok();
    return;
  }
  if (c.form() == YMRA_ATP_CMD_READ) {
    AtLwm2mLock lock;
    uint16_t mask = 0;
    if (ATLWM2M_CHECK(c, !lock.ok() || atlwm2m_utils_get_skip_mask(&mask) != 1, 3,
                      "Failed in detecting the skip file presence"))
      return;
    c.line("#LWM2MSKIP: %d,%X", mask ? 1 : 0, (unsigned)mask);
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (ATLWM2M_CHECK(c, c.count() < 1 || c.count() > 3, 4, "Parameter number wrong: (%d)", (int)c.count())) return;
  uint32_t action = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &action), 3)) return;
  uint32_t mask = 0xFF;
  char *m = c.arg(1);
  if (*m) {
    if (ATLWM2M_CHECK(c, !atlwm2m_check_str_param(m, 2, 2, false), 3)) return;
    mask = atlwm2m_hex_to_u16(m);
    if (ATLWM2M_CHECK(c, mask > 0xFF, 3, "Invalid agent %u", (unsigned)mask)) return;
  } else if (c.count() >= 2 && !(c.count() == 3 && *c.arg(2))) {
    ATLWM2M_LOG("Parameter %d is not in the correct format, parameter %d not present", 2, 3);
    c.cme(3);
    return;
  }
  int32_t rst = -1;
  if (c.count() == 3) {
    uint32_t v = 0;
    if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(2), &v), 3)) return;
    rst = int32_t(v);
  }
  if (ATLWM2M_CHECK(c, action > 1 || mask == 0 || rst > 1, 3, "Invalid parameters : action %d, agent mask 0x%x, rst %d",
                    (int)action, (unsigned)mask, (int)rst))
    return;
  AtLwm2mLock lock;
  if (ATLWM2M_CHECK(c, !lock.ok(), 3)) return;
  AtLwm2mSkipReq q{0, uint8_t(action)};
  uint8_t changed = 0;
  const int32_t rc = atlwm2m_updateSkipFile(&q, uint16_t(mask), &changed);
  if (ATLWM2M_CHECK(c, rc != 1, 3, "Internal failure, error code (%d)", (int)rc)) return;
  // The module stays busy through the restart's pause.
  const bool restart = rst == 1 || (rst < 0 && changed);
  c.hold = restart;
  c.ok();
  if (!restart) return;
  atlwm2m_reboot_module();
  c.hold = false;  // the restart failed
}

// ---- #LWM2MSTS --------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mSTSCallback) {
  if (c.form() == YMRA_ATP_CMD_READ || c.form() == YMRA_ATP_CMD_TEST) {
    c.ok();
    return;
  }
  if (atlwm2m_not_set(c)) return;
  if (ATLWM2M_CHECK(c, c.count() < 1 || c.count() > 4, 4, "Invalid parameter number: (%d)", (int)c.count())) return;
  uint32_t agent = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent), 3, "Incorrect format parameter (%d)", 1)) return;
  if (ATLWM2M_CHECK(c, agent > 3, 4, "Wrong result in agent setting")) return;
  YMRA_LWM2M_STS_PARAMS p{5, nullptr, 0, 0, 0};
  char *uri = nullptr;
  if (c.count() >= 2) {
    char *idx = c.arg(1);
    uint32_t v = 0;
    if (ATLWM2M_CHECK(c, *idx && !atlwm2m_number(idx, 3, &v), 3)) return;
    if (v != 999) {
      if (ATLWM2M_CHECK(c, c.count() != 2, 3, "Invalid parameter number (%d)", (int)c.count())) return;
      if (ATLWM2M_CHECK(c, v > 99, 3, "Invalid format for parameter (%d)", 2)) return;
      p.type = 0;
      p.key = v;
    } else {
      if (ATLWM2M_CHECK(c, c.count() < 3, 3, "Server not specified in user defined server mode")) return;
      char *u = at_utils_strip_quotes(c.arg(2));
      if (ATLWM2M_CHECK(c, !*u, 3, "Invalid input data size")) return;
      p.type = 1;
      if (c.count() == 4 && *c.arg(3)) {
        uint32_t f = 0;
        if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(3), &f), 3)) return;
        p.type = 2;
        p.flag = uint8_t(f);
      }
      uri = static_cast<char *>(ymra_os_malloc(uint32_t(std::strlen(u) + 1)));
      if (ATLWM2M_CHECK(c, !uri, 4)) return;
      std::strcpy(uri, u);
      p.uri = uri;
      p.uriLength = uint32_t(std::strlen(u));
    }
  }
  struct Free {
    char *p;
    ~Free() {
      if (p) ymra_os_free(p);
    }
  } freeUri{uri};
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_RESULT_T r;
  int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_STS_RES, [&] { return ymra_lwm2m_sts(atlwm2m_ctx().general, &p); });
  if (rc != kAnswered || r.result != 0) {
    if (rc == kNotSent) ATLWM2M_LOG("Internal failure");
    c.cme(3);
    return;
  }
  // Deregistration from the servers the agent is registered with.
  uint16_t count = 0;
  const int32_t e = reg_entries(&count);
  if (e != 1) {
    c.cme(e);
    return;
  }
  if (count) {
    auto *entries = static_cast<YMRA_LWM2M_REG_ENTRY *>(ymra_os_calloc(uint32_t(count * sizeof(YMRA_LWM2M_REG_ENTRY))));
    if (ATLWM2M_CHECK(c, !entries, 4)) return;
    const YMRA_LWM2M_REG_PARAMS list{uint16_t(agent), nullptr, 3};
    YMRA_LWM2M_REG_RES_T lr;
    rc = atlwm2m_request(
        &lr, sizeof lr, YMRA_LWM2M_REG_RES, [&] { return ymra_lwm2m_reg(atlwm2m_ctx().general, &list, entries, count); },
        offsetof(YMRA_LWM2M_REG_RES_T, entries), entries);
    if (rc != kAnswered || lr.status != 0) {
      ATLWM2M_LOG("ymra_lwm2m_reg Error %d", (int)rc);
      atlwm2m_release_buffer(entries);
      c.cme(3);
      return;
    }
    const uint16_t n = lr.count < count ? lr.count : count;
    for (uint16_t i = 0; i < n; i++) {
      if (entries[i].state != 2) continue;
      const uint16_t ssid = entries[i].shortServerId;
      const YMRA_LWM2M_REG_PARAMS d{uint16_t(agent), &ssid, 0};
      YMRA_LWM2M_REG_RES_T dr;
      rc = atlwm2m_request(&dr, sizeof dr, YMRA_LWM2M_REG_RES,
                           [&] { return ymra_lwm2m_reg(atlwm2m_ctx().general, &d, nullptr, 0); });
      if (rc != kAnswered)
        ATLWM2M_LOG("DEREGISTER Error %d", (int)rc);
      else if (dr.status != 0)
        ATLWM2M_LOG("DEREGISTER sshid %d Error %d", ssid, (int)dr.reason);
    }
    atlwm2m_release_buffer(entries);
  }
  c.ok();
  atlwm2m_ctx().rebootNeeded[agent] = 1;
}
