// The modem's remote-SIM service (0x32): a card played by a client of this
// processor. The client opens its session and connects or disconnects the
// card with event requests (0x21); the modem asks for the card with 0x23
// and, after the client's card-reset event, reads it by command APDUs
// (indication 0x22), one at a time, each answered by a response APDU
// (request 0x22) naming its identifier. While the remote card is connected
// it is the card in use: +CIMI, +CCID, the identity services and the
// registration follow what the modem read from it (modem_state.h).
//
// The read after each reset, in order (a SELECT answered 61xx is followed
// by GET RESPONSE, a command answered 6Cxx is sent again with that Le):
//   SELECT 3F00, SELECT 2FE2, READ BINARY 10 bytes (the ICCID),
//   SELECT 7FFF, SELECT 6F07, READ BINARY 9 bytes (the IMSI),
//   SELECT of each further start-up file of the application (a file the
//   card lacks is skipped), STATUS.
// A card that fails a step of the ICCID or IMSI is marked failed. The
// identifiers of command APDUs count up from 1 for as long as the service
// runs. A command the card does not answer in 10 s (host time;
// modem_rsim_set_answer_timeout) ends as failed: a step of the identity
// fails the read, another step is skipped.
//
//   modem rsim show                   session, card state, identity, exchanges
//   modem rsim apdu <hex> [unchecked] sends one command APDU (4..300 bytes;
//                                     unchecked: up to the indication's 668)
//                                     and prints the card's answer
//   modem rsim reset                  asks the client to reset the card (0x25)
//   modem rsim gone                   the modem drops the card (0x26)
//
// Requests arrive on the router thread; every indication goes out from the
// services' worker (modem_defer.cpp), after the answer that caused it. The
// queue of commands is guarded by the record's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/host_thread.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "uim_remote_v01.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Card = modem_state::Record::RemoteCard;
using Clock = std::chrono::steady_clock;
constexpr uint16_t kErrInvalidArg = 48, kErrNotConnected = 26;
constexpr int kControlWaitMs = 15000;  // beyond the card's time, whose error it then shows
std::atomic<uint32_t> g_answer_ms{10000};  // modem_rsim_set_answer_timeout
constexpr size_t kLogMax = 48;
constexpr int kFollowUpsMax = 4;  // GET RESPONSE or resends for one step

modem_state::Record &rec() { return modem_state::record(); }

// What a control command waits for.
struct Waiter {
  bool done = false;
  std::string error;
  Bytes response;
};

// One command for the card: a step of the read (step >= 0) or a control
// command (its waiter).
struct Cmd {
  Bytes apdu;
  int step = -1;
  int follow_ups = 0;
  std::shared_ptr<Waiter> waiter;
};

enum class Use { kSelect, kReadIccid, kReadImsi, kOptional, kStatus };
struct Step {
  Bytes apdu;
  Use use;
};

Bytes select(uint16_t fid) { return {0x00, 0xA4, 0x00, 0x04, 0x02, (uint8_t)(fid >> 8), (uint8_t)fid}; }

// The further files the modem looks for at start-up.
constexpr uint16_t kStartupFiles[] = {0x6FAD, 0x6F38, 0x6F56, 0x6F78, 0x6F7B, 0x6F7E, 0x6F73, 0x6FE3, 0x6FE4,
                                      0x6F08, 0x6F09, 0x6F5B, 0x6F5C, 0x6F31, 0x6F46, 0x6F60, 0x6F61, 0x6F62,
                                      0x6F42, 0x6F43, 0x6F40, 0x6F3C, 0x6FC4, 0x6F06, 0x6FB7, 0x6F05};

const std::vector<Step> &script() {
  static const std::vector<Step> *s = [] {
    auto *v = new std::vector<Step>{
        {select(0x3F00), Use::kSelect},        {select(0x2FE2), Use::kSelect},
        {{0x00, 0xB0, 0x00, 0x00, 0x0A}, Use::kReadIccid}, {select(0x7FFF), Use::kSelect},
        {select(0x6F07), Use::kSelect},        {{0x00, 0xB0, 0x00, 0x00, 0x09}, Use::kReadImsi},
    };
    for (uint16_t f : kStartupFiles) v->push_back({select(f), Use::kOptional});
    v->push_back({{0x80, 0xF2, 0x00, 0x0C, 0x00}, Use::kStatus});
    return v;
  }();
  return *s;
}

