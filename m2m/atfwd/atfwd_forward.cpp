// Forwarding of AT commands to the modem's AT parser over the virtual
// serial devices: instance i talks through the engine's end of device i,
// whose serial port the serial data bridge holds for the port map's
// dial-up service and joins to the modem data port of record i over the
// G-Link serial bridge.
//
// Threads: the hook and the session functions run on the AT engine's
// parser task; the device's transmit callback (the modem's bytes) and its
// ioctl-indication callback (the modem's lines, mirrored by the bridge)
// run on the bridge task; the daemon task makes the engine calls that the
// line changes ask for. g_lock guards the per-instance state; no call into
// the engine or the device is made while holding it. g_deliver orders the
// line changes against the modem's bytes (run_line_work).
//
// Lock order with the device: the ioctl-indication callback runs under the
// device's own lock, so it only records and wakes the daemon. A call that
// may wait (the engine's parser queue) or that takes the device lock
// (m2m_vsd_rx_dtr_ind) never happens inside it.
//
// Data calls: after a final result CONNECT the device carries online data:
// the modem's bytes go to the engine unchanged (at_forward_online_rx) and
// the host's come back through the session's data function. The modem's
// carrier going off (DCD off on the device) ends the call. To take the
// modem back to online command state (the host's escape) the instance's
// DTR towards the modem is dropped; the modem answers OK, and what it sends
// up to that OK is online data nobody reads any more, dropped. DTR goes up
// again only after that OK: the bridge reads the level when it gets to the
// change, so a drop and a raise given at once would reach the modem as no
// change at all. To hang up, the same is followed by an ATH whose answer is
// ours, not the host's.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "at_forward.h"
#include "atfwd.h"
#include "atfwd_events.h"
#include "hw/hw.h"
#include "m2m_vsd.h"
#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "zelt.h"

