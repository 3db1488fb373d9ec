// The GNSS AT commands' handlers and their registration (atgnss.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgnss_internal.h"
#include "ymra_fs.h"
#include "ymra_trace.h"

namespace atgnss {
namespace {

constexpr uint32_t kFlags = 7;
constexpr uint8_t kSet = YMRA_ATP_CMD_SET, kRead = YMRA_ATP_CMD_READ, kTest = YMRA_ATP_CMD_TEST,
                  kExec = YMRA_ATP_CMD_EXEC;

void trace(const char *name, const char *what) {
  ymra_trace_log("atgnss", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s   %s", name, what);
}
uint32_t num(const char *p) { return (uint32_t)std::strtoul(p, nullptr, 10); }
bool exec_or_nopar(uint8_t f) { return f == kExec || f == YMRA_ATP_CMD_NOPAR; }

// ---- $GPSP, $GPSSW ---------------------------------------------------------------------
void at_gpsp(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsp_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (!is_digit(c.p(0)) || num(c.p(0)) > 1) return c.cme(4);
    return atgnss_power((int)num(c.p(0))) == 1 ? c.okay() : c.error();
  }
  if (c.form() == kRead) {
    uint8_t st = 0;
    if (!g.gnss || ymra_gnss_get_power_state(g.gnss, &st) != 1) return c.cme(100);
    if (st > 2) return c.error();
    char t[24];
    std::snprintf(t, sizeof t, "$GPSP: %d", st == 2 ? 1 : st);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$GPSP: (0,1)");
    return c.okay();
  }
  c.cme(4);
}

void at_gpssw(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpssw_callback");
  if (!c.ok()) return;
  if (c.form() == kRead || exec_or_nopar(c.form())) {
    c.line("$GPSSW: 1:0:0");
    return c.okay();
  }
  if (c.form() == kTest) return c.okay();
  c.cme(4);
}

// ---- $GNSSNMEA, $GPSNMUN, $GPSNMUNEX ----------------------------------------------------
// Data mode of $GNSSNMEA mode 2 and $GPSNMUN mode 3: typed bytes are
// dropped; the end of data mode sets the slot's mode to 0 and ends with OK.
template <bool Nmun>
void data_mode(ymra_atp_handle_t h, uint8_t inst, uint8_t ind, void *) {
  if (ind == YMRA_ATP_IND_DATA) {
    uint8_t junk[64];
    while (ymra_atp_rx(h, inst, junk, sizeof junk) > 0) {
    }
    return;
  }
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) {
    const int slot = Nmun ? nmun_slot(inst, false) : nmea_slot(inst, false);
    if (slot >= 0) Nmun ? nmun_set(slot, 2, 0, 0) : nmea_set(slot, 2, 0, 0);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (ind == YMRA_ATP_IND_SENT) return;
  ymra_trace_log("atgnss", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "[%s] Prim not managed",
                 Nmun ? "at_gpsnmun_delegation" : "at_gnssnmea_delegation");
}

// A hexadecimal parameter of at most 7 characters; a longer one counts as 0.
uint32_t at_param_hex(const char *p) { return std::strlen(p) > 7 ? 0 : (uint32_t)std::strtoul(p, nullptr, 16); }

// $GNSSNMEA's settings of the slot: the mask when one was given (bits 0-8,
// only below 512) and the mode; a mode other than 0 turns $GPSNMUN off.
// 0, or -1 when the mode cannot be stored.
int atgnss_nmea_apply(int slot, int mode, bool has_mask, uint32_t mask) {
  if (has_mask && mask < 512)
    for (int b = 0; b < 9; b++) nmea_set(slot, 1, b, (int)((mask >> b) & 1u));
  if (nmea_set(slot, 2, 0, mode) != 0) return -1;
  if (mode != 0) {
    nmun_set(slot, 2, 0, 0);
    g.outputStyle = 1;
  }
  return 0;
}

// $GPSNMUN's settings of the slot: the six options when given, the mode; a
// mode other than 0 turns $GNSSNMEA off and powers the receiver for it.
// 0, or -1 when the mode cannot be stored.
int atgnss_nmun_apply(int slot, int mode, const int *options) {
  for (int o = 0; options && o < 6; o++) nmun_set(slot, 1, o, options[o]);
  if (nmun_set(slot, 2, 0, mode) != 0) return -1;
  if (mode != 0) {
    nmea_set(slot, 2, 0, 0);
    g.outputStyle = 0;
    atgnss_power(2);
  }
  return 0;
}

void at_gnssnmea(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gnssnmea_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (c.count() < 1 || c.count() > 2) return c.cme(4);
    if (!is_digit(c.p(0)) || !is_number(c.p(0)) || num(c.p(0)) > 2) return c.cme(4);
    const int mode = (int)num(c.p(0));
    const int slot = nmea_slot(inst, true);
    if (slot < 0) return c.error();
    if (atgnss_nmea_apply(slot, mode, c.count() == 2, c.count() == 2 ? at_param_hex(c.p(1)) : 0) != 0) return c.error();
    if (mode == 2) {
      ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_ONLINE);
      c.done = true;
      return;
    }
    return c.okay();
  }
  if (c.form() == kRead) {
    const int slot = nmea_slot(inst, false);
    if (slot == -2) return c.error();
    int mode = 0;
    unsigned bits = 0;
    if (slot >= 0) {
      mode = nmea_get(slot, 2, 0);
      for (int b = 0; b < 9; b++) bits |= (unsigned)(nmea_get(slot, 1, b) == 1) << b;
    }
    if (mode < 0 || mode > 2) return c.error();
    char t[40];
    std::snprintf(t, sizeof t, "$GNSSNMEA: %d,%X", mode, bits);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$GNSSNMEA: (0-2),(0,1FF)");
    return c.okay();
  }
  c.cme(4);
}

