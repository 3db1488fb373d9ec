// The #SSL commands that enable an SSL ID and set it up: #SSLEN, #SSLCFG,
// #SSLSECCFG, #SSLSECCFG2, #SSLSECDATA and #SSLSECCA, and the service's
// start-up.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "atssl.h"
#include "atssl_internal.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

// Handles the commands that enable an SSL ID, configure it and load its certificates and keys. The
// configuration handlers check all parameters, change the record found through ATSECconfig_ptr and
// store the same values with write_record; #SSLEN also passes the change on to the engine.
// Certificate and key bytes arrive after the command, through sec_delegation, which fills the
// buffer start_prompt left in g_sec for that AT instance. app_init_SSL fills the record table
// before it registers the commands.
#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr int32_t kCmeNotAllowed = 3, kCmeUnknown = 4, kCmeNoMem = 23, kCmeBadValue = 36, kCmeNotEnabled = 1000,
                  kCmeGeneric = 1002, kCmeLocked = 1003;

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });
// Index is the SSL ID - 1. An entry is null if app_init_SSL could not get the record, so users
// test it before reading.
atssl_instance *ATSECconfig_ptr[ATSSL_ID_MAX];

void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
void cme(ymra_atp_handle_t h, uint8_t i, int32_t code) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }
void line(ymra_atp_handle_t h, uint8_t i, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void line(ymra_atp_handle_t h, uint8_t i, const char *fmt, ...) {
  // Longer text is cut to 255 characters.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ymra_atp_msgout(h, i, buf);
}

// A non-empty decimal parameter (signs allowed) in lo..hi.
bool num(const char *p, int32_t lo, int32_t hi, int32_t *out) {
  // *out is left alone unless the whole test passes.
  int32_t v = 0;
  if (!p || !at_utils_all_digits(p) || strToL(p, &v) != AT_STR_OK || v < lo || v > hi) return false;
  *out = v;
  return true;
}
// Digits only.
bool digits(const char *p, int32_t lo, int32_t hi, int32_t *out) { return at_utils_is_number(p) && num(p, lo, hi, out); }

// The SSL ID parameter; its record.
atssl_instance *ssl_id(const char *p, int32_t *id) {
  // Null stands for a bad parameter as well as for an ID without a record. The range test also
  // guards the index below.
  if (!digits(p, 1, ATSSL_ID_MAX, id)) return nullptr;
  return ATSECconfig_ptr[*id - 1];
}

bool any_enabled() {
  // Any owner's lock counts here, whereas the read form of #SSLEN asks for ATSSL_OWNER_AT.
  for (atssl_instance *in : ATSECconfig_ptr)
    if (in && in->locked) return true;
  return false;
}

// The read forms: a line per enabled SSL ID, then OK; +CME ERROR 1000
// when none is enabled.
template <typename Fn>
void read_enabled(ymra_atp_handle_t h, uint8_t i, Fn line_of) {
  if (!any_enabled()) return cme(h, i, kCmeNotEnabled);
  for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++) {
    atssl_instance *in = ATSECconfig_ptr[id - 1];
    if (in && in->locked) line_of((int)id, *in);
  }
  ok(h, i);
}

// Builds the stored form: a zero byte, the ID, then each field with its low byte first. For ID 2
// and a field of 300 (0x012C) that is 00 02 2C 01. The buffer takes ten fields, 2 + 2 * 10 = 22
// bytes, which #SSLCFG uses in full; an eleventh needs a larger one.
bool write_record(uint32_t id, uint32_t kind, const uint16_t *fields, uint32_t n) {
  uint8_t r[22] = {};
  r[1] = (uint8_t)id;
  for (uint32_t f = 0; f < n; f++) {
    r[2 + 2 * f] = (uint8_t)fields[f];
    r[3 + 2 * f] = (uint8_t)(fields[f] >> 8);
  }
  return atssl_utils_fs_write_config(id, kind, r, 2 + 2 * n) == 1;
}

