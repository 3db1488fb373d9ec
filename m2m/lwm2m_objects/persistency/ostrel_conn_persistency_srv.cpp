// Feature SRV ("srv_cfg"): per server the state of its last registration
// and the parameters of its last DTLS session.
//
// The master secret is sealed with the credential cipher's session-secret
// key before it reaches a line and opened only into the element's buffer;
// the work buffers that held it are wiped, and no message carries it.
#include <cstring>

#include "conn_persistency_internal.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ymra_os.h"

namespace connpersist {
namespace {

// Nothing in the shown functions reads this name directly; it has to stay beside the LWM2M_* calls
// if those macros pick it up.
constexpr char kLwm2mSrc[] = "ostrel_conn_persistency_srv";
constexpr char kPrefix[] = "ConnPersistence: SRV - ";
constexpr uint32_t kSealKey = 1;  // the credential cipher's key for session secrets
// The two token limits differ on purpose of the checks: a token of 128 bytes passes the decoder,
// but update_reg stores 1 to 127 bytes, so that line restores its numbers while its token is
// passed over.
constexpr uint32_t kRandomBytes = 32, kMasterBytes = 48, kSessionIdBytes = 32, kTokenMax = 127, kTokenReadMax = 128;
// Stored without its terminator, so it counts as 8 bytes and is written as "8," followed by 16
// hexadecimal characters.
constexpr char kInvalidToken[] = "/InVaLiD";

// Section number, keys per line, values per line, header name. The same counts stand in the Line
// constructors and the counts_match calls below, so a new value has to be added in all three
// places.
constexpr ConnPersistenceSection kSections[] = {{0, 1, 8, "REGISTRATION_STATUS"}, {1, 1, 13, "DTLS_INFO"}};

using Element = ConnPersistenceSrvElement;

// The byte strings are cleared one by one before the struct is overwritten, because the assignment
// replaces their data pointers and clear could no longer reach the buffers.
void reset_dtls(ConnPersistenceDtlsInfo &d) {
  clear(d.sessionId);
  clear(d.clientRandom);
  clear(d.serverRandom);
  clear(d.masterSecret);
  d = ConnPersistenceDtlsInfo{};
}

// Takes a void pointer so that it fits the feature table, and works on list elements and on stack
// records alike. Buffers, DTLS numbers and both present flags are reset; shortServerId and the
// plain numbers of reg keep their values.
int32_t ostrel_conn_persistency_srv_info_reset(void *record) {
  auto &info = *static_cast<ConnPersistenceSrvInfo *>(record);
  clear(info.reg.token);
  reset_dtls(info.dtls);
  info.regPresent = info.dtlsPresent = 0;
  return 0;
}

void ostrel_conn_persistency_srv_item_reset(Element *e) { free_element(e, ostrel_conn_persistency_srv_info_reset); }
int32_t ostrel_conn_persistency_srv_list_reset(Lwm2mList *list) {
  return free_elements<Element>(list, ostrel_conn_persistency_srv_info_reset);
}

}  // namespace
}  // namespace connpersist

using namespace connpersist;

// Finds the server's element, or with create appends a new one at the tail, so lines are written
// in the order the servers first appeared. The id is not range-checked here; the update functions
// do that before they call. On failure *out is null once the arguments have passed.
extern "C" int32_t ostrel_conn_persistency_srv_get_item(Lwm2mList *list, uint16_t shortServerId, uint8_t create,
                                                        ConnPersistenceSrvElement **out) {
  if (!list || !out) return LWM2M_BAD_ARGS;
  *out = nullptr;
  // The list is circular through its head: an empty list has next equal to the head, and the walk
  // ends on coming back to it.
  for (Lwm2mList *p = list->next; p != list; p = p->next)
    if (element_of<Element>(p)->info.shortServerId == shortServerId) {
      *out = element_of<Element>(p);
      return 0;
    }
  if (!create) return LWM2M_NOT_FOUND;
  auto *e = static_cast<Element *>(ymra_os_calloc(sizeof(Element)));
  if (!e) return LWM2M_NO_MEMORY;
  e->info.shortServerId = shortServerId;
  // The allocation is zeroed, which leaves both present flags at 0 and the byte strings empty;
  // value16 is the one field whose starting value is not zero.
  e->info.reg.value16 = -1;
  Lwm2mList_AddTail(&e->link, list);
  *out = e;
  return 0;
}