namespace {

constexpr uint32_t kDaemonSignal = 0x1;
// A forwarded command the modem never answers ends with ERROR after its
// time-out (atfwd_command_timeout_ms), and the instance takes the host's
// next command. Non-zero: one time-out for all, set by a test or a tool.
std::atomic<uint32_t> g_timeout_override_ms{0};
// How often the daemon looks at running commands. The devices are
// attached when start-up ends (the bridge has opened them by then); one
// the bridge is still opening is tried a few more times, and one that is
// not open by then is attached by its first command.
constexpr uint64_t kTimeoutCheckMs = 1000;
// How long the modem may take to answer the cancel of a message prompt
// (its OK to the escape); the host's line that waits for it fails after.
constexpr uint32_t kPromptCancelTimeoutMs = 5000;
constexpr uint32_t kStartedSignal = 0x2;
constexpr const char *kStartedEvent = "initgroups";
constexpr uint64_t kAttachRetryMs = 50;
constexpr uint32_t kAttachTries = 10;
constexpr uint32_t kTxChunk = 1024;
// How soon host bytes the device's pool could not take are offered again.
constexpr uint64_t kUpRetryMs = 10;
// What of the device's pool the host's online data leaves to others.
constexpr uint32_t kUpPoolReserveBytes = 8192;
constexpr const char *kFinals[] = {"OK", "ERROR", "NO CARRIER", "CONNECT", "BUSY", "NO ANSWER", "NO DIALTONE"};
constexpr const char *kFinalPrefixes[] = {"+CME ERROR:", "+CMS ERROR:", "CONNECT "};

enum class Mode : uint8_t {
  kLines,      // answers and unsolicited lines
  kOnline,     // online data of a call
  kEscaping,   // online data until the modem's OK of the DTR drop
};

struct Inst {
  bool attached;        // DTR raised (at start-up, or by the first command)
  bool running;
  uint64_t started;     // counter ticks when the running command was sent
  uint32_t timeout_ms;  // the running command's time-out
  Mode mode;
  bool skip_lf;         // the LF of the CONNECT line is not data
  bool internal;        // the running command is our own (ATH, a prompt's cancel): answer swallowed
  bool hangup_pending;  // our ATH waits for the host's running command
  bool dtr_low;         // our DTR is down until the modem's OK
  bool prompted;        // the running command's prompt "> " came
  // Line work for the daemon (set by the indication callback).
  bool carrier_lost;
  bool ring_changed;
  bool ring_on;
  // Online data flow control, both ways. The modem's bytes wait on the
  // device while the engine's ring is full (down_wait; the engine's room
  // call sets down_resume for the daemon). The host's bytes wait in the
  // engine while the bridge's queue towards the modem is above its high
  // mark (up_held, from the bridge's inbound-flow commands) or the
  // device's pool is short (up_retry: the daemon retries shortly).
  bool down_wait;
  bool down_resume;
  bool up_held;
  bool up_retry;
  uint64_t up_retry_at;  // counter ticks of the next offer, 0 none planned
  std::string held;     // the host's next line, waiting for our own command
  std::string line;     // answer line being assembled
  std::string urc_head;  // the first line of a two-line unsolicited code, waiting for its second
  std::string name;     // extended-command name of the running command ("+CLAC"), or empty
};

// Unsolicited codes of the modem that can cross a forwarded command on the
// way (raised before the modem saw the command): while a command of
// another name runs, such a line is the modem's unsolicited code, held by
// the engine until the final result, not a line of the answer.
constexpr const char *kUnsolicitedNames[] = {"+CREG", "+CEREG", "+CGREG", "+C5GREG", "+CGEV", "+CMTI", "+CMT",
                                             "+CDSI", "+CBM",  "+CUSD",  "+CIEV",   "+CTZV", "+CTZE", "+CRING"};

// Unsolicited codes whose text goes on in a second line, which belongs to
// them (27.005): a message delivered (+CMT), a cell broadcast (+CBM), and a
// status report in PDU mode (+CDS: <length>). The two lines reach the host
// as one code, header and PDU or text with nothing between them.
bool two_line_urc(const std::string &l) {
  if (l.rfind("+CMT: ", 0) == 0 || l.rfind("+CBM: ", 0) == 0) return true;
  return l.rfind("+CDS: ", 0) == 0 && l.size() > 6 && l.find_first_not_of("0123456789", 6) == std::string::npos;
}

// "+NAME" of an extended command line ("AT+CEREG=1" -> "+CEREG"), upper
// case; empty for a basic command.
std::string command_name(const std::string &line) {
  size_t i = (line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't')) ? 2 : 0;
  if (i >= line.size() || line[i] != '+') return {};
  std::string n;
  for (; i < line.size() && line[i] != '=' && line[i] != '?' && line[i] != ';'; i++)
    n += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  return n;
}

// Whether an answer line of a running command `running` is an unsolicited
// code that crossed it.
bool crossing_unsolicited(const std::string &line, const std::string &running) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || line.empty() || line[0] != '+') return false;
  const std::string n = line.substr(0, colon);
  if (n == running) return false;
  for (const char *u : kUnsolicitedNames)
    if (n == u) return true;
  return false;
}

Inst g_inst[ATFWD_INSTANCES];
zelt_mutex_t g_lock;
zelt_mutex_t g_deliver;  // taken before g_lock, never inside it
bool g_lock_made;
zelt_signal_t g_daemon_sig;
bool g_daemon_sig_made;

