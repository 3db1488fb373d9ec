// The GNSS AT module: its state, slot tables, status files, power control,
// NMEA output and position-report store (atgnss.h). The commands are in
// atgnss_cmds.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "at_utils.h"
#include "atgnss_internal.h"
#include "location_api.h"
#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace atgnss {

// Shared by the AT commands, the engine callback and start(). The slot tables and busy flags have
// accessors that take their locks; most other fields are read and written directly.
State g;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g.atptask = nullptr; });

namespace {

constexpr const char *kFile = "atgnss";
constexpr size_t kLine = 100;
constexpr int kMaxSentences = 20;
// g_power is held through a whole power transition, while g_nmun and g_nmea are held for one slot
// read or write at a time, so a slot's owner, mode and options are separate lock holds.
zelt_lazy_pimutex g_power, g_nmun, g_nmea, g_busy, g_acp_lock;
// Counts sentences that did not fit the line buffer or the held-GSA buffer; atgnss_dropped()
// reports it.
volatile uint32_t g_dropped = 0;
char g_acp[16][16];  // the position-report store, under g_acp_lock

void trace(const char *text) { ymra_trace_log(kFile, __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text); }

// Options run from 0 to 18 without 16, so 18 bits are packed with no gap: option 15 is bit 15,
// option 17 is bit 16 and option 18 is bit 17.
bool nmun_has_bit(int index) { return index >= 0 && index < 19 && index != 16; }
int nmun_bit(int index) { return index < 16 ? index : index - 1; }

// ---- status files -------------------------------------------------------------------
bool write_file(const char *path, const char *data, uint32_t len) { return write_all(path, data, (int)len, true); }

// A fresh module has no status files: each is made with its defaults.
bool ensure_files() {
  // The result is ignored because the directory normally exists after the first start; if it is
  // really absent, the file writes below fail and report it.
  ymra_fs_mkdir("/GNSS", 0755);
  struct efs_stat st{};
  char rec[112];
  if (ymra_fs_stat(kGpspFile, &st) != 0 && !write_file(kGpspFile, "0", 1)) return false;
  if (ymra_fs_stat(kNmeaFile, &st) != 0) {
    rec[0] = 0;
    // A record is a two-character owner ("-2" is free), one mode digit and nine option digits, 12
    // characters in all; the 60 written below are five such records.
    for (int i = 0; i < kSlots; i++) std::strcat(rec, "-20000000000");
    if (!write_file(kNmeaFile, rec, 60)) return false;
  }
  if (ymra_fs_stat(kNmunFile, &st) != 0) {
    rec[0] = 0;
    // Here 19 option places follow the owner and mode, one of them reserved, which makes 22
    // characters per record and 110 for the file.
    for (int i = 0; i < kSlots; i++) std::strcat(rec, "-200000000000000000000");
    if (!write_file(kNmunFile, rec, 110)) return false;
  }
  return true;
}

// A character that is not a digit counts as 0, so junk in a table file reads as "off" and not as
// an error.
int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// One table restored from its file (digits of `bits` per record); a file
// of another size is rewritten with the defaults.
bool restore(const char *path, uint32_t rec_len, int bits, int max_mode, bool nmun) {
  char buf[112] = {};
  // One byte more than a full table is asked for, so a file that is too long shows up as a wrong
  // size instead of passing as a good one.
  const int n = read_file(path, buf, (int)(rec_len * kSlots + 1));
  if (n < 0) return false;
  if (n != (int)(rec_len * kSlots)) {
    std::string def;
    for (int i = 0; i < kSlots; i++) {
      def += nmun ? "-200000000000000000000" : "-20000000000";
      if (nmun) {
        nmun_set(i, 0, 0, kFree);
        nmun_set(i, 2, 0, 0);
      } else {
        nmea_set(i, 0, 0, kFree);
        nmea_set(i, 2, 0, 0);
      }
    }
    if (nmun)
      for (auto &s : g.nmun) s.bits = 0;
    else
      for (auto &s : g.nmea) s.bits = 0;
    return write_file(path, def.data(), (uint32_t)def.size());
  }
  for (int i = 0; i < kSlots; i++) {
    const char *r = buf + i * rec_len;
    // "-2" gives -2 and "03" gives 3. An owner is therefore a single digit in the file, and a sign
    // is recognised only in the first character.
    const int owner = (r[0] == '-' ? -1 : 1) * digit(r[1]);
    const int mode = digit(r[2]);
    // A file of the right size with bad contents is not replaced by defaults: the false return
    // makes start() fail and leaves the file as it was.
    if (!(owner == kFree || owner >= 0) || mode > max_mode) return false;
    int values[19] = {};
    int k = 0;
    for (uint32_t off = 3; off < rec_len; off++) {
      if (nmun && off == 16) continue;  // the reserved place
      const int v = digit(r[off]);
      if (v > 1) return false;
      values[k++] = v;
    }
    if (nmun) {
      if (nmun_set(i, 0, 0, owner) != 0) return false;
      nmun_set(i, 2, 0, mode);
      // The reserved place was skipped while reading, so values[] has no gap; entries 16 and 17
      // are moved up to options 17 and 18 because option 16 does not exist.
      for (int b = 0; b < bits; b++) nmun_set(i, 1, b < 16 ? b : b + 1, values[b]);
    } else {
      if (nmea_set(i, 0, 0, owner) != 0) return false;
      nmea_set(i, 2, 0, mode);
      for (int b = 0; b < bits; b++) nmea_set(i, 1, b, values[b]);
      // One stored slot with a nonzero mode is enough to select style 1, in which
      // deliver_sentence() serves the NMEA table and leaves the NMUN table unused.
      if (mode != 0) g.outputStyle = 1;
    }
  }
  return true;
}

// The stored settings into the runtime copies; a stored copy that is
// missing or unreadable leaves its default (a fresh module has none).
void apply_settings() {
  uint8_t b = 0;
  uint32_t tbf = 0;
  if (ymra_gnss_load_config(g.gnss, 0, &b) == 1) ymra_gnss_set_config(g.gnss, 0, &b);
  // A stored 0 is treated like a missing value, so the engine is given at least 1.
  if (ymra_gnss_load_config(g.gnss, 1, &tbf) != 1 || tbf == 0) tbf = 1;
  ymra_gnss_set_config(g.gnss, 1, &tbf);
  b = 0;
  if (ymra_gnss_load_config(g.gnss, 2, &b) != 1) b = 0;
  // Unlike settings 0 and 3, this one is set even when nothing was stored, with 0. on_gnss() reads
  // the same setting back as g.constellation, where 0 filters nothing.
  ymra_gnss_set_config(g.gnss, 2, &b);
  b = 0;
  if (ymra_gnss_load_config(g.gnss, 3, &b) == 1) ymra_gnss_set_config(g.gnss, 3, &b);
  b = 0;
  if (ymra_gnss_load_dpo(g.gnss, &b) == 1) ymra_gnss_set_dpo(g.gnss, &b);
  // Failures here are only traced; the module still starts.
  if (ymra_gnss_agnss_init(g.gnss) != 1) trace("atgnss_init   A-GNSS state not stored");
  if (ymra_gnss_pravo_init(g.gnss) != 1) trace("atgnss_init   assistance settings not stored");
}

// ---- NMEA output -----------------------------------------------------------------------
int sentence_id(const char *s) {
  // The position in this list is the sentence's id, used as a number in feed_acp(),
  // deliver_sentence() and the NMUN option bits, so entries must not be reordered. The result 24
  // means unknown.
  static const char *const kIds[] = {"GPGGA", "GPGLL", "GPGSA", "GPGSV", "GPRMC", "GPVTG", "GNGNS", "GNGSA",
                                     "GLGSV", "GPGRS", "GAGSV", "GAGSA", "GAVTG", "PZGSA", "PZGSV", "GNVTG",
                                     "GLRMC", "GNRMC", "GNGGA", "GBGSA", "GBGSV", "GQGSA", "GQGSV", "GLGSA"};
  for (int i = 0; i < 24; i++)
    if (std::strncmp(s, kIds[i], 5) == 0 && (s[5] == ',' || s[5] == '*' || s[5] == 0)) return i;
  return 24;
}
int sentence_type(const char *s) {
  // The two talker letters are skipped, so GPGSV and GLGSV both give 3. Results 0 to 8 are also
  // the option indexes of the NMEA table; 9 means no option exists.
  static const char *const kTypes[] = {"RMC", "GGA", "GSA", "GSV", "GLL", "VTG", "ZDA", "GNS", "GRS"};
  if (std::strlen(s) < 5) return 9;
  for (int i = 0; i < 9; i++)
    if (std::strncmp(s + 2, kTypes[i], 3) == 0) return i;
  return 9;
}

// The checksum of "body*..." renewed: "*hh\r\n" (false when it has no room).
bool set_checksum(char *s, size_t cap) {
  char *star = std::strchr(s, '*');
  if (!star) return false;
  uint8_t x = 0;
  // The XOR covers everything before '*'. The leading '$', which the checksum leaves out, was
  // already removed by on_gnss().
  for (const char *c = s; c < star; c++) x ^= (uint8_t)*c;
  const size_t at = (size_t)(star - s);
  // Six bytes are needed from the star on: '*', two hex digits, CR, LF and the terminator.
  if (at + 6 > cap) return false;
  std::snprintf(star, cap - at, "*%02X\r\n", x);
  return true;
}

// Counts filled satellite fields, which start after the third comma, up to the first empty one:
// "GPGSA,A,3,04,05,,..." gives 2. With no empty field the trailing values were counted too, so 4
// are taken off: 12 satellites, three DOPs and a system id count 16 and give 12.
int gsa_sat_count(const char *s) {
  int field = 0, count = 0;
  bool ended = false;
  for (const char *c = s; *c && *c != '*'; c++) {
    if (*c != ',') continue;
    field++;
    if (field < 3) continue;
    const char next = c[1];
    if (next == ',' || next == '*' || next == 0) {
      ended = true;
      break;
    }
    count++;
  }
  if (!ended) count = count - 4 < 5 ? 0 : count - 4;
  return count;
}
int gsa_system_id(const char *s) {
  // The system id is the last character before '*', so "...,0.9,3*" gives 3. Starting at s + 1
  // keeps c[-1] inside the string.
  for (const char *c = s + 1; *c; c++)
    if (*c == '*' && c[-1] >= '1' && c[-1] <= '9') return c[-1] - '0';
  return 0;
}

// One sentence to one instance in the slot's mode ("$GPSNMUN: $" prefix for
// mode 1 of the $GPSNMUN style).
void send(uint8_t instance, int style, int mode, const char *sentence) {
  char line[kLine];
  // Raw modes write the line to the instance as it is, with its own CR LF; the other modes queue
  // it as an unsolicited code. Style 0 is raw in mode 3, style 1 in mode 2.
  const bool raw = style == 0 ? mode == 3 : mode == 2;
  const char *prefix = style == 0 && mode == 1 ? "$GPSNMUN: $" : "$";
  const int n = std::snprintf(line, sizeof line, "%s%s", prefix, sentence);
  // A line that does not fit is dropped whole, never sent cut. The buffer takes 99 characters, and
  // the mode 1 prefix uses 11 of them, which leaves 88 for the sentence with its line end.
  if (n < 0 || (size_t)n >= sizeof line) {
    g_dropped = g_dropped + 1;
    return;
  }
  if (raw) {
    ymra_atp_handle_t h = nullptr;
    if (ymra_atp_get_atp_handle(&h) == 1) ymra_atp_tx(h, instance, reinterpret_cast<const uint8_t *>(line), n);
    return;
  }
  size_t len = (size_t)n;
  while (len && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = 0;  // the code gets its own line end
  ymra_atp_unsolicited_add(instance, line, 1);
}

// With c at 0 no constellation is filtered; with c at 2, GLGSV is dropped and GAGSV passes. In
// style 1 the listed GSA sentences are hidden as well, because deliver_sentence() sends the held
// one under the GN talker instead.
bool suppressed(const char *s, int c) {
  struct Rule {
    const char *id;
    int code;
    bool gsa;
  };
  static const Rule kRules[] = {{"GLGSV", 1, false}, {"GAGSV", 2, false}, {"GBGSV", 3, false}, {"GQGSV", 4, false},
                                {"GLGSA", 1, true},  {"GAGSA", 2, true},  {"GBGSA", 3, true},  {"GQGSA", 4, true}};
  for (const Rule &r : kRules)
    if (std::strncmp(s, r.id, 5) == 0) return (c != 0 && c != r.code) || (r.gsa && g.outputStyle == 1);
  return std::strncmp(s, "GPGSA", 5) == 0 && g.outputStyle == 1;
}

// A copy with a new talker or address, its checksum renewed.
bool readdress(const char *s, const char *address, char *out, size_t cap) {
  // The address may be two characters ("GN" replaces the talker) or five ("GPGSA" replaces the
  // whole address). The length test keeps that overwrite inside the text, and a sentence without
  // '*' fails in set_checksum().
  if (std::strlen(s) + 1 > cap || std::strlen(s) < 5) return false;
  std::strcpy(out, s);
  std::memcpy(out, address, std::strlen(address));
  return set_checksum(out, cap);
}

// The position-report fields of one sentence.
void feed_acp(const char *s, int id) {
  struct Pick {
    int id, field, store;
  };
  // Each entry is sentence id, comma field and store index, field 0 being the address. RMC and VTG
  // appear under two ids each that feed the same stores, so the sentence that came last wins.
  static const Pick kPicks[] = {{0, 1, 0},  {0, 2, 1},  {0, 3, 2},   {0, 4, 3},  {0, 5, 4},   {0, 8, 5},
                                {0, 9, 6},  {0, 7, 12}, {2, 2, 7},   {7, 2, 7},  {2, 17, 14}, {7, 17, 14},
                                {4, 8, 8},  {17, 8, 8}, {4, 9, 11},  {17, 9, 11}, {5, 7, 9},  {15, 7, 9},
                                {5, 5, 10}, {15, 5, 10}, {6, 7, 13}, {6, 6, 15}};
  char fields[24][24] = {};
  int f = 0, k = 0;
  for (const char *c = s; *c && *c != '*' && *c != '\r' && f < 24; c++) {
    if (*c == ',') {
      // Empty fields keep their place and are stored as empty text, so a value that disappears
      // from the sentence also disappears from the report.
      f++;
      k = 0;
    } else if (k < 23) {
      fields[f][k++] = *c;
    }
  }
  for (const Pick &p : kPicks) {
    if (p.id != id || p.field >= 24) continue;
    char v[24];
    std::snprintf(v, sizeof v, "%s", fields[p.field]);
    // A zero is appended to the time: "123519.00" becomes "123519.000". At most 14 characters are
    // kept first, so the result fits a 16-byte store entry.
    if (p.store == 0 && v[0]) std::snprintf(v, sizeof v, "%.14s0", fields[p.field]);
    // Cuts the latitude to four decimals: "4807.03812" becomes "4807.0381". The longitude below
    // has one more degree digit, hence 10.
    if (p.store == 1) v[9] = 0;
    if (p.store == 3) v[10] = 0;
    atgnss_acp(p.store, v, nullptr, 0, 0);
  }
}

void deliver_sentence(char *s) {
  char copy[kLine];
  std::snprintf(copy, sizeof copy, "%s", s);
  const int id = sentence_id(copy), type = sentence_type(copy);
  int sys = 0;
  // A GSA sentence that lists satellites is held back, a later one replacing it, until a sentence
  // of another type shows that the GSA group has ended. A GNGSA clears it, since that sentence
  // goes out itself.
  if (type == 2 && id != 7 && gsa_sat_count(copy) > 0) {
    if (std::strlen(s) + 1 > sizeof g.heldGsa) {
      g_dropped = g_dropped + 1;
    } else {
      std::strcpy(g.heldGsa, s);
    }
  } else if (id == 7) {
    sys = gsa_system_id(copy);
    g.heldGsa[0] = 0;
  }
  feed_acp(copy, id);
  const int c = g.constellation;
  const bool hidden = suppressed(copy, c);
  char out[kLine];
  if (g.outputStyle == 1) {
    // The held GSA goes out as GNGSA ahead of the first sentence that is not a GSA, then is
    // cleared so that it is sent once. This runs before the hidden test, so a filtered sentence
    // still releases it.
    if (g.heldGsa[0] && type != 2) {
      for (int i = 0; i < kSlots; i++) {
        const int owner = nmea_get(i, 0, 0);
        if (owner < 0 || nmea_get(i, 1, 2) != 1) continue;
        if (readdress(g.heldGsa, "GN", out, sizeof out)) send((uint8_t)owner, 1, nmea_get(i, 2, 0), out);
      }
      g.heldGsa[0] = 0;
    }
    if (hidden || type > 8) return;
    for (int i = 0; i < kSlots; i++) {
      const int owner = nmea_get(i, 0, 0);
      if (owner < 0 || nmea_get(i, 1, type) != 1) continue;
      // GSV and GGA keep the talker they came with; every other type goes out under GN.
      if (type == 3 || type == 1)
        send((uint8_t)owner, 1, nmea_get(i, 2, 0), s);
      else if (readdress(s, "GN", out, sizeof out))
        send((uint8_t)owner, 1, nmea_get(i, 2, 0), out);
    }
    return;
  }
  if (hidden) return;
  int option = id;
  // GBGSA and GQGSA share option 13 with PZGSA, and GBGSV and GQGSV share option 14 with PZGSV;
  // they have no option bits of their own.
  if (id == 19 || id == 21) option = 13;
  if (id == 20 || id == 22) option = 14;
  char gnrmc[kLine] = {};
  const char *as_received = s;
  if (id == 16) {  // GLRMC goes out as GNRMC
    if (!readdress(s, "GN", gnrmc, sizeof gnrmc)) return;
    as_received = gnrmc;
    // GLRMC has id 16, which has no option bit, so it follows option 17 under its new address.
    option = 17;
  }
  for (int i = 0; i < kSlots; i++) {
    const int owner = nmun_get(i, 0, 0);
    if (owner < 0) continue;
    const int mode = nmun_get(i, 2, 0);
    if (mode < 1 || mode > 3) continue;
    auto on = [&](int o) { return nmun_get(i, 1, o) == 1; };
    if (id == 7) {
      if (on(7)) send((uint8_t)owner, 0, mode, s);
      // Besides the plain GNGSA, a slot can ask for a copy under the system's own address: system
      // 1 with option 2 gets GPGSA, 3 with option 11 gets GAGSA, 4 or 5 with option 13 gets PZGSA.
      // A slot with both options on gets both sentences.
      const char *addr = sys == 1 && on(2) ? "GPGSA" : sys == 3 && on(11) ? "GAGSA" : (sys == 4 || sys == 5) && on(13) ? "PZGSA" : nullptr;
      if (addr && readdress(s, addr, out, sizeof out)) send((uint8_t)owner, 0, mode, out);
    } else if (option == 17 || id == 17) {
      if (on(17)) send((uint8_t)owner, 0, mode, as_received);
      // An RMC can go to one slot twice, as GNRMC for option 17 and as GPRMC for option 4.
      if (on(4) && readdress(as_received, "GP", out, sizeof out)) send((uint8_t)owner, 0, mode, out);
    } else if (option < 24 && nmun_has_bit(option) && on(option)) {
      send((uint8_t)owner, 0, mode, as_received);
    }
  }
}

}  // namespace

zelt_mutex_t *power_mutex() { return g_power.get(); }

// Returns the byte count, or a negative value on failure. No terminator is added, so callers that
// treat the data as text must zero the buffer and leave room.
int read_file(const char *path, char *buf, int cap) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return -1;
  const int32_t n = ymra_fs_read(fd, buf, (uint32_t)cap);
  ymra_fs_close(fd);
  return n;
}
bool write_all(const char *path, const char *data, int len, bool create) {
  // The file is emptied on opening, so a failed write can leave it short; for a slot table,
  // restore() then sees the wrong size and goes back to defaults. Without create, a missing file
  // is an error.
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_TRUNC | (create ? YMRA_FS_O_CREAT : 0u), 0644);
  if (fd < 0) return false;
  const bool ok = ymra_fs_write(fd, data, (uint32_t)len) == len;
  ymra_fs_close(fd);
  return ok;
}

