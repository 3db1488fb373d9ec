// The GNSS settings: runtime copies in the shared record, stored copies in
// the modem's NV items and in files; the restart with deletion of aiding
// data; the device-information items (ymra_gnss.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_info.h"
#include "hw/hw.h"
#include "location_api.h"
#include "memheap.h"
#include "ymra_bxp.h"
#include "ymra_fs.h"
#include "ymra_gnss_internal.h"
#include "ymra_nv.h"
#include "ymra_trace.h"

namespace ymra_gnss {
namespace {
constexpr uint32_t kNvWaitMs = 5000;
constexpr uint32_t kDone = 1;
// ---- NV items: one access, its completion waited for kNvWaitMs ----------------------
struct NvWait {
  // Each access has a signal of its own, so completions of accesses running at the same time
  // cannot wake one another.
  zelt_signal_t sig;
  // Written by nv_done before it raises the signal, so the waiter reads it only after a completion
  // has come.
  volatile bool ok;
};
// Completion callback of an NV access. The record's type depends on the event: a read event
// carries a YMRA_NV_READ_EVENT, and anything else is taken as a YMRA_NV_WRITE_EVENT. The outcome
// is stored before the signal is set, because the woken waiter reads it straight away.
void nv_done(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *w = static_cast<NvWait *>(user);
  if (event == YMRA_NV_EV_READ) {
    const auto *r = static_cast<const YMRA_NV_READ_EVENT *>(record);
    w->ok = r->success != 0;
  } else {
    w->ok = static_cast<const YMRA_NV_WRITE_EVENT *>(record)->success != 0;
  }
  zelt_signal_set(&w->sig, kDone);
}

}  // namespace

// A completion that does not come in time may still come: the wait record,
// the transfer buffer and the NV handle are then left to it (never freed).
bool nv_access(uint32_t item, bool write, void *buf, uint32_t size) {
  // The wait record is on the heap, not the stack, because a late completion still writes through
  // this pointer after the function has returned.
  auto *w = static_cast<NvWait *>(zelt_calloc(1, sizeof(NvWait)));
  if (!w) return false;
  zelt_signal_init(&w->sig);
  YMRA_NV_HANDLE *nv = nullptr;
  bool ok = false, abandoned = false;
  if (ymra_nv_init(&nv, nv_done, w) == 1) {
    // The setting is the item's first size bytes: a write moves the item
    // whole, the rest zero; a read moves only those bytes (the largest
    // item, 3000 bytes, would take three pieces, each a modem round trip).
    // A read asks for no size first: ymra_nv_read queries the item's size
    // itself and refuses a setting longer than the item, so a query here
    // was a modem round trip more per setting at every start-up.
    const uint32_t whole = !size ? 0 : write ? ymra_nv_select(nv, item) : size;
    // The modem transfer works on this heap copy and not on the caller's buffer, which is often a
    // local variable that may be gone when a late completion arrives. The pointer stays null, and
    // the access fails, for size 0, for an item shorter than the setting, or when no memory is
    // left.
    uint8_t *tmp = whole >= size && whole ? static_cast<uint8_t *>(zelt_calloc(1, whole)) : nullptr;
    if (tmp) {
      // The buffer starts as zeros, so writing a 4-byte setting into a 16-byte item sends the 4
      // bytes followed by 12 zeros.
      if (write) std::memcpy(tmp, buf, size);
      // Only an accepted request (1) leads to a completion; after a refusal there is nothing to
      // wait for, and the buffer and handle are released at once with the result false.
      if ((write ? ymra_nv_write(nv, item, whole, tmp) : ymra_nv_read(nv, item, size, tmp)) == 1) {
        uint32_t bits = 0;
        const bool came = zelt_signal_wait_timed(&w->sig, kDone, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                                 hw::ms_to_ticks(kNvWaitMs)) == 0 &&
                          (bits & kDone);
        ok = came ? w->ok : true;
        abandoned = !came;
        if (!write) std::memcpy(buf, tmp, size);
      }
      if (!abandoned) zelt_free(tmp);
    }
    if (!abandoned) ymra_nv_deinit(nv);
  }
  if (!abandoned) {
    zelt_signal_destroy(&w->sig);
    zelt_free(w);
  }
  return ok;
}

// The item's size as ymra_nv_select reports it, or 0 when no NV handle can be had. No transfer is
// started, so the completion callback is empty and nothing is waited for.
uint32_t nv_size(uint32_t item) {
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, [](YMRA_NV_HANDLE *, uint32_t, uint32_t, void *, void *) {}, nullptr) != 1) return 0;
  const uint32_t n = ymra_nv_select(nv, item);
  ymra_nv_deinit(nv);
  return n;
}

}  // namespace ymra_gnss