bool is_final(const std::string &l) {
  for (const char *f : kFinals)
    if (l == f) return true;
  for (const char *p : kFinalPrefixes)
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

bool is_connect(const std::string &l) { return l == "CONNECT" || l.rfind("CONNECT ", 0) == 0; }

enum class Kind { kReply, kFinal, kUrc, kDrop };

void send_hangup(uint32_t i);
void send_line(uint32_t i, const std::string &out);

void set_dtr(uint32_t i, bool up) { m2m_vsd_rx_dtr_ind(static_cast<uint8_t>(i), up ? 1 : 0); }

// Bytes towards the modem: what the device cannot take now is lost, and
// the caller is told (command lines; online data goes through
// session_data, which keeps what does not fit).
bool write_dev(uint32_t i, const uint8_t *data, uint32_t len) {
  return m2m_vsd_rx_usr_data(static_cast<uint8_t>(i), data, len) == len;
}

void on_line(uint32_t i, const std::string &line) {
  Kind k;
  bool hangup_now = false, raise_dtr = false;
  std::string held, l = line;
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    if (!in.urc_head.empty()) {
      // The second line of a two-line code: whatever it looks like.
      l = in.urc_head + "\r\n" + line;
      in.urc_head.clear();
      k = Kind::kUrc;
    } else if (in.mode == Mode::kEscaping) {
      if (l != "OK") return;  // online data the host no longer reads
      in.mode = Mode::kLines;
      raise_dtr = in.dtr_low;
      in.dtr_low = false;
      k = Kind::kDrop;
    } else if (is_final(l)) {
      k = in.running ? Kind::kFinal : Kind::kDrop;
      in.running = in.prompted = false;
      if (in.internal) {
        in.internal = false;
        k = Kind::kDrop;
        // The host's line that waited for our ATH goes now.
        held.swap(in.held);
        in.running = !held.empty();
        in.started = hw_clock_now();
        in.timeout_ms = atfwd_command_timeout_ms(held.c_str());
        in.name = command_name(held);
      } else if (k == Kind::kFinal && is_connect(l)) {
        in.mode = Mode::kOnline;
        in.skip_lf = true;
      } else if (in.hangup_pending) {
        in.hangup_pending = false;
        hangup_now = true;
      }
    } else {
      k = in.running && !crossing_unsolicited(l, in.name) ? Kind::kReply : Kind::kUrc;
      if (in.internal && k == Kind::kReply) return;
      if (k == Kind::kUrc && two_line_urc(l)) {
        in.urc_head = l;
        return;
      }
    }
  }
  const auto inst = static_cast<uint8_t>(i);
  switch (k) {
    case Kind::kReply: at_forward_reply(inst, l.c_str()); break;
    case Kind::kFinal: at_forward_final(inst, l.c_str()); break;
    case Kind::kUrc: at_forward_urc(inst, l.c_str()); break;
    case Kind::kDrop:
      if (!raise_dtr)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "atfwd: final result with no command on instance %u", i);
      break;
  }
  if (raise_dtr) set_dtr(i, true);
  if (hangup_now) send_hangup(i);
  if (!held.empty()) send_line(i, held);
}

// Online data of a call to the host. on_device_tx reads no more than the
// engine's ring has room for, so nothing is dropped here but the tail of
// a read in which CONNECT and data came together (the ring is empty then).
void online_rx(uint32_t i, const uint8_t *data, uint32_t len) {
  if (len == 0) return;
  const int32_t n = at_forward_online_rx(static_cast<uint8_t>(i), data, len);
  if (n >= 0 && static_cast<uint32_t>(n) < len)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "atfwd: instance %u dropped %u octets of online data", i,
                static_cast<unsigned>(len - static_cast<uint32_t>(n)));
}

// Bytes of the modem's answer: lines end with CR LF (or a lone CR/LF);
// empty lines are the framing of verbose answers. An overlong line is cut.
// "> " while a command runs is the modem's prompt for its text (+CMGS).
// In online data the bytes go to the host unchanged.
void on_rx(uint32_t i, const uint8_t *data, uint32_t len) {
  for (uint32_t k = 0; k < len; k++) {
    const char c = static_cast<char>(data[k]);
    std::string done;
    bool online = false, prompt = false;
    {
      zelt_pimutex_guard g(&g_lock);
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
          // The modem's prompt for a running command's text ends no line.
          prompt = cur == "> " && in.running && !in.internal;
          if (!prompt) continue;
          cur.clear();
          in.prompted = true;
        }
      }
    }
    if (prompt) {
      at_forward_prompt(static_cast<uint8_t>(i));
      continue;
    }
    if (online) {
      online_rx(i, data + k, len - k);
      return;
    }
    on_line(i, done);
  }
}

void run_line_work(uint32_t i);

// Keeps the bridge task and the daemon (which reads on when the engine
// made room) from reading one device at once, which would reorder its
// bytes. Taken before g_deliver and g_lock.
zelt_mutex_t g_read;