// ---- #SSLEN ----
void atssl_en_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i, "%s: (%d-%d),(%d,%d)", r->name, 1, 10, 0, 1);
    return ok(h, i);
  }
  if (r->type == YMRA_ATP_CMD_READ) {
    for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++) {
      atssl_instance *in = ATSECconfig_ptr[id - 1];
      const bool mine = in && in->locked && in->owner == ATSSL_OWNER_AT;
      // ID 1 gets a line even when it is not enabled, so the answer has at least one line; the
      // others appear only while the AT side holds them.
      if (id == 1 || mine) line(h, i, "%s: %d,%d", r->name, (int)id, mine ? 1 : 0);
    }
    return ok(h, i);
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count != 2 || !*r->params[0] || !*r->params[1]) return cme(h, i, kCmeUnknown);
  // Lets an ID such as 01 through as 1. The enable flag gets no such treatment and must be exactly
  // one character.
  at_utils_strip_leading_zeros(r->params[0]);
  int32_t id = 0, en = 0;
  atssl_instance *in = ssl_id(r->params[0], &id);
  if (!in || std::strlen(r->params[1]) != 1 || !digits(r->params[1], 0, 1, &en)) return cme(h, i, kCmeUnknown);
  const uint16_t rec[] = {(uint16_t)en};
  if (en == 1) {
    // The engine starts before the lock is taken, so a failed start leaves the ID as it was.
    if (ipssl_start() != 1) return cme(h, i, kCmeNoMem);
    if (atssl_utils_lock_instance(id, ATSSL_OWNER_AT) != 1) return cme(h, i, kCmeLocked);
    if (!write_record(id, ATSSL_CFG_SSLEN, rec, 1)) return cme(h, i, kCmeUnknown);
  } else if (atssl_utils_unlock_instance(id, ATSSL_OWNER_AT) == 1) {
    if (!write_record(id, ATSSL_CFG_SSLEN, rec, 1)) return cme(h, i, kCmeUnknown);
  }
  // Needed for the disable path too, as the engine carries out that request as well.
  if (ipssl_start() != 1) return cme(h, i, kCmeNoMem);
  bool posted = false;
  // The engine counts IDs from 0. posted tells whether the request reached it at all; st has a
  // meaning only if it did.
  const uint8_t st = ipssl_enable_request((int8_t)(id - 1), (uint8_t)en, &posted);
  if (!posted) return cme(h, i, kCmeNoMem);
  // The engine and "NPTSem" stay up while any SSL ID may use them.
  if (st == 0) return ok(h, i);
  if (st == 0x11) return cme(h, i, kCmeLocked);
  if (st == 8) return cme(h, i, kCmeNotAllowed);
  return cme(h, i, kCmeGeneric);
}

