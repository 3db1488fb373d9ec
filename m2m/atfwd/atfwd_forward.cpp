// Forwarding of AT commands to the modem's AT parser over the serial data
// bridge (client records) and the G-Link serial bridge.
//
// Threads: the hook runs on the AT engine's parser task, the answer
// callback on the bridge task; g_lock guards the per-instance state (the
// running flag and the line being assembled). Calls into the AT engine are
// made without g_lock.
#include <cstring>
#include <string>

#include "at_forward.h"
#include "atfwd.h"
#include "msg.h"
#include "rcinit.h"
#include "ryx_bridge.h"
#include "zelt.h"

namespace {

constexpr uint32_t kDaemonSignal = 0x1;
constexpr const char *kFinals[] = {"OK", "ERROR", "NO CARRIER", "CONNECT", "BUSY", "NO ANSWER", "NO DIALTONE"};
constexpr const char *kFinalPrefixes[] = {"+CME ERROR:", "+CMS ERROR:", "CONNECT "};

struct Inst {
  bool opened;
  bool running;
  std::string line;  // answer line being assembled
};

Inst g_inst[ATFWD_INSTANCES];
zelt_mutex_t g_lock;
bool g_lock_made;
zelt_signal_t g_daemon_sig;

struct Guard {
  Guard() { zelt_pimutex_lock(&g_lock); }
  ~Guard() { zelt_pimutex_unlock(&g_lock); }
};

bool is_final(const std::string &l) {
  for (const char *f : kFinals)
    if (l == f) return true;
  for (const char *p : kFinalPrefixes)
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

enum class Kind { kReply, kFinal, kUrc, kDrop };

void on_line(uint32_t i, const std::string &l) {
  Kind k;
  {
    Guard g;
    if (is_final(l)) {
      k = g_inst[i].running ? Kind::kFinal : Kind::kDrop;
      g_inst[i].running = false;
    } else {
      k = g_inst[i].running ? Kind::kReply : Kind::kUrc;
    }
  }
  const auto inst = static_cast<uint8_t>(i);
  switch (k) {
    case Kind::kReply: at_forward_reply(inst, l.c_str()); break;
    case Kind::kFinal: at_forward_final(inst, l.c_str()); break;
    case Kind::kUrc: at_forward_urc(inst, l.c_str()); break;
    case Kind::kDrop:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "atfwd: final result with no command on instance %u", i);
      break;
  }
}

// Bytes of the modem's answer: lines end with CR LF (or a lone CR/LF);
// empty lines are the framing of verbose answers. An overlong line is cut.
void on_rx(uint32_t i, const uint8_t *data, uint32_t len) {
  if (i >= ATFWD_INSTANCES) return;
  for (uint32_t k = 0; k < len; k++) {
    const char c = static_cast<char>(data[k]);
    std::string done;
    {
      Guard g;
      std::string &cur = g_inst[i].line;
      if (c == '\r' || c == '\n') {
        if (cur.empty()) continue;
        done.swap(cur);
      } else if (cur.size() < ATFWD_MAX_LINE) {
        cur += c;
        continue;
      } else {
        continue;
      }
    }
    on_line(i, done);
  }
}

void on_line_change(uint32_t i, uint32_t which, uint32_t level) {
  // The host port's lines belong to the AT engine's port layer; until a
  // virtual serial device links them, the modem's line changes are noted.
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "atfwd: instance %u line %u -> %u", i, which, level);
}

const ryx_bridge_client_ops kOps = {on_rx, on_line_change};

void make_lock() {
  if (!g_lock_made) {
    zelt_pimutex_init(&g_lock);
    g_lock_made = true;
  }
}

}  // namespace

extern "C" {

void atfwd_forward_line(uint8_t instance, const char *line) {
  if (instance >= ATFWD_INSTANCES || line == nullptr) {
    if (instance < ATFWD_INSTANCES) at_forward_final(instance, "ERROR");
    return;
  }
  const size_t n = std::strlen(line);
  bool open_now = false;
  {
    Guard g;
    if (n == 0 || n > ATFWD_MAX_LINE) {
      g_inst[instance].running = false;
    } else {
      open_now = !g_inst[instance].opened;
      g_inst[instance].running = true;
      g_inst[instance].line.clear();
    }
  }
  if (n == 0 || n > ATFWD_MAX_LINE) {
    at_forward_final(instance, "ERROR");
    return;
  }
  if (open_now) {
    if (ryx_bridge_client_open(instance, &kOps) == 0 || ryx_bridge_client_ready(instance)) {
      Guard g;
      g_inst[instance].opened = true;
    }
  }
  std::string out(line, n);
  out += '\r';
  if (ryx_bridge_client_write(instance, reinterpret_cast<const uint8_t *>(out.data()),
                              static_cast<uint32_t>(out.size())) != 0) {
    {
      Guard g;
      g_inst[instance].running = false;
    }
    at_forward_final(instance, "ERROR");
  }
}

void atfwd_forward_install(void) {
  make_lock();
  {
    Guard g;
    for (Inst &i : g_inst) {
      i.opened = i.running = false;
      i.line.clear();
    }
  }
  at_forward_set(atfwd_forward_line);
}

void atfwd_daemon_task(uintptr_t) {
  zelt_signal_init(&g_daemon_sig);
  atfwd_forward_install();
  rcinit_handshake_startup();
  // The daemon's module requests and events arrive as signals; none of
  // their producers exists yet, so it only waits.
  for (;;) zelt_signal_wait(&g_daemon_sig, kDaemonSignal, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
}

}  // extern "C"