// How much to read from the device now: a chunk, or in online data no more
// than the engine's ring takes. 0 marks the instance as waiting for the
// engine's room call; marking first and looking second means a room call
// that comes in between is not missed.
uint32_t read_allowance(uint32_t i) {
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    if (in.mode != Mode::kOnline) return kTxChunk;
    in.down_wait = true;
  }
  const int32_t room = at_forward_online_room(static_cast<uint8_t>(i));
  if (room <= 0) return 0;
  zelt_pimutex_guard g(&g_lock);
  g_inst[i].down_wait = false;
  return static_cast<uint32_t>(room) < kTxChunk ? static_cast<uint32_t>(room) : kTxChunk;
}

// The device's transmit callback (bridge task): the bridge queued the
// modem's bytes on the device. Line changes the modem made before these
// bytes go to the engine first, so that a carrier lost before a final
// result reaches the engine before that result. A read that does not fill
// what was asked for has emptied the queue. In online data what the
// engine's ring cannot take stays on the device, whose queue then rises
// past the bridge's high mark and holds the modem back.
void on_device_tx(uint8_t device) {
  if (device >= ATFWD_INSTANCES) return;
  zelt_pimutex_guard r(&g_read);
  run_line_work(device);
  uint8_t buf[kTxChunk];
  for (;;) {
    const uint32_t want = read_allowance(device);
    if (!want) return;
    const uint32_t n = m2m_vsd_tx_usr_data(device, buf, want);
    on_rx(device, buf, n);
    if (n < want) return;
  }
}

void wake_daemon() {
  if (g_daemon_sig_made) zelt_signal_set(&g_daemon_sig, kDaemonSignal);
}

// The device's ioctl-indication callback (bridge task, under the device's
// lock): the modem's carrier and ring as the bridge mirrors them, and its
// DTR (DSR towards us). Other commands stay with the device.
int on_device_ioctl(uint8_t device, sio_ioctl_cmd_type cmd, uint32_t, sio_ioctl_param_type *) {
  if (device >= ATFWD_INSTANCES) return 1;
  switch (cmd) {
    case SIO_IOCTL_DCD_ON:
    case SIO_IOCTL_DSR_ON:
    case SIO_IOCTL_DSR_OFF:
      // The engine raises the host's DCD itself at CONNECT; the modem's
      // DTR has no use on this side.
      return 0;
    case SIO_IOCTL_DCD_OFF: {
      // The call is gone, whatever state the instance is in: the modem's
      // bytes are lines again from here on.
      zelt_pimutex_guard g(&g_lock);
      Inst &in = g_inst[device];
      if (in.mode != Mode::kLines) in.line.clear();
      in.mode = Mode::kLines;
      in.carrier_lost = true;
      break;
    }
    case SIO_IOCTL_RI_ON:
    case SIO_IOCTL_RI_OFF: {
      zelt_pimutex_guard g(&g_lock);
      g_inst[device].ring_changed = true;
      g_inst[device].ring_on = cmd == SIO_IOCTL_RI_ON;
      break;
    }
    case SIO_IOCTL_RX_FLOW_ON:
    case SIO_IOCTL_RX_FLOW_OFF: {
      // The bridge's queue towards the modem passed a mark: the host's
      // online data waits, or goes on. The device keeps the command too.
      const bool off = cmd == SIO_IOCTL_RX_FLOW_OFF;
      {
        zelt_pimutex_guard g(&g_lock);
        g_inst[device].up_held = off;
      }
      if (!off) at_forward_online_resume(device);
      return 1;
    }
    default:
      return 1;
  }
  wake_daemon();
  return 0;
}