namespace {
// One table's accessors: bit `index` of a slot is bit bit(index) of its
// word when has(index).
template <class Slot>
int slot_get(Slot *table, zelt_lazy_pimutex &lock, int slot, int field, int index, bool (*has)(int), int (*bit)(int)) {
  // Field 0 is the owner, field 2 the mode, anything else an option bit. The -1 for "not ready" or
  // a bad index is negative like a free owner, so callers test owners for >= 0 and options for ==
  // 1.
  if (!g.ready || slot < 0 || slot >= kSlots) return -1;
  zelt_pimutex_guard l(lock.get());
  const Slot &s = table[slot];
  if (field == 0) return s.owner;
  if (field == 2) return s.mode;
  if (!has(index)) return -1;
  return (int)((s.bits >> bit(index)) & 1u);
}
template <class Slot>
int slot_set(Slot *table, zelt_lazy_pimutex &lock, int slot, int field, int index, int value, bool (*has)(int),
             int (*bit)(int)) {
  if (slot < 0 || slot >= kSlots) return -1;
  zelt_pimutex_guard l(lock.get());
  Slot &s = table[slot];
  if (field == 0 && (value == kFree || value >= 0)) {
    s.owner = (int8_t)value;
    return 0;
  }
  if (field == 2) {
    s.mode = (int8_t)value;
    return 0;
  }
  if (field == 1 && (value == 0 || value == 1) && has(index)) {
    // The old bit is cleared before the new one is put in, leaving the other options alone: NMUN
    // option 17 set to 1 changes only bit 16.
    s.bits = (decltype(s.bits))((s.bits & ~(1u << bit(index))) | ((unsigned)value << bit(index)));
    return 0;
  }
  return -1;
}
bool nmea_has_bit(int index) { return index >= 0 && index <= 8; }
int same_bit(int index) { return index; }
}  // namespace

