// Control-socket commands of the power processor's stand-in: "rpm show"
// (with the PMIC rails the table holds),
// "rpm sleep" (hand-overs, crystal-off count, last wake-up reason),
// "rpm value <type> <id> <set> <key>" (the value the table holds),
// "rpm nack <type> <id> <reason>", "rpm hold", "rpm release [<id>,...]" (the listed answers in that order; none: all),
// "rpm v0 [on|off]", "rpm wake <line>...". Handlers run on the control
// thread and act only through the stand-in's calls.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rpm/rpm_standin.h"
#include "run/control.h"

namespace {

// Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8, while 08 is refused because
// parsing stops at the 8. On failure out keeps its old value.
bool parse_u32(const std::string &t, uint32_t max, uint32_t &out) {
  if (t.empty() || t.size() > 12) return false;
  char *end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 0);
  if (*end != 0 || v > max) return false;
  out = (uint32_t)v;
  return true;
}

// A resource type: four characters ("misc", "req" with fewer) or a number.
bool parse_type(const std::string &t, uint32_t &out) {
  // The first character decides: a leading digit means a number. A longer name falls through to
  // parse_u32, which finds no digits and refuses it.
  if (!t.empty() && (t[0] < '0' || t[0] > '9') && t.size() <= 4) {
    out = 0;
    // The first character lands in the lowest byte, so "req" gives 0x716572 with a zero top byte.
    for (size_t i = 0; i < t.size(); i++) out |= (uint32_t)(uint8_t)t[i] << (8 * i);
    return true;
  }
  return parse_u32(t, 0xFFFFFFFFu, out);
}

// Reverses parse_type for display. A zero byte ends the name, and an unprintable byte before it
// turns the whole value into decimal.
std::string fourcc(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    const char c = (char)(v >> (8 * i));
    if (c == 0) break;
    if (c < 0x20 || c > 0x7E) return std::to_string(v);
    s += c;
  }
  return s;
}

