// Channel glue of the modem's AT parser stand-in: the five AT data
// channels served through the modem's G-Link engine, line assembly per
// channel, and the one worker thread that runs command lines and sends
// answers and unsolicited codes.
//
// Ownership and order: G-Link callbacks (engine thread, engine lock held)
// and the control commands only append jobs to the worker's queue under
// g_q; the worker takes one job at a time, runs it under the state lock
// and sends its output without any lock of ours held, so the engine's lock
// is never taken while ours is. Each queued job marks the device busy
// until it is done, so virtual time does not jump past an answer the modem
// still owes.
//
// Sending: the application processor's bridge queues receive intents only
// on request, so a send without a fitting intent asks for one and waits
// (host time, bounded) until it is queued.
//
// Calls: behind CONNECT of a packet dial (ATD*99#) the far end is the
// context's PPP peer (modem_at_ppp.h); the far end of any other call takes
// the host's bytes and returns nothing. The line-test switch
// (modem_at_set_loopback) makes every call's far end return what it gets
// instead, for tests of the data path itself.
#include <sys/prctl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/host_thread.h"
#include "modem/modem.h"
#include "modem_at_internal.h"
#include "modem_at_ppp.h"
#include "modem_internal.h"
#include "rtos/rtos.h"

namespace modem_at {
namespace {

constexpr const char *kChannelNames[MODEM_AT_CHANNELS] = {"DS", "DATA11", "DATA1", "DATA2", "DATA3"};
constexpr uint32_t kIntentSize = 2048;
constexpr uint32_t kIntentCount = 4;
constexpr size_t kMaxLine = 1024;      // longer lines are dropped with ERROR
constexpr uint32_t kChunkBytes = 1024;  // one G-Link packet of output
constexpr int kIntentWaitMs = 2000;
constexpr uint32_t kIntentPollFirstUs = 10, kIntentPollMaxUs = 200;
constexpr unsigned long kTimerSlackNs = 10000;  // the worker's sleeps are that precise
constexpr size_t kHeldUrcBytes = 4096;
constexpr uint32_t kToolChannel = MODEM_AT_CHANNELS;  // modem_at_execute

// kNet: packets of the network wait for the channel's PPP peer; kTimer:
// a peer's retransmission time came (made by the worker itself).
enum class JobKind { kRx, kUrc, kOpen, kClose, kSigs, kHangup, kRing, kNet, kTimer };

// A data call of a channel: none, online data, online command state.
enum class Call : uint8_t { kNone, kOnline, kCommand };

struct Job {
  JobKind kind;
  uint32_t ch = 0;
  std::string data;
  int value = 0;
};

struct Chan {
  modem_channel *gl = nullptr;
  bool open = false;
  std::string line;      // being assembled
  bool overflow = false;  // the line went past kMaxLine
  uint32_t host_sigs = 0;
  Call call = Call::kNone;
  // Unsolicited codes raised while a command line is being received: sent
  // after that command's answer, as a modem holds them while it takes a
  // command.
  std::string held_urcs;
};

struct Worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> q;
  bool stop = false;
  bool busy = false;  // a job is being run
  std::thread thread;
  std::array<Chan, MODEM_AT_CHANNELS> ch{};
};

Worker *g_w = nullptr;
std::mutex g_start_m;
std::atomic<bool> g_loopback{false};

void post(Job j) {
  if (g_w == nullptr) return;
  {
    std::lock_guard<std::mutex> l(g_w->m);
    if (g_w->stop) return;
    g_w->q.push_back(std::move(j));
  }
  rtos_device_busy(1);
  g_w->cv.notify_one();
}

int index_of(void *priv) { return static_cast<int>(reinterpret_cast<uintptr_t>(priv)); }

void on_open(modem_channel *ch, void *priv) {
  const int i = index_of(priv);
  g_w->ch[i].gl = ch;
  post({JobKind::kOpen, static_cast<uint32_t>(i), {}, 0});
}
void on_close(modem_channel *, void *priv) { post({JobKind::kClose, static_cast<uint32_t>(index_of(priv)), {}, 0}); }
void on_rx(modem_channel *, const uint8_t *d, uint32_t n, void *priv) {
  post({JobKind::kRx, static_cast<uint32_t>(index_of(priv)), std::string(reinterpret_cast<const char *>(d), n), 0});
}
void on_sigs(modem_channel *, uint32_t sigs, void *priv) {
  post({JobKind::kSigs, static_cast<uint32_t>(index_of(priv)), {}, static_cast<int>(sigs)});
}
// One job per wake is enough: the worker takes the whole inbox.
std::array<std::atomic<bool>, MODEM_AT_CHANNELS> g_net_posted{};
void on_net(uint32_t ch) {
  if (!g_net_posted[ch].exchange(true)) post({JobKind::kNet, ch, {}, 0});
}

// A channel's call and ringing, kept in the record too (+CPAS reads them).
void set_call(uint32_t i, Call v) {
  g_w->ch[i].call = v;
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (v == Call::kNone) st.calls &= ~(1u << i);
  else st.calls |= 1u << i;
}
void set_ringing(uint32_t i, bool on) {
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (on) st.ringing |= 1u << i;
  else st.ringing &= ~(1u << i);
}

bool stopping() {
  std::lock_guard<std::mutex> l(g_w->m);
  return g_w->stop;
}

// Hands bytes to G-Link in packets, waiting for intents as needed. Answers
// are dropped once an intent was asked for in vain for kIntentWaitMs; the
// data of a call in online data is not: the application processor holds
// its intents while its side of the call cannot take more, so the far end
// waits (asking again every kIntentWaitMs) until the channel closes.
void send(uint32_t i, const std::string &bytes) {
  Chan &c = g_w->ch[i];
  if (!c.open || c.gl == nullptr) return;
  const bool call_data = c.call == Call::kOnline;
  for (size_t off = 0; off < bytes.size(); off += kChunkBytes) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunkBytes, bytes.size() - off));
    auto asked_at = std::chrono::steady_clock::now();
    bool asked = false;
    // The application processor usually grants an intent within tens of
    // microseconds: the wait ends when it arrives, and in any case after a
    // short, then longer, time to look at the channel again.
    uint32_t wait_us = kIntentPollFirstUs;
    for (;;) {
      const int rc = modem_channel_send(c.gl, bytes.data() + off, n);
      if (rc == 0) break;
      if (rc != -5) return;  // closed: dropped
      const auto now = std::chrono::steady_clock::now();
      if (asked && now - asked_at > std::chrono::milliseconds(kIntentWaitMs)) {
        if (!call_data || stopping()) return;  // never granted: dropped
        asked = false;
      }
      if (!asked) {
        modem_channel_request_intent(c.gl, n);
        asked = true;
        asked_at = now;
      }
      modem_channel_wait_intent(c.gl, n, wait_us);
      wait_us = std::min(wait_us * 2, kIntentPollMaxUs);
    }
  }
}