int nmun_get(int slot, int field, int index) { return slot_get(g.nmun, g_nmun, slot, field, index, nmun_has_bit, nmun_bit); }
int nmun_set(int slot, int field, int index, int value) {
  const int r = slot_set(g.nmun, g_nmun, slot, field, index, value, nmun_has_bit, nmun_bit);
  // Must come after slot_set() has returned and released the lock, because the check reads both
  // tables again through the locking accessors.
  follow_gsv_requests();
  return r;
}
int nmea_get(int slot, int field, int index) { return slot_get(g.nmea, g_nmea, slot, field, index, nmea_has_bit, same_bit); }
int nmea_set(int slot, int field, int index, int value) {
  const int r = slot_set(g.nmea, g_nmea, slot, field, index, value, nmea_has_bit, same_bit);
  follow_gsv_requests();
  return r;
}

// GSV sentences come from the engine's satellite reports: the location
// session asks for them while some instance has a GSV sentence on.
bool gsv_requested() {
  static constexpr int kNmunGsv[] = {3, 8, 10, 14};  // GPGSV, GLGSV, GAGSV, PZGSV (and GBGSV, GQGSV)
  for (int i = 0; i < kSlots; i++) {
    if (nmun_get(i, 0, 0) >= 0) {
      const int mode = nmun_get(i, 2, 0);
      if (mode >= 1 && mode <= 3)
        for (int o : kNmunGsv)
          if (nmun_get(i, 1, o) == 1) return true;
    }
    // The mode is not tested here, as deliver_sentence() also sends for this table in any mode,
    // whereas an NMUN slot sends only in modes 1 to 3.
    if (nmea_get(i, 0, 0) >= 0 && nmea_get(i, 1, 3) == 1) return true;
  }
  return false;
}

