// The boot loader's side of a crash: at the reset it copies the crash
// record, the failure-reason text and the dump table's regions out of the
// simulated memory into the state folder; at the next boot it reports them.
//
// Everything read from simulated memory is the crashed image's data and is
// checked before use: table versions and counts, 32-bit addresses, region
// sizes, NUL-terminated texts. A bad table loses the dump, never the run.
//
// Files ("<state>/crash/"): pending/ is written by the reset and consumed by
// the next boot, which moves it to last/. In each: record.bin (the crash
// record), sfr.bin (the failure-reason text), reset.txt (the reset code),
// dump/index.txt (one line per saved region: id, physical address, size,
// file) and dump/region_<n>.bin.
//
// A fault in the kernel's own mode ends the process from its signal
// handler, with no reset: the kernel hands its fixed-size record to the
// board (hw_keep_abort), and the keeper installed here writes it to
// "<state>/crash/abort.bin" with open/write/fsync alone, into a path made
// ready at boot (no lock, no allocation). The next boot moves it to last/
// as that crash. The dump regions are not saved for it: walking the
// tables is not work for a signal handler.
#include "crash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "crash_dump.h"
#include "hw/hw.h"
#include "hw/watchdog.h"

namespace boot_crash {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxRegionBytes = 4u << 20;
constexpr uint32_t kMaxRegions = BOOT_DUMP_TABLE_MAX_ENTRIES * BOOT_DUMP_TABLE_MAX_ENTRIES;

struct Crash {
  bool present = false;
  bool fatal = false;  // a fatal error's record, else a plain watchdog bite
  bool kernel_abort = false;  // a kernel-mode fault's record (the fields below)
  uint32_t abort_code = 0, abort_thread = 0, fault_address = 0;
  std::string abort_thread_name;
  bool this_boot = false;
  int reset_code = 0;
  uint32_t line = 0, thread_id = 0, record = 0;
  uint32_t params[3] = {};
  std::string file, format, aux, sfr;
  uint32_t regions = 0;
  std::string boot_mode = "normal";  // the mode the boot after the crash entered
};

const char *mode_name(uint32_t v) {
  if (v == BOOT_MODE_DOWNLOAD) return "download";
  if (v == BOOT_MODE_EMERGENCY_DOWNLOAD) return "emergency_download";
  return "normal";
}

std::mutex g_lock;
std::string g_state;
Crash g_last;

// The kernel abort record's file, made ready at boot for the keeper.
constexpr const char *kAbortFile = "abort.bin";
char g_abort_path[4096];


uint32_t rd32(const uint8_t *b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
uint64_t rd64(const uint8_t *b) { return rd32(b) | (uint64_t)rd32(b + 4) << 32; }

std::string text(const uint8_t *b, size_t size) {
  size_t n = strnlen(reinterpret_cast<const char *>(b), size);
  std::string s(reinterpret_cast<const char *>(b), n);
  for (char &c : s)
    if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) c = '?';
  return s;
}

// Writes a whole file with plain system calls only (no allocation), so the
// kernel's fault handler can use it too; sync: fsync before the close.
bool write_path(const char *path, const void *data, size_t len, bool sync) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto *b = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, b + done, len - done);
    if (w <= 0) break;
    done += (size_t)w;
  }
  if (sync) fsync(fd);
  close(fd);
  return done == len;
}
bool write_file(const fs::path &p, const void *data, size_t len) { return write_path(p.c_str(), data, len, false); }

// Runs in the kernel's fault signal handler: async-signal-safe calls only.
void keep_abort(const uint8_t *rec, uint32_t len) {
  if (g_abort_path[0] != 0 && rec != nullptr) write_path(g_abort_path, rec, len, true);
}

bool read_file(const fs::path &p, std::vector<uint8_t> &out, size_t max) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out.assign(max, 0);
  size_t done = 0;
  while (done < max) {
    ssize_t r = read(fd, out.data() + done, max - done);
    if (r <= 0) break;
    done += (size_t)r;
  }
  close(fd);
  out.resize(done);
  return true;
}

// A fatal error leaves its call site in the record; a record with none is
// only the header err_init wrote.
bool records_crash(const uint8_t *rec) {
  return rd32(rec + BOOT_CR_RECORD) != 0 || rd32(rec + BOOT_CR_LINE) != 0 || rec[BOOT_CR_FILE] != 0;
}