// ---- #SSLCFG ----
void atssl_cfg_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i,
         "%s: (%d-%d),(%d-%d),(%d-%d),(%d-%d),(%d-%d),(%d-%d),(%d-%d),(%d-%d),(%d,%d),(%d,%d),(%d,%d-%d),(%d)",
         r->name, 1, 10, 1, 6, 0, 1500, 0, 65535, 10, 5000, 0, 255, 0, 2, 0, 2, 0, 1, 0, 1, 0, 10, 1200, 0);
    return ok(h, i);
  }
  if (r->type == YMRA_ATP_CMD_READ)
    return read_enabled(h, i, [&](int id, const atssl_instance &in) {
      line(h, i, "%s: %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", r->name, id, in.cid, in.pktSz, in.maxTo, in.defTo, in.txTo,
           in.SSLSRingMode, in.NoCarrierMode, in.skipHostMismatch, in.equalizeTx, in.connTo, 0);
    });
  if (r->type != YMRA_ATP_CMD_SET || r->count < 6 || r->count > 12) return cme(h, i, kCmeUnknown);
  char **p = r->params;
  const uint32_t n = r->count;
  int32_t v[12] = {};
  // The twelfth parameter accepts 0 or nothing. Text that is no number gives CME 3, another number
  // CME 36.
  if (n == 12 && *p[11]) {
    int32_t u = 0;
    if (!num(p[11], INT32_MIN + 1, INT32_MAX, &u)) return cme(h, i, kCmeNotAllowed);
    if (u != 0) return cme(h, i, kCmeBadValue);
  }
  struct Range {
    int32_t lo, hi;
    bool digits_only;
  };
  constexpr Range kR[11] = {{1, 10, true}, {0, 6, false},   {0, 1500, false}, {0, 0x7FFFFFFF, false},
                            {0, 5000, false}, {0, 255, false}, {0, 2, true},    {0, 2, true},
                            {0, 1, true},   {0, 1, false},    {0, 1200, false}};
  // Runs from the last parameter to the first and skips the twelfth, handled above. The record is
  // not touched until all have passed, so a refused command changes nothing.
  for (int32_t k = (int32_t)(n < 11 ? n : 11) - 1; k >= 0; k--) {
    const Range &g = kR[k];
    if (!(g.digits_only ? digits(p[k], g.lo, g.hi, &v[k]) : num(p[k], g.lo, g.hi, &v[k])))
      return cme(h, i, kCmeUnknown);
    // The timeout is either 0 or 10..1200: 5 passes the table's range but is refused here.
    if (k == 10 && v[k] != 0 && v[k] < 10) return cme(h, i, kCmeUnknown);
  }
  // kR[0] has limited v[0] to 1..10, so the index is 0..9.
  atssl_instance *in = ATSECconfig_ptr[v[0] - 1];
  if (!in) return cme(h, i, kCmeUnknown);
  if (!in->locked) return cme(h, i, kCmeNotEnabled);
  in->cid = (uint8_t)v[1];
  // 0 selects 300, and 300 is also what the read form then shows.
  in->pktSz = (uint16_t)(v[2] == 0 ? 300 : v[2]);
  in->maxTo = (uint16_t)v[3];
  in->defTo = (uint16_t)v[4];
  in->txTo = (uint16_t)v[5];
  // Parameters left out keep the record's present value; with six given, this and the four below
  // are all skipped.
  if (n > 6) in->SSLSRingMode = (uint8_t)v[6];
  if (n > 7) in->NoCarrierMode = (uint16_t)v[7];
  if (n > 8) in->skipHostMismatch = (uint16_t)v[8];
  if (n > 9) in->equalizeTx = (uint16_t)v[9];
  if (n > 10) in->connTo = (uint16_t)v[10];
  // The stored order differs from the command's: skipHostMismatch comes sixth here but ninth in
  // the command. Code that reads the record depends on this order.
  const uint16_t rec[] = {in->cid,   in->pktSz,           in->maxTo,      in->defTo,         in->txTo,
                          in->skipHostMismatch, in->SSLSRingMode, in->equalizeTx, in->NoCarrierMode, in->connTo};
  if (!write_record(v[0], ATSSL_CFG_SSLCFG, rec, 10)) return cme(h, i, kCmeUnknown);
  ok(h, i);
}

// ---- #SSLSECCFG ----
void atssl_sec_cfg_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i, "%s: (%d-%d),(%d-%d,0x%04x-0x%04x),(%d-%d)", r->name, 1, 10, 0, 13, 0x002F, 0xCCAA, 0, 2);
    return ok(h, i);
  }
  if (r->type == YMRA_ATP_CMD_READ)
    return read_enabled(h, i, [&](int id, const atssl_instance &in) {
      // Both formats take the same arguments; a suite given as 0x002F is shown that way again, not
      // as 47.
      line(h, i, in.cipher_is_hex ? "%s: %d,0x%04x,%d" : "%s: %d,%d,%d", r->name, id, in.cipher_suite, in.auth_mode);
    });
  if (r->type != YMRA_ATP_CMD_SET) return cme(h, i, kCmeUnknown);
  if (r->count != 3) return cme(h, i, kCmeNotAllowed);
  int32_t auth = 0, suite = 0, id = 0;
  // Parameters are checked from last to first, and the record is changed only after the ID is
  // found and enabled.
  if (!num(r->params[2], 0, 2, &auth)) return cme(h, i, kCmeUnknown);
  const char *rest = nullptr;
  bool hex = false;
  if (at_utils_hex_prefix(r->params[1], &rest)) {
    if (!rest || !*rest) return cme(h, i, kCmeNotAllowed);
    // Eight hex digits fit in 32 bits, so the conversion cannot overflow.
    if (!at_utils_all_hex(rest) || std::strlen(rest) > 8) return cme(h, i, kCmeUnknown);
    const unsigned long x = at_utils_strtoul(rest, nullptr, 16);
    if (x < 0x002F || x > 0xCCAA) return cme(h, i, kCmeUnknown);
    uint8_t conv = 0;
    // Just asks whether the suite is supported. The converted number is dropped and the host's own
    // code is stored.
    if (atssl_utils_convert_ciphers_to_ymra((uint16_t)x, &conv) != 1) return cme(h, i, kCmeNotAllowed);
    suite = (int32_t)x;
    hex = true;
  } else if (!num(r->params[1], 0, 13, &suite)) {
    return cme(h, i, kCmeUnknown);
  }
  atssl_instance *in = ssl_id(r->params[0], &id);
  if (!in) return cme(h, i, kCmeUnknown);
  if (!in->locked) return cme(h, i, kCmeNotEnabled);
  // Holds either an index 0..13 or a suite code from 0x002F (47) up. The two ranges do not
  // overlap.
  in->cipher_suite = (uint16_t)suite;
  in->auth_mode = (uint16_t)auth;
  in->cipher_is_hex = hex ? 1 : 0;
  const uint16_t rec[] = {in->cipher_suite, in->auth_mode};
  if (!write_record(id, ATSSL_CFG_SECCFG, rec, 2)) return cme(h, i, kCmeUnknown);
  ok(h, i);
}