void follow_gsv_requests() { location_set_satellite_reports(gsv_requested()); }

namespace {
// Returns the slot index, -1 when the instance has none and take is false, or -2 when the module
// is not ready or no slot is free. All slots are searched for the owner before a free one is
// taken: with slot 0 free and slot 1 already owned by the instance, the answer is 1, not a second
// slot.
template <class Get, class Set>
int bind_slot(uint8_t instance, bool take, Get get, Set set) {
  for (int i = 0; i < kSlots; i++) {
    const int owner = get(i, 0, 0);
    if (owner == -1) return -2;
    if (owner == instance) return i;
  }
  if (!take) return -1;
  for (int i = 0; i < kSlots; i++)
    if (get(i, 0, 0) == kFree) return set(i, 0, 0, instance) == 0 ? i : -2;
  return -2;
}
}  // namespace

int nmun_slot(uint8_t instance, bool take) { return bind_slot(instance, take, nmun_get, nmun_set); }
int nmea_slot(uint8_t instance, bool take) { return bind_slot(instance, take, nmea_get, nmea_set); }

int busy_get(int file) {
  if (file < 0 || file > 2) return -1;
  zelt_pimutex_guard l(g_busy.get());
  return g.busy[file];
}
int busy_set(int file, int value) {
  if (file < 0 || file > 2 || (value != 0 && value != 1)) return -1;
  zelt_pimutex_guard l(g_busy.get());
  g.busy[file] = (int8_t)value;
  return 0;
}