using namespace ymra_gnss;

namespace {

constexpr uint32_t kNvCfg0 = 74188, kNvConstellation = 70326, kNvCfg3 = 73994, kNvDpo = 5596;
// The order matters: agnss_load and ymra_gnss_agnss_set pair these items by index with their four
// values. The first two follow the on/off state, the last two are 1 in both states.
constexpr uint32_t kNvAgnss[4] = {4627, 4927, 74194, 74231};
// ymra_gnss_restart holds the module mutex during this wait, so other settings calls can be held
// up for as long.
constexpr uint32_t kDeleteWaitMs = 10000;

// Deletion of aiding data through the engine's control entry: its answer
// (one signed byte, 0 success) is stored and signalled. The stored code
// is not reset before a request, so one left unanswered within the wait
// gives the previous request's code (0 for the first).
constexpr uint32_t kDeleteDone = 1;
// One deletion at a time: the signal and the answer code below are shared by all requests, and two
// at once could take each other's answer.
zelt_lazy_pimutex g_delete_lock;
zelt_signal_t g_delete_events;
// Tells whether the signal has been initialised. It is made at the first deletion and kept; a
// failed initialisation leaves this false, so the next deletion tries again.
bool g_delete_signal = false;
volatile int8_t g_delete_code = 0;

// Takes no lock, since delete_aiding waits for this answer while holding both its own lock and the
// module mutex. The code is stored before the signal so that the waiter reads the new one; it is
// narrowed to a signed byte, so 255 becomes -1.
void on_control_response(uint32_t error) {
  g_delete_code = (int8_t)error;
  zelt_signal_set(&g_delete_events, kDeleteDone);
}

int delete_aiding(bool all) {
  zelt_pimutex_guard g(g_delete_lock.get());
  if (!g_delete_signal) {
    if (zelt_signal_init(&g_delete_events) != 0) return -1;
    g_delete_signal = true;
  }
  // Every request names the response handler again: the engine may have
  // been taken down and made anew since the last one.
  static const LocationControlCallbacks cb{sizeof(LocationControlCallbacks), on_control_response};
  (void)flp_control_create(&cb);
  // Clears a completion left by an earlier request whose answer came after its wait had ended;
  // otherwise the wait below would return at once with that old answer.
  zelt_signal_clear(&g_delete_events, kDeleteDone);
  const uint32_t rc = all ? flp_control_delete_all() : flp_control_delete_selected();
  // A request refused on the spot is not waited for; its code goes back directly, and the caller
  // only tests it against 0.
  if (rc != 0) return (int)rc;
  uint32_t bits = 0;
  zelt_signal_wait_timed(&g_delete_events, kDeleteDone, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                         hw::ms_to_ticks(kDeleteWaitMs));
  return g_delete_code;
}
constexpr const char *kTbfFile = "/GNSS/TBFcfg";
constexpr const char *kLocationConf = "/location/location.conf";
constexpr const char *kUrcFile = "/location/pravo_urc.conf";
constexpr const char *kDurationKey = "PRAVO_FILE_DURATION_HOURS";
// The device-information item is written under one number and read under another, so the two are
// not interchangeable.
constexpr uint16_t kDevInfoSet = 57, kDevInfoGet = 58;

// The logged line number is the one of this function for every message, so the text alone must
// tell the failures apart. The text is passed through "%s" so that a percent sign in it is not
// read as a format.
void trace(const char *text) { ymra_trace_log(kFile, __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text); }

// Setting code to the service's mask: code 2 gives 0x21, code 4 gives 0x41. Any code from 5 up
// gives 0x7.
uint32_t code_to_mask(uint32_t code) {
  static constexpr uint32_t kMasks[] = {0x80000000u, 0x3u, 0x21u, 0x5u, 0x41u};
  return code < 5 ? kMasks[code] : 0x7u;
}
// The inverse of code_to_mask by search through codes 0 to 4. Any other mask gives 7, and since
// code_to_mask(7) is 0x7, that fallback mask survives the round trip. A zero mask, as in a freshly
// made shared record, also reads as 7.
uint32_t mask_to_code(uint32_t mask) {
  for (uint32_t c = 0; c < 5; c++)
    if (code_to_mask(c) == mask) return c;
  return 7;
}

// ---- files ------------------------------------------------------------------------
// The whole file, or false (its messages traced).
bool read_stream(const char *path, std::string &out, const char *open_fail, const char *empty, const char *read_fail) {
  // The three messages come from the caller, so that the trace names the file concerned.
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) {
    trace(open_fail);
    return false;
  }
  // The size is found by seeking to the end (2) and asking the position, then the file is rewound
  // for the read.
  ymra_fs_fseek(f, 0, 2);
  const int32_t size = ymra_fs_ftell(f);
  ymra_fs_fseek(f, 0, 0);
  if (size <= 0) {
    ymra_fs_fclose(f);
    trace(empty);
    return false;
  }
  out.assign((size_t)size, '\0');
  const size_t got = ymra_fs_fread(out.data(), 1, (size_t)size, f);
  ymra_fs_fclose(f);
  // A short read counts as a failure; the string then keeps its full length with zeros at the end,
  // so callers use it only after true.
  if (got != (size_t)size) {
    trace(read_fail);
    return false;
  }
  return true;
}