// The command queue and the one command the card has, under rec().m; the
// control's waits use cv. Made once and never freed (waiters may still be
// woken while the process exits).
struct Engine {
  std::deque<Cmd> queue;
  bool in_flight = false;
  uint32_t in_flight_id = 0;
  Cmd current;
  Clock::time_point deadline;  // of the command in flight
  std::condition_variable_any cv;
};
Engine &eng() {
  static Engine *e = new Engine;
  return *e;
}

std::string hex(const Bytes &b) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

void finish(const std::shared_ptr<Waiter> &w, const std::string &error, const Bytes &resp = {}) {
  if (!w) return;
  w->done = true;
  w->error = error;
  w->response = resp;
  eng().cv.notify_all();
}

// Drops every command (the card was reset, disconnected or dropped);
// control commands fail with why. Under rec().m.
void drop_all(const std::string &why) {
  Engine &e = eng();
  for (Cmd &c : e.queue) finish(c.waiter, why);
  e.queue.clear();
  if (e.in_flight) finish(e.current.waiter, why);
  e.in_flight = false;
  e.in_flight_id = 0;
  e.current = Cmd{};
}

void forget_card() {
  auto &r = rec().rsim;
  r.connected = false;
  r.card = Card::kNone;
  r.imsi.clear();
  r.iccid.clear();
}

// Each side is kept to its first kLogBytes bytes ("..." marks the cut).
constexpr size_t kLogBytes = 40;
std::string log_hex(const Bytes &b) {
  return b.size() <= kLogBytes ? hex(b) : hex(Bytes(b.begin(), b.begin() + kLogBytes)) + "...";
}

void log_exchange(const Bytes &cmd, const std::string &answer) {
  auto &log = rec().rsim.log;
  log.push_back(log_hex(cmd) + " " + answer);
  if (log.size() > kLogMax) log.erase(log.begin());
}

// The registration follows a change of the card in use: the modem leaves
// its network (searching) and registers again with what the card allows.
void card_changed() {
  modem_internal::defer([] {
    modem_state::Record &st = rec();
    bool left = false;
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      if (st.reg == 1 || st.reg == 5) {
        st.reg = 2;
        for (auto &kv : st.pdp) kv.second.active = false;
        left = true;
      }
    }
    if (left) modem_state::changed(modem_state::Change::kRegistration, nullptr);
    bool moved = false;
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      const int want = modem_state::network_registration(st);
      moved = want != st.reg;
      st.reg = want;
      if (!(want == 1 || want == 5))
        for (auto &kv : st.pdp) kv.second.active = false;
    }
    if (moved) modem_state::changed(modem_state::Change::kRegistration, nullptr);
  });
}

// Sends the next command when the card has none (on the worker).
void send_next() {
  uim_remote_apdu_ind_msg_v01 ind{};
  uint32_t node = 0, port = 0;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    Engine &e = eng();
    auto &r = rec().rsim;
    if (e.in_flight || e.queue.empty() || !r.connected) return;
    e.current = std::move(e.queue.front());
    e.queue.pop_front();
    e.in_flight = true;
    e.in_flight_id = r.next_id++;
    e.deadline = Clock::now() + std::chrono::milliseconds(g_answer_ms.load());
    e.cv.notify_all();  // the time-out thread looks at the new deadline
    ind.slot = UIM_REMOTE_SLOT_V01;
    ind.apdu_id = e.in_flight_id;
    ind.apdu_len = (uint32_t)e.current.apdu.size();
    std::memcpy(ind.apdu, e.current.apdu.data(), e.current.apdu.size());
    node = r.node;
    port = r.port;
  }
  if (modem_bxp_send_ind_to(UIM_REMOTE_SERVICE_ID_V01, node, port, BXP_UIM_REMOTE_APDU_IND_V01, &ind) != 0) {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    drop_all("the command could not be sent to the card's client");
  }
}

void pump() { modem_internal::defer(send_next); }