Crash parse(const std::vector<uint8_t> &rec, const std::vector<uint8_t> &sfr, int code) {
  Crash c;
  c.reset_code = code;
  if (!sfr.empty()) c.sfr = text(sfr.data(), sfr.size());
  if (rec.size() != BOOT_CRASH_RECORD_BYTES || !records_crash(rec.data())) {
    c.present = code == HW_WDOG_BITE_EXIT_CODE;
    return c;
  }
  c.present = c.fatal = true;
  c.line = rd32(&rec[BOOT_CR_LINE]);
  c.thread_id = rd32(&rec[BOOT_CR_THREAD_ID]);
  c.record = rd32(&rec[BOOT_CR_RECORD]);
  for (int i = 0; i < 3; i++) c.params[i] = rd32(&rec[BOOT_CR_PARAM + 4 * i]);
  c.file = text(&rec[BOOT_CR_FILE], BOOT_CR_FILE_BYTES);
  c.format = text(&rec[BOOT_CR_MESSAGE], BOOT_CR_MESSAGE_BYTES);
  c.aux = text(&rec[BOOT_CR_AUX_MESSAGE], BOOT_CR_AUX_MESSAGE_BYTES);
  return c;
}

// The record keeps the call site's format; its integer conversions take the
// three parameters in turn, anything else is shown as it stands.
std::string expand(const Crash &c) {
  std::string out;
  int next = 0;
  for (size_t i = 0; i < c.format.size(); i++) {
    if (c.format[i] == '%' && i + 1 < c.format.size() && std::strchr("diux", c.format[i + 1]) &&
        next < 3) {
      char num[16];
      const uint32_t v = c.params[next++];
      const char conv = c.format[i + 1];
      if (conv == 'x')
        std::snprintf(num, sizeof num, "%x", (unsigned)v);
      else if (conv == 'u')
        std::snprintf(num, sizeof num, "%u", (unsigned)v);
      else
        std::snprintf(num, sizeof num, "%d", (int)(int32_t)v);
      out += num;
      i++;
    } else {
      out += c.format[i];
    }
  }
  return out;
}

std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o + "\"";
}

// Walks the published dump tables and copies each region into dir.
uint32_t save_dump(const fs::path &dir) {
  const uint32_t cookie = hw_read32(BOOT_DUMP_COOKIE_PA);
  if (cookie == 0 || cookie == BOOT_DUMP_COOKIE_SYDB) return 0;
  auto *top = static_cast<const uint8_t *>(hw_phys_ptr(cookie, BOOT_DUMP_TABLE_BYTES));
  if (!top || rd32(top + BOOT_DUMP_OFF_VERSION) != BOOT_DUMP_TABLE_VERSION) return 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string index;
  uint32_t saved = 0;
  const uint32_t top_n = std::min(rd32(top + BOOT_DUMP_OFF_COUNT), BOOT_DUMP_TABLE_MAX_ENTRIES);
  for (uint32_t t = 0; t < top_n; t++) {
    const uint8_t *te = top + BOOT_DUMP_OFF_ENTRIES + t * BOOT_DUMP_ENTRY_BYTES;
    const uint64_t table_pa = rd64(te + BOOT_DUMP_ENTRY_ADDR);
    if (rd32(te + BOOT_DUMP_ENTRY_TYPE) != BOOT_DUMP_TYPE_TABLE || table_pa >> 32) continue;
    auto *tbl = static_cast<const uint8_t *>(hw_phys_ptr((uint32_t)table_pa, BOOT_DUMP_TABLE_BYTES));
    if (!tbl || rd32(tbl + BOOT_DUMP_OFF_VERSION) != BOOT_DUMP_TABLE_VERSION) continue;
    const uint32_t n = std::min(rd32(tbl + BOOT_DUMP_OFF_COUNT), BOOT_DUMP_TABLE_MAX_ENTRIES);
    for (uint32_t i = 0; i < n && saved < kMaxRegions; i++) {
      const uint8_t *e = tbl + BOOT_DUMP_OFF_ENTRIES + i * BOOT_DUMP_ENTRY_BYTES;
      const uint64_t desc_pa = rd64(e + BOOT_DUMP_ENTRY_ADDR);
      if (rd32(e + BOOT_DUMP_ENTRY_TYPE) != BOOT_DUMP_TYPE_REGION || desc_pa >> 32) continue;
      auto *d = static_cast<const uint8_t *>(hw_phys_ptr((uint32_t)desc_pa, BOOT_DUMP_DESC_BYTES));
      if (!d) continue;
      const uint64_t pa = rd64(d + BOOT_DUMP_DESC_ADDR), size = rd64(d + BOOT_DUMP_DESC_SIZE);
      if (pa >> 32 || size == 0 || size > kMaxRegionBytes) continue;
      const void *mem = hw_phys_ptr((uint32_t)pa, (uint32_t)size);
      if (!mem) continue;
      const std::string name = "region_" + std::to_string(saved) + ".bin";
      if (!write_file(dir / name, mem, (size_t)size)) continue;
      char line[128];
      std::snprintf(line, sizeof line, "%u 0x%08x %u %s\n", (unsigned)rd32(e + BOOT_DUMP_ENTRY_ID),
                    (unsigned)pa, (unsigned)size, name.c_str());
      index += line;
      saved++;
    }
  }
  write_file(dir / "index.txt", index.data(), index.size());
  return saved;
}