// Splits at line feeds and leaves out empty lines: "a\n\nb\n" gives "a" and "b". A carriage return
// stays part of its line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The position may equal the length, as after a final line feed; substr accepts that and yields
  // an empty line, which is dropped before the loop ends.
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The first line that begins with the key decides: a bad value there fails the call without
// looking further, and *out is then left alone.
bool read_duration(uint8_t *out) {
  std::string text;
  if (!read_stream(kLocationConf, text, "FAILED to open location.conf file", "File location.conf unexpectedly empty",
                   "Error reading location.conf"))
    return false;
  const size_t klen = std::strlen(kDurationKey);
  for (const std::string &line : lines_of(text)) {
    if (line.compare(0, klen, kDurationKey) != 0) continue;
    // One character after the key is skipped as the separator, whatever it is. The key has 25
    // characters, so in "PRAVO_FILE_DURATION_HOURS=72" the number starts at index 26, and a line
    // of 26 characters or fewer has no value.
    if (line.size() <= klen + 1) return false;
    const long v = std::strtol(line.c_str() + klen + 1, nullptr, 10);
    // These three are the durations ymra_gnss_save_pravo_duration accepts too, and the largest,
    // 168, still fits the byte.
    if (v != 24 && v != 72 && v != 168) return false;
    *out = (uint8_t)v;
    return true;
  }
  return false;
}

// Only the first byte of the file counts, '0' or '1'; whatever follows it is ignored. *out is
// written only on success.
bool read_urc(uint8_t *out) {
  YMRA_FS_FILE *f = ymra_fs_fopen(kUrcFile, "r");
  if (!f) {
    trace("FAILED to open pravo_urc.conf file");
    return false;
  }
  ymra_fs_fseek(f, 0, 2);
  const int32_t size = ymra_fs_ftell(f);
  ymra_fs_fseek(f, 0, 0);
  char c = 0;
  const bool got = size > 0 && ymra_fs_fread(&c, 1, 1, f) == 1;
  ymra_fs_fclose(f);
  if (size <= 0) {
    trace("File pravo_urc.conf unexpectedly empty");
    return false;
  }
  if (!got) {
    trace("Error reading pravo_urc.conf");
    return false;
  }
  if (c != '0' && c != '1') {
    trace("Unexpected content in file pravo_urc.conf");
    return false;
  }
  *out = c == '1' ? 1 : 0;
  return true;
}

