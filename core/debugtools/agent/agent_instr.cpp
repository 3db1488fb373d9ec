// The debug agent's instructions: the table tree under the top-level
// table and what each instruction does here (through the trace control
// and the software-trace masks) or on another processor (through its
// trace-control service, agent_remote.cpp).
//
// Each instruction handler keeps its data record on its own stack and
// hands it to its sub-handlers through the parse context.
#include <cstring>
#include <initializer_list>

#include "DALProp.h"
#include "agent_internal.h"
#include "timetick.h"
#include "vorx.h"

namespace da {
namespace {

constexpr uint32_t kApps = 1, kModem = 2, kWcnss = 3, kRpm = 4, kAdsp = 5, kAll = 255;
constexpr uint32_t kTagChars = 12;
constexpr uint32_t kChipIdBytes = 16;
constexpr uint64_t kAllEvents = 0xFFFFFFFFull;
constexpr uint32_t kRpmGroups = 16;

// Trace-control messages of the other processors.
enum : uint16_t {
  // kRpmEvents and kSetRpmEtm are sent to the modem, which passes for the RPM's contact here: the
  // RPM itself is not among the processors remote() accepts.
  kGetSwt = 32, kSetSwt = 33, kGetEntity = 34, kSetEntity = 35, kGetEntities = 36, kSetAllEntities = 37,
  kGetTag = 38, kGetEvent = 39, kSetEvent = 40, kRpmEvents = 41, kWriteReg = 42, kGetEtm = 43, kSetEtm = 44,
  kSetRpmEtm = 45, kGetEtmConfig = 46, kSetEtmConfig = 47,
};

struct Name {
  const char *word;
  uint32_t id;
};
// Several words may share an id, such as "apss" and "apps". Ids up to 10 fit the tag flags of a
// source level; 255 does not.
constexpr Name kSubsystems[] = {{"apss", 1},  {"apps", 1},   {"modem", 2}, {"mpss", 2},   {"wcnss", 3},
                                {"wcn", 3},   {"prisko", 3}, {"rpm", 4},   {"adsp", 5},   {"video", 6},
                                {"velta", 6}, {"gnss", 7},   {"sensor", 8}, {"audio", 9}, {"vpu", 10},
                                {"all", 255}};
constexpr Name kEntities[] = {{"none", 0}, {"tds", 1}, {"event", 2}, {"ulog", 11}, {"prof", 12}, {"diag", 13}, {"all", 255}};

// Texts are padded to six characters so that log lines align. Ids from 12 up, except 255, give
// "Unknown".
const char *display(uint32_t id) {
  static const char *const kNames[] = {"RSV   ", "APPS  ", "MODEM ", "WCNSS ", "RPM   ", "ADSP  ",
                                       "VELTA ", "GNSS  ", "SENSOR", "AUDIO ", "VPU   ", "LAST  "};
  if (id == 255) return "ALL   ";
  return id < sizeof kNames / sizeof kNames[0] ? kNames[id] : "Unknown";
}

// The comparison is exact and case-sensitive, and *out keeps its value when nothing matches.
bool lookup(const Name *t, size_t n, const char *w, uint32_t *out) {
  for (size_t i = 0; i < n; i++)
    if (std::strcmp(t[i].word, w) == 0) {
      *out = t[i].id;
      return true;
    }
  return false;
}

// Reads a named word at the current index and consumes it.
template <size_t N>
int named(ParseCtx &p, const Name (&table)[N], const char *what, uint32_t *out) {
  // On failure the index stays at the offending word, so execute can name it in its error line.
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  if (!lookup(table, N, w, out)) return DA_UNSUPPORTED;
  log(3, "%s=%X", what, *out);
  p.index++;
  return DA_OK;
}
int subsystem(ParseCtx &p, uint32_t *ss) { return named(p, kSubsystems, "SSID", ss); }
int entity(ParseCtx &p, uint32_t *e) { return named(p, kEntities, "EntityID", e); }

// Consumes the word only if it parsed, which leaves the index at a bad number for the error log.
// The width is in bytes.
int number(ParseCtx &p, uint32_t width, uint64_t *v) {
  const int rc = parse_number(p, width, v);
  if (rc == DA_OK) p.index++;
  return rc;
}

// Subsystems that answer trace-control requests themselves. Callers treat kApps and kRpm
// separately, and an id that fits none of the cases ends as a failed instruction.
bool remote(uint32_t ss) { return ss == kModem || ss == kWcnss || ss == kAdsp; }

// A remote request whose response carries nothing.
bool remote_do(uint32_t ss, uint16_t msg, std::initializer_list<uint32_t> words) {
  uint8_t resp[16];
  return remote_request(ss, msg, words.begin(), (uint32_t)words.size(), resp, sizeof resp) == 0;
}
// A remote read of a u32 value at offset 12 after its present flag.
bool remote_u32(uint32_t ss, uint16_t msg, std::initializer_list<uint32_t> words, uint32_t *v) {
  uint8_t resp[16] = {};
  // Byte 8 is the present flag and bytes 12 to 15 hold the value, lowest byte first: 01 02 00 00
  // reads as 513. Without the flag *v is left alone.
  if (remote_request(ss, msg, words.begin(), (uint32_t)words.size(), resp, sizeof resp) != 0 || !resp[8]) return false;
  *v = (uint32_t)resp[12] | (uint32_t)resp[13] << 8 | (uint32_t)resp[14] << 16 | (uint32_t)resp[15] << 24;
  return true;
}

// Logs the success or the failure line of an instruction: its result.
int outcome(bool ok, const char *ok_fmt, const char *fail_fmt, const char *arg) {
  // Both formats must take exactly one string argument, as the same arg is passed to whichever is
  // chosen.
  log(2, ok ? ok_fmt : fail_fmt, arg);
  return ok ? DA_OK : DA_FAILED;
}

// Unchanged counts as success, so an instruction that asks for a state already in force does not
// end the run.
bool local_ok(int rc) { return rc == TRACER_CHANGED || rc == TRACER_UNCHANGED || rc == TRACER_CHANGED_STOPPED; }

// Delivers at most 16 characters; the 17th byte stays zero from the memset, which strncpy alone
// would not guarantee. On failure out is not written.
bool chip_id(char out[kChipIdBytes + 1]) {
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr("ChipInfo", &h) != 0 || DALSYS_GetPropertyValue(&h, "chip_id", 0, &v) != 0 ||
      v.type != DALPROP_ATTR_TYPE_STRING_PTR)
    return false;
  std::memset(out, 0, kChipIdBytes + 1);
  std::strncpy(out, reinterpret_cast<const char *>(v.value), kChipIdBytes);
  log(3, "DA: chipid is %s", out);
  return true;
}

// ---- startup, end, reset, delay ---------------------------------------------
int startup_n(uint32_t n) { return open_source(n) == 0 ? DA_OK : DA_FAILED; }
// The numbers are open_source's positions, counted from 1. The word for the built-in buffer
// differs from that source's own name.
const Entry kStartup[] = {{"agent_cfg_buffer", [](ParseCtx &) { return startup_n(1); }},
                          {"agent_cfg_def.txt", [](ParseCtx &) { return startup_n(2); }},
                          {"agent_cfg1.txt", [](ParseCtx &) { return startup_n(3); }},
                          {nullptr, nullptr}};

// Only opens the source. Its lines run after this instruction has returned, and then the parent
// goes on with its next line.
int do_startup(ParseCtx &p) { return dispatch(&p, kStartup); }
// Ends the source that contains it, not the run: in a nested source the parent resumes.
int do_end(ParseCtx &) {
  end_current_source();
  log(2, "DA end instruction.");
  return DA_OK;
}
int do_reset(ParseCtx &) {
  log(2, "DA resetting");
  return DA_FAILED;
}
int do_delay(ParseCtx &p) {
  uint64_t ms = 0;
  if (int rc = number(p, 4, &ms)) return rc;
  log(2, "DA delaying");
  // The product is formed in 64 bits and capped: 5000000 ms would be 5000000000 us, more than 32
  // bits hold, so the wait becomes 4294967295 us.
  busywait_us((uint32_t)(ms * 1000u > 0xFFFFFFFFull ? 0xFFFFFFFFu : ms * 1000u));
  return DA_OK;
}

// ---- info -------------------------------------------------------------------------
int get_version(ParseCtx &) {
  uint32_t a, b, c;
  version(&a, &b, &c);
  log(2, "DA: ver=%d.%d.%d", (int)a, (int)b, (int)c);
  return DA_OK;
}
int get_chipid(ParseCtx &) {
  char id[kChipIdBytes + 1];
  if (!chip_id(id)) return DA_FAILED;
  log(2, "DA: chipID=%s", id);
  return DA_OK;
}
int get_sinks(ParseCtx &) {
  log(2, "DA: sinks are TO DO, yet");
  return DA_FAILED;
}
int get_tag(ParseCtx &) {
  log(2, "DA: Get SS=%d swevent tag **To Do**", (int)kApps);
  return DA_FAILED;
}
const Entry kInfoGet[] = {{"version", get_version}, {"chipid", get_chipid}, {"sinks", get_sinks},
                          {"tag", get_tag},         {nullptr, nullptr}};

// The outcome is stored even when the check fails, because hwe setreg consults it. A failed check
// also ends the run through DA_FAILED. The chip's text is cut to 16 characters, so a longer
// parameter cannot match.
int check_chipid(ParseCtx &p) {
  const char *text = get_param(p);
  if (!text) return DA_MISSING;
  char id[kChipIdBytes + 1];
  const bool ok = chip_id(id) && std::strcmp(id, text) == 0;
  set_chip_id_valid(ok);
  if (!ok) {
    log(2, "DA: Check chip ID failed, %s", text);
    return DA_FAILED;
  }
  log(2, "DA: Chip ID is valid, %s", text);
  return DA_OK;
}

// info check tag <ss> type event <text>
int check_tag(ParseCtx &p) {
  // Records whether the named subsystem carries the expected tag; swt_event_set asks for that
  // record before it switches a single event.
  uint32_t ss = 0;
  if (int rc = subsystem(p, &ss)) return rc;
  // Both words are required, in this order. They carry no value and are merely stepped over.
  for (const char *w : {"type", "event"}) {
    const char *got = get_param(p);
    if (!got) return DA_MISSING;
    if (std::strcmp(got, w) != 0) return DA_UNSUPPORTED;
    p.index++;
  }
  const char *text = get_param(p);
  if (!text) return DA_MISSING;
  char tag[kTagChars + 1] = {};
  bool have = false;
  if (ss == kApps) {
    tracer_tag_get(tag, kTagChars);
    have = true;
  } else if (remote(ss)) {
    uint8_t resp[9 + kTagChars] = {};
    // The present flag is byte 8 and the tag's 12 characters follow directly from byte 9, without
    // the padding that numeric answers have.
    have = remote_request(ss, kGetTag, nullptr, 0, resp, sizeof resp) == 0 && resp[8];
    if (have) std::memcpy(tag, resp + 9, kTagChars);
  }
  // The length test comes first so that memcmp reads 12 valid bytes of text. A shorter or longer
  // parameter fails even if it begins like the tag.
  const bool ok = have && std::strlen(text) == kTagChars && std::memcmp(text, tag, kTagChars) == 0;
  (void)set_tag_valid(ss, ok ? 1 : 0);
  if (!ok) {
    log(2, "DA: Check SS%d swevt tag failed %s.", (int)ss, text);
    return DA_FAILED;
  }
  log(2, "DA: SS%d swevt tag is valid %s", (int)ss, text);
  return DA_OK;
}
const Entry kInfoCheck[] = {{"chipid", check_chipid}, {"tag", check_tag}, {nullptr, nullptr}};
// Groups the reading and the checking words one level down; dispatch has consumed "get" or "check"
// before the inner table is searched.
const Entry kInfo[] = {{"get", [](ParseCtx &p) { return dispatch(&p, kInfoGet); }},
                       {"check", [](ParseCtx &p) { return dispatch(&p, kInfoCheck); }},
                       {nullptr, nullptr}};

// ---- sink ----------------------------------------------------------------------------
struct Sink {
  const char *word, *name;
  int control;  // -1: none
};
constexpr Sink kSinks[] = {{"etb", "ETB", 0},       {"ddr", "DDR", 1}, {"tpiuA", "TPIU A", 2},
                           {"tpiuB", "TPIU B", -1}, {"usb", "USB", 3}, {"sd", "SD", 6}};

// The sink word may be followed by "type buffered", which matters for "usb" alone: it turns
// control 3 into 4. After other sinks further words are left unread.
int sink_set(ParseCtx &p) {
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  const Sink *s = nullptr;
  for (const Sink &k : kSinks)
    if (std::strcmp(k.word, w) == 0) s = &k;
  if (!s) return DA_UNSUPPORTED;
  p.index++;
  const char *name = s->name;
  int control = s->control;
  // Requiring index + 1 below count ensures that both words exist before they are compared.
  if (control == 3 && p.index + 1 < p.count && std::strcmp(p.params[p.index], "type") == 0 &&
      std::strcmp(p.params[p.index + 1], "buffered") == 0) {
    name = "USB buffered", control = 4;
    p.index += 2;
  }
  // The sign test must come first: cast to uint8_t, the -1 of a sink without a control would
  // become 255.
  const bool ok = control >= 0 && vorx_set_sink((uint8_t)control) == 0;
  return outcome(ok, "DA: sink set to %s", "DA: sink set to %s failed", name);
}
int sink_get(ParseCtx &) {
  uint8_t s = 0;
  const int rc = vorx_get_sink(&s);
  // Values 0, 1, 2 and 6 are logged as they are, 3 is logged as 4, and others as 255.
  const int code = s == 0 || s == 1 || s == 2 || s == 6 ? s : s == 3 ? 4 : 255;
  if (rc != 0) {
    log(2, "DA: sink=%d failed *To do*", code);
    return DA_FAILED;
  }
  log(2, "DA: sink=%d *To do*", code);
  return DA_OK;
}
const Entry kSink[] = {{"get", sink_get}, {"set", sink_set}, {nullptr, nullptr}};

// ---- stm --------------------------------------------------------------------------------
int stm_state(ParseCtx &) {
  uint8_t on = 0;
  if (vorx_get_stm(&on) != 0) {
    log(2, "DA: STM get failed");
    return DA_FAILED;
  }
  log(2, "DA: STM=%d", on);
  return DA_OK;
}
// The text passed as arg fills the %s of whichever line outcome picks.
int stm_set(bool on) {
  return outcome(vorx_set_stm(on) == 0, "DA: stm set to %s", "DA: stm set to %s failed", on ? "enable" : "disable");
}
const Entry kStmGet[] = {{"state", stm_state}, {nullptr, nullptr}};
const Entry kStm[] = {{"get", [](ParseCtx &p) { return dispatch(&p, kStmGet); }},
                      {"enable", [](ParseCtx &) { return stm_set(true); }},
                      {"disable", [](ParseCtx &) { return stm_set(false); }},
                      {nullptr, nullptr}};

// ---- etm <ss> ...------------------------------------------------------------------------
struct SsData {
  uint32_t ss = 0;
};
// Valid only beneath do_etm and do_swt, which set p.data before dispatching; elsewhere the pointer
// is null and this would dereference it.
uint32_t ss_of(ParseCtx &p) { return static_cast<SsData *>(p.data)->ss; }

// For a processor other than the apps one, two things must succeed: the request that switches its
// ETM, and the switching of its funnel port.
int etm_set(ParseCtx &p, bool on) {
  const uint32_t ss = ss_of(p);
  const char *w = on ? "enable" : "disable";
  bool ok = false;
  if (ss == kApps) {
    ok = vorx_set_etm(on) == 0;
  } else if (remote(ss) || ss == kRpm) {
    const char *port = ss == kModem ? "port_mpss" : ss == kWcnss ? "port_prisko" : ss == kAdsp ? "port_adsp" : "port_rpm";
    // The && leaves the funnel port alone when the request failed. "etm rpm enable" sends
    // kSetRpmEtm with 1 to the modem and then switches "port_rpm" on.
    ok = remote_do(ss == kRpm ? kModem : ss, ss == kRpm ? kSetRpmEtm : kSetEtm, {on ? 1u : 0u}) &&
         vorx_funnel_set(port, on) == 0;
  }
  if (!ok) {
    log(2, "DA: SS%X ETM %s failed", ss, w);
    return DA_FAILED;
  }
  log(2, "DA: SS%X ETM %s", ss, w);
  return DA_OK;
}
// The RPM has no case here, so asking for its state fails although etm_set can switch it.
int etm_state(ParseCtx &p) {
  const uint32_t ss = ss_of(p);
  uint32_t v = 0;
  bool ok = false;
  if (ss == kApps) {
    uint8_t b = 0;
    ok = vorx_get_etm(&b) == 0;
    v = b;
  } else if (remote(ss)) {
    uint8_t resp[13] = {};
    // The state is one byte at offset 12, hence the 13-byte buffer; byte 8 tells whether it is
    // present.
    ok = remote_request(ss, kGetEtm, nullptr, 0, resp, sizeof resp) == 0 && resp[8];
    v = resp[12];
  }
  if (!ok) {
    log(2, "DA: SS%X ETM get state failed.", ss);
    return DA_FAILED;
  }
  log(2, "DA: SS%X ETM=%d", ss, (int)v);
  return DA_OK;
}
// Shared by "etm <ss> config <text>" and "etm <ss> get config <text>"; both need the text and send
// it along. Subsystems other than the modem and ADSP fail without a request.
int etm_config(ParseCtx &p, bool get) {
  const uint32_t ss = ss_of(p);
  const char *text = get_param(p);
  if (!text) return DA_MISSING;
  bool ok = false;
  char conf[129] = {};
  if (ss == kModem || ss == kAdsp) {
    // 33 words are 132 bytes: up to 128 bytes of text and a last word that stays zero, so the text
    // is terminated even at full length. Longer text is cut.
    uint32_t words[33] = {};
    std::memcpy(words, text, std::strlen(text) < 128 ? std::strlen(text) : 128);
    uint8_t resp[9 + 128] = {};
    ok = remote_request(ss, get ? kGetEtmConfig : kSetEtmConfig, words, 33, resp, sizeof resp) == 0 && (!get || resp[8]);
    // The answer's text begins at byte 9. conf has 129 zeroed bytes, so it stays terminated after
    // a copy of 128.
    if (get) std::memcpy(conf, resp + 9, 128);
  }
  if (get) {
    if (!ok) log(2, "DA: SS%X ETM get config failed; %s", ss, text);
    else log(2, "DA: SS%X ETM config is %s", ss, conf);
  } else {
    if (!ok) log(2, "DA: SS%X ETM set config failed: %s", ss, text);
    else log(2, "DA: SS%X ETM set config %s", ss, text);
  }
  return ok ? DA_OK : DA_FAILED;
}
const Entry kEtmGet[] = {{"state", etm_state}, {"config", [](ParseCtx &p) { return etm_config(p, true); }}, {nullptr, nullptr}};
const Entry kEtmSs[] = {{"enable", [](ParseCtx &p) { return etm_set(p, true); }},
                        {"disable", [](ParseCtx &p) { return etm_set(p, false); }},
                        {"get", [](ParseCtx &p) { return dispatch(&p, kEtmGet); }},
                        {"config", [](ParseCtx &p) { return etm_config(p, false); }},
                        {nullptr, nullptr}};
int do_etm(ParseCtx &p) {
  // The record lives on this stack frame. That suffices because dispatch runs the sub-handler
  // before returning, and execute clears p.data before the next line.
  SsData d;
  if (int rc = subsystem(p, &d.ss)) return rc;
  p.data = &d;
  return dispatch(&p, kEtmSs);
}

// ---- hwe ---------------------------------------------------------------------------------
int hwe_result(int rc, const char *what) {
  // Maps the trace control's result to a DA_ code. Result 4 becomes DA_UNSUPPORTED, which makes
  // execute add a line about the parameter; other nonzero results become DA_FAILED.
  if (rc == 0) {
    log(2, "DA: hwe %s succeeded", what);
    return DA_OK;
  }
  if (rc == 4) {
    log(2, "DA: hwe %s param invalid", what);
    return DA_UNSUPPORTED;
  }
  log(2, "DA: hwe %s failed", what);
  return DA_FAILED;
}
int hwe_state(ParseCtx &) {
  uint8_t on = 0;
  return hwe_result(vorx_get_hwevent(&on), "get state");
}
int hwe_mask(ParseCtx &p, bool detect) {
  uint64_t v = 0;
  if (int rc = number(p, 4, &v)) return rc;
  // The detect and trigger masks are the STM's hardware-event registers,
  // written through the register path of the trace blocks.
  const uint32_t reg = 0x06002000u + (detect ? 0xD00u : 0xD20u);
  return hwe_result(vorx_hwevent_write(reg, (uint32_t)v), detect ? "set detect mask" : "set trigger mask");
}
const Entry kHweGet[] = {{"state", hwe_state}, {nullptr, nullptr}};
const Entry kHweSet[] = {{"detect", [](ParseCtx &p) { return hwe_mask(p, true); }},
                         {"trigger", [](ParseCtx &p) { return hwe_mask(p, false); }},
                         {nullptr, nullptr}};
// These words stand directly after "hwe", without a subsystem; do_hwe tries this table before it
// reads the word as a subsystem.
const Entry kHwe[] = {{"get", [](ParseCtx &p) { return dispatch(&p, kHweGet); }},
                      {"disable", [](ParseCtx &) { return hwe_result(vorx_set_hwevent(0), "disabled"); }},
                      {"enable", [](ParseCtx &) { return hwe_result(vorx_set_hwevent(1), "enabled"); }},
                      {"set", [](ParseCtx &p) { return dispatch(&p, kHweSet); }},
                      {nullptr, nullptr}};

// hwe <ss> setreg addr <n> value <n>
int hwe_setreg(ParseCtx &p, uint32_t ss) {
  // The caller has consumed the subsystem, so "setreg" must be the current word.
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  if (std::strcmp(w, "setreg") != 0) return DA_UNSUPPORTED;
  p.index++;
  bool have_addr = false, have_value = false;
  uint64_t addr = 0, value = 0;
  // The pairs may come in either order, and a repeated key overwrites the earlier value. An
  // unknown key leaves the index on it for the error line.
  while (p.index < p.count) {
    const char *k = p.params[p.index];
    const bool is_addr = std::strcmp(k, "addr") == 0;
    if (!is_addr && std::strcmp(k, "value") != 0) return DA_UNSUPPORTED;
    p.index++;
    if (int rc = number(p, 4, is_addr ? &addr : &value)) return rc;
    (is_addr ? have_addr : have_value) = true;
  }
  if (!have_addr || !have_value) return DA_MISSING;
  // Register writes need a successful "info check chipid" earlier in the same run. The test
  // follows the parsing, so a malformed line is reported as such even without that check.
  if (!chip_id_valid()) return hwe_result(1, "set register");
  // Starts as a failure, which is what subsystems without a case below return.
  int rc = 1;
  if (ss == kApps) rc = vorx_hwevent_write((uint32_t)addr, (uint32_t)value);
  else if (remote(ss)) rc = remote_do(ss, kWriteReg, {(uint32_t)addr, (uint32_t)value}) ? 0 : 1;
  return hwe_result(rc, "set register");
}
// Accepts two forms: "hwe enable" with a word from kHwe, and "hwe <ss> setreg ..." with a
// subsystem first.
int do_hwe(ParseCtx &p) {
  const int32_t at = p.index;
  const int rc = dispatch(&p, kHwe);
  // An unmoved index means that the first word itself was unknown, so it may be a subsystem. In
  // "hwe set foo" the index has moved past "set", and the error is returned as it is.
  if (rc != DA_UNSUPPORTED || p.index != at) return rc;
  uint32_t ss = 0;
  if (int r = subsystem(p, &ss)) return r;
  return hwe_setreg(p, ss);
}

// ---- cti --------------------------------------------------------------------------------------
// The words after the instruction: pairs of a key and its value, in any
// order (block <text>, type input|output, trigger <n>, channel <n>).
struct CtiData {
  // Points into the parse context, so the record must not outlive the instruction.
  const char *block = nullptr;
  // -1 means not given; input is 1 and output is 0.
  int type = -1;
  uint64_t trigger = 0, channel = 0;
  bool have_trigger = false, have_channel = false;
};
// Collects what the line offers without deciding what is required; cti_reset and cti_map each test
// for the fields they need.
int cti_pairs(ParseCtx &p, CtiData &d) {
  while (p.index < p.count) {
    const char *k = p.params[p.index++];
    if (std::strcmp(k, "block") == 0) {
      if (!(d.block = get_param(p))) return DA_MISSING;
      p.index++;
    } else if (std::strcmp(k, "type") == 0) {
      const char *t = get_param(p);
      if (!t) return DA_MISSING;
      if (std::strcmp(t, "input") != 0 && std::strcmp(t, "output") != 0) return DA_UNSUPPORTED;
      d.type = std::strcmp(t, "input") == 0 ? 1 : 0;
      p.index++;
    } else if (std::strcmp(k, "trigger") == 0 || std::strcmp(k, "channel") == 0) {
      // One letter is enough, since the comparisons before it admit only "trigger" and "channel".
      const bool trig = k[0] == 't';
      // Width 1 limits both numbers to 0 to 255, so the casts to uint8_t in cti_map lose nothing.
      if (int rc = number(p, 1, trig ? &d.trigger : &d.channel)) return rc;
      (trig ? d.have_trigger : d.have_channel) = true;
    } else {
      // The key was consumed on reading; stepping back makes the error line show it instead of the
      // word behind it.
      p.index--;
      return DA_UNSUPPORTED;
    }
  }
  return DA_OK;
}
// Uses the block alone. Other valid pairs on the line are parsed and then ignored.
int cti_reset(ParseCtx &p) {
  CtiData d;
  if (int rc = cti_pairs(p, d)) return rc;
  if (!d.block) return DA_MISSING;
  log(2, "DA: CTI reset");
  return vorx_cti_reset(d.block) == 0 ? DA_OK : DA_FAILED;
}
// Serves both map and unmap, and both need all four keys; a missing one gives DA_MISSING before
// the trace control is called.
int cti_map(ParseCtx &p, bool map) {
  CtiData d;
  if (int rc = cti_pairs(p, d)) return rc;
  if (!d.block || d.type < 0 || !d.have_trigger || !d.have_channel) return DA_MISSING;
  log(2, map ? "DA: CTI map is TBD" : "DA: CTI unmap");
  return vorx_cti_map(d.block, (uint8_t)d.type, (uint8_t)d.trigger, (uint8_t)d.channel, map) == 0 ? DA_OK : DA_FAILED;
}
int cti_get(ParseCtx &) {
  log(2, "DA: CTI get");
  return DA_FAILED;
}
const Entry kCti[] = {{"reset", cti_reset},
                      {"map", [](ParseCtx &p) { return cti_map(p, true); }},
                      {"unmap", [](ParseCtx &p) { return cti_map(p, false); }},
                      {"get", cti_get},
                      {nullptr, nullptr}};
int do_cti(ParseCtx &p) { return dispatch(&p, kCti); }

// ---- swt <ss> ... ----------------------------------------------------------------------------
int swt_state_set(uint32_t ss, bool on) {
  // Stays false for subsystems that are neither the apps processor nor remote, so these end in the
  // failure line.
  bool ok = false;
  if (ss == kApps) ok = local_ok(tracer_output_set(on));
  else if (remote(ss)) ok = remote_do(ss, kSetSwt, {on ? 1u : 0u});
  if (!ok) {
    log(2, "DA: SS%X SWT %s failed", ss, on ? "enable" : "disable");
    return DA_FAILED;
  }
  log(2, "DA: SS%X SWT %s", ss, on ? "enabled" : "disabled");
  log(2, "DA: %s SW trace %s", display(ss), on ? "enabled" : "disabled");
  return DA_OK;
}

int swt_entity_set(uint32_t ss, uint32_t e, bool on) {
  bool ok = false;
  if (ss == kApps) {
    // The event entity is the event mask's switch here: events have a mask
    // of their own, so "event" lets every software event out.
    if (e == 2) ok = local_ok(tracer_event_set_all(on));
    else ok = local_ok(tracer_entity_state_set(e == kAll, e, on));
  } else if (remote(ss)) {
    // "all" has a message of its own that carries just the state; a single entity is sent with its
    // id.
    ok = e == kAll ? remote_do(ss, kSetAllEntities, {on ? 1u : 0u}) : remote_do(ss, kSetEntity, {e, on ? 1u : 0u});
  }
  const char *w = on ? "enable" : "disable";
  if (!ok) {
    log(2, "DA: SS%X SW entity%d %s failed", ss, (int)e, w);
    return DA_FAILED;
  }
  log(2, "DA: SS%X SW entity %d %s", ss, (int)e, w);
  log(2, "DA: %s SW entity %s", display(ss), w);
  return DA_OK;
}

int swt_event_set(uint32_t ss, uint64_t id, bool on) {
  // A single event needs a tag check that succeeded for this subsystem in the same source level,
  // so "swt apss enable event id 5" must follow "info check tag apss type event <text>". The id
  // 0xFFFFFFFF, meaning all events, and the RPM are exempt.
  if (id != kAllEvents && ss != kRpm && !tag_valid(ss)) {
    log(2, "DA: SS%X SW event 0x%X %s failed", ss, (unsigned)id, on ? "enable" : "disable");
    return DA_FAILED;
  }
  bool ok = false;
  if (ss == kApps) {
    ok = local_ok(id == kAllEvents ? tracer_event_set_all(on) : tracer_event_set((uint32_t)id, on));
  } else if (remote(ss)) {
    ok = remote_do(ss, kSetEvent, {(uint32_t)id, on ? 1u : 0u});
  } else if (ss == kRpm) {
    ok = true;
    const uint32_t groups = id == kAllEvents ? kRpmGroups : 1;
    const uint32_t mask = id == kAllEvents ? 0xFFFFFFFFu : 0;
    // For all events this sends 16 requests, groups 0 to 15 with both mask halves full, through
    // the modem. The first failure ends the loop and leaves the remaining groups as they were.
    for (uint32_t g = 0; g < groups && ok; g++) ok = remote_do(kModem, kRpmEvents, {on ? 1u : 0u, g, mask, mask});
  }
  log(2, ok ? "DA: SS%X SW event 0x%X %s" : "DA: SS%X SW event 0x%X %s failed", ss, (unsigned)id, on ? "enabled" : "disabled");
  return ok ? DA_OK : DA_FAILED;
}

// swt <ss> enable|disable [<entity> | event id <n>]
int swt_switch(ParseCtx &p, bool on) {
  const uint32_t ss = ss_of(p);
  // With no further word the software trace of the whole subsystem is switched, not an entity.
  if (p.index >= p.count) return swt_state_set(ss, on);
  // "event" is also an entity name. Only when "id" follows does it introduce an event number;
  // otherwise it is left for entity() to read.
  if (std::strcmp(p.params[p.index], "event") == 0 && p.index + 1 < p.count &&
      std::strcmp(p.params[p.index + 1], "id") == 0) {
    p.index += 2;
    uint64_t id = 0;
    if (int rc = number(p, 4, &id)) return rc;
    return swt_event_set(ss, id, on);
  }
  uint32_t e = 0;
  if (int rc = entity(p, &e)) return rc;
  return swt_entity_set(ss, e, on);
}

// The apps processor is asked directly and cannot fail here; a remote one fails if the request
// does or if its answer lacks the value.
int swt_get_state(ParseCtx &p) {
  const uint32_t ss = ss_of(p);
  uint32_t v = 0;
  bool ok = false;
  if (ss == kApps) {
    v = (uint32_t)tracer_is_running();
    ok = true;
  } else if (remote(ss)) {
    ok = remote_u32(ss, kGetSwt, {}, &v);
  }
  if (!ok) return DA_FAILED;
  log(2, "DA: SS%X SWT=%d TO DO", ss, (int)v);
  return DA_OK;
}

// Reads one of three forms: "state", "event id <n>" or an entity name. As in swt_switch, "event"
// without "id" is taken as the entity.
int swt_get(ParseCtx &p) {
  const uint32_t ss = ss_of(p);
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  if (std::strcmp(w, "state") == 0) {
    p.index++;
    return swt_get_state(p);
  }
  if (std::strcmp(w, "event") == 0 && p.index + 1 < p.count && std::strcmp(p.params[p.index + 1], "id") == 0) {
    p.index += 2;
    uint64_t id = 0;
    if (int rc = number(p, 4, &id)) return rc;
    uint32_t v = 0;
    bool ok = false;
    if (ss == kApps) v = (uint32_t)tracer_is_event_enabled((uint32_t)id), ok = true;
    else if (remote(ss)) ok = remote_u32(ss, kGetEvent, {(uint32_t)id}, &v);
    if (!ok) return DA_FAILED;
    log(2, "DA: SS%X SW envent0x%X=%d TO DO", ss, (unsigned)id, (int)v);
    return DA_OK;
  }
  uint32_t e = 0;
  if (int rc = entity(p, &e)) return rc;
  uint32_t v = 0;
  bool ok = false;
  if (ss == kApps) {
    // For "all" the logged number is the count of entities, whereas for one entity it is its
    // enabled state.
    v = e == kAll ? (uint32_t)tracer_entity_count() : (uint32_t)tracer_entity_is_enabled(e);
    ok = true;
  } else if (remote(ss) && e != kAll) {
    ok = remote_u32(ss, kGetEntity, {e}, &v);
  } else if (remote(ss)) {
    uint8_t resp[12 + 32] = {};
    ok = remote_request(ss, kGetEntities, nullptr, 0, resp, sizeof resp) == 0 && resp[8];
    // The answer holds a list from byte 12 on; the first byte of it is what gets logged.
    v = resp[12];
  }
  if (!ok) {
    log(2, "DA: SS%X get SW entity state failed", ss);
    return DA_FAILED;
  }
  log(2, "DA: SS%X SW entity0x%X=%d", ss, e, (int)v);
  return DA_OK;
}

int swt_reset_one(uint32_t ss) {
  if (ss == kRpm) {
    // A reset writes destination 0 and empty masks to each of the 16 groups, stopping at the first
    // request that fails.
    for (uint32_t g = 0; g < kRpmGroups; g++)
      if (!remote_do(kModem, kRpmEvents, {0u, g, 0u, 0u})) return DA_FAILED;
    return DA_OK;
  }
  // The local results are ignored, so this branch reports success whatever the tracer answers.
  if (ss == kApps) {
    (void)tracer_output_set(0);
    (void)tracer_entity_state_set(1, 0, 0);
    (void)tracer_event_set_all(0);
    return DA_OK;
  }
  if (!remote(ss)) return DA_FAILED;
  // The requests go out in this order, and the && stops at the first failure: if the output cannot
  // be switched off, entities and events are not touched.
  return remote_do(ss, kSetSwt, {0}) && remote_do(ss, kSetAllEntities, {0}) &&
                 remote_do(ss, kSetEvent, {(uint32_t)kAllEvents, 0})
             ? DA_OK
             : DA_FAILED;
}

int swt_reset(ParseCtx &p) {
  const uint32_t ss = ss_of(p);
  if (ss != kAll) return swt_reset_one(ss);
  // A failure is remembered but does not stop the loop, so the remaining processors are still
  // reset. The RPM is not in remote(), so "all" passes it by and it is reset only when named.
  int rc = DA_OK;
  // Processors without a trace-control service have nothing to switch off.
  for (uint32_t s = 1; s <= 10; s++)
    if ((s == kApps || (remote(s) && remote_present(s))) && swt_reset_one(s) != DA_OK) rc = DA_FAILED;
  return rc;
}

// swt rpm set event destination <n> group <n> mask <n>
int swt_set(ParseCtx &p) {
  const uint32_t ss = ss_of(p);
  const char *w = get_param(p);
  if (!w) return DA_MISSING;
  // Another word or another subsystem gives DA_FORMAT, unlike the unknown keys further on, which
  // give DA_UNSUPPORTED.
  if (std::strcmp(w, "event") != 0 || ss != kRpm) return DA_FORMAT;
  p.index++;
  uint64_t dest = 0, group = 0, mask = 0;
  bool have[3] = {};
  while (p.index < p.count) {
    const char *k = p.params[p.index];
    const int which = std::strcmp(k, "destination") == 0 ? 0 : std::strcmp(k, "group") == 0 ? 1
                      : std::strcmp(k, "mask") == 0        ? 2 : -1;
    if (which < 0) return DA_UNSUPPORTED;
    p.index++;
    uint64_t *dst[] = {&dest, &group, &mask};
    // The mask may use 8 bytes, the other two 4. The keys come in any order, and a repeated one
    // replaces the earlier value.
    if (int rc = number(p, which == 2 ? 8 : 4, dst[which])) return rc;
    have[which] = true;
  }
  if (!have[0] || !have[1] || !have[2]) return DA_MISSING;
  // The mask travels as two words, low half first: 0x100000002 is sent as 2 and then 1.
  const bool ok = remote_do(kModem, kRpmEvents, {(uint32_t)dest, (uint32_t)group, (uint32_t)mask, (uint32_t)(mask >> 32)});
  log(2, ok ? "DA: RPM event configured" : "DA: RPM event configuration failed");
  return ok ? DA_OK : DA_FAILED;
}

// Every handler in this table reads the subsystem through ss_of, so the table may be entered only
// from do_swt.
const Entry kSwtSs[] = {{"enable", [](ParseCtx &p) { return swt_switch(p, true); }},
                        {"disable", [](ParseCtx &p) { return swt_switch(p, false); }},
                        {"get", swt_get},
                        {"reset", swt_reset},
                        {"set", swt_set},
                        {nullptr, nullptr}};
int do_swt(ParseCtx &p) {
  SsData d;
  if (int rc = subsystem(p, &d.ss)) return rc;
  p.data = &d;
  return dispatch(&p, kSwtSs);
}

// ---- odl: not provided ------------------------------------------------------------------------
const Entry kOdl[] = {{"fname", [](ParseCtx &) { log(2, "DA: odl fname"); return DA_OK; }},
                      {"start", [](ParseCtx &) { log(2, "DA: odl start"); return DA_OK; }},
                      {"stop", [](ParseCtx &) { log(2, "DA: odl stopr"); return DA_OK; }},
                      {"bcount", [](ParseCtx &) { log(2, "DA: odl bcount"); return DA_OK; }},
                      {nullptr, nullptr}};

}  // namespace

// The root that execute starts from with the index at 0. A new instruction needs a unique word, as
// the first match wins, and must stand before the null entry, where dispatch stops searching. A
// handler's nonzero result ends the whole run, not just its line.
const Entry kTopTable[] = {{"info", [](ParseCtx &p) { return dispatch(&p, kInfo); }},
                           {"reset", do_reset},
                           {"startup", do_startup},
                           {"delay", do_delay},
                           {"end", do_end},
                           {"sink", [](ParseCtx &p) { return dispatch(&p, kSink); }},
                           {"etm", do_etm},
                           {"stm", [](ParseCtx &p) { return dispatch(&p, kStm); }},
                           {"hwe", do_hwe},
                           {"cti", do_cti},
                           {"swt", do_swt},
                           {"odl", [](ParseCtx &p) { return dispatch(&p, kOdl); }},
                           {nullptr, nullptr}};

}  // namespace da