// ---- #SSLSECCFG2 ----
void atssl_sec_cfg2_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i, "%s: (%d-%d),(0-%d),(%d,%d),(%d-%d),(%d-%d),(%d-%d)", r->name, 1, 10, 4, 0, 1, 0, 14, 0, 7, 1, 4);
    return ok(h, i);
  }
  if (r->type == YMRA_ATP_CMD_READ)
    return read_enabled(h, i, [&](int id, const atssl_instance &in) {
      line(h, i, "%s: %d,%d,%d,%d,%d,%d", r->name, id, in.version, in.SNI, in.cust_CA, in.preloaded_CA,
           in.MinVersion);
    });
  if (r->type != YMRA_ATP_CMD_SET || r->count < 3 || r->count > 6) return cme(h, i, kCmeUnknown);
  char **p = r->params;
  const uint32_t n = r->count;
  // -1 marks a parameter that was not given; the record's value replaces it below, once the ID is
  // known.
  int32_t minv = -1, pre = -1, cust = -1, sni = 0, ver = 0, id = 0;
  if (n > 5 && !num(p[5], 1, 4, &minv)) return cme(h, i, kCmeUnknown);
  if (n > 4 && !num(p[4], 0, 7, &pre)) return cme(h, i, kCmeUnknown);
  if (n > 3 && !num(p[3], 0, 14, &cust)) return cme(h, i, kCmeUnknown);
  if (!num(p[2], 0, 1, &sni) || !num(p[1], 0, 4, &ver)) return cme(h, i, kCmeUnknown);
  atssl_instance *in = ssl_id(p[0], &id);
  if (!in) return cme(h, i, kCmeUnknown);
  if (!in->locked) return cme(h, i, kCmeNotEnabled);
  if (cust < 0) cust = in->cust_CA;
  if (pre < 0) pre = in->preloaded_CA;
  // At most three bits may be set across both masks, counting the low four of each. cust 6 with
  // pre 1 makes 2 + 1 = 3 and passes; cust 6 with pre 3 makes 4 and is refused. Omitted masks
  // count with their stored value.
  if (__builtin_popcount((unsigned)cust & 0xF) + __builtin_popcount((unsigned)pre & 0xF) > 3) {
    TRACE_ERR("[atssl_sec_cfg2_cb] ERROR <cust_CA> + <preloaded_CA> out of maximum");
    return cme(h, i, kCmeUnknown);
  }
  // Comes before the comparison with minv: a version of 1 becomes 3, so a minimum of 3 is accepted
  // and 4 is refused.
  if (ver < 3) ver = 3;
  if (minv < 0) minv = in->MinVersion;
  if (minv > ver) return cme(h, i, kCmeUnknown);
  in->version = (uint16_t)ver;
  in->SNI = (uint16_t)sni;
  in->cust_CA = (uint16_t)cust;
  in->preloaded_CA = (uint16_t)pre;
  in->MinVersion = (uint16_t)minv;
  const uint16_t rec[] = {in->version, in->SNI, in->cust_CA, in->preloaded_CA, in->MinVersion};
  if (!write_record(id, ATSSL_CFG_SECCFG2, rec, 5)) return cme(h, i, kCmeUnknown);
  ok(h, i);
}