// Writes the seconds as bare decimal digits, without a line feed, since load_tbf refuses anything
// but digits.
bool save_tbf(uint32_t v) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u", v);
  // At most seven digits, so 9,999,999 is the largest value that can be stored; load_tbf has the
  // same limit.
  if (n <= 0 || n > 7) return false;
  // Truncation is needed because the text has no terminator: "30" written over "120" would
  // otherwise leave "300".
  const int fd = ymra_fs_open(kTbfFile, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ymra_fs_write(fd, text, (uint32_t)n) == n;
  ymra_fs_close(fd);
  return ok;
}

bool load_tbf(uint32_t *out) {
  struct efs_stat st{};
  if (ymra_fs_stat(kTbfFile, &st) != 0) return false;
  const int fd = ymra_fs_open(kTbfFile, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return false;
  // Eight bytes at most are read, so the ninth stays zero and ends the string for strtoul.
  char buf[9] = {};
  const uint32_t want = st.st_size < 8 ? (uint32_t)st.st_size : 8;
  const int32_t n = ymra_fs_read(fd, buf, want);
  ymra_fs_close(fd);
  // An empty file and one longer than seven bytes are both refused, so a long number is not cut to
  // its first digits.
  if (n < 1 || n > 7 || st.st_size > 7) return false;
  for (int i = 0; i < n; i++)
    if (buf[i] < '0' || buf[i] > '9') return false;
  *out = (uint32_t)std::strtoul(buf, nullptr, 10);
  return true;
}

// The shared record's device-information handle, made on first need.
uint32_t devinfo() {
  // Call with the module mutex held, as both device-information functions do; otherwise two
  // callers could each make a handle. A failed initialisation leaves 0 in the record, so the next
  // call tries again.
  GnssSharedConfig *s = g_state.shared;
  if (!s) return 0;
  if (!s->devInfo) {
    uint32_t h = 0;
    if (plix_Device_Info_Init_v2(&h) == 0) s->devInfo = h;
  }
  return s->devInfo;
}

}  // namespace

// Declares a guard in the calling function, so the mutex stays held until that function returns,
// including during its NV and file accesses. It expands to several statements and returns 0 when
// there is no shared record, so it belongs at the top level of a function returning int.
#define GNSS_LOCKED()                   \
  zelt_pimutex_guard guard_(mutex()); \
  if (!g_state.shared) return 0