// Returns 1 only when a transition was made. Request 1 starts from state 0 or 2, request 2 only
// from state 2, and request 0 leaves state 1 or 2. Asking for the state already held returns 0,
// the same as a failure.
int atgnss_power(int request) {
  if (!g.ready) return 0;
  zelt_pimutex_guard l(g_power.get());
  uint8_t st = 0;
  if (ymra_gnss_get_power_state(g.gnss, &st) != 1) return 0;
  if ((request == 1 && (st == 0 || st == 2)) || (request == 2 && st == 2)) {
    if (gnss_enable_mode(g.gnss, 1) != 1) return 0;
    if (ymra_gnss_start(g.gnss) != 1) {
      gnss_disable_mode(g.gnss, 1);
      return 0;
    }
    // The state is recorded last, so it says 1 only after the engine has started; if recording
    // fails, the earlier steps are undone in reverse order.
    if (ymra_gnss_set_power_state(g.gnss, 1) != 1) {
      ymra_gnss_stop(g.gnss);
      gnss_disable_mode(g.gnss, 1);
      return 0;
    }
    return 1;
  }
  if (request == 0 && st == 1) {
    if (ymra_gnss_stop(g.gnss) != 1) return 0;
    if (gnss_disable_mode(g.gnss, 1) != 1) {
      ymra_gnss_start(g.gnss);
      return 0;
    }
    if (ymra_gnss_set_power_state(g.gnss, 0) != 1) {
      gnss_enable_mode(g.gnss, 1);
      ymra_gnss_start(g.gnss);
      return 0;
    }
    return 1;
  }
  // From state 2 only the recorded state changes; the engine is not stopped.
  if (request == 0 && st == 2) return ymra_gnss_set_power_state(g.gnss, 0);
  return 0;
}