void send_urcs(const std::vector<std::string> &urcs) {
  State &st = state();
  for (const std::string &u : urcs) {
    for (uint32_t i = 0; i < MODEM_AT_CHANNELS; i++) {
      std::string out;
      {
        std::lock_guard<std::recursive_mutex> l(st.m);
        const Settings &s = st.ch[i];
        if (u == kRegistrationUrc) {
          for (const auto &t : registration_urcs(s)) out += frame_info(s, t);
        } else if (!cmd::sms_urc_wanted(s, u)) {
          continue;
        } else {
          out = frame_info(s, u);
        }
      }
      if (out.empty()) continue;
      Chan &c = g_w->ch[i];
      if ((!c.line.empty() || cmd::sms_prompt_open(i)) && c.call != Call::kOnline) {
        // Held while the host types a line; a bounded amount.
        if (c.held_urcs.size() + out.size() <= kHeldUrcBytes) c.held_urcs += out;
      } else {
        send(i, out);
      }
    }
  }
}

void send_held_urcs(uint32_t i) {
  Chan &c = g_w->ch[i];
  if (c.held_urcs.empty()) return;
  std::string out;
  out.swap(c.held_urcs);
  send(i, out);
}

void set_sigs(uint32_t i) {
  Chan &c = g_w->ch[i];
  if (!c.open || c.gl == nullptr) return;
  uint32_t sigs;
  {
    std::lock_guard<std::recursive_mutex> l(state().m);
    const Settings &s = state().ch[i];
    sigs = channel_sigs(s);
    // &C1: the carrier follows the data call.
    if (s.amp_c == 1 && c.call != Call::kNone) sigs |= MODEM_AT_SIG_DCD;
    if (state().ringing & (1u << i)) sigs |= MODEM_AT_SIG_RI;
  }
  modem_channel_set_sigs(c.gl, sigs);
}