std::string hex(const uint8_t *b, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Words after the sub-command, commas taken as separators too.
std::vector<std::string> words(const std::vector<std::string> &args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); i++) {
    std::string cur;
    // The added comma flushes the last word, and empty pieces are dropped: "5,,6" gives 5 and 6.
    for (char c : args[i] + ",") {
      if (c == ',') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  return out;
}

std::string show() {
  std::string reqs;
  const uint32_t n = rpm_standin_request_count();
  // The count runs on since the start, but the log drops its oldest entries, so index 0 is the
  // oldest request still kept.
  const uint32_t kept = n < RPM_REQUEST_LOG ? n : RPM_REQUEST_LOG;
  for (uint32_t i = 0; i < kept; i++) {
    rpm_standin_req r{};
    if (rpm_standin_request(i, &r) != 0) break;
    if (!reqs.empty()) reqs += ",";
    reqs += "{\"msg_id\":" + std::to_string(r.msg_id) + ",\"type\":\"" + control::json_escape(fourcc(r.resource)) +
            "\",\"id\":" + std::to_string(r.id) + ",\"set\":" + std::to_string(r.set) + ",\"bytes\":\"" +
            hex(r.raw, r.bytes < sizeof r.raw ? r.bytes : sizeof r.raw) + "\"}";
  }
  // If the text and its terminator do not fit, the rails come back as "[]", which keeps the reply
  // well formed.
  std::vector<char> rails(16384);
  rpm_standin_rails_json(rails.data(), (uint32_t)rails.size());
  return "\"requests\":" + std::to_string(n) + ",\"answers\":" + std::to_string(rpm_standin_acks()) +
         ",\"channel_open\":" + (rpm_standin_channel_open() ? "true" : "false") +
         ",\"wakeup_notifications\":" + std::to_string(rpm_standin_wakeup_notifications()) + ",\"rails\":" +
         rails.data() + ",\"log\":[" + reqs + "]";
}

std::string rpm_command(const std::vector<std::string> &args, std::string &error) {
  const std::string what = args.empty() ? "" : args[0];
  const std::vector<std::string> w = words(args);
  uint32_t a = 0, b = 0, c = 0;
  if (what == "show" && w.empty()) return show();
  if (what == "sleep" && w.empty()) {
    rpm_standin_sleep_stats st{};
    rpm_standin_sleep(&st);
    const char *reason = st.last_reason == 1 ? "timer" : st.last_reason == 0 ? "rude" : "none";
    return "\"handovers\":" + std::to_string(st.handovers) + ",\"crystal_off\":" + std::to_string(st.xo_off) +
           ",\"sleep_set_resources\":" + std::to_string(st.applied) + ",\"asleep\":" + (st.asleep ? "true" : "false") +
           ",\"last_wakeup\":\"" + reason + "\",\"timer_wakeups\":" + std::to_string(st.timer_wakes) +
           ",\"rude_wakeups\":" + std::to_string(st.rude_wakes);
  }
  // A nack is used up by the first request for this type and id, whatever its set. Setting it
  // again before then replaces the reason.
  if (what == "nack" && w.size() == 3 && parse_type(w[0], a) && parse_u32(w[1], 0xFFF, b) && parse_u32(w[2], 255, c)) {
    rpm_standin_nack(a, b, c);
    return "";
  }
  if (what == "value" && w.size() == 4) {
    uint32_t key = 0;
    if (!parse_type(w[0], a) || !parse_u32(w[1], 0xFFFFFFFFu, b) || !parse_u32(w[2], 3, c) || !parse_type(w[3], key)) {
      error = "usage: rpm value <type> <id> <set 0..3> <key>";
      return "";
    }
    uint8_t v[64] = {};
    const int n = rpm_standin_value(a, b, c, key, v, sizeof v);
    if (n < 0) {
      error = "no value for " + w[0] + " " + w[1] + " set " + w[2] + " key " + w[3];
      return "";
    }
    // n is the stored length and may exceed the buffer; only the copied part may be read.
    const size_t kept = (size_t)n < sizeof v ? (size_t)n : sizeof v;
    uint32_t word = 0;
    // Lowest byte first, short values zero-extended: bytes 2c 01 give 300.
    for (size_t i = 0; i < 4 && i < kept; i++) word |= (uint32_t)v[i] << (8 * i);
    return "\"value\":" + std::to_string(word) + ",\"length\":" + std::to_string(n) + ",\"bytes\":\"" + hex(v, kept) +
           "\"";
  }
  if (what == "hold" && w.empty()) {
    // Answers are still counted while held, so "answers" in show keeps growing.
    rpm_standin_hold();
    return "";
  }
  if (what == "release") {
    std::vector<uint32_t> ids;
    for (const auto &t : w) {
      if (!parse_u32(t, 0xFFFFFFFFu, a)) {
        error = "not a message id: " + t;
        return "";
      }
      ids.push_back(a);
    }
    // One id that is not held refuses the whole list before anything is sent. An empty list sends
    // everything and ends the hold; a list leaves holding on for later requests.
    if (rpm_standin_release(ids.data(), (uint32_t)ids.size()) != 0) error = "a message id is not held";
    return "";
  }
  if (what == "v0" && w.size() <= 1 && (w.empty() || w[0] == "on" || w[0] == "off")) {
    // The form is chosen when an answer is sent, so held answers follow the setting at their
    // release.
    rpm_standin_set_v0(w.empty() || w[0] == "on");
    return "";
  }
  if (what == "wake" && !w.empty()) {
    std::vector<uint32_t> lines;
    for (const auto &t : w) {
      if (!parse_u32(t, 63, a)) {
        error = "wake-up lines are 0..63: " + t;
        return "";
      }
      lines.push_back(a);
    }
    rpm_standin_wake(lines.data(), (uint32_t)lines.size());
    return "";
  }
  error = "usage: rpm show | rpm sleep | rpm value <type> <id> <set> <key> | rpm nack <type> <id> <reason> | rpm hold | rpm release [<id>,...] | rpm v0 [on|off] | "
          "rpm wake <line>...";
  return "";
}

}  // namespace

extern "C" void rpm_register_control_commands(void) {
  control::register_command("rpm", "power processor stand-in: rpm show|sleep|value|nack|hold|release|v0|wake", rpm_command);
}