// ---- #SSLSECDATA and #SSLSECCA ----
struct SecInput {
  uint8_t *buffer = nullptr;
  uint32_t size = 0;
  uint32_t received = 0;
  uint8_t index = 0;
  uint16_t type = 0;
  uint8_t action = 0;
};
// One entry per AT instance, so transfers on different instances do not share a buffer.
SecInput g_sec[AT_INSTANCE_COUNT];

// Wipes and frees the buffer, then clears the entry. The size is needed for the wipe, so the reset
// comes second.
void sec_input_end(uint8_t i) {
  SecInput &s = g_sec[i];
  atssl_wipe_free(s.buffer, s.size + 1);
  s = SecInput{};
}

// Prepares the entry and switches the instance to prompt mode. On success the command stays open,
// and sec_delegation gives the result when the data is in or the input ends.
bool start_prompt(ymra_atp_handle_t h, uint8_t i, uint32_t index, uint32_t type, uint32_t action, uint32_t size) {
  SecInput &s = g_sec[i];
  // Drops a transfer that was never finished, which would otherwise lose its buffer.
  if (s.buffer) sec_input_end(i);
  s.buffer = static_cast<uint8_t *>(ymra_os_calloc(size + 1));
  if (!s.buffer) return false;
  s.size = size;
  s.index = (uint8_t)index;
  s.type = (uint16_t)type;
  s.action = (uint8_t)action;
  // The entry is complete before the switch, because data may reach sec_delegation from then on.
  if (ymra_atp_change_input_mode(h, i, YMRA_ATP_MODE_PROMPT) != 1) {
    sec_input_end(i);
    return false;
  }
  return true;
}

// The stored item, as the host sent it.
bool store_item(const SecInput &s) {
  if (s.type == ATSSL_SEC_CLIENT_KEY) {
    if (atssl_write_client_key(s.index, s.buffer, s.size) != 1) return false;
  } else {
    char path[64];
    if (atssl_utils_get_sec_data_path(s.index, s.type, path, sizeof path) != 1 ||
        atssl_utils_fs_write_sec_data(s.buffer, s.size, path) != 1)
      return false;
  }
  // The flag is raised after the write succeeded, so a failed write does not mark the item as
  // stored.
  return atssl_utils_update_sec_data_flags(s.index, s.type, 1) == 1;
}

// Called for each indication while the prompt is open. It collects bytes over as many calls as
// needed, then stores or sends them, ends the transfer and releases the command.
void sec_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t indication, uint8_t mode) {
  if (i >= AT_INSTANCE_COUNT) return;
  SecInput &s = g_sec[i];
  // Without a transfer there is nothing to answer, so late indications are ignored.
  if (!s.buffer) return;
  if (indication == YMRA_ATP_IND_ESCAPE || indication == YMRA_ATP_IND_CLOSE) {
    sec_input_end(i);
    return cme(h, i, kCmeUnknown);
  }
  if (indication != YMRA_ATP_IND_DATA) return;
  const uint8_t rc = atssl_utils_cmd_input_handler(h, i, s.buffer, s.size, &s.received, mode);
  // 0 means that more data is expected; the entry and the prompt stay as they are.
  if (rc == 0) return;
  int32_t code = 0;
  if (rc == 0x1B) {
    TRACE_ERR("[atssl_sec_data_delegation] ESC char received EXIT\r\n");
    code = kCmeUnknown;
  } else if (rc == 0xFF) {
    code = kCmeNotAllowed;
  } else if (s.received != s.size) {
    TRACE_ERR("[atssl_sec_data_delegation] ERROR, incorrect data size");
    code = kCmeUnknown;
  } else if (s.action == 3) {
    code = atssl_send_secdata_req(s.buffer, s.size - 1) == 1 ? 0 : kCmeUnknown;
  } else {
    code = store_item(s) ? 0 : kCmeUnknown;
  }
  // The entry is cleared before the result goes out, as the host may send its next command once it
  // has the answer.
  sec_input_end(i);
  if (code) return cme(h, i, code);
  ok(h, i);
}