// A basic result code by the channel's V setting.
std::string result(uint32_t i, const char *verbose, int number) {
  std::lock_guard<std::recursive_mutex> l(state().m);
  const Settings &s = state().ch[i];
  if (s.quiet) return "";
  return s.verbose ? std::string("\r\n") + verbose + "\r\n" : std::to_string(number) + "\r";
}

std::string squeeze_upper(const std::string &line) {
  std::string u;
  for (char ch : line)
    if (ch != ' ') u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// A dial string (what follows ATD, spaces gone, upper case): the digits
// and the other number characters (* # + A B C D), the modifiers (, T P !
// W @), a phone-book entry (>n) and the CLIR and CUG modifiers (I G), with
// at least one number character; a trailing ';' asks for a voice call.
// Anything else makes the command an error: a line the host did not mean
// as a dial (random bytes that happen to begin with ATD) never takes the
// channel into online data.
bool dial_string_ok(const std::string &d, bool *voice) {
  *voice = !d.empty() && d.back() == ';';
  const size_t n = d.size() - (*voice ? 1 : 0);
  bool number = false;
  for (size_t k = 0; k < n; k++) {
    const char ch = d[k];
    if ((ch >= '0' && ch <= '9') || std::strchr("*#+ABCD", ch)) number = true;
    else if (!std::strchr(",TP!W@>IG", ch)) return false;
  }
  return number;
}

// Dial (ATD...), back online (ATO) and hang up (ATH) when the line is
// just that command; true when the line was one of them.
bool call_command(uint32_t i, const std::string &line) {
  Chan &c = g_w->ch[i];
  const std::string u = squeeze_upper(line);
  if (u.rfind("ATD", 0) == 0 && u.size() > 3) {
    bool voice = false;
    if (!dial_string_ok(u.substr(3), &voice)) {
      send(i, result(i, "ERROR", 4));
      return true;
    }
    // This modem has no voice calls to make.
    if (voice) {
      send(i, result(i, "NO CARRIER", 3));
      return true;
    }
    int cid = 0;
    const ppp::Dial kind = ppp::parse_dial(u.substr(3), cid);
    if (kind == ppp::Dial::kBad) {
      send(i, result(i, "ERROR", 4));
      return true;
    }
    bool up;
    {
      State &st = state();
      std::lock_guard<std::recursive_mutex> l(st.m);
      up = st.cfun == 1 && (st.reg == 1 || st.reg == 5) && c.call == Call::kNone;
    }
    const bool packet = up && kind == ppp::Dial::kPacket && !g_loopback.load();
    if (packet && !ppp::open(i, cid, [i](const std::string &b) { send(i, b); })) up = false;
    if (!up) {
      send(i, result(i, "NO CARRIER", 3));
      return true;
    }
    set_call(i, Call::kOnline);
    set_sigs(i);
    send(i, result(i, "CONNECT", 1));
    if (packet) ppp::start(i);
    return true;
  }
  if (u == "ATA") {
    if (!(state().ringing & (1u << i))) {
      send(i, result(i, "NO CARRIER", 3));
      return true;
    }
    set_ringing(i, false);
    set_call(i, Call::kOnline);
    set_sigs(i);
    send(i, result(i, "CONNECT", 1));
    return true;
  }
  if (u == "ATO" || u == "ATO0") {
    if (c.call != Call::kCommand) {
      send(i, result(i, "ERROR", 4));
      return true;
    }
    set_call(i, Call::kOnline);
    send(i, result(i, "CONNECT", 1));
    return true;
  }
  if (u == "ATH" || u == "ATH0") {
    // Also turns down a call that rings.
    const bool had = c.call != Call::kNone || (state().ringing & (1u << i));
    set_ringing(i, false);
    ppp::close(i, false);
    set_call(i, Call::kNone);
    if (had) set_sigs(i);
    send(i, result(i, "OK", 0));
    return true;
  }
  return false;
}

// The network ends the channel's call: carrier off, then NO CARRIER.
void hang_up(uint32_t i) {
  Chan &c = g_w->ch[i];
  const bool rang = state().ringing & (1u << i);
  set_ringing(i, false);
  if (c.call == Call::kNone) {
    if (rang) set_sigs(i);
    return;
  }
  // A PPP host in online data hears the network's Terminate-Request first.
  ppp::close(i, c.call == Call::kOnline);
  set_call(i, Call::kNone);
  set_sigs(i);
  send(i, result(i, "NO CARRIER", 3));
}

// The far end of the call takes online data.
void far_end(uint32_t i, const std::string &data) {
  if (ppp::active(i)) {
    ppp::input(i, data);
    if (ppp::ended(i)) hang_up(i);
  } else if (g_loopback.load()) {
    send(i, data);
  }
}

void rx_bytes(uint32_t i, const std::string &data) {
  Chan &c = g_w->ch[i];
  State &st = state();
  if (c.call == Call::kOnline) {
    far_end(i, data);
    return;
  }
  for (size_t at = 0; at < data.size(); at++) {
    const char b = data[at];
    if (c.call == Call::kOnline) {  // ATO inside this chunk
      far_end(i, data.substr(at));
      return;
    }
    int s3, s5, echo;
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      s3 = st.ch[i].s3;
      s5 = st.ch[i].s5;
      echo = st.ch[i].echo;
    }
    if (echo) send(i, std::string(1, b));
    if (cmd::sms_prompt_open(i)) {
      std::string out;
      if (cmd::sms_prompt_byte(i, b, out)) {
        send(i, out);
        send_held_urcs(i);
      }
      continue;
    }
    if (static_cast<unsigned char>(b) == s3) {
      std::vector<std::string> urcs;
      std::string out;
      if (c.overflow) {
        std::lock_guard<std::recursive_mutex> l(st.m);
        out = st.ch[i].verbose ? "\r\nERROR\r\n" : "4\r";
      } else if (call_command(i, c.line)) {
        c.line.clear();
        if (c.call != Call::kOnline) send_held_urcs(i);
        continue;
      } else {
        out = run_line(i, c.line, urcs);
      }
      c.line.clear();
      c.overflow = false;
      send(i, out);
      send_held_urcs(i);
      send_urcs(urcs);
      set_sigs(i);  // &C may have changed the carrier line
      continue;
    }
    if (b == '\n' && c.line.empty()) continue;
    if (static_cast<unsigned char>(b) == s5) {
      if (!c.line.empty()) c.line.pop_back();
      continue;
    }
    if (c.line.size() >= kMaxLine) c.overflow = true;
    else c.line += b;
  }
}

