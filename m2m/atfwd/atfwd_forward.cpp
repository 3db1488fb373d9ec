// Forwarding of AT commands to the modem's AT parser over the serial data
// bridge (client records) and the G-Link serial bridge.
//
// Threads: the hook runs on the AT engine's parser task, the answer
// callback on the bridge task; g_lock guards the per-instance state (the
// running flag and the line being assembled). Calls into the AT engine are
// made without g_lock.
//
// Data calls: after a final result CONNECT the record carries online data:
// the modem's bytes go to the engine unchanged (at_forward_online_rx) and
// the host's come back through the session's data function. The modem's
// carrier going off ends the call (at_forward_carrier). To take the modem
// back to online command state (the host's escape) the record's DTR is
// dropped and raised again: the modem answers OK, and what it sends up to
// that OK is online data nobody reads any more, dropped. To hang up, the
// same is followed by an ATH whose answer is ours, not the host's.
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

enum class Mode : uint8_t {
  kLines,      // answers and unsolicited lines
  kOnline,     // online data of a call
  kEscaping,   // online data until the modem's OK of the DTR drop
};

struct Inst {
  bool opened;
  bool running;
  Mode mode;
  bool skip_lf;   // the LF of the CONNECT line is not data
  bool internal;  // the running command is our own ATH: answer swallowed
  bool hangup_pending;  // our ATH waits for the host's running command
  std::string held;     // the host's next line, waiting for our ATH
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

bool is_connect(const std::string &l) { return l == "CONNECT" || l.rfind("CONNECT ", 0) == 0; }

void send_hangup(uint32_t i);
void send_line(uint32_t i, const std::string &out);

void on_line(uint32_t i, const std::string &l) {
  Kind k;
  bool hangup_now = false;
  std::string held;
  {
    Guard g;
    Inst &in = g_inst[i];
    if (in.mode == Mode::kEscaping) {
      if (l == "OK") in.mode = Mode::kLines;
      return;  // online data the host no longer reads
    }
    if (is_final(l)) {
      k = in.running ? Kind::kFinal : Kind::kDrop;
      in.running = false;
      if (in.internal) {
        in.internal = false;
        k = Kind::kDrop;
        // The host's line that waited for our ATH goes now.
        held.swap(in.held);
        in.running = !held.empty();
      } else if (k == Kind::kFinal && is_connect(l)) {
        in.mode = Mode::kOnline;
        in.skip_lf = true;
      } else if (in.hangup_pending) {
        in.hangup_pending = false;
        hangup_now = true;
      }
    } else {
      k = in.running ? Kind::kReply : Kind::kUrc;
      if (in.internal) return;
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
  if (hangup_now) send_hangup(i);
  if (!held.empty()) send_line(i, held);
}

// Online data of a call to the host; what the engine's ring cannot take
// now is dropped (the modem's side has no flow control towards us here).
void online_rx(uint32_t i, const uint8_t *data, uint32_t len) {
  if (len == 0) return;
  const int32_t n = at_forward_online_rx(static_cast<uint8_t>(i), data, len);
  if (n >= 0 && static_cast<uint32_t>(n) < len)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "atfwd: instance %u dropped %u octets of online data", i,
                static_cast<unsigned>(len - static_cast<uint32_t>(n)));
}

// Bytes of the modem's answer: lines end with CR LF (or a lone CR/LF);
// empty lines are the framing of verbose answers. An overlong line is cut.
// In online data the bytes go to the host unchanged.
void on_rx(uint32_t i, const uint8_t *data, uint32_t len) {
  if (i >= ATFWD_INSTANCES) return;
  for (uint32_t k = 0; k < len; k++) {
    const char c = static_cast<char>(data[k]);
    std::string done;
    bool online = false;
    {
      Guard g;
      Inst &in = g_inst[i];
      if (in.mode == Mode::kOnline) {
        online = true;
        if (in.skip_lf && c == '\n') ++k;
        in.skip_lf = false;
      } else {
        std::string &cur = in.line;
        if (c == '\r' || c == '\n') {
          if (cur.empty()) continue;
          done.swap(cur);
        } else {
          if (cur.size() < ATFWD_MAX_LINE) cur += c;
          continue;
        }
      }
    }
    if (online) {
      online_rx(i, data + k, len - k);
      return;
    }
    on_line(i, done);
  }
}

// The modem's carrier going off ends the call, whatever state the record
// is in.
void on_line_change(uint32_t i, uint32_t which, uint32_t level) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "atfwd: instance %u line %u -> %u", i, which, level);
  if (i >= ATFWD_INSTANCES || which != SIO_IOCTL_DCD_ON || level) return;
  {
    Guard g;
    Inst &in = g_inst[i];
    if (in.mode != Mode::kLines) in.line.clear();
    in.mode = Mode::kLines;
  }
  at_forward_carrier(static_cast<uint8_t>(i), 0);
}

// ---- the engine's session functions (parser task) ---------------------------
void session_data(uint8_t i, const uint8_t *data, uint32_t len) {
  if (i >= ATFWD_INSTANCES) return;
  if (ryx_bridge_client_write(i, data, len) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "atfwd: instance %u online data not sent", i);
}

// DTR down and up on the record: the modem goes to online command state.
void drop_to_command(uint8_t i) {
  {
    Guard g;
    if (g_inst[i].mode == Mode::kOnline) g_inst[i].mode = Mode::kEscaping;
  }
  ryx_bridge_client_set_dtr(i, 0);
  ryx_bridge_client_set_dtr(i, 1);
}

void session_escape(uint8_t i) {
  if (i < ATFWD_INSTANCES) drop_to_command(i);
}

// Our own ATH; its answer is swallowed.
void send_hangup(uint32_t i) {
  {
    Guard g;
    g_inst[i].running = true;
    g_inst[i].internal = true;
  }
  static const uint8_t kHangup[] = {'A', 'T', 'H', '\r'};
  ryx_bridge_client_write(i, kHangup, sizeof kHangup);
}

// A host's command may be running in online command state: the ATH then
// follows its final result.
void session_hangup(uint8_t i) {
  if (i >= ATFWD_INSTANCES) return;
  drop_to_command(i);
  {
    Guard g;
    Inst &in = g_inst[i];
    if (in.internal || in.hangup_pending) return;
    if (in.running) {
      in.hangup_pending = true;
      return;
    }
  }
  send_hangup(i);
}

const at_forward_session_ops kSession = {session_data, session_escape, session_hangup};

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
    } else if (g_inst[instance].internal) {
      // Our ATH runs: the line follows its answer.
      g_inst[instance].held.assign(line, n);
      return;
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
  send_line(instance, std::string(line, n));
}

}  // extern "C"

namespace {
// Writes a command line (CR added) of the running command; a failed write
// ends it with ERROR.
void send_line(uint32_t i, const std::string &line) {
  const std::string out = line + '\r';
  if (ryx_bridge_client_write(i, reinterpret_cast<const uint8_t *>(out.data()), static_cast<uint32_t>(out.size())) !=
      0) {
    {
      Guard g;
      g_inst[i].running = false;
    }
    at_forward_final(static_cast<uint8_t>(i), "ERROR");
  }
}
}  // namespace

extern "C" {

void atfwd_forward_install(void) {
  make_lock();
  {
    Guard g;
    for (Inst &i : g_inst) {
      i.opened = i.running = i.internal = i.skip_lf = i.hangup_pending = false;
      i.held.clear();
      i.mode = Mode::kLines;
      i.line.clear();
    }
  }
  at_forward_set(atfwd_forward_line);
  at_forward_set_session(&kSession);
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