// Queues the read of the card after a reset. Under rec().m.
void start_read() {
  drop_all("the card was reset");
  auto &r = rec().rsim;
  r.card = Card::kReading;
  r.imsi.clear();
  r.iccid.clear();
  r.resets++;
  const auto &s = script();
  for (size_t i = 0; i < s.size(); i++) eng().queue.push_back(Cmd{s[i].apdu, (int)i, 0, nullptr});
}

// Semi-octet digits up to the first filler nibble.
std::string digits(const uint8_t *p, size_t n, bool skip_first_nibble) {
  std::string out;
  for (size_t i = 0; i < n; i++)
    for (int half = 0; half < 2; half++) {
      if (skip_first_nibble && i == 0 && half == 0) continue;
      const uint8_t d = half ? p[i] >> 4 : p[i] & 0x0F;
      if (d == 0xF) return out;
      if (d > 9) return "";
      out += (char)('0' + d);
    }
  return out;
}

// The answer of a step of the read (data, SW1, SW2). Under rec().m.
void step_done(const Cmd &c, const Bytes &resp) {
  auto &r = rec().rsim;
  if (r.card != Card::kReading) return;
  const Step &st = script()[(size_t)c.step];
  const uint8_t sw1 = resp[resp.size() - 2], sw2 = resp[resp.size() - 1];
  // 6Cxx names the Le a command of CLA INS P1 P2 Le should have had.
  const bool wrong_le = sw1 == 0x6C && c.apdu.size() == 5;
  if ((sw1 == 0x61 || wrong_le) && c.follow_ups < kFollowUpsMax) {
    Cmd again{sw1 == 0x61 ? Bytes{0x00, 0xC0, 0x00, 0x00, sw2} : c.apdu, c.step, c.follow_ups + 1, nullptr};
    if (wrong_le) again.apdu.back() = sw2;
    eng().queue.push_front(std::move(again));
    return;
  }
  const bool ok = (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x91;
  bool failed = false;
  if (st.use == Use::kSelect) failed = !ok;
  if (st.use == Use::kReadIccid) {
    r.iccid = ok ? digits(resp.data(), resp.size() - 2, false) : "";
    failed = r.iccid.empty();
  }
  if (st.use == Use::kReadImsi) {
    // Length byte, then the parity nibble and the digits.
    const size_t n = resp.size() - 2;
    r.imsi = ok && n >= 2 && resp[0] >= 1 && resp[0] < n ? digits(resp.data() + 1, resp[0], true) : "";
    failed = r.imsi.empty();
  }
  if (failed) {
    r.card = Card::kFailed;
    r.imsi.clear();
    r.iccid.clear();
    std::deque<Cmd> keep;
    for (Cmd &q : eng().queue)
      if (q.step < 0) keep.push_back(std::move(q));
    eng().queue.swap(keep);
    card_changed();
    return;
  }
  bool more = false;
  for (const Cmd &q : eng().queue) more |= q.step >= 0;
  if (!more) {
    r.card = Card::kRead;
    card_changed();
  }
}

// A command that ended without the card's answer (why): a step of the
// read counts as failed (the identity) or skipped (the others). Under
// rec().m, with the command already out of flight.
void unanswered(const Cmd &c, const std::string &why) {
  log_exchange(c.apdu, why);
  if (c.step >= 0 && rec().rsim.card == Card::kReading) {
    const Use u = script()[(size_t)c.step].use;
    step_done(c, u != Use::kOptional && u != Use::kStatus ? Bytes{0x6F, 0x00} : Bytes{0x6A, 0x82});
  }
  finish(c.waiter, why);
}

// Ends the command in flight when its deadline passes. One host thread for
// the process, asleep while no command is out.
[[noreturn]] void timeouts_main() {
  hw_host_thread_begin("modem_rsim");
  Engine &e = eng();
  std::unique_lock<std::recursive_mutex> l(rec().m);
  for (;;) {
    if (!e.in_flight)
      e.cv.wait(l);
    else
      e.cv.wait_until(l, e.deadline);
    if (!e.in_flight || Clock::now() < e.deadline) continue;
    Cmd c = std::move(e.current);
    e.current = Cmd{};
    e.in_flight = false;
    e.in_flight_id = 0;
    unanswered(c, "no answer from the card in " + std::to_string(g_answer_ms.load()) + " ms");
    pump();
  }
}

int32_t result(void *resp, uint16_t error = 0) {
  auto *r = static_cast<uim_remote_result_resp_msg_v01 *>(resp);
  std::memset(r, 0, sizeof *r);
  if (error) r->resp = {1, error};
  return 0;
}

void send_slot_ind(uint16_t msg_id) {
  uint32_t node, port;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    if (!rec().rsim.opened) return;
    node = rec().rsim.node;
    port = rec().rsim.port;
  }
  uim_remote_slot_ind_msg_v01 ind{UIM_REMOTE_SLOT_V01};
  modem_bxp_send_ind_to(UIM_REMOTE_SERVICE_ID_V01, node, port, msg_id, &ind);
}