void run(const Job &j) {
  switch (j.kind) {
    case JobKind::kOpen:
      ppp::close(j.ch, false);
      cmd::sms_prompt_close(j.ch);
      g_w->ch[j.ch].open = true;
      g_w->ch[j.ch].line.clear();
      g_w->ch[j.ch].held_urcs.clear();
      set_call(j.ch, Call::kNone);
      set_ringing(j.ch, false);
      set_sigs(j.ch);
      break;
    case JobKind::kClose:
      ppp::close(j.ch, false);
      cmd::sms_prompt_close(j.ch);
      g_w->ch[j.ch].open = false;
      break;
    case JobKind::kSigs: {
      Chan &c = g_w->ch[j.ch];
      const uint32_t before = c.host_sigs;
      c.host_sigs = static_cast<uint32_t>(j.value);
      // The application processor drops DTR of the channel to take a call
      // from online data to online command state.
      const bool dropped = (before & MODEM_AT_SIG_DTR) && !(c.host_sigs & MODEM_AT_SIG_DTR);
      if (dropped && c.call == Call::kOnline) {
        set_call(j.ch, Call::kCommand);
        send(j.ch, result(j.ch, "OK", 0));
      }
      break;
    }
    case JobKind::kHangup:
      for (uint32_t i = 0; i < MODEM_AT_CHANNELS; i++) hang_up(i);
      break;
    case JobKind::kRing: {
      // An incoming call on the channel: RI on and "RING" until the host
      // answers (ATA) or turns it down (ATH); none while it has a call.
      Chan &c = g_w->ch[j.ch];
      if (!c.open || c.call != Call::kNone) break;
      set_ringing(j.ch, true);
      set_sigs(j.ch);
      send(j.ch, result(j.ch, "RING", 2));
      break;
    }
    case JobKind::kRx:
      rx_bytes(j.ch, j.data);
      break;
    case JobKind::kUrc:
      send_urcs({j.data});
      break;
    case JobKind::kNet:
    case JobKind::kTimer:
      for (uint32_t i = 0; i < MODEM_AT_CHANNELS; i++) {
        if (j.kind == JobKind::kNet && i != j.ch) continue;
        if (j.kind == JobKind::kNet) g_net_posted[i] = false;
        ppp::service(i, g_w->ch[i].call == Call::kOnline);
        if (ppp::ended(i)) hang_up(i);
      }
      break;
  }
}