// A kernel abort record as the keeper wrote it; none when short or foreign.
Crash parse_abort(const std::vector<uint8_t> &rec) {
  Crash c;
  if (rec.size() != BOOT_KABORT_BYTES || rd32(&rec[BOOT_KABORT_OFF_MAGIC]) != BOOT_KABORT_MAGIC) return c;
  c.present = c.kernel_abort = true;
  c.abort_code = rd32(&rec[BOOT_KABORT_OFF_CODE]);
  c.abort_thread = rd32(&rec[BOOT_KABORT_OFF_THREAD]);
  c.fault_address = rd32(&rec[BOOT_KABORT_OFF_ADDRESS]);
  c.abort_thread_name = text(&rec[BOOT_KABORT_OFF_NAME], BOOT_KABORT_NAME_BYTES);
  return c;
}

Crash load(const fs::path &dir) {
  std::vector<uint8_t> abort_rec;
  if (read_file(dir / kAbortFile, abort_rec, BOOT_KABORT_BYTES + 1)) return parse_abort(abort_rec);
  std::vector<uint8_t> rec, sfr, reset;
  if (!read_file(dir / "reset.txt", reset, 32)) return Crash{};
  read_file(dir / "record.bin", rec, BOOT_CRASH_RECORD_BYTES + 1);
  read_file(dir / "sfr.bin", sfr, BOOT_SFR_BYTES);
  int code = 0;
  const std::string reset_text(reset.begin(), reset.end());
  std::sscanf(reset_text.c_str(), "%d", &code);
  Crash c = parse(rec, sfr, code);
  std::vector<uint8_t> mode;
  if (read_file(dir / "boot_mode.txt", mode, 32)) c.boot_mode = text(mode.data(), mode.size());
  std::vector<uint8_t> index;
  if (c.present && read_file(dir / "dump" / "index.txt", index, 1 << 16))
    for (uint8_t ch : index) c.regions += ch == '\n';
  return c;
}

}  // namespace

void on_boot(const std::string &state_dir) {
  std::lock_guard<std::mutex> g(g_lock);
  g_state = state_dir;
  g_last = Crash{};
  if (g_state.empty()) return;
  const fs::path base = fs::path(g_state) / "crash";
  std::error_code ec;
  fs::create_directories(base, ec);
  const std::string abort_path = (base / kAbortFile).string();
  g_abort_path[0] = 0;
  if (abort_path.size() < sizeof g_abort_path) {
    // A record the last run's kernel fault kept becomes the last crash,
    // unless a reset's files are there as well: those came later.
    if (fs::exists(abort_path, ec)) {
      if (fs::exists(base / "pending", ec)) {
        fs::remove(abort_path, ec);
      } else {
        fs::remove_all(base / "last", ec);
        fs::create_directories(base / "last", ec);
        fs::rename(abort_path, base / "last" / kAbortFile, ec);
        g_last = load(base / "last");
        g_last.this_boot = g_last.present;
      }
    }
    std::memcpy(g_abort_path, abort_path.c_str(), abort_path.size() + 1);
    hw_set_abort_keeper(keep_abort);
  }
  if (g_last.this_boot) {
    // the kernel abort above
  } else if (fs::exists(base / "pending", ec)) {
    g_last = load(base / "pending");
    g_last.this_boot = g_last.present;
    fs::remove_all(base / "last", ec);
    fs::rename(base / "pending", base / "last", ec);
  } else {
    g_last = load(base / "last");
  }
  if (!g_last.this_boot) return;
  char line[512];
  if (g_last.kernel_abort)
    std::snprintf(line, sizeof line, "boot: kernel abort record: code %u, thread \"%s\" (0x%08x), fault address 0x%08x",
                  (unsigned)g_last.abort_code, g_last.abort_thread_name.c_str(), (unsigned)g_last.abort_thread,
                  (unsigned)g_last.fault_address);
  else if (g_last.fatal)
    std::snprintf(line, sizeof line, "boot: crash record: %s:%u %s", g_last.file.c_str(),
                  (unsigned)g_last.line, expand(g_last).c_str());
  else
    std::snprintf(line, sizeof line, "boot: watchdog reset without a crash record");
  hw_console_write(line);
  if (!g_last.aux.empty()) hw_console_write(("boot: crash note: " + g_last.aux).c_str());
  if (!g_last.sfr.empty()) hw_console_write(("boot: failure reason: " + g_last.sfr).c_str());
}