// With out null this stores value in field, cut to 15 characters; otherwise it formats the whole
// report into out and ignores field and value.
void atgnss_acp(int field, const char *value, char *out, uint32_t size, int form) {
  if (out && size == 0) return;
  zelt_pimutex_guard l(g_acp_lock.get());
  // A reset is only a flag until the next call, which clears the store under the lock before it
  // stores or reports anything.
  if (g.acpReset) {
    std::memset(g_acp, 0, sizeof g_acp);
    std::strcpy(g_acp[7], "0");
    g.acpReset = 0;
  }
  if (!out) {
    if (value && field >= 0 && field < 16) std::snprintf(g_acp[field], sizeof g_acp[field], "%s", value);
    return;
  }
  auto &f = g_acp;
  // Entry 7 is the GSA fix mode, where 1 means no fix; an empty entry also passes this test. The
  // other entries are then erased in the store itself, so old positions do not come back with the
  // next fix.
  if (f[7][0] <= '1') {
    for (int i = 0; i < 16; i++)
      if (i != 7) f[i][0] = 0;
  } else if (!f[8][0]) {
    std::strcpy(f[8], "0.0");
  }
  std::memset(out, 0, size);
  if (form == 0)
    std::snprintf(out, size, "$GPSACP: %s,%s%s,%s%s,%s,%s,%s,%s,%s,%s,%s,%s", f[0], f[1], f[2], f[3], f[4], f[5],
                  f[6], f[7], f[8], f[9], f[10], f[11], f[12]);
  else
    std::snprintf(out, size, "$GNSSACP: %s,%s,%s%s,%s%s,%s,%s,%s,%s,%s,%s,%s,%s,%s", f[0], f[11], f[1], f[2], f[3],
                  f[4], f[6], f[5], f[14], f[7], f[8], f[9], f[10], f[15], f[13]);
}