extern "C" {

// The caller's buffer must match the parameter: parameter 1 writes four bytes, the others write
// one.
int ymra_gnss_get_config(YMRA_GNSS_HANDLE h, uint32_t param, void *out) {
  if (!h || !out) return -1;
  if (param > 3) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  GnssSharedConfig *s = g_state.shared;
  switch (param) {
    case 0: *static_cast<uint8_t *>(out) = s->cfg0; break;
    case 1: *static_cast<uint32_t *>(out) = s->tbfSeconds; break;
    case 2: *static_cast<uint8_t *>(out) = (uint8_t)mask_to_code(s->constellationMask); break;
    default: *static_cast<uint8_t *>(out) = s->cfg3; break;
  }
  return 1;
}

// Changes the runtime copy only. tracking_start reads the time between fixes when it runs, so a
// new value takes effect at the next start or restart and not in a running session.
int ymra_gnss_set_config(YMRA_GNSS_HANDLE h, uint32_t param, const void *in) {
  if (!h || !in) return -1;
  if (param > 3) return -1;
  GNSS_LOCKED();
  GnssSharedConfig *s = g_state.shared;
  switch (param) {
    case 0: s->cfg0 = *static_cast<const uint8_t *>(in); break;
    case 1: s->tbfSeconds = *static_cast<const uint32_t *>(in); break;
    case 2: s->constellationMask = code_to_mask(*static_cast<const uint8_t *>(in)); break;
    default: s->cfg3 = *static_cast<const uint8_t *>(in); break;
  }
  return 1;
}

// Writes the stored copy and leaves the runtime one as it is; ymra_gnss_set_config is the call for
// that. The mutex is held until the NV access or file write ends, so other settings calls wait
// meanwhile.
int ymra_gnss_save_config(YMRA_GNSS_HANDLE h, uint32_t param, const void *in) {
  if (!h || !in) return -1;
  if (param > 3) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  switch (param) {
    case 0: {
      // The setting is the item's second byte, behind a leading 1; the load therefore reads two
      // bytes and returns v[1].
      uint8_t v[2] = {1, *static_cast<const uint8_t *>(in)};
      return nv_access(kNvCfg0, true, v, sizeof v) ? 1 : 0;
    }
    case 1: return save_tbf(*static_cast<const uint32_t *>(in)) ? 1 : 0;
    case 2: {
      // The item holds the mask and not the code, so code 3 is stored as 0x5 and turned back into
      // 3 on loading.
      uint32_t m = code_to_mask(*static_cast<const uint8_t *>(in));
      return nv_access(kNvConstellation, true, &m, sizeof m) ? 1 : 0;
    }
    default: {
      uint8_t v[4] = {*static_cast<const uint8_t *>(in), 0, 0, 0};
      return nv_access(kNvCfg3, true, v, sizeof v) ? 1 : 0;
    }
  }
}

// Hands the stored value to the caller without putting it in the shared record; a caller that
// wants it in force passes it on to ymra_gnss_set_config.
int ymra_gnss_load_config(YMRA_GNSS_HANDLE h, uint32_t param, void *out) {
  if (!h || !out) return -1;
  if (param > 3) return -1;
  GNSS_LOCKED();
  switch (param) {
    case 0: {
      uint8_t v[2] = {};
      if (!nv_access(kNvCfg0, false, v, sizeof v)) return 0;
      *static_cast<uint8_t *>(out) = v[1];
      return 1;
    }
    case 1: return load_tbf(static_cast<uint32_t *>(out)) ? 1 : 0;
    case 2: {
      uint32_t m = 0;
      // A mask of 0 is no mask: the item was never written.
      if (!nv_access(kNvConstellation, false, &m, sizeof m) || m == 0) return 0;
      *static_cast<uint8_t *>(out) = (uint8_t)mask_to_code(m);
      return 1;
    }
    default: {
      uint8_t v[4] = {};
      if (!nv_access(kNvCfg3, false, v, sizeof v)) return 0;
      *static_cast<uint8_t *>(out) = v[0];
      return 1;
    }
  }
}

int ymra_gnss_get_dpo(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  *out = g_state.shared->dpo;
  return 1;
}
int ymra_gnss_set_dpo(YMRA_GNSS_HANDLE h, const uint8_t *in) {
  if (!h || !in) return -1;
  GNSS_LOCKED();
  g_state.shared->dpo = *in;
  return 1;
}
int ymra_gnss_save_dpo(YMRA_GNSS_HANDLE h, const uint8_t *in) {
  if (!h || !in) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  uint8_t v = *in;
  return nv_access(kNvDpo, true, &v, 1) ? 1 : 0;
}
int ymra_gnss_load_dpo(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  GNSS_LOCKED();
  return nv_access(kNvDpo, false, out, 1) ? 1 : 0;
}

int ymra_gnss_get_power_state(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  GNSS_LOCKED();
  *out = g_state.shared->gnssPower;
  return 1;
}
// Only records the value; neither the LNA pin nor a session is touched here.
int ymra_gnss_set_power_state(YMRA_GNSS_HANDLE h, uint8_t value) {
  if (!h) return -1;
  GNSS_LOCKED();
  g_state.shared->gnssPower = value;
  return 1;
}

}  // extern "C"