void on_reset(int code) {
  std::string state;
  {
    std::lock_guard<std::mutex> g(g_lock);
    state = g_state;
  }
  if (state.empty()) return;
  auto *rec = static_cast<const uint8_t *>(hw_phys_ptr(BOOT_CRASH_RECORD_PA, BOOT_CRASH_RECORD_BYTES));
  const bool crashed = rec && records_crash(rec);
  if (!crashed && code != HW_WDOG_BITE_EXIT_CODE) return;
  const fs::path dir = fs::path(state) / "crash" / "pending";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (rec) write_file(dir / "record.bin", rec, BOOT_CRASH_RECORD_BYTES);
  if (auto *sfr = hw_phys_ptr(BOOT_SFR_PA, BOOT_SFR_BYTES)) write_file(dir / "sfr.bin", sfr, BOOT_SFR_BYTES);
  save_dump(dir / "dump");
  const std::string c = std::to_string(code) + "\n";
  write_file(dir / "reset.txt", c.data(), c.size());
}

void keep_boot_mode(uint32_t value) {
  std::string state;
  {
    std::lock_guard<std::mutex> g(g_lock);
    state = g_state;
  }
  if (state.empty()) return;
  const fs::path p = fs::path(state) / "boot_mode";
  std::error_code ec;
  if (value == BOOT_MODE_NORMAL) {
    fs::remove(p, ec);
    return;
  }
  const std::string v = std::to_string(value) + "\n";
  write_file(p, v.data(), v.size());
}

uint32_t take_boot_mode() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_state.empty()) return BOOT_MODE_NORMAL;
  const fs::path p = fs::path(g_state) / "boot_mode";
  std::vector<uint8_t> b;
  if (!read_file(p, b, 32)) return BOOT_MODE_NORMAL;
  std::error_code ec;
  fs::remove(p, ec);
  const std::string t(b.begin(), b.end());
  const uint32_t v = (uint32_t)std::strtoul(t.c_str(), nullptr, 10);
  if (v != BOOT_MODE_DOWNLOAD && v != BOOT_MODE_EMERGENCY_DOWNLOAD) return BOOT_MODE_NORMAL;
  g_last.boot_mode = mode_name(v);
  const fs::path last = fs::path(g_state) / "crash" / "last";
  fs::create_directories(last, ec);
  write_file(last / "boot_mode.txt", g_last.boot_mode.data(), g_last.boot_mode.size());
  char line[128];
  std::snprintf(line, sizeof line, "boot: %s mode (boot-mode register 0x%x): the image is not started",
                v == BOOT_MODE_DOWNLOAD ? "download" : "emergency download", (unsigned)v);
  hw_console_write(line);
  return v;
}

std::string last_crash_json() {
  std::lock_guard<std::mutex> g(g_lock);
  const Crash &c = g_last;
  if (!c.present) return "\"present\":false,\"boot_mode\":" + json_str(c.boot_mode);
  if (c.kernel_abort) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "\"present\":true,\"kind\":\"kernel_abort\",\"this_boot\":%s,\"code\":%u,\"thread_id\":%u,"
                  "\"fault_address\":%u,",
                  c.this_boot ? "true" : "false", (unsigned)c.abort_code, (unsigned)c.abort_thread,
                  (unsigned)c.fault_address);
    return buf + std::string("\"thread\":") + json_str(c.abort_thread_name) + ",\"boot_mode\":" + json_str(c.boot_mode);
  }
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "\"present\":true,\"kind\":\"%s\",\"this_boot\":%s,\"reset_code\":%d,\"line\":%u,\"thread_id\":%u,"
                "\"params\":[%u,%u,%u],\"regions\":%u,",
                c.fatal ? "fatal" : "bite", c.this_boot ? "true" : "false", c.reset_code, (unsigned)c.line,
                (unsigned)c.thread_id, (unsigned)c.params[0], (unsigned)c.params[1],
                (unsigned)c.params[2], (unsigned)c.regions);
  return buf + std::string("\"file\":") + json_str(c.file) + ",\"message\":" + json_str(expand(c)) +
         ",\"format\":" + json_str(c.format) + ",\"aux_message\":" + json_str(c.aux) +
         ",\"failure_reason\":" + json_str(c.sfr) + ",\"boot_mode\":" + json_str(c.boot_mode);
}

}  // namespace boot_crash