int32_t event(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const uim_remote_event_req_msg_v01 *>(req);
  uint32_t node = 0, port = 0;
  modem_bxp_current_client(&node, &port);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  auto &r = rec().rsim;
  const bool slot1 = q->slot == UIM_REMOTE_SLOT_V01;
  switch (q->event) {
    case UIM_REMOTE_EVENT_OPENED_V01:
      if (!slot1) break;
      drop_all("the card's client opened a new session");
      if (r.connected) card_changed();
      forget_card();
      r.opened = true;
      r.node = node;
      r.port = port;
      return result(resp);
    case UIM_REMOTE_EVENT_CONNECT_V01:
      if (!slot1) break;
      drop_all("the card was connected again");
      forget_card();
      r.opened = true;
      r.node = node;
      r.port = port;
      r.connected = true;
      r.card = Card::kAwaitReset;
      card_changed();
      modem_internal::defer([] { send_slot_ind(BXP_UIM_REMOTE_CONNECT_IND_V01); });
      return result(resp);
    case UIM_REMOTE_EVENT_DISCONNECT_V01:
      if (q->slot == 0 && q->atr_valid && q->atr_len == 5 && std::memcmp(q->atr, "WDOG", 4) == 0) {
        r.watchdog = q->atr[4];
        r.watchdog_events++;
        return result(resp);
      }
      if (!slot1 || q->atr_valid) break;
      drop_all("the card was disconnected");
      if (r.connected) card_changed();
      forget_card();
      return result(resp);
    case UIM_REMOTE_EVENT_CARD_RESET_V01:
      if (!slot1) break;
      if (!r.connected) return result(resp, kErrNotConnected);
      start_read();
      pump();
      return result(resp);
    case UIM_REMOTE_EVENT_SAVE_PROFILE_V01:
      if (q->slot > 3) break;
      r.saved_profile = (int)q->slot;
      return result(resp);
    default:
      break;
  }
  return result(resp, kErrInvalidArg);
}

int32_t apdu(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const uim_remote_apdu_req_msg_v01 *>(req);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  Engine &e = eng();
  if (q->slot != UIM_REMOTE_SLOT_V01 || !e.in_flight || q->apdu_id != e.in_flight_id)
    return result(resp, kErrInvalidArg);
  Cmd c = std::move(e.current);
  e.current = Cmd{};
  e.in_flight = false;
  e.in_flight_id = 0;
  pump();
  char why[80] = "";
  const bool segmented = q->total_valid && (q->total.offset != 0 || q->total.total_len != q->segment_len);
  if (q->status != 0)
    std::snprintf(why, sizeof why, "the card's client answered status %u", q->status);
  else if (!q->segment_valid || q->segment_len < 2)
    std::snprintf(why, sizeof why, "the answer has no status word");
  else if (segmented)
    std::snprintf(why, sizeof why, "the answer came in segments, which the modem does not join");
  if (why[0]) {
    unanswered(c, why);
    return result(resp, q->status != 0 ? 0 : kErrInvalidArg);
  }
  const Bytes answer(q->segment, q->segment + q->segment_len);
  log_exchange(c.apdu, log_hex(answer));
  if (c.step >= 0) step_done(c, answer);
  finish(c.waiter, "", answer);
  return result(resp);
}

int32_t reset(void *, uint16_t, const void *, void *resp) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  drop_all("the card's client reset its session");
  if (rec().rsim.connected) card_changed();
  forget_card();
  rec().rsim.opened = false;
  return result(resp);
}

