// The server half of the debug agent: the debugger's packets, one reply
// each (a continue or a step replies later, with the stop), and the stop
// reply the break handler sends. Runs on "LLDB_Server"; every reply is
// built and sent under the reply mutex.
#include <cstdio>
#include <cstring>
#include <cstdarg>
#include <string_view>

#include "lldb.h"
#include "lldb_internal.h"
#include "lldb_registers.h"

namespace lldb_internal {

namespace {

constexpr uint32_t kMaxTransfer = 445;   // bytes of one memory read or write
constexpr uint32_t kMaxAddrDigits = 16;  // a host address
constexpr char kNoModule[] = "No module selected.";

// ---- reply -------------------------------------------------------------------
void reply_send() { rspcom_send_packet(g.client, reinterpret_cast<const uint8_t *>(g.reply), g.reply_len); }

void reply(const char *text) {
  zelt_lock_guard guard(g.reply_mutex);
  g.reply_len = (uint32_t)std::snprintf(g.reply, sizeof g.reply, "%s", text);
  if (g.reply_len > kReplyBytes) g.reply_len = kReplyBytes;
  reply_send();
}

// Appends to the reply being built (reply mutex held).
void put(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void put(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(g.reply + g.reply_len, sizeof g.reply - g.reply_len, fmt, ap);
  va_end(ap);
  if (n > 0) g.reply_len += (uint32_t)n;
  if (g.reply_len > kReplyBytes) g.reply_len = kReplyBytes;
}

// The register image of the 'g' packet, from the stopped thread's context
// (zeros while nothing is stopped).
void register_image(uint8_t out[kRegisterBytes]) {
  std::memset(out, 0, kRegisterBytes);
  const rtos_module_context *c = g.ctx;
  if (!c) return;
  uint32_t o = 0;
  auto le = [&](uint64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) out[o++] = (uint8_t)(v >> (8 * i));
  };
  for (uint64_t r : c->gpr) le(r, 8);
  le(c->rip, 8);
  le(c->eflags, 4);
  for (uint32_t s : c->seg) le(s, 4);
}

// ---- parsing -----------------------------------------------------------------
struct Cursor {
  const char *p;
  const char *end;
  bool at(char c) const { return p < end && *p == c; }
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of 1 to max digits with an optional "0x".
bool number(Cursor &c, uint64_t &v, uint32_t max_digits) {
  if (c.end - c.p >= 2 && c.p[0] == '0' && (c.p[1] == 'x' || c.p[1] == 'X')) c.p += 2;
  v = 0;
  uint32_t n = 0;
  while (c.p < c.end && hexval(*c.p) >= 0) {
    if (++n > max_digits) return false;
    v = v << 4 | (uint64_t)hexval(*c.p++);
  }
  return n > 0;
}

uint32_t capped(uint64_t len) { return 2 * len > 2 * kMaxTransfer ? kMaxTransfer : (uint32_t)len; }

// ---- packets -----------------------------------------------------------------
void on_features(Cursor c);
void on_osdata(Cursor c);

void on_query(Cursor c) {
  const std::string_view q(c.p, (size_t)(c.end - c.p));
  if (q.rfind("Supported", 0) == 0) return reply("QNonStop+;qXfer:features:read+;qXfer:osdata:read+");
  if (q == "C") return reply("QC01");
  if (q.rfind("RegisterInfo", 0) == 0) {
    Cursor n{c.p + 12, c.end};
    uint64_t row = 0;
    if (!number(n, row, 2) || n.p != n.end || row >= kRegisterCount) return reply("E45");
    const RegisterRow &r = kRegisterRows[row];
    zelt_lock_guard guard(g.reply_mutex);
    g.reply_len = 0;
    put("name:%s;bitsize:%u;offset:%u;encoding:%s;format:%s;set:%s;ehframe:%u;dwarf:%u;generic:%s;", r.name,
        r.bits, r.offset, "uint", "hex", register_set_name(), r.dwarf, r.dwarf, r.generic);
    reply_send();
    return;
  }
  if (q.rfind("Xfer:features:read:", 0) == 0) return on_features(Cursor{c.p + 19, c.end});
  if (q.rfind("Xfer:osdata:read:", 0) == 0) return on_osdata(Cursor{c.p + 17, c.end});
  if (q.rfind("Attached", 0) == 0) return reply("0x1");
  if (q == "Offsets") return reply("Text=0;Data=0;Bss=0");
  if (q.rfind("Symbol", 0) == 0) return reply("OK");
  reply("");
}

void on_stop_query() { send_stop_reply(); }

// The target description names the machine only: the debugger's own
// x86-64 register set then matches the 'g' layout.
constexpr char kTargetXml[] = "<?xml version=\"1.0\"?><target><architecture>i386:x86-64</architecture></target>";

// "OFFSET,LENGTH" of an object: 'm' and a part, or 'l' and the last part.
void reply_part(Cursor c, const char *text, size_t size) {
  uint64_t off = 0, len = 0;
  if (!number(c, off, 8) || !c.at(',')) return reply("E00");
  c.p++;
  if (!number(c, len, 8) || c.p != c.end) return reply("E00");
  if (off > size) return reply("E00");
  if (len > kReplyBytes - 1) len = kReplyBytes - 1;
  const uint64_t n = size - off < len ? size - off : len;
  zelt_lock_guard guard(g.reply_mutex);
  g.reply_len = 0;
  put("%c%.*s", off + n < size ? 'm' : 'l', (int)n, text + off);
  reply_send();
}

// Strips "annex:" off the cursor; false when the packet names another.
bool annex(Cursor &c, std::string_view name) {
  if ((size_t)(c.end - c.p) <= name.size() || std::string_view(c.p, name.size()) != name || c.p[name.size()] != ':')
    return false;
  c.p += name.size() + 1;
  return true;
}

// "target.xml:OFFSET,LENGTH".
void on_features(Cursor c) {
  if (!annex(c, "target.xml")) return reply("E00");
  reply_part(c, kTargetXml, sizeof kTargetXml - 1);
}

// The operating-system data: the one table "processes", a row per loaded
// application module (pid: its instance address, which 'S' selects;
// command: its file name); the empty annex lists the tables. Built at
// each request, so every part of one transfer comes from the same
// moment only when the modules stay as they are (the debugger reads the
// parts straight after each other).
constexpr uint32_t kOsdataModules = 16;
char g_osdata[256 + kOsdataModules * 160];

size_t osdata_processes() {
  rtos_module_summary mods[kOsdataModules];
  const uint32_t n = rtos_module_loaded_snapshot(mods, kOsdataModules);
  size_t at = (size_t)std::snprintf(g_osdata, sizeof g_osdata,
                                    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"osdata.dtd\">\n"
                                    "<osdata type=\"processes\">\n");
  for (uint32_t i = 0; i < n && i < kOsdataModules && at < sizeof g_osdata; i++) {
    // Module names are file names the loader took; characters XML would
    // read as markup, and the protocol's own framing characters, are left
    // out.
    char name[64];
    size_t k = 0;
    for (const char *p = mods[i].name; *p && k + 1 < sizeof name; p++)
      if (!std::strchr("<>&\"$#}*", *p)) name[k++] = *p;
    name[k] = 0;
    at += (size_t)std::snprintf(g_osdata + at, sizeof g_osdata - at,
                                "<item><column name=\"pid\">%lu</column><column name=\"user\">module</column>"
                                "<column name=\"command\">%s</column></item>\n",
                                (unsigned long)mods[i].instance, name);
  }
  if (at < sizeof g_osdata) at += (size_t)std::snprintf(g_osdata + at, sizeof g_osdata - at, "</osdata>\n");
  return at < sizeof g_osdata ? at : sizeof g_osdata - 1;
}

constexpr char kOsdataTypes[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"osdata.dtd\">\n<osdata type=\"types\">\n"
    "<item><column name=\"Type\">processes</column><column name=\"Description\">Listing of all processes"
    "</column><column name=\"Title\">Processes</column></item>\n</osdata>\n";

void on_osdata(Cursor c) {
  if (annex(c, "processes")) return reply_part(c, g_osdata, osdata_processes());
  if (c.at(':')) {
    c.p++;
    return reply_part(c, kOsdataTypes, sizeof kOsdataTypes - 1);
  }
  reply("E00");
}

void on_read_registers() {
  uint8_t img[kRegisterBytes];
  register_image(img);
  zelt_lock_guard guard(g.reply_mutex);
  g.reply_len = 0;
  for (uint8_t b : img) put("%02x", b);
  reply_send();
}

void on_write_registers(Cursor c) {
  if (g.debug_state != kStateStopped || !g.ctx) return reply("E01");
  uint8_t img[kRegisterBytes];
  register_image(img);
  uint32_t n = 0;
  while (c.end - c.p >= 2 && n < kRegisterBytes) {
    const int hi = hexval(c.p[0]), lo = hexval(c.p[1]);
    if (hi < 0 || lo < 0) return reply("E00");
    img[n++] = (uint8_t)(hi << 4 | lo);
    c.p += 2;
  }
  rtos_module_context &x = *g.ctx;
  uint32_t o = 0;
  auto le = [&](uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) v |= (uint64_t)img[o + i] << (8 * i);
    o += bytes;
    return v;
  };
  for (uint64_t &r : x.gpr) r = le(8);
  x.rip = le(8);
  x.eflags = (uint32_t)le(4);  // the kernel keeps the privileged flags on resume
  for (uint32_t &s : x.seg) s = (uint32_t)le(4);
  reply("OK");
}

void on_read_memory(Cursor c) {
  uint64_t addr = 0, len = 0;
  if (!number(c, addr, kMaxAddrDigits) || !c.at(',')) return reply("E00");
  c.p++;
  if (!number(c, len, 8)) return reply("E00");
  if (!g.module) return reply(kNoModule);
  const uint32_t n = capped(len);
  if (n && !readable((uintptr_t)addr, n)) return reply("E00");
  zelt_lock_guard guard(g.reply_mutex);
  g.reply_len = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b = 0;
    read_byte((uintptr_t)addr + i, &b);
    if (const Breakpoint *bp = breakpoint_at((uintptr_t)addr + i); bp && bp->written) b = bp->saved;
    if (g.step_return_armed && (uintptr_t)addr + i == g.step_return) b = g.step_return_saved;
    if (g.first_stop && (uintptr_t)addr + i == g.entry) b = g.entry_saved;
    put("%02x", b);
  }
  reply_send();
}

void on_write_memory(Cursor c, bool binary) {
  uint64_t addr = 0, len = 0;
  if (!number(c, addr, kMaxAddrDigits) || !c.at(',')) return reply("E00");
  c.p++;
  if (!number(c, len, 8)) return reply("E00");
  if (!c.at(':')) return reply("E01");
  c.p++;
  if (!g.module) return reply(kNoModule);
  const uint32_t n = capped(len);
  if (n == 0) return reply("OK");
  uint8_t data[kMaxTransfer];
  for (uint32_t i = 0; i < n; i++) {
    if (binary) {
      if (c.p >= c.end) return reply("E02");
      data[i] = (uint8_t)*c.p++;
    } else {
      if (c.end - c.p < 2 || hexval(c.p[0]) < 0 || hexval(c.p[1]) < 0) return reply("E02");
      data[i] = (uint8_t)(hexval(c.p[0]) << 4 | hexval(c.p[1]));
      c.p += 2;
    }
  }
  if (!writable((uintptr_t)addr, n)) return reply("E02");
  for (uint32_t i = 0; i < n; i++) {
    const uintptr_t a = (uintptr_t)addr + i;
    // A write over a planted trap changes what the trap will give back.
    if (Breakpoint *bp = breakpoint_at(a); bp && bp->written) bp->saved = data[i];
    else write_byte(a, data[i]);
  }
  reply("OK");
}

void on_breakpoint(Cursor c, bool insert) {
  if (!c.at('0')) return reply("");  // only software breakpoints
  c.p++;
  if (!c.at(',')) return reply("E00");
  c.p++;
  if (!g.module) return reply(kNoModule);
  uint64_t addr = 0;
  if (!number(c, addr, kMaxAddrDigits) || (c.p < c.end && !c.at(','))) return reply("E00");
  const uintptr_t a = (uintptr_t)addr;
  if (insert) {
    uint8_t b = 0;
    if (!writable(a, 1) || !read_byte(a, &b)) return reply("E04");
    if (breakpoint_at(a)) return reply("OK");
    for (Breakpoint &bp : g.bps)
      if (!bp.used) {
        bp = Breakpoint{a, b, 0, 1};
        return reply("OK");
      }
    return reply("E01");
  }
  breakpoints_restore_all();
  Breakpoint *bp = breakpoint_at(a);
  if (bp) *bp = Breakpoint{};
  // The others go back in while the module runs; a stopped module gets
  // them when it resumes.
  if (g.debug_state != kStateStopped) breakpoints_write_all();
  reply(bp ? "OK" : "E01");
}

void on_select(Cursor c) {
  uint64_t addr = 0;
  rtos_module_instance *m = nullptr;
  if (number(c, addr, kMaxAddrDigits) && c.p == c.end) m = rtos_module_loaded_lookup((uintptr_t)addr);
  if (!m || m->id != RTOS_MODULE_ID) return reply("Invalid Module specified");
  if (m != g.module) server_detach_cleanup();  // the other module runs on, clean
  g.module = m;
  reply("OK.Module selected.");
}

void on_continue() {
  rspcom_send_ack(g.client);  // the answer is the stop, later
  g.continue_request = 1;
  g.awaiting_stop = 1;
  zelt_signal_set(&g.signal, LLDB_EVENT_RESUME);
}

void on_step() {
  if (g.debug_state != kStateStopped || !g.ctx) return reply("E04");
  uint8_t b;
  if (!read_byte(g.stop_addr, &b)) return reply("E04");
  rspcom_send_ack(g.client);
  g.continue_request = 0;
  g.awaiting_stop = 1;
  g.ctx->eflags |= RTOS_MODULE_EFLAGS_TF;
  zelt_signal_set(&g.signal, LLDB_EVENT_RESUME);
}

}  // namespace

void send_stop_reply() {
  uint8_t img[kRegisterBytes];
  register_image(img);
  g.awaiting_stop = 0;
  zelt_lock_guard guard(g.reply_mutex);
  g.reply_len = 0;
  put("T05");
  for (uint32_t reg : {kRegPc, kRegFp, kRegSp}) {
    put("%02x:", reg);
    for (uint32_t i = 0; i < 8; i++) put("%02x", img[kRegisterRows[reg].offset + i]);
    put(";");
  }
  reply_send();
}

void server_detach_cleanup() {
  g.awaiting_stop = 0;
  entry_trap_remove();
  breakpoints_restore_all();
  if (g.step_return_armed) write_byte(g.step_return, g.step_return_saved);
  g.step_return_armed = 0;
  for (Breakpoint &b : g.bps) b = Breakpoint{};
  if (g.debug_state == kStateStopped) {
    if (g.ctx) g.ctx->eflags &= ~RTOS_MODULE_EFLAGS_TF;
    g.continue_request = 0;
    zelt_signal_set(&g.signal, LLDB_EVENT_RESUME);
  }
  g.module = nullptr;
}

void handle_packet(const uint8_t *p, uint32_t len) {
  Cursor c{reinterpret_cast<const char *>(p) + 1, reinterpret_cast<const char *>(p) + len};
  switch (p[0]) {
    case '?': return on_stop_query();
    case 'c': return on_continue();
    case 's': return on_step();
    case 'D':
      reply("OK");
      server_detach_cleanup();
      g.connected = 0;
      return;
    case 'g': return on_read_registers();
    case 'G': return on_write_registers(c);
    case 'H': return reply("OK");
    case 'm': return on_read_memory(c);
    case 'M': return on_write_memory(c, false);
    case 'X': return on_write_memory(c, true);
    case 'q': return on_query(c);
    case 'S': return on_select(c);
    case 'T': return reply("OK");  // the module's thread is alive while it is selected
    case 'Q':
      // All-stop is how the agent works; the debugger asks for it because
      // non-stop is listed as supported.
      return reply(std::string_view(c.p, (size_t)(c.end - c.p)) == "NonStop:0" ? "OK" : "");
    case 'Z': return on_breakpoint(c, true);
    case 'z': return on_breakpoint(c, false);
    default: return reply("");  // 'k', 'p', 'P', 'Q', 'T', 'v' and the rest
  }
}

}  // namespace lldb_internal