// Modes 2 and 3 behave alike in atssl_utils_cmd_input_handler: Ctrl-Z ends the input, ESC aborts
// it and backspace is data.
void atssl_sec_data_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *) { sec_delegation(h, i, ind, 2); }
void atssl_sec_CA_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *) { sec_delegation(h, i, ind, 3); }

void no_data(ymra_atp_handle_t h, uint8_t i, const char *name, int32_t index, int32_t type) {
  line(h, i, "%s: %d,%d\r\nNo data stored", name, (int)index, (int)type);
  ok(h, i);
}

void atssl_sec_data_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i, "%s: (%d-%d),(%d-%d),(%d-%d),(1-%d)", r->name, 1, 4, 0, 3, 0, 2, 4095);
    return ok(h, i);
  }
  // The test form is answered above this line, so it works with no SSL ID enabled; the other forms
  // do not.
  if (!any_enabled()) return cme(h, i, kCmeNotEnabled);
  if (r->type == YMRA_ATP_CMD_READ) {
    for (uint32_t k = 1; k <= ATSSL_SECDATA_MAX; k++) {
      const atssl_sec_data_flags *f = atssl_sec_flags(k);
      // The three flags are bits 0, 1 and 2 of one word: 5 prints as 1,0,1.
      line(h, i, "%s: %d,%d,%d,%d,,%d", r->name, (int)k, f->flags & 1, (f->flags >> 1) & 1, (f->flags >> 2) & 1,
           f->md5);
    }
    return ok(h, i);
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count < 3 || r->count > 6) return cme(h, i, kCmeUnknown);
  char **p = r->params;
  const uint32_t n = r->count;
  int32_t md5 = -1, size = 0, type = 0, action = 0, index = 0;
  if (n == 6 && !digits(p[5], 0, 1, &md5)) return cme(h, i, kCmeUnknown);
  if (n >= 4 && !digits(p[3], 1, ATSSL_SECDATA_SIZE_MAX, &size)) return cme(h, i, kCmeUnknown);
  if (!digits(p[2], 0, 2, &type) || !digits(p[1], 0, 3, &action)) return cme(h, i, kCmeUnknown);
  if (action == 3 && type != ATSSL_SEC_CA_CERT) return cme(h, i, kCmeUnknown);
  if (!digits(p[0], 1, ATSSL_SECDATA_MAX, &index)) return cme(h, i, kCmeUnknown);
  if (index > 1 && type != ATSSL_SEC_CA_CERT) {
    TRACE_ERR("[atssl_sec_data_cb] ERROR slot > 1 are reserved only for CA cert");
    return cme(h, i, kCmeUnknown);
  }
  // Set before the action is looked at, so it applies to delete and print as well.
  if (md5 >= 0) atssl_sec_flags(index)->md5 = (uint16_t)md5;
  if (action == 0) return atssl_utils_delete_sec_data(index, type) == 1 ? ok(h, i) : cme(h, i, kCmeUnknown);
  if (action == 2) {
    const int32_t rc = atssl_utils_print_sec_data(h, i, r->name, index, type);
    if (rc == 1) return ok(h, i);
    if (rc == 0) return no_data(h, i, r->name, index, type);
    return cme(h, i, kCmeUnknown);
  }
  // Actions 1 and 3 are left and need the size in the fourth parameter. There is no OK here;
  // sec_delegation releases the command.
  if (n < 4 || !start_prompt(h, i, index, type, action, size)) return cme(h, i, kCmeUnknown);
}