void on_gnss(YMRA_GNSS_HANDLE, uint32_t event, uint16_t size, void *data, void *) {
  // An event whose size equals a location record is never parsed as text.
  if (event != YMRA_GNSS_EV_NMEA || !data || size == sizeof(GnssLocationRecord)) return;
  if (g.constellationRefresh) {
    uint8_t c = 0;
    if (ymra_gnss_get_config(g.gnss, 2, &c) == 1) {
      g.constellation = c;
      g.constellationRefresh = 0;
    } else {
      // The flag stays set after a failed read, so nothing is filtered for this event and the next
      // one tries again.
      g.constellation = 0;
    }
  }
  char *text = static_cast<char *>(data);
  char *parts[kMaxSentences];
  int n = 0;
  // The text is split in place, so it must be writable and terminated. Each '$' becomes the end of
  // the sentence before it: "$GPGGA,...$GPRMC,..." gives "GPGGA,..." and "GPRMC,...". Anything
  // before the first '$' is skipped.
  for (char *c = std::strchr(text, '$'); c && n < kMaxSentences;) {
    *c = 0;
    parts[n++] = c + 1;
    c = std::strchr(c + 1, '$');
  }
  for (int i = 0; i < n; i++) deliver_sentence(parts[i]);
}

int start() {
  if (!ensure_files()) return 0;
  for (int i = 0; i < 3; i++)
    if (busy_get(i) != 0) return 0;
  // All three files are marked busy while the tables are restored; the marks are taken off below
  // before the result is judged, so a failed start does not leave them set.
  for (int i = 0; i < 3; i++) busy_set(i, 1);
  // Must be set before restore(): each slot change re-evaluates the GSV request through the
  // getters, which answer -1 until the module is ready. atgnss_power() below needs it too.
  g.ready = true;
  for (int i = 0; i < kSlots; i++) g.nmun[i].owner = g.nmea[i].owner = kFree;
  bool ok = restore(kNmeaFile, kNmeaRecord, 9, 2, false) && restore(kNmunFile, kNmunRecord, 18, 3, true);
  char c[2] = {};
  const int n = ok ? read_file(kGpspFile, c, 2) : -1;
  ok = ok && n >= 0;
  for (int i = 0; i < 3; i++) busy_set(i, 0);
  if (!ok) {
    g.ready = false;
    return 0;
  }
  apply_settings();
  // Power comes back on only if the file is exactly the one character '1'. A failed power-up fails
  // the whole start.
  if (n == 1 && c[0] == '1' && atgnss_power(1) != 1) {
    g.ready = false;
    return 0;
  }
  return 1;
}