namespace {
// Under the mutex: the stored A-GNSS state from its four items.
bool agnss_load(uint8_t *state) {
  // Just two patterns are a state: 1,1,1,1 is on and 0,0,1,1 is off. Any other mix, or an item
  // that cannot be read, gives false and leaves *state unchanged.
  uint8_t v[4] = {};
  for (int i = 0; i < 4; i++)
    if (!nv_access(kNvAgnss[i], false, &v[i], 1)) return false;
  if (v[0] == 1 && v[1] == 1 && v[2] == 1 && v[3] == 1) {
    *state = 1;
    return true;
  }
  if (v[0] == 0 && v[1] == 0 && v[2] == 1 && v[3] == 1) {
    *state = 0;
    return true;
  }
  return false;
}
}  // namespace

extern "C" {

int ymra_gnss_agnss_get(YMRA_GNSS_HANDLE h, uint32_t kind, uint8_t *runtime, uint8_t *stored) {
  if (!h || !runtime || !stored) return -1;
  if (!listed(h)) return 0;
  // For a kind other than 0 the call succeeds without writing either output.
  if (kind != 0) return 1;
  GNSS_LOCKED();
  *runtime = g_state.shared->agnssEnabled;
  return agnss_load(stored) ? 1 : 0;
}

// Stores the state only; the runtime flag follows when ymra_gnss_agnss_init reads the items back.
int ymra_gnss_agnss_set(YMRA_GNSS_HANDLE h, uint32_t kind, uint32_t mode) {
  if (!h) return -1;
  if (mode > 1) return -1;
  if (!listed(h)) return 0;
  if (kind != 0) return 1;
  GNSS_LOCKED();
  // Mode 0 gives 0,0,1,1 and mode 1 gives 1,1,1,1, the two patterns agnss_load recognises.
  const uint8_t v[4] = {(uint8_t)mode, (uint8_t)mode, 1, 1};
  for (int i = 0; i < 4; i++) {
    uint8_t b = v[i];
    // Stops at the first failure with the earlier items already written. Switching from on to off
    // and failing at the second item leaves 0,1,1,1, which agnss_load reports as no valid state.
    if (!nv_access(kNvAgnss[i], true, &b, 1)) return 0;
  }
  return 1;
}

int ymra_gnss_agnss_init(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  uint8_t st = 0;
  if (!agnss_load(&st)) return 0;
  g_state.shared->agnssEnabled = st;
  return 1;
}

// Brings both file settings into the shared record, the duration first: if the second file cannot
// be read, the result is 0 but the new duration stays.
int ymra_gnss_pravo_init(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  GNSS_LOCKED();
  uint8_t hours = 0, urc = 0;
  if (!read_duration(&hours)) return 0;
  g_state.shared->pravoDurationHours = hours;
  if (!read_urc(&urc)) return 0;
  g_state.shared->agnssUrc = urc;
  return 1;
}

int ymra_gnss_get_pravo_duration(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  // The record starts zero-filled, so this is 0 until a duration has been put there.
  GNSS_LOCKED();
  *out = g_state.shared->pravoDurationHours;
  return 1;
}

int ymra_gnss_load_pravo_duration(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  GNSS_LOCKED();
  return read_duration(out) ? 1 : 0;
}

// Rewrites the file with the duration line replaced and the other non-empty lines in their order.
// The runtime duration does not change until ymra_gnss_pravo_init reads the file again.
int ymra_gnss_save_pravo_duration(YMRA_GNSS_HANDLE h, uint32_t hours) {
  if (!h) return -1;
  if (hours != 24 && hours != 72 && hours != 168) return -1;
  GNSS_LOCKED();
  std::string text;
  if (!read_stream(kLocationConf, text, "FAILED to open location.conf file", "File location.conf unexpectedly empty",
                   "Error reading location.conf"))
    return 0;
  // Opened for writing only after the whole text is in memory, because mode "w" empties the file.
  YMRA_FS_FILE *f = ymra_fs_fopen(kLocationConf, "w");
  if (!f) {
    trace("Failed to open file location.conf in write mode");
    return 0;
  }
  char keyed[48];
  std::snprintf(keyed, sizeof keyed, "%s=%u", kDurationKey, hours);
  std::string out;
  bool found = false;
  for (const std::string &line : lines_of(text)) {
    // The line feed goes before each line but the first, so the output does not end in one.
    if (!out.empty()) out += "\n";
    if (line.compare(0, std::strlen(kDurationKey), kDurationKey) == 0) {
      out += keyed;
      found = true;
    } else {
      out += line;
    }
  }
  // Without a line for the key, the setting is added at the end.
  if (!found) out += (out.empty() ? "" : "\n") + std::string(keyed);
  const bool ok = ymra_fs_fwrite(out.data(), 1, out.size(), f) == out.size();
  ymra_fs_fclose(f);
  return ok ? 1 : 0;
}

int ymra_gnss_get_agnss_urc(YMRA_GNSS_HANDLE h, uint8_t *out) {
  if (!h || !out) return -1;
  GNSS_LOCKED();
  *out = g_state.shared->agnssUrc;
  return 1;
}

int ymra_gnss_save_agnss_urc(YMRA_GNSS_HANDLE h, uint32_t flag) {
  if (!h) return -1;
  GNSS_LOCKED();
  YMRA_FS_FILE *f = ymra_fs_fopen(kUrcFile, "w");
  if (!f) {
    trace("Failed to open file pravo_urc.conf for writing");
    return 0;
  }
  const char c = flag ? '1' : '0';
  const bool ok = ymra_fs_fwrite(&c, 1, 1, f) == 1;
  ymra_fs_fclose(f);
  if (!ok) return 0;
  // The runtime flag follows only after a successful write, so a failed save leaves it as it was.
  // Any non-zero flag counts as 1.
  g_state.shared->agnssUrc = flag ? 1 : 0;
  return 1;
}

int ymra_gnss_set_agnss_callback(YMRA_GNSS_HANDLE h, YMRA_GNSS_AGNSS_CB cb) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  // A null callback ends the events for this handle, since engine_status skips handles without
  // one.
  h->agnssCallback = cb;
  return 1;
}