// The engine calls the line changes of instance i ask for: on the daemon
// task, or on the bridge task ahead of the modem's next bytes, whichever
// comes first. g_deliver keeps the bridge task from passing the daemon
// while the daemon hands over a change it took.
void run_line_work(uint32_t i) {
  zelt_pimutex_lock(&g_deliver);
  bool lost, ring_changed, ring_on, raise_dtr = false;
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    lost = in.carrier_lost;
    ring_changed = in.ring_changed;
    ring_on = in.ring_on;
    in.carrier_lost = in.ring_changed = false;
    if (lost && in.dtr_low) {
      // No OK will come for a drop the call did not outlive.
      in.dtr_low = false;
      raise_dtr = true;
    }
  }
  const auto inst = static_cast<uint8_t>(i);
  if (raise_dtr) set_dtr(i, true);
  if (lost) at_forward_carrier(inst, 0);
  if (ring_changed) at_forward_ring(inst, ring_on ? 1 : 0);
  zelt_pimutex_unlock(&g_deliver);
}

// The device's engine end, taken at start-up by the daemon (so that the
// modem's unsolicited codes reach the host before any command) and again
// with every command: it can be had only while the bridge holds the
// device's port open, and a port the bridge closed and opened again has
// lost the callbacks. DTR goes up on the first attach. Bytes the modem sent
// before wait on the device and are read now.
bool attach(uint32_t i, bool quiet = false) {
  const auto dev = static_cast<uint8_t>(i);
  if (!m2m_vsd_register_tx_cb(dev, on_device_tx) || !m2m_vsd_register_ioctl_ind_cb(dev, on_device_ioctl)) {
    if (!quiet) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: virtual serial device %u not open", i);
    return false;
  }
  bool first;
  {
    zelt_pimutex_guard g(&g_lock);
    first = !g_inst[i].attached;
    g_inst[i].attached = true;
  }
  if (first) {
    set_dtr(i, true);
    on_device_tx(dev);
  }
  return true;
}

// ---- the engine's session functions (parser task) ---------------------------
uint32_t session_data(uint8_t i, const uint8_t *data, uint32_t len) {
  if (i >= ATFWD_INSTANCES) return len;
  {
    zelt_pimutex_guard g(&g_lock);
    if (g_inst[i].up_held) return 0;
  }
  // The bridge carries what the device took on its own time: the host's
  // data may hold only part of the device's memory-item pool, so that the
  // other users of the pool (the UART's receive path among them) are never
  // starved by a fast host.
  const uint32_t free = m2m_vsd_get_pool_free_size(i);
  const uint32_t room = free > kUpPoolReserveBytes ? free - kUpPoolReserveBytes : 0;
  const uint32_t n = room ? m2m_vsd_rx_usr_data(i, data, len < room ? len : room) : 0;
  if (n < len) {
    // The device's pool is short: the rest waits in the engine and the
    // daemon asks for it again shortly.
    {
      zelt_pimutex_guard g(&g_lock);
      g_inst[i].up_retry = true;
    }
    wake_daemon();
  }
  return n;
}

// The engine wrote modem bytes to the host: a device that waits for room
// is read on by the daemon (not here: the engine's task must not wait for
// the bridge's).
void session_room(uint8_t i) {
  if (i >= ATFWD_INSTANCES) return;
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    if (!in.down_wait) return;
    in.down_wait = false;
    in.down_resume = true;
  }
  wake_daemon();
}

// DTR down: the modem leaves online data for online command state and
// answers OK, which raises DTR again (on_line). Outside online data the
// modem has nothing to leave, so nothing is sent.
void drop_to_command(uint8_t i) {
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    if (in.mode != Mode::kOnline) return;
    in.mode = Mode::kEscaping;
    in.dtr_low = true;
  }
  set_dtr(i, false);
}

void session_escape(uint8_t i) {
  if (i < ATFWD_INSTANCES) drop_to_command(i);
}

// Our own ATH; its answer is swallowed.
void send_hangup(uint32_t i) {
  {
    zelt_pimutex_guard g(&g_lock);
    g_inst[i].running = true;
    g_inst[i].internal = true;
    g_inst[i].started = hw_clock_now();
    g_inst[i].timeout_ms = atfwd_command_timeout_ms("ATH");
  }
  static const uint8_t kHangup[] = {'A', 'T', 'H', '\r'};
  if (!write_dev(i, kHangup, sizeof kHangup)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: instance %u hang-up not sent", i);
    zelt_pimutex_guard g(&g_lock);
    g_inst[i].running = g_inst[i].internal = false;
  }
}