void at_gpsnmun(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsnmun_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (c.count() != 1 && c.count() != 7) return c.cme(4);
    if (!is_digit(c.p(0)) || num(c.p(0)) > 3) return c.cme(4);
    for (int i = 1; i < c.count(); i++)
      if (!is_digit(c.p(i)) || num(c.p(i)) > 1) return c.cme(4);
    const int mode = (int)num(c.p(0));
    const int slot = nmun_slot(inst, true);
    if (slot < 0) return c.error();
    int options[6] = {};
    for (int o = 0; c.count() == 7 && o < 6; o++) options[o] = (int)num(c.p(o + 1));
    if (atgnss_nmun_apply(slot, mode, c.count() == 7 ? options : nullptr) != 0) return c.error();
    if (mode == 3) {
      ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_ONLINE);
      c.done = true;
      return;
    }
    return c.okay();
  }
  if (c.form() == kRead) {
    const int slot = nmun_slot(inst, false);
    if (slot == -2) return c.error();
    int v[7] = {};
    if (slot >= 0) {
      v[0] = nmun_get(slot, 2, 0);
      for (int o = 0; o < 6; o++) v[o + 1] = nmun_get(slot, 1, o);
    }
    if (v[0] < 0 || v[0] > 3) return c.error();
    for (int i = 1; i < 7; i++)
      if (v[i] < 0 || v[i] > 1) return c.error();
    char t[64];
    std::snprintf(t, sizeof t, "$GPSNMUN: %d,%d,%d,%d,%d,%d,%d", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$GPSNMUN: (0-3),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1)");
    return c.okay();
  }
  c.cme(4);
}

// The option of each $GPSNMUNEX parameter (parameter 8 has none: -1).
constexpr int kNmunexOption[13] = {6, 7, 8, 9, 10, 11, 12, -1, 13, 14, 15, 17, 18};