// Tracking is suspended around the deletion and resumed at the runtime
// time between fixes.
int ymra_gnss_restart(YMRA_GNSS_HANDLE h, uint32_t type) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  // A restart needs a running tracking session: without one, or when it cannot be stopped, nothing
  // is deleted and the result is 0.
  if (!h->tracking || !tracking_stop(h)) return 0;
  // Stays -1 for a type above 3: tracking is still stopped and started again, but the call returns
  // 0.
  int outcome = -1;
  {
    // The guard covers the deletion alone. tracking_start takes the same mutex itself through
    // ymra_gnss_get_config, so this block must end before it is called.
    zelt_pimutex_guard g(mutex());
    if (type <= 1)
      outcome = delete_aiding(true);
    else if (type == 2)
      outcome = delete_aiding(false);
    else if (type == 3)
      outcome = 0;
  }
  // Tracking resumes even when the deletion failed. If it cannot resume, the result is 0 although
  // the data may already be deleted.
  if (!tracking_start(h)) return 0;
  return outcome == 0 ? 1 : 0;
}

int ymra_gnss_get_devinfo_item(YMRA_GNSS_HANDLE h, uint32_t *out) {
  if (!h || !out) return -1;
  GNSS_LOCKED();
  const uint32_t d = devinfo();
  if (!d) return 0;
  plix_Device_Info_Record rec{};
  if (plix_Device_Info_Get_v2(d, kDevInfoGet, &rec) != 0) return 0;
  *out = (uint32_t)rec.value.i;
  return 1;
}

int ymra_gnss_set_devinfo_item(YMRA_GNSS_HANDLE h, uint32_t value) {
  if (!h) return -1;
  GNSS_LOCKED();
  const uint32_t d = devinfo();
  if (!d) return 0;
  // The item is one byte long, so only the low eight bits of the value are sent.
  const uint8_t b = (uint8_t)value;
  return plix_Device_Info_Set(d, kDevInfoSet, 1, &b) == 0 ? 1 : 0;
}

}  // extern "C"