void worker_main() {
  hw_host_thread_begin("modem_at");
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  for (;;) {
    Job j;
    bool timer = false;
    // Read before g_w->m is taken: the calls' lock comes before it.
    const int64_t ppp_ms = ppp::next_timeout_ms();
    {
      std::unique_lock<std::mutex> l(g_w->m);
      const auto ready = [] { return g_w->stop || !g_w->q.empty(); };
      if (ppp_ms < 0) g_w->cv.wait(l, ready);
      else timer = !g_w->cv.wait_for(l, std::chrono::milliseconds(ppp_ms), ready);
      if (timer) {
        j.kind = JobKind::kTimer;
      } else {
        if (g_w->q.empty()) return;  // stopping with nothing left
        j = std::move(g_w->q.front());
        g_w->q.pop_front();
      }
      g_w->busy = true;
    }
    run(j);
    {
      std::lock_guard<std::mutex> l(g_w->m);
      g_w->busy = false;
    }
    if (!timer) rtos_device_busy(-1);
  }
}

}  // namespace

// Kept in the list of lines sent, then handed to the sink (the file
// service's client, which waits for this processor's answer) with no lock
// of the AT state held.
void host_command(const std::string &line) {
  State &st = state();
  modem_at_host_command_fn sink;
  void *user;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    if (st.host_commands.size() == MODEM_AT_HOST_COMMANDS_KEPT) st.host_commands.erase(st.host_commands.begin());
    st.host_commands.push_back(line);
    sink = st.sink;
    user = st.sink_user;
  }
  if (sink != nullptr) sink(line.c_str(), user);
}

// Registration changed by someone else (the control socket, a messaging
// service): the channels that asked get +CREG / +CEREG in the worker's
// order, after the final result of a command they are running.
void on_record_change(modem_state::Change what, const void *origin) {
  if (what == modem_state::Change::kRegistration && origin != &kAtOrigin) post({JobKind::kUrc, 0, kRegistrationUrc, 0});
}

}  // namespace modem_at

using namespace modem_at;