void at_gpsnmunex(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsnmunex_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (c.count() < 1 || c.count() > 13) return c.cme(4);
    for (int i = 0; i < c.count(); i++)
      if (!is_digit(c.p(i)) || num(c.p(i)) > 1) return c.cme(4);
    const int slot = nmun_slot(inst, true);
    if (slot < 0) return c.error();
    for (int i = 0; i < c.count(); i++)
      if (kNmunexOption[i] >= 0 && nmun_set(slot, 1, kNmunexOption[i], (int)num(c.p(i))) != 0) return c.error();
    return c.okay();
  }
  if (c.form() == kRead) {
    const int slot = nmun_slot(inst, false);
    if (slot == -2) return c.error();
    int v[13] = {};
    for (int i = 0; i < 13 && slot >= 0; i++) v[i] = nmun_get(slot, 1, kNmunexOption[i] >= 0 ? kNmunexOption[i] : 0);
    for (int x : v)
      if (x < 0 || x > 1) return c.error();
    char t[80];
    std::snprintf(t, sizeof t, "$GPSNMUNEX: %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", v[0], v[1], v[2], v[3], v[4],
                  v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line(
        "$GPSNMUNEX: (0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1),(0,1)");
    return c.okay();
  }
  c.cme(4);
}

// ---- $GPSCFG, $GPSDPO, $GPSR ---------------------------------------------------------------
void at_gpscfg(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpscfg_callback");
  if (!c.ok()) return;
  if (!g.ready) return c.cme(100);
  zelt_pimutex_guard l(power_mutex());
  if (c.form() == kSet) {
    if (!is_digit(c.p(0)) || !is_number(c.p(0)) || c.count() != 2) return c.cme(3);
    const uint32_t n = num(c.p(0));
    const char *v = c.p(1);
    static constexpr uint32_t kMax[5] = {1, 4294967, 4, 1, 1};
    if (n > 4 || !is_number(v) || v[0] == '-' || (n != 1 && !is_digit(v)) || std::strlen(v) > 7) return c.cme(3);
    const uint32_t value = num(v);
    if (value > kMax[n] || (n == 1 && value < 1)) return c.cme(3);
    int rc;
    if (n == 1) {
      rc = ymra_gnss_save_config(g.gnss, 1, &value);
    } else if (n == 3) {
      rc = ymra_gnss_set_devinfo_item(g.gnss, value);
    } else {
      const uint8_t b = (uint8_t)value;
      rc = ymra_gnss_save_config(g.gnss, n == 4 ? 3 : n, &b);
    }
    return rc == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kRead) {
    uint8_t a = 0, cc = 0, e = 0;
    uint32_t b = 0, d = 0;
    if (ymra_gnss_get_config(g.gnss, 0, &a) != 1 || ymra_gnss_get_config(g.gnss, 1, &b) != 1 ||
        ymra_gnss_get_config(g.gnss, 2, &cc) != 1 || ymra_gnss_get_devinfo_item(g.gnss, &d) != 1 ||
        ymra_gnss_get_config(g.gnss, 3, &e) != 1)
      return c.cme(100);
    char t[80];
    if (cc == 7)
      std::snprintf(t, sizeof t, "$GPSCFG: %d,%u,-,%u,%d", a, b, d, e);
    else
      std::snprintf(t, sizeof t, "$GPSCFG: %d,%u,%d,%u,%d", a, b, cc, d, e);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$GPSCFG: (0-4),(0,1),(1-4294967),(0-4),(0,1),(0,1)");
    return c.okay();
  }
  c.cme(4);
}

void at_gpsdpo(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsdpo_callback");
  if (!c.ok()) return;
  if (!g.ready) return c.cme(100);
  zelt_pimutex_guard l(power_mutex());
  if (c.form() == kSet) {
    if (c.count() != 1 || !is_digit(c.p(0)) || !is_number(c.p(0)) || num(c.p(0)) > 2) return c.cme(3);
    const uint8_t v = (uint8_t)num(c.p(0));
    return ymra_gnss_save_dpo(g.gnss, &v) == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kRead) {
    uint8_t v = 0;
    if (ymra_gnss_get_dpo(g.gnss, &v) != 1) return c.cme(100);
    char t[24];
    std::snprintf(t, sizeof t, "$GPSDPO: %d", v);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$GPSDPO: (0-2)");
    return c.okay();
  }
  c.cme(4);
}