bool is_digit(const char *p) { return at_utils_digit_or_empty(p) != 0; }
// Takes an optional minus and at least one digit, so "-" alone fails. The size is not limited, so
// range checks are left to the caller.
bool is_number(const char *p) {
  if (!p || !*p) return false;
  if (*p == '-') p++;
  if (!*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

Cmd::Cmd(ymra_atp_handle_t h_, uint8_t inst_, const char *name_) : h(h_), inst(inst_), name(name_) {
  char t[96];
  if (!h) {
    std::snprintf(t, sizeof t, "%s   atpHandle == NULL", name);
  } else if (ymra_atp_get_input_data(h, inst, &req) != 1) {
    req = nullptr;
    std::snprintf(t, sizeof t, "%s   ymra_atp_get_input_data   Error", name);
  } else if (!req) {
    std::snprintf(t, sizeof t, "%s   atpParam == NULL", name);
  } else {
    return;
  }
  trace(t);
  // A command that has a handle but no usable input is answered here; without a handle there is
  // nothing to answer through.
  if (h) cme(100);
}
void Cmd::line(const char *text) { ymra_atp_msgout(h, inst, text); }
// The first result given ends the command: done makes later calls to okay(), error() or cme() do
// nothing.
void Cmd::okay() {
  if (!done) ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
  done = true;
}
void Cmd::error() {
  if (!done) ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
  done = true;
}
void Cmd::cme(int code) {
  if (!done) ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, code, nullptr);
  done = true;
}

}  // namespace atgnss

using namespace atgnss;

extern "C" uint32_t atgnss_dropped(void) { return g_dropped; }

namespace {
void agnss_events(YMRA_GNSS_HANDLE h, uint32_t code) {
  ymra_atp_handle_t atp = nullptr;
  if (ymra_atp_get_atp_handle(&atp) != 1) {
    trace("agnss_events_callback ERROR loading atpHandle");
    return;
  }
  uint8_t urc = 0;
  // Download results are broadcast only while the user has this notification turned on; a failed
  // read of the setting counts as off.
  if (ymra_gnss_get_agnss_urc(h, &urc) != 1 || !urc) return;
  if (code == YMRA_GNSS_AGNSS_DL_OK) ymra_atp_unsolicited_broadcast(atp, "$AGNSS: GNSS Assistance successfully downloaded", 1);
  if (code == YMRA_GNSS_AGNSS_DL_FAILED) ymra_atp_unsolicited_broadcast(atp, "$AGNSS: GNSS Assistance download failed", 1);
}
}  // namespace

extern "C" int atgnss_start_module(ymra_atp_handle_t h) {
  // The task is created once and kept even if a later step fails, so a repeated call does not make
  // a second one.
  if (!g.atptask && atptask_init(&g.atptask, 0, 0) != 1) {
    g.atptask = nullptr;
    return 0;
  }
  if (!register_nmea_commands(h) || !register_other_commands(h)) {
    ymra_trace_log("atgnss", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "atgnss_init   Error");
    return 0;
  }
  if (ymra_gnss_init(&g.gnss, on_gnss, nullptr) != 1 || ymra_gnss_set_agnss_callback(g.gnss, agnss_events) != 1) {
    // Initialisation may have succeeded and only the callback registration failed, so a handle
    // that exists is released here. The commands registered above stay registered.
    if (g.gnss) ymra_gnss_deinit(g.gnss);
    g.gnss = nullptr;
    ymra_trace_log("atgnss", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "atgnss_init   Error");
    return 0;
  }
  if (start() != 1) {
    ymra_gnss_deinit(g.gnss);
    g.gnss = nullptr;
    ymra_trace_log("atgnss", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "atgnss_init   Error");
    return 0;
  }
  return 1;
}

// The result is dropped, so a failed start does not stop the caller.
extern "C" void app_init_atgnss(ymra_atp_handle_t h) { atgnss_start_module(h); }