int32_t status(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<uim_remote_status_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  r->session_valid = 1;
  r->session = {rec().rsim.connected ? 1u : 0u, (uint32_t)rec().rsim.card, rec().rsim.next_id};
  return 0;
}

int32_t limits(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<uim_remote_limits_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->slots_valid = r->command_max_valid = r->response_max_valid = 1;
  r->slots = 1;
  r->command_max = UIM_REMOTE_COMMAND_MAX_V01;
  r->response_max = UIM_REMOTE_RESPONSE_MAX_V01;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {BXP_UIM_REMOTE_RESET_REQ_V01, reset, 0},  {BXP_UIM_REMOTE_STATUS_REQ_V01, status, 0},
    {BXP_UIM_REMOTE_LIMITS_REQ_V01, limits, 0}, {BXP_UIM_REMOTE_EVENT_REQ_V01, event, 0},
    {BXP_UIM_REMOTE_APDU_REQ_V01, apdu, 0},
};

// The card's client left: as a disconnect.
void client_gone(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  auto &r = rec().rsim;
  if (!r.opened || r.node != node || r.port != port) return;
  drop_all("the card's client went away");
  if (r.connected) card_changed();
  forget_card();
  r.opened = false;
}

const char *card_text(Card c) {
  switch (c) {
    case Card::kNone: return "none";
    case Card::kAwaitReset: return "waiting for reset";
    case Card::kReading: return "reading";
    case Card::kRead: return "read";
    case Card::kFailed: return "failed";
  }
  return "?";
}

std::string show() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto &r = rec().rsim;
  const Engine &e = eng();
  char b[480];
  std::string client = "null";
  if (r.opened) {
    std::snprintf(b, sizeof b, "\"%u:%u\"", r.node, r.port);
    client = b;
  }
  std::snprintf(b, sizeof b,
                "\"client\":%s,\"connected\":%s,\"card\":\"%s\",\"imsi\":\"%s\",\"iccid\":\"%s\",\"next_id\":%u,"
                "\"waiting_id\":%u,\"waiting\":\"%s\",\"queued\":%zu,\"resets\":%u,\"watchdog\":%d,\"watchdog_events\":%u,"
                "\"saved_profile\":%d,\"exchanges\":[",
                client.c_str(), r.connected ? "true" : "false", card_text(r.card), r.imsi.c_str(), r.iccid.c_str(),
                r.next_id, e.in_flight ? e.in_flight_id : 0u, e.in_flight ? log_hex(e.current.apdu).c_str() : "",
                e.queue.size(), r.resets, r.watchdog,
                r.watchdog_events, r.saved_profile);
  std::string out = b;
  for (size_t i = 0; i < r.log.size(); i++) out += (i ? ",\"" : "\"") + r.log[i] + "\"";
  return out + "]";
}

bool parse_hex(const std::string &t, Bytes &out) {
  if (t.empty() || t.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < t.size(); i += 2) {
    auto nib = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const int h = nib(t[i]), lo = nib(t[i + 1]);
    if (h < 0 || lo < 0) return false;
    out.push_back((uint8_t)(h << 4 | lo));
  }
  return true;
}