void atssl_sec_CA_cb(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return cme(h, i, kCmeUnknown);
  if (r->type == YMRA_ATP_CMD_TEST) {
    line(h, i, "%s: (%d-%d),(%d-%d),(%d),(1-%d)", r->name, 1, 3, 0, 2, 1, 4095);
    return ok(h, i);
  }
  if (!any_enabled()) return cme(h, i, kCmeNotEnabled);
  if (r->type == YMRA_ATP_CMD_READ) {
    for (uint32_t k = 1; k <= ATSSL_PRELOADED_MAX; k++)
      line(h, i, "%s: %d,%d,%d,%d,,%d", r->name, (int)k, 0, (atssl_preloaded_word(k) >> 1) & 1, 0, 0);
    return ok(h, i);
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count < 3 || r->count > 6) return cme(h, i, kCmeUnknown);
  char **p = r->params;
  const uint32_t n = r->count;
  int32_t unused = 0, size = 0, type = 0, action = 0, slot = 0;
  if (n >= 6 && !digits(p[5], 0, 0, &unused)) return cme(h, i, kCmeUnknown);
  if (n >= 5 && !digits(p[4], 0, 0, &unused)) return cme(h, i, kCmeUnknown);
  if (n >= 4 && !digits(p[3], 1, ATSSL_SECDATA_SIZE_MAX, &size)) return cme(h, i, kCmeUnknown);
  // The host's type must be 1, but the slot is stored under ATSSL_SEC_PRELOADED_CA, which keeps it
  // apart from the #SSLSECDATA items.
  if (!digits(p[2], 1, 1, &type) || !digits(p[1], 0, 2, &action) || !digits(p[0], 1, ATSSL_PRELOADED_MAX, &slot))
    return cme(h, i, kCmeUnknown);
  if (action == 0)
    return atssl_utils_delete_sec_data(slot, ATSSL_SEC_PRELOADED_CA) == 1 ? ok(h, i) : cme(h, i, kCmeUnknown);
  if (action == 2) {
    const int32_t rc = atssl_utils_print_sec_data(h, i, r->name, slot, ATSSL_SEC_PRELOADED_CA);
    if (rc == 1) return ok(h, i);
    if (rc == 0) return no_data(h, i, r->name, slot, ATSSL_SEC_PRELOADED_CA);
    return cme(h, i, kCmeUnknown);
  }
  // Only action 1 gets this far, hence the constant.
  if (n < 4 || !start_prompt(h, i, slot, ATSSL_SEC_PRELOADED_CA, 1, size)) return cme(h, i, kCmeUnknown);
}

}  // namespace

// Moves received bytes into buffer and returns 0 while more are expected, 0x1A when the input is
// complete, 0x1B on ESC and 0xFF on an error or one byte too many. *received carries the progress
// between calls. Mode 1 takes every byte as data; mode 0 also handles backspace. In both, the last
// announced byte completes the input, while the other modes wait for Ctrl-Z.
uint8_t atssl_utils_cmd_input_handler(ymra_atp_handle_t h, uint8_t instance, uint8_t *buffer, uint32_t size,
                                      uint32_t *received, uint8_t mode) {
  if (!buffer || !received) return 0xFF;
  // A null buffer with -1 asks how many bytes are waiting.
  const int32_t avail = ymra_atp_rx(h, instance, nullptr, -1);
  if (avail <= 0) return 0;
  // One byte beyond the missing data leaves room for the Ctrl-Z. With size 10 and 4 received, want
  // is 7.
  const uint32_t want = size - *received + 1;
  uint8_t tmp[512];
  uint8_t result = 0;
  uint32_t left = (uint32_t)avail < want ? (uint32_t)avail : want;
  while (left && !result) {
    const int32_t got = ymra_atp_rx(h, instance, tmp, left < sizeof tmp ? (int32_t)left : (int32_t)sizeof tmp);
    if (got <= 0) {
      result = 0xFF;
      break;
    }
    left -= (uint32_t)got;
    for (int32_t k = 0; k < got && !result; k++) {
      const uint8_t c = tmp[k];
      if (mode != 1 && c == 0x1A) {
        result = 0x1A;
      } else if (mode != 1 && c == 0x1B) {
        result = 0x1B;
      } else if (mode == 0 && c == 0x08) {
        if (*received) (*received)--;
      } else if (*received < size) {
        buffer[(*received)++] = c;
        if ((mode == 0 || mode == 1) && *received == size) result = 0x1A;
      } else {
        result = 0xFF;  // one byte more than announced
      }
    }
  }
  // Index size is reached when the input is full, so the caller's buffer needs size + 1 bytes.
  buffer[*received] = 0;
  if (result) {
    uint8_t drop[256];
    // Empties the receiver once the input has ended, so leftover bytes are not taken for the next
    // command.
    while (ymra_atp_rx(h, instance, drop, sizeof drop) > 0) {
    }
  }
  return result;
}