void at_gpsr(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsr_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (!is_digit(c.p(0)) || num(c.p(0)) > 3) return c.cme(4);
    return g.gnss && ymra_gnss_restart(g.gnss, num(c.p(0))) == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kTest) {
    c.line("$GPSR: (0-3)");
    return c.okay();
  }
  c.cme(4);
}

// ---- $GPSSAV, $GPSRST -----------------------------------------------------------------------
// The old content of each status file rewritten so far, for the rollback.
struct Saved {
  const char *path;
  char data[112];
  int len;  // -1: not saved
};

void rollback(Saved *s, int n) {
  for (int i = 0; i < n; i++)
    if (s[i].len >= 0) write_all(s[i].path, s[i].data, s[i].len, false);
}
// The busy flags taken (files 0..n-1): false (traced) when in use.
bool take_files(const char *name, int n) {
  for (int i = 0; i < n; i++)
    if (busy_get(i) != 0) {
      trace(name, "files in use / error");
      return false;
    }
  for (int i = 0; i < n; i++)
    if (busy_set(i, 1) != 0) {
      trace(name, "set files status Error");
      return false;
    }
  return true;
}
void give_files(int n) {
  for (int i = 0; i < n; i++) busy_set(i, 0);
}

bool nmun_record(int slot, char *rec, bool reset) {
  const int owner = nmun_get(slot, 0, 0);
  if (owner == -1) return false;
  if (reset) {
    if (owner == kFree) std::strcpy(rec, "-200000000000000000000");
    else if (owner >= 0) return std::snprintf(rec, 23, "+%d00000000000000000000", owner) < 23;
    else return false;
    return true;
  }
  const int mode = nmun_get(slot, 2, 0);
  int o[19];
  for (int i = 0; i < 19; i++) o[i] = i == 16 ? 0 : nmun_get(slot, 1, i);
  if (!(owner == kFree || owner >= 0) || mode < 0 || mode > 3) return false;
  for (int i = 0; i < 19; i++)
    if (o[i] < 0 || o[i] > 1) return false;
  char digits[24];
  std::snprintf(digits, sizeof digits, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", mode, o[0], o[1], o[2], o[3], o[4],
                o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[0], o[13], o[14], o[15], o[17], o[18]);
  // A record that does not fit its 22 characters is refused, never cut.
  return (owner >= 0 ? std::snprintf(rec, 23, "+%d%s", owner, digits) : std::snprintf(rec, 23, "-2%s", digits)) < 23;
}
bool nmea_record(int slot, char *rec) {
  const int owner = nmea_get(slot, 0, 0), mode = nmea_get(slot, 2, 0);
  if (owner == -1 || !(owner == kFree || owner >= 0) || mode < 0 || mode > 2) return false;
  char digits[16];
  int k = std::snprintf(digits, sizeof digits, "%d", mode);
  for (int b = 0; b < 9; b++) {
    const int v = nmea_get(slot, 1, b);
    if (v < 0 || v > 1) return false;
    k += std::snprintf(digits + k, sizeof digits - (size_t)k, "%d", v);
  }
  return (owner >= 0 ? std::snprintf(rec, 13, "+%d%s", owner, digits) : std::snprintf(rec, 13, "-2%s", digits)) < 13;
}