namespace connpersist {
namespace {

// Merges a registration into the server's element, creating it if needed. Removal drops the whole
// element, with its DTLS part, and any mode other than CONN_PERSISTENCE_REMOVE is handled as a
// set.
int32_t ostrel_conn_persistency_srv_update_reg(Lwm2mList *list, uint16_t ssid, const ConnPersistenceRegInfo &reg,
                                               uint32_t mode) {
  int32_t rc = server_id_ok(ssid) ? 0 : LWM2M_BAD_ARGS;
  Element *e = nullptr;
  if (rc == 0 && mode == CONN_PERSISTENCE_REMOVE) {
    // The lookup result is kept out of rc, so removing a server that has no element succeeds.
    if (ostrel_conn_persistency_srv_get_item(list, ssid, 0, &e) == 0) ostrel_conn_persistency_srv_item_reset(e);
  } else if (rc == 0 && (rc = ostrel_conn_persistency_srv_get_item(list, ssid, 1, &e)) == 0) {
    ConnPersistenceRegInfo &r = e->info.reg;
    r.registrationTime = reg.registrationTime;
    r.value2 = reg.value2;
    r.value3 = reg.value3;
    r.state = reg.state;
    r.updateFlag = reg.updateFlag;
    r.value16 = reg.value16;
    // A token outside 1 to 127 bytes does not fail the update. With "/rd1" stored, an empty token
    // leaves "/rd1" in place while the other fields change; with nothing stored, the placeholder
    // goes in.
    if (reg.token.size >= 1 && reg.token.size <= kTokenMax) {
      rc = set_bytes(r.token, reg.token.data, reg.token.size);
    } else {
      if (!r.token.size) rc = set_bytes(r.token, kInvalidToken, sizeof kInvalidToken - 1);
      LWM2M_INFO("%s Skip token updated for shsid %u. Invalid len %d", kPrefix, unsigned(ssid), int(reg.token.size));
    }
    // The encoder writes a registration line just for elements with this flag, so it is raised
    // after the token has been copied.
    if (rc == 0) e->info.regPresent = 1;
  }
  if (rc != 0) LWM2M_ERROR("%s DM reg state not properly update. RES %d", kPrefix, int(rc));
  return rc;
}

// Replaces the stored session as a whole, unlike the registration's token: an empty string in the
// record empties the stored one. Removal takes the registration along with the session.
int32_t ostrel_conn_persistency_srv_update_dtls(Lwm2mList *list, uint16_t ssid, const ConnPersistenceDtlsInfo &dtls,
                                                uint32_t mode) {
  int32_t rc = server_id_ok(ssid) ? 0 : LWM2M_BAD_ARGS;
  Element *e = nullptr;
  if (rc == 0 && mode == CONN_PERSISTENCE_REMOVE) {
    if (ostrel_conn_persistency_srv_get_item(list, ssid, 0, &e) == 0) ostrel_conn_persistency_srv_item_reset(e);
  } else if (rc == 0 && (rc = ostrel_conn_persistency_srv_get_item(list, ssid, 1, &e)) == 0) {
    ConnPersistenceDtlsInfo &d = e->info.dtls;
    // The old session is cleared before the new one is copied, so the record passed in must not be
    // this element's own DTLS part; it would be empty by the time it is read.
    reset_dtls(d);
    // The chain ends at the first copy that fails, and a failure of set_bytes is reported as
    // LWM2M_NO_MEMORY whatever code it returned.
    if (set_bytes(d.sessionId, dtls.sessionId.data, dtls.sessionId.size) != 0 ||
        set_bytes(d.clientRandom, dtls.clientRandom.data, dtls.clientRandom.size) != 0 ||
        set_bytes(d.serverRandom, dtls.serverRandom.data, dtls.serverRandom.size) != 0 ||
        set_bytes(d.masterSecret, dtls.masterSecret.data, dtls.masterSecret.size) != 0)
      rc = LWM2M_NO_MEMORY;
    d.cipherSuite2 = dtls.cipherSuite2;
    d.option = dtls.option;
    d.cipherSuite1 = dtls.cipherSuite1;
    d.creationTime = dtls.creationTime;
    d.timeout = dtls.timeout;
    if (rc == 0) e->info.dtlsPresent = 1;
  }
  if (rc != 0) LWM2M_ERROR("%s DM reg state not properly update. RES %d", kPrefix, int(rc));
  return rc;
}

// Applies the parts whose present flag is exactly 1, registration first; if that fails, the DTLS
// part is left alone. A record with both flags at 0 changes nothing and returns 0, for removal as
// well, so a removal must carry at least one flag.
int32_t ostrel_conn_persistency_srv_update_info(uint32_t task, Lwm2mList *list, const void *record, uint32_t mode) {
  if (ostrel_lwm2m_cc_check_task(task, 1) != 1) return LWM2M_BAD_ARGS;
  const auto &info = *static_cast<const ConnPersistenceSrvInfo *>(record);
  int32_t rc = 0;
  if (info.regPresent == 1 &&
      (rc = ostrel_conn_persistency_srv_update_reg(list, info.shortServerId, info.reg, mode)) != 0)
    LWM2M_ERROR("%s Reg info update failed", kPrefix);
  if (rc == 0 && info.dtlsPresent == 1 &&
      (rc = ostrel_conn_persistency_srv_update_dtls(list, info.shortServerId, info.dtls, mode)) != 0)
    LWM2M_ERROR("%s DTLS info update failed", kPrefix);
  if (rc != 0) LWM2M_ERROR("%s Update info failed. RES %d", kPrefix, int(rc));
  return rc;
}

// The sealed master secret as hexadecimal text into the line's value 7.
bool seal_secret(Line &line, const LwM2MGenericData &secret) {
  // An empty secret still writes an empty value 7, because the decoder insists on 13 values.
  if (!secret.size) return line.value_text(7, "", 0);
  uint8_t *sealed = nullptr;
  uint32_t length = 0;
  // The sealed length is not stored in the line: value 6 gives the length of the plain secret, and
  // the reader works out the sealed length from the text. Hexadecimal is written after a
  // successful encryption, and the sealed buffer is released on either outcome.
  const bool ok = ostrel_lwm2m_utils_crypto_encrypt(secret.data, secret.size, &sealed, &length, kSealKey) == 0 &&
                  line.value_hex(7, sealed, length);
  ymra_os_free(sealed);
  return ok;
}

// Value 7 back into the secret: the sealed form, or (a file written
// without the seal) the 96 hexadecimal characters of the plain secret.
bool open_secret(const LwM2MGenericData &field, uint32_t count, LwM2MGenericData &out) {
  clear(out);
  // A count of 0 means no secret was stored; the text is not looked at and out stays empty.
  if (!count) return true;
  // The limit of 48 is checked here, since the caller tests just for a negative count.
  if (count > kMasterBytes) return false;
  const char *t = text_of(field);
  const uint32_t n = uint32_t(std::strlen(t));
  uint8_t *sealed = nullptr;
  // n counts characters, so the sealed form has n / 2 bytes. Empty or odd-length text cannot be a
  // seal and goes straight to the plain reading at the end.
  if (n && n % 2 == 0 && ostrel_lwm2m_utils_hexstr_to_bytes(t, &sealed, n) == 0) {
    uint8_t *plain = nullptr;
    uint32_t plainLength = 0;
    const bool opened = ostrel_lwm2m_utils_crypto_decrypt(sealed, n / 2, &plain, &plainLength, kSealKey) == 0;
    ymra_os_free(sealed);
    // The opened length must equal the count from value 6. The buffer then passes to out without a
    // copy, and whoever resets the record releases it.
    if (opened && plainLength == count) {
      out.data = plain;
      out.size = plainLength;
      return true;
    }
    // Plain bytes that were not handed over are wiped before they are freed, so the secret does
    // not linger in released memory.
    if (plain) {
      ostrel_lwm2m_utils_wipe(plain, plainLength);
      ymra_os_free(plain);
    }
  }
  // An unsealed value of 96 characters also has an even length, so it is first tried as a seal of
  // 48 bytes and arrives here once that has not opened.
  return hex(field, count, out);
}

// Server 1 in state 1 with token "/rd1", time 1000 and value16 -1 becomes
// "1=1,4,2F726431,1000,0,0,0,-1". The token's byte count comes ahead of its hexadecimal text, and
// the first value that does not fit stops the chain.
bool ostrel_conn_persistency_srv_encode_reg(const ConnPersistenceSrvInfo &i, Line &line) {
  const ConnPersistenceRegInfo &r = i.reg;
  const bool ok = line.key(0, "%hu", i.shortServerId) && line.value(0, "%d", int(r.state)) &&
                  line.value(1, "%d", int(r.token.size)) && line.value_hex(2, r.token.data, r.token.size) &&
                  line.value(3, "%llu", (unsigned long long)r.registrationTime) &&
                  line.value(4, "%llu", (unsigned long long)r.value2) &&
                  line.value(5, "%llu", (unsigned long long)r.value3) && line.value(6, "%hhu", r.updateFlag) &&
                  line.value(7, "%hd", r.value16);
  if (!ok) LWM2M_ERROR("%s Line size exceeded %s. MEM CHECK", kPrefix, "REGISTRATION_STATUS");
  return ok;
}

// Values 2, 4, 6 and 8 are byte counts, each followed by its string. Value 6 is the plain secret's
// size, 48 for a full one, although value 7 holds the longer sealed form. If sealing fails the
// whole line fails, so there is no unsealed way out.
bool ostrel_conn_persistency_srv_encode_dtls(const ConnPersistenceSrvInfo &i, Line &line) {
  const ConnPersistenceDtlsInfo &d = i.dtls;
  const bool ok =
      line.key(0, "%hu", i.shortServerId) && line.value(0, "%d", int(d.cipherSuite2)) &&
      line.value(1, "%d", int(d.option)) && line.value(2, "%d", int(d.clientRandom.size)) &&
      line.value_hex(3, d.clientRandom.data, d.clientRandom.size) && line.value(4, "%d", int(d.serverRandom.size)) &&
      line.value_hex(5, d.serverRandom.data, d.serverRandom.size) && line.value(6, "%d", int(d.masterSecret.size)) &&
      seal_secret(line, d.masterSecret) && line.value(8, "%d", int(d.sessionId.size)) &&
      line.value_hex(9, d.sessionId.data, d.sessionId.size) && line.value(10, "%u", unsigned(d.cipherSuite1)) &&
      line.value(11, "%u", unsigned(d.creationTime)) && line.value(12, "%u", unsigned(d.timeout));
  if (!ok) LWM2M_ERROR("%s Line size exceeded %s. MEM CHECK", kPrefix, "DTLS_INFO");
  return ok;
}

// Writes one section for the whole list. Section 0 is the registrations and any other number is
// treated as DTLS. Elements with a bad id or without the part asked for are skipped and not
// counted as failures.
int32_t ostrel_conn_persistency_srv_encode(Lwm2mList *list, uint32_t section, LineSink &sink, uint32_t *failed) {
  SectionCount count;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const ConnPersistenceSrvInfo &i = element_of<Element>(p)->info;
    if (!server_id_ok(i.shortServerId)) continue;
    if (section == 0) {
      if (i.regPresent != 1) continue;
      Line line(1, 8);
      // A line reaches the sink after it has been encoded completely; a failure is counted and the
      // walk goes on to the next server.
      count.line(ostrel_conn_persistency_srv_encode_reg(i, line) && sink.put(line.get()) == 0);
    } else {
      if (i.dtlsPresent != 1) continue;
      Line line(1, 13);
      count.line(ostrel_conn_persistency_srv_encode_dtls(i, line) && sink.put(line.get()) == 0);
    }
  }
  return count.result(kPrefix, failed);
}

// Builds a temporary record from the line and merges it through update_info, so a line read from a
// file meets the same id and token rules as a record from a caller.
int32_t ostrel_conn_persistency_srv_decode_reg(uint32_t task, Lwm2mList *list, const ConnPersistenceLine &line) {
  if (!counts_match(kPrefix, line, 1, 8)) return LWM2M_ERR;
  ConnPersistenceSrvInfo tmp{};
  // The scans need variables of exactly the type their format names; the values move into the
  // record after the whole line has passed.
  int state = 0, tokenCount = 0;
  unsigned long long t = 0, v2 = 0, v3 = 0;
  int32_t rc = 0;
  if (!scan(line.keys[0], "%hu", &tmp.shortServerId) || !scan(line.values[0], "%d", &state) ||
      !scan(line.values[1], "%d", &tokenCount) || !scan(line.values[3], "%llu", &t) ||
      !scan(line.values[4], "%llu", &v2) || !scan(line.values[5], "%llu", &v3) ||
      !scan(line.values[6], "%hhu", &tmp.reg.updateFlag) || !scan(line.values[7], "%hd", &tmp.reg.value16)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else if (tokenCount < 0 || uint32_t(tokenCount) > kTokenReadMax ||
             !hex(line.values[2], uint32_t(tokenCount), tmp.reg.token)) {
    LWM2M_INFO("%s Token hex conversion failed", kPrefix);
    rc = LWM2M_ERR;
  } else {
    tmp.reg.state = state;
    tmp.reg.registrationTime = t;
    tmp.reg.value2 = v2;
    tmp.reg.value3 = v3;
    tmp.regPresent = 1;
    // The server id is checked inside this call, which is where a line with id 0 is refused.
    rc = ostrel_conn_persistency_srv_update_info(task, list, &tmp, CONN_PERSISTENCE_SET);
  }
  // The list has its own copies by now, so the temporary's token is released on success and
  // failure alike.
  ostrel_conn_persistency_srv_info_reset(&tmp);
  if (rc != 0) LWM2M_ERROR("%s decode DM reg info failed. RES %d", kPrefix, int(rc));
  return rc;
}

// A number that does not scan refuses the line, whereas a bad byte string costs just that string,
// since its branch leaves rc at 0.
int32_t ostrel_conn_persistency_srv_decode_dtls(uint32_t task, Lwm2mList *list, const ConnPersistenceLine &line) {
  if (!counts_match(kPrefix, line, 1, 13)) return LWM2M_ERR;
  ConnPersistenceSrvInfo tmp{};
  ConnPersistenceDtlsInfo &d = tmp.dtls;
  int cr = 0, sr = 0, ms = 0, sid = 0;
  int32_t rc = 0;
  if (!scan(line.keys[0], "%hu", &tmp.shortServerId) || !scan(line.values[0], "%d", &d.cipherSuite2) ||
      !scan(line.values[1], "%d", &d.option) || !scan(line.values[2], "%d", &cr) || !scan(line.values[4], "%d", &sr) ||
      !scan(line.values[6], "%d", &ms) || !scan(line.values[8], "%d", &sid) ||
      !scan(line.values[10], "%u", &d.cipherSuite1) || !scan(line.values[11], "%u", &d.creationTime) ||
      !scan(line.values[12], "%u", &d.timeout)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else {
    // A byte string that does not convert leaves that field empty; the
    // others are restored all the same.
    if (cr < 0 || uint32_t(cr) > kRandomBytes || !hex(line.values[3], uint32_t(cr), d.clientRandom))
      LWM2M_INFO("%s randomClientKey hex conversion failed", kPrefix);
    if (sr < 0 || uint32_t(sr) > kRandomBytes || !hex(line.values[5], uint32_t(sr), d.serverRandom))
      LWM2M_INFO("%s randomServerKey hex conversion failed", kPrefix);
    if (ms < 0 || !open_secret(line.values[7], uint32_t(ms), d.masterSecret))
      LWM2M_INFO("%s masterSecretKey hex conversion failed", kPrefix);
    // A session id with count 40 exceeds 32 and is not converted, so it stays empty while the rest
    // of the session is restored.
    if (sid < 0 || uint32_t(sid) > kSessionIdBytes || !hex(line.values[9], uint32_t(sid), d.sessionId))
      LWM2M_INFO("%s sessionID hex conversion failed", kPrefix);
    tmp.dtlsPresent = 1;
    rc = ostrel_conn_persistency_srv_update_info(task, list, &tmp, CONN_PERSISTENCE_SET);
  }
  // The temporary still holds its own copy of the opened master secret, so this reset must run
  // whatever the update returned.
  ostrel_conn_persistency_srv_info_reset(&tmp);
  if (rc != 0) LWM2M_ERROR("%s decode DTLS info failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_srv_decode(uint32_t task, uint32_t section, Lwm2mList *list,
                                           const ConnPersistenceLine &line) {
  const int32_t rc = section == 0   ? ostrel_conn_persistency_srv_decode_reg(task, list, line)
                     : section == 1 ? ostrel_conn_persistency_srv_decode_dtls(task, list, line)
                                    : LWM2M_BAD_ARGS;
  if (rc != 0) LWM2M_ERROR("%s decode failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_srv_get_cfg_name(char *out, uint32_t size) {
  const int32_t rc = copy_cfg_name("srv_cfg", out, size);
  if (rc != 0) LWM2M_ERROR("%s failed to retrieve config filename", kPrefix);
  return rc;
}

int32_t ostrel_conn_persistency_srv_get_sections(const ConnPersistenceSection **sections, uint32_t *count) {
  const int32_t rc = table_of(kSections, sections, count);
  if (rc != 0) LWM2M_ERROR("%s: failed to retrieve accepted sections", kPrefix);
  return rc;
}

}  // namespace

// The entries are matched by position, so their order has to follow FeatureOps. The handlers have
// internal linkage and are reached from other sources through this table.
const FeatureOps kSrvOps = {kPrefix,
                            ostrel_conn_persistency_srv_get_cfg_name,
                            ostrel_conn_persistency_srv_get_sections,
                            ostrel_conn_persistency_srv_decode,
                            ostrel_conn_persistency_srv_encode,
                            ostrel_conn_persistency_srv_list_reset,
                            ostrel_conn_persistency_srv_info_reset,
                            ostrel_conn_persistency_srv_update_info};

}  // namespace connpersist

extern "C" int32_t ostrel_conn_persistency_reset_dtls(uint32_t task, uint16_t shortServerId) {
  // The server's element loses its DTLS part; when nothing else is kept
  // for it the element goes.
  if (!server_id_ok(shortServerId)) return LWM2M_BAD_ARGS;
  Lwm2mList list;
  // Initialised before the load, because the reset at the end walks the list even when loading
  // failed.
  Lwm2mList_Init(&list);
  int32_t rc = ostrel_conn_persistency_load_cfg(task, CONN_PERSISTENCE_SRV, &list, nullptr);
  ConnPersistenceSrvElement *e = nullptr;
  // A server without an element or without a DTLS part needs no rewrite, and the call returns 0.
  if (rc == 0 && ostrel_conn_persistency_srv_get_item(&list, shortServerId, 0, &e) == 0 && e->info.dtlsPresent) {
    ConnPersistenceSrvInfo keep{};
    keep.shortServerId = shortServerId;
    keep.regPresent = e->info.regPresent;
    keep.reg = e->info.reg;
    // The struct copy shares the token buffer with the list's element. The pointer is dropped
    // before set_bytes makes a separate copy, or both resets below would release the same buffer.
    keep.reg.token = LwM2MGenericData{};
    if (set_bytes(keep.reg.token, e->info.reg.token.data, e->info.reg.token.size) != 0) rc = LWM2M_NO_MEMORY;
    ConnPersistenceSrvInfo removal{};
    removal.shortServerId = shortServerId;
    // update_info ignores a record with no present flag, so this one is set to make the removal
    // take effect, even for a server that has no registration.
    removal.regPresent = 1;
    if (rc == 0) rc = ostrel_conn_persistency_update_cfg(task, CONN_PERSISTENCE_SRV, &removal, CONN_PERSISTENCE_REMOVE, nullptr);
    // Removal deletes the whole element, so the registration has to be put back afterwards and not
    // before. keep has dtlsPresent 0, which is why the session does not return.
    if (rc == 0 && keep.regPresent)
      rc = ostrel_conn_persistency_update_cfg(task, CONN_PERSISTENCE_SRV, &keep, CONN_PERSISTENCE_SET, nullptr);
    ostrel_conn_persistency_srv_info_reset(&keep);
  }
  ostrel_conn_persistency_srv_list_reset(&list);
  return rc;
}