void atssl_write_line_then_raw(ymra_atp_handle_t h, uint8_t instance, const char *text, const uint8_t *data,
                               uint32_t len) {
  // The line goes out raw as well, so that it is on the port before the
  // bytes behind it.
  char framed[96];
  const int n = std::snprintf(framed, sizeof framed, "\r\n%s\r\n", text);
  ymra_atp_tx(h, instance, reinterpret_cast<const uint8_t *>(framed), n);
  uint32_t off = 0;
  // Waits 10 ms between passes and stops after 3000, so a port that takes nothing holds the task
  // for about 30 seconds.
  for (int tries = 0; off < len && tries < 3000; tries++) {
    const int32_t room = ymra_atp_tx(h, instance, nullptr, -1);
    if (room > 40) {
      // Leaves 40 bytes of the port's room unused: with room for 100 and 500 left to send, 60 go
      // out in this pass.
      const uint32_t chunk = (uint32_t)(room - 40) < len - off ? (uint32_t)(room - 40) : len - off;
      const int32_t w = ymra_atp_tx(h, instance, data + off, (int32_t)chunk);
      if (w > 0) off += (uint32_t)w;
      if (off >= len) break;
    }
    ymra_os_taskSleep(ymra_os_ms2ticks(10));
  }
}

extern "C" {

// With shared set, just the settings are initialised; the task, the record table and the commands
// are left alone.
void app_init_SSL(ymra_atp_handle_t h, uint8_t shared) {
  if (shared) {
    atssl_utils_var_init(shared);
    return;
  }
  atssl_utils_boot_reset();
  ipssl_boot_reset();
  for (SecInput &s : g_sec) s = SecInput{};
  g_task = nullptr;
  if (atptask_init(&g_task, 0, 0) != 1) {
    TRACE_ERR("[%s] atptask_init failed", __func__);
    g_task = nullptr;
    return;
  }
  // A result other than 1 is traced, and start-up goes on.
  if (atssl_utils_var_init(0) != 1) TRACE_ERR("[%s] stored configuration repaired", __func__);
  atssl_seal_plain_keys();
  // The handlers index this table, so it is filled before the first command is registered.
  for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++)
    if (atssl_utils_get_var(ATSSL_VAR_INSTANCE, id, &ATSECconfig_ptr[id - 1]) != 1) {
      TRACE_ERR("[app_init_SSL] WARNING, failed to get pointer to ssl structer on ID: %d", (int)id);
      ATSECconfig_ptr[id - 1] = nullptr;
    }
  atptask_register(h, "#SSLEN", 0, atssl_en_cb, nullptr, g_task);
  atptask_register(h, "#SSLCFG", 0, atssl_cfg_cb, nullptr, g_task);
  atptask_register(h, "#SSLSECCFG", 0, atssl_sec_cfg_cb, nullptr, g_task);
  atptask_register(h, "#SSLSECCFG2", 0, atssl_sec_cfg2_cb, nullptr, g_task);
  atptask_register(h, "#SSLSECDATA", 0, atssl_sec_data_cb, atssl_sec_data_delegation, g_task);
  atptask_register(h, "#SSLSECCA", 0, atssl_sec_CA_cb, atssl_sec_CA_delegation, g_task);
  atssl_engine_register(h, g_task);
  for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++) {
    atssl_instance *in = ATSECconfig_ptr[id - 1];
    // IDs that come up already enabled get the engine started without a new #SSLEN. ipssl_initConn
    // runs for every ID, with 0 for those the AT side does not hold.
    const bool enabled = in && in->locked && in->owner == ATSSL_OWNER_AT;
    if (enabled && ipssl_start() != 1) TRACE_ERR("[%s] engine not started", __func__);
    ipssl_initConn((int8_t)(id - 1), enabled ? 1 : 0);
  }
}

void atssl_feature_init(ymra_atp_handle_t h) { app_init_SSL(h, 0); }

}  // extern "C"