// A host's command may be running in online command state: the ATH then
// follows its final result.
void session_hangup(uint8_t i) {
  if (i >= ATFWD_INSTANCES) return;
  drop_to_command(i);
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[i];
    if (in.internal || in.hangup_pending) return;
    if (in.running) {
      in.hangup_pending = true;
      return;
    }
  }
  send_hangup(i);
}

// The host's text at the modem's prompt goes to the modem as typed.
uint32_t session_prompt(uint8_t i, const uint8_t *data, uint32_t len) {
  if (i >= ATFWD_INSTANCES) return 0;
  return write_dev(i, data, len) ? len : 0;
}

const at_forward_session_ops kSession = {session_data, session_escape, session_hangup, session_room, session_prompt};

// Writes a command line (CR added) of the running command; a failed write
// ends it with ERROR.
void send_line(uint32_t i, const std::string &line) {
  const std::string out = line + '\r';
  if (!write_dev(i, reinterpret_cast<const uint8_t *>(out.data()), static_cast<uint32_t>(out.size()))) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: instance %u command not sent", i);
    {
      zelt_pimutex_guard g(&g_lock);
      g_inst[i].running = false;
    }
    at_forward_final(static_cast<uint8_t>(i), "ERROR");
  }
}

void make_lock() {
  if (!g_lock_made) {
    zelt_pimutex_init(&g_lock);
    zelt_pimutex_init(&g_deliver);
    zelt_pimutex_init(&g_read);
    g_lock_made = true;
  }
}

// The daemon's share of online data: devices the engine made room for are
// read on, and host bytes the device's pool refused are offered again
// kUpRetryMs after the refusal. True while such a retry waits.
bool online_data_work(uint64_t now) {
  bool waiting = false;
  for (uint32_t i = 0; i < ATFWD_INSTANCES; i++) {
    bool resume, retry = false;
    {
      zelt_pimutex_guard g(&g_lock);
      Inst &in = g_inst[i];
      resume = in.down_resume;
      in.down_resume = false;
      if (in.up_retry) {
        if (!in.up_retry_at) in.up_retry_at = now + kUpRetryMs * hw::kCounterTicksPerMs;
        if (now >= in.up_retry_at) {
          in.up_retry = false;
          in.up_retry_at = 0;
          retry = true;
        } else {
          waiting = true;
        }
      }
    }
    if (resume) on_device_tx(static_cast<uint8_t>(i));
    if (retry) at_forward_online_resume(static_cast<uint8_t>(i));
  }
  return waiting;
}

}  // namespace