void at_gpssav(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpssav_callback");
  if (!c.ok()) return;
  if (c.form() == kTest) return c.okay();
  if (!exec_or_nopar(c.form())) return c.cme(4);
  if (!g.ready || !take_files(c.name, 3)) return c.cme(100);
  Saved saved[3] = {{kGpspFile, {}, -1}, {kNmunFile, {}, -1}, {kNmeaFile, {}, -1}};
  auto fail = [&](const char *what, int rewritten) {
    trace(c.name, what);
    rollback(saved, rewritten);
    give_files(3);
    c.cme(100);
  };
  saved[0].len = read_file(kGpspFile, saved[0].data, 2);
  uint8_t st = 0;
  if (ymra_gnss_get_power_state(g.gnss, &st) != 1) return fail("get status error", 0);
  if (!write_all(kGpspFile, st ? "1" : "0", 1, true)) return fail("FSwrittenBytes != 1", 1);
  const int n = read_file(kNmunFile, saved[1].data, 111);
  if (n < 0) return fail("fDesc_gpsnmun == -1", 1);
  saved[1].len = n == 110 ? 110 : -1;
  char file[112] = {};
  for (int i = 0; i < kSlots; i++)
    if (!nmun_record(i, file + i * kNmunRecord, false)) return fail("fields not valid", 1);
  if (!write_all(kNmunFile, file, 110, false)) return fail("FSwrittenBytes != 22", 2);
  const int m = read_file(kNmeaFile, saved[2].data, 61);
  if (m < 0) return fail("fDesc_gnssnmea == -1", 2);
  saved[2].len = m == 60 ? 60 : -1;
  std::memset(file, 0, sizeof file);
  for (int i = 0; i < kSlots; i++)
    if (!nmea_record(i, file + i * kNmeaRecord)) return fail("fields not valid", 2);
  if (!write_all(kNmeaFile, file, 60, false)) return fail("FSwrittenBytes != 12", 3);
  give_files(3);
  c.okay();
}

void at_gpsrst(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_gpsrst_callback");
  if (!c.ok()) return;
  if (c.form() == kTest) return c.okay();
  if (!exec_or_nopar(c.form())) return c.cme(4);
  if (!g.ready || !take_files(c.name, 2)) return c.cme(100);
  Saved saved[2] = {{kGpspFile, {}, -1}, {kNmunFile, {}, -1}};
  auto fail = [&](const char *what, int rewritten) {
    trace(c.name, what);
    rollback(saved, rewritten);
    give_files(2);
    c.cme(100);
  };
  saved[0].len = read_file(kGpspFile, saved[0].data, 2);
  if (!write_all(kGpspFile, "0", 1, true)) return fail("FSwrittenBytes != 1", 1);
  const int n = read_file(kNmunFile, saved[1].data, 111);
  if (n < 0) return fail("fDesc_gpsnmun == -1", 1);
  saved[1].len = n == 110 ? 110 : -1;
  char file[112] = {};
  for (int i = 0; i < kSlots; i++)
    if (!nmun_record(i, file + i * kNmunRecord, true)) return fail("instance == -1", 1);
  if (!write_all(kNmunFile, file, 110, false)) return fail("FSwrittenBytes != 22", 2);
  give_files(2);
  c.okay();
}

// ---- $GPSACP, $GNSSACP -----------------------------------------------------------------------
template <int Form>
void at_acp(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, Form == 0 ? "at_gpsacp_callback" : "at_gnssacp_callback");
  if (!c.ok()) return;
  if (c.form() == kRead || exec_or_nopar(c.form())) {
    char t[100];
    atgnss_acp(0, nullptr, t, sizeof t, Form);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) return c.okay();
  c.cme(4);
}

// ---- $AGNSS, $AGNSSCFG, $AGNSSFINJ -------------------------------------------------------------
void at_agnss(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_agnss_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (!is_digit(c.p(0)) || !is_number(c.p(0)) || num(c.p(0)) != 0) return c.cme(3);
    if (c.count() != 2 || !is_digit(c.p(1)) || !is_number(c.p(1)) || num(c.p(1)) > 1) return c.cme(4);
    return g.gnss && ymra_gnss_agnss_set(g.gnss, 0, num(c.p(1))) == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kRead) {
    uint8_t rt = 0, st = 0;
    if (!g.gnss || ymra_gnss_agnss_get(g.gnss, 0, &rt, &st) != 1) return c.cme(100);
    if (rt > 1 || st > 1) return c.error();
    char t[32];
    std::snprintf(t, sizeof t, "$AGNSS: 0,%d,%d", rt, st);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$AGNSS: (0),(0,1)");
    return c.okay();
  }
  c.cme(4);
}

int validity_code(uint8_t hours) { return hours == 72 ? 1 : hours == 168 ? 2 : 0; }