std::string send_apdu(const std::vector<std::string> &a, std::string &error) {
  Bytes cmd;
  const bool unchecked = a.size() == 3 && a[2] == "unchecked";
  if ((a.size() != 2 && !unchecked) || !parse_hex(a[1], cmd)) {
    error = "usage: modem rsim apdu <hex> [unchecked]";
    return "";
  }
  const size_t max = unchecked ? UIM_REMOTE_COMMAND_ROOM_V01 : UIM_REMOTE_COMMAND_MAX_V01;
  if (cmd.size() < 4 || cmd.size() > max) {
    error = "a command APDU holds 4 to " + std::to_string(max) + " bytes, not " + std::to_string(cmd.size());
    return "";
  }
  auto w = std::make_shared<Waiter>();
  std::unique_lock<std::recursive_mutex> l(rec().m);
  if (!rec().rsim.connected) {
    error = "no remote card is connected";
    return "";
  }
  eng().queue.push_back(Cmd{cmd, -1, 0, w});
  pump();
  if (!eng().cv.wait_for(l, std::chrono::milliseconds(kControlWaitMs), [&] { return w->done; })) {
    // Given up: the card's answer, should it come, finds no command.
    Engine &e = eng();
    for (auto it = e.queue.begin(); it != e.queue.end(); ++it)
      if (it->waiter == w) {
        e.queue.erase(it);
        break;
      }
    if (e.in_flight && e.current.waiter == w) {
      e.in_flight = false;
      e.in_flight_id = 0;
      e.current = Cmd{};
      pump();
    }
    error = "no answer from the card in " + std::to_string(kControlWaitMs / 1000) + " s";
    return "";
  }
  if (!w->error.empty()) {
    error = w->error;
    return "";
  }
  const Bytes &resp = w->response;
  return "\"response\":\"" + hex(resp) + "\",\"sw\":\"" + hex(Bytes(resp.end() - 2, resp.end())) + "\"";
}

std::string rsim(const std::vector<std::string> &a, std::string &error) {
  const char *usage = "usage: modem rsim show | apdu <hex> [unchecked] | reset | gone";
  if (a.size() == 1 && a[0] == "show") return show();
  if (!a.empty() && a[0] == "apdu") return send_apdu(a, error);
  if (a.size() == 1 && a[0] == "reset") {
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
      if (!rec().rsim.connected) {
        error = "no remote card is connected";
        return "";
      }
    }
    modem_internal::defer([] {
      uint32_t node, port;
      {
        std::lock_guard<std::recursive_mutex> l(rec().m);
        node = rec().rsim.node;
        port = rec().rsim.port;
      }
      uim_remote_card_reset_ind_msg_v01 ind{};
      ind.slot = UIM_REMOTE_SLOT_V01;
      ind.reset_kind_valid = 1;  // warm
      modem_bxp_send_ind_to(UIM_REMOTE_SERVICE_ID_V01, node, port, BXP_UIM_REMOTE_CARD_RESET_IND_V01, &ind);
    });
    return "";
  }
  if (a.size() == 1 && a[0] == "gone") {
    uint32_t node, port;
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
      auto &r = rec().rsim;
      if (!r.opened) {
        error = "no remote-SIM client";
        return "";
      }
      node = r.node;
      port = r.port;
      drop_all("the card is gone");
      if (r.connected) card_changed();
      forget_card();
    }
    modem_internal::defer([node, port] {
      uim_remote_power_down_ind_msg_v01 ind{};
      ind.slot = UIM_REMOTE_SLOT_V01;
      ind.mode_valid = 1;  // mode 0: the card is gone
      modem_bxp_send_ind_to(UIM_REMOTE_SERVICE_ID_V01, node, port, BXP_UIM_REMOTE_POWER_DOWN_IND_V01, &ind);
    });
    return "";
  }
  error = usage;
  return "";
}

}  // namespace

namespace modem_state {

int card_identity_error(const Record &st) {
  if (!st.rsim.connected || st.rsim.card == Record::RemoteCard::kRead) return 0;
  return st.rsim.card == Record::RemoteCard::kFailed ? 13 : 14;
}
std::string card_imsi(const Record &st) {
  return !st.rsim.connected ? st.sim.imsi : card_identity_error(st) ? "" : st.rsim.imsi;
}
std::string card_iccid(const Record &st) {
  return !st.rsim.connected ? st.sim.iccid : card_identity_error(st) ? "" : st.rsim.iccid;
}

}  // namespace modem_state

namespace modem_internal {

int rsim_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    modem_bxp_add_client_gone(client_gone);
    std::thread(timeouts_main).detach();
  });
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    drop_all("the modem started again");
    rec().rsim = modem_state::Record::Rsim{};  // a service that comes up has no session yet
  }
  modem_bxp_service s{};
  s.svc = uim_remote_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal

extern "C" void modem_rsim_set_answer_timeout(uint32_t ms) { g_answer_ms = ms ? ms : 1; }

namespace modem_internal {

void rsim_control_register() { modem_control::add("rsim", "show | apdu <hex> [unchecked] | reset | gone", rsim); }

}  // namespace modem_internal