extern "C" {

void atfwd_forward_line(uint8_t instance, const char *line) {
  if (instance >= ATFWD_INSTANCES) return;
  const size_t n = line ? std::strlen(line) : 0;
  if (n == 0 || n > ATFWD_MAX_LINE || !attach(instance)) {
    {
      zelt_pimutex_guard g(&g_lock);
      g_inst[instance].running = false;
    }
    at_forward_final(instance, "ERROR");
    return;
  }
  {
    zelt_pimutex_guard g(&g_lock);
    Inst &in = g_inst[instance];
    if (in.internal) {
      // Our ATH runs: the line follows its answer.
      in.held.assign(line, n);
      return;
    }
    in.running = true;
    in.prompted = false;
    in.started = hw_clock_now();
    in.timeout_ms = atfwd_command_timeout_ms(line);
    in.name = command_name(std::string(line, n));
    in.line.clear();
  }
  wake_daemon();  // the daemon watches the command's time
  send_line(instance, std::string(line, n));
}

void atfwd_forward_install(void) {
  make_lock();
  {
    zelt_pimutex_guard g(&g_lock);
    for (Inst &i : g_inst) i = Inst{};
  }
  at_forward_set(atfwd_forward_line);
  at_forward_set_session(&kSession);
}

void atfwd_daemon_wake(void) {
  if (g_daemon_sig_made) zelt_signal_set(&g_daemon_sig, kDaemonSignal);
}

void atfwd_daemon_task(uintptr_t) {
  zelt_signal_init(&g_daemon_sig);
  g_daemon_sig_made = true;
  atfwd_forward_install();
  atfwd_events_start();
  rcinit_handshake_startup();
  // One signal for all the daemon's work: it attaches the devices, runs the
  // engine calls of the modem's line changes, ends forwarded commands that
  // ran out of time, then runs the queued events (module requests among
  // them). It wakes on a timer only while a device
  // waits to be attached or a command runs.
  static rcevt_sigex_zelt started{&g_daemon_sig, kStartedSignal};
  rcevt_register_sigex_name(kStartedEvent, RCEVT_SIGEX_TYPE_SIGZELT, &started);
  // Start-up may have ended before the registration.
  uint32_t attach_tries = rcevt_getcount_name(kStartedEvent) ? 1 : 0;
  constexpr uint32_t kMask = kDaemonSignal | kStartedSignal;
  for (;;) {
    if (attach_tries) {
      bool all = true;
      for (uint32_t i = 0; i < ATFWD_INSTANCES; i++) {
        bool attached;
        {
          zelt_pimutex_guard g(&g_lock);
          attached = g_inst[i].attached;
        }
        if (!attached && !attach(i, true)) all = false;
      }
      attach_tries = all || attach_tries >= kAttachTries ? 0 : attach_tries + 1;
    }
    const bool running = atfwd_forward_expire(hw_clock_now()) != 0;
    const bool retry = online_data_work(hw_clock_now());
    const uint64_t wait_ms = retry ? kUpRetryMs : attach_tries ? kAttachRetryMs : running ? kTimeoutCheckMs : 0;
    uint32_t bits = 0;
    if (wait_ms) {
      zelt_signal_wait_timed(&g_daemon_sig, kMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                             wait_ms * hw::kCounterTicksPerMs);
    } else {
      bits = zelt_signal_wait(&g_daemon_sig, kMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    }
    if (bits & kStartedSignal) attach_tries = 1;
    for (uint32_t i = 0; i < ATFWD_INSTANCES; i++) run_line_work(i);
    atfwd_event_loop();
  }
}

void atfwd_set_command_timeout(uint32_t ms) { g_timeout_override_ms = ms; }

uint32_t atfwd_forward_expire(uint64_t now) {
  uint32_t still_running = 0;
  for (uint32_t i = 0; i < ATFWD_INSTANCES; i++) {
    bool expired = false, cancel_prompt = false;
    {
      zelt_pimutex_guard g(&g_lock);
      Inst &in = g_inst[i];
      if (!in.running || in.mode != Mode::kLines) continue;
      const uint32_t override_ms = g_timeout_override_ms.load();
      const uint64_t limit_ms = override_ms ? override_ms : in.timeout_ms;
      if (now - in.started < limit_ms * hw::kCounterTicksPerMs) {
        still_running++;
        continue;
      }
      // The modem's late answer, if any, is then a final with no command
      // (dropped) or lines taken as unsolicited.
      expired = true;
      cancel_prompt = in.prompted;
      const bool internal = in.internal;
      in.running = in.internal = in.hangup_pending = in.prompted = false;
      in.line.clear();
      in.name.clear();
      if (internal) {
        // Our own command timed out: the host's line that waited for it fails.
        expired = !in.held.empty();
        in.held.clear();
      }
      if (cancel_prompt) {
        // The cancel runs as our own command: the modem's OK to it must not
        // end the host's next command, which the host may send as soon as
        // it reads the ERROR below; that line waits for the OK.
        in.running = in.internal = true;
        in.started = now;
        in.timeout_ms = kPromptCancelTimeoutMs;
        still_running++;
      }
    }
    // A prompt the host never ended is cancelled, so the modem does not
    // take the next command for the message's text.
    static const uint8_t kEsc = 0x1B;
    if (cancel_prompt && !write_dev(i, &kEsc, 1)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: instance %u prompt not cancelled", i);
      zelt_pimutex_guard g(&g_lock);
      g_inst[i].running = g_inst[i].internal = false;
    }
    if (expired) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: instance %u command timed out", i);
      at_forward_final(static_cast<uint8_t>(i), "ERROR");
    }
  }
  return still_running;
}

}  // extern "C"