void at_agnsscfg(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_agnsscfg_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (!is_digit(c.p(0)) || !is_number(c.p(0)) || !is_digit(c.p(1)) || !is_number(c.p(1))) return c.cme(3);
    if (num(c.p(0)) != 0 || num(c.p(1)) > 1) return c.cme(3);
    const uint32_t param = num(c.p(1)), max = param == 0 ? 2 : 1;
    if (c.count() != 3 || !is_digit(c.p(2)) || !is_number(c.p(2)) || num(c.p(2)) > max) return c.cme(4);
    static constexpr uint32_t kHours[3] = {24, 72, 168};
    const int rc = !g.gnss ? 0
                   : param == 0 ? ymra_gnss_save_pravo_duration(g.gnss, kHours[num(c.p(2))])
                                : ymra_gnss_save_agnss_urc(g.gnss, num(c.p(2)));
    return rc == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kRead) {
    uint8_t stored = 0, runtime = 0, urc = 0;
    if (!g.gnss || ymra_gnss_load_pravo_duration(g.gnss, &stored) != 1 ||
        ymra_gnss_get_pravo_duration(g.gnss, &runtime) != 1 || ymra_gnss_get_agnss_urc(g.gnss, &urc) != 1)
      return c.cme(100);
    char t[40];
    std::snprintf(t, sizeof t, "$AGNSSCFG: 0,0,%d,%d", validity_code(runtime), validity_code(stored));
    c.line(t);
    std::snprintf(t, sizeof t, "$AGNSSCFG: 0,1,%d", urc);
    c.line(t);
    return c.okay();
  }
  if (c.form() == kTest) {
    c.line("$AGNSSCFG: (0),(0,1),(0-2)");
    return c.okay();
  }
  c.cme(4);
}

void at_agnssfinj(ymra_atp_handle_t h, uint8_t inst) {
  Cmd c(h, inst, "at_agnssfinj_callback");
  if (!c.ok()) return;
  if (c.form() == kSet) {
    if (c.count() != 1 || !is_digit(c.p(0)) || !is_number(c.p(0))) return c.cme(3);
    if (num(c.p(0)) != 0) return c.cme(4);
    return g.gnss && ymra_gnss_inject_pravo_file(g.gnss) == 1 ? c.okay() : c.cme(100);
  }
  if (c.form() == kTest) {
    c.line("$AGNSSFINJ: (0)");
    return c.okay();
  }
  c.cme(4);
}

struct Row {
  const char *name;
  ymra_atp_handler_t handler;
  ymra_atp_delegation_t delegation;
};

// The rows in order; the first one refused ends the registration (false).
bool register_rows(ymra_atp_handle_t h, const Row *rows, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (atptask_register(h, rows[i].name, kFlags, rows[i].handler, rows[i].delegation, g.atptask) != 1) return false;
  return true;
}

}  // namespace

bool register_nmea_commands(ymra_atp_handle_t h) {
  const Row rows[] = {
      {"$GPSP", at_gpsp, nullptr},
      {"$GNSSNMEA", at_gnssnmea, data_mode<false>},
      {"$GPSNMUN", at_gpsnmun, data_mode<true>},
      {"$GPSSW", at_gpssw, nullptr},
      {"$GPSNMUNEX", at_gpsnmunex, nullptr},
  };
  return register_rows(h, rows, sizeof rows / sizeof rows[0]);
}

bool register_other_commands(ymra_atp_handle_t h) {
  const Row rows[] = {
      {"$GPSCFG", at_gpscfg, nullptr},   {"$GPSSAV", at_gpssav, nullptr},     {"$GPSRST", at_gpsrst, nullptr},
      {"$GPSACP", at_acp<0>, nullptr},   {"$GNSSACP", at_acp<1>, nullptr},    {"$AGNSS", at_agnss, nullptr},
      {"$AGNSSFINJ", at_agnssfinj, nullptr}, {"$AGNSSCFG", at_agnsscfg, nullptr}, {"$GPSR", at_gpsr, nullptr},
      {"$GPSDPO", at_gpsdpo, nullptr},
  };
  return register_rows(h, rows, sizeof rows / sizeof rows[0]);
}

}  // namespace atgnss