namespace modem_internal {

// Starts the worker on the record as it stands (modem_start loaded the
// profile) and serves the five AT data channels; a second start restarts.
int at_start() {
  std::lock_guard<std::mutex> l(g_start_m);
  modem_at_stop();
  delete g_w;
  g_w = nullptr;
  modem_state::listen(on_record_change);
  ppp::set_wake(on_net);
  for (auto &posted : g_net_posted) posted = false;
  g_w = new Worker;
  g_w->thread = std::thread(worker_main);
  for (uint32_t i = 0; i < MODEM_AT_CHANNELS; i++) {
    modem_channel_service s{};
    s.name = kChannelNames[i];
    s.intent_size = kIntentSize;
    s.intent_count = kIntentCount;
    s.on_open = on_open;
    s.on_rx = on_rx;
    s.on_close = on_close;
    s.on_sigs = on_sigs;
    s.priv = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
    if (modem_channel_service_register(&s) != 0) return -1;
  }
  return 0;
}

void at_stop() { modem_at_stop(); }

}  // namespace modem_internal

extern "C" {

void modem_at_reset(const char *state_dir) {
  {
    State &st = state();
    std::lock_guard<std::recursive_mutex> sl(st.m);
    st.host_commands.clear();
  }
  for (uint32_t i = 0; i <= kToolChannel; i++) cmd::sms_prompt_close(i);
  modem_state::profile_load(state_dir != nullptr ? state_dir : "");
}

int modem_at_start(const char *state_dir) {
  modem_at_reset(state_dir);
  return modem_internal::at_start();
}

void modem_at_stop(void) {
  if (g_w == nullptr) return;
  {
    std::lock_guard<std::mutex> l(g_w->m);
    g_w->stop = true;
  }
  g_w->cv.notify_one();
  if (g_w->thread.joinable()) g_w->thread.join();
  // The dial-up calls go with the worker: their links are free again.
  for (uint32_t i = 0; i < MODEM_AT_CHANNELS; i++) ppp::close(i, false);
  // The record stays until the next start: the engine may still call a
  // registered service, whose jobs are then only queued.
}

const char *modem_at_channel_name(uint32_t instance) {
  return instance < MODEM_AT_CHANNELS ? kChannelNames[instance] : nullptr;
}

int modem_at_urc(const char *text) {
  if (text == nullptr || *text == 0 || std::strlen(text) > kMaxLine) return -1;
  post({JobKind::kUrc, 0, text, 0});
  return 0;
}

int modem_at_set_registration(int stat) { return modem_set_registration(stat); }

int modem_at_hangup(void) {
  if (g_w == nullptr) return -1;
  post({JobKind::kHangup, 0, {}, 0});
  return 0;
}

void modem_at_set_loopback(int on) { g_loopback = on != 0; }

int modem_at_ring(uint32_t channel) {
  if (g_w == nullptr || channel >= MODEM_AT_CHANNELS) return -1;
  post({JobKind::kRing, channel, {}, 0});
  return 0;
}

int modem_at_set_signal(int rssi) { return modem_set_signal(rssi); }

void modem_at_set_host_command_sink(modem_at_host_command_fn fn, void *user) {
  State &st = state();
  std::lock_guard<std::recursive_mutex> l(st.m);
  st.sink = fn;
  st.sink_user = user;
}

size_t modem_at_host_commands(char *out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  State &st = state();
  std::string all;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    for (const auto &c : st.host_commands) all += c + "\n";
  }
  const size_t n = std::min(all.size(), size - 1);
  std::memcpy(out, all.data(), n);
  out[n] = 0;
  return n;
}

size_t modem_at_execute(uint32_t ch, const char *line, char *out, size_t size) {
  if (line == nullptr || ch > kToolChannel) return 0;
  std::vector<std::string> urcs;
  std::string answer = run_line(ch, line, urcs);
  State &st = state();
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    for (const auto &u : urcs)
      if (u == kRegistrationUrc)
        for (const auto &t : registration_urcs(st.ch[ch])) answer += frame_info(st.ch[ch], t);
  }
  if (out != nullptr && size > 0) {
    const size_t n = std::min(answer.size(), size - 1);
    std::memcpy(out, answer.data(), n);
    out[n] = 0;
  }
  return answer.size();
}

int modem_at_wait_idle(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (g_w == nullptr) return 1;
    {
      std::lock_guard<std::mutex> l(g_w->m);
      if (g_w->q.empty() && !g_w->busy) return 1;
    }
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // extern "C"
