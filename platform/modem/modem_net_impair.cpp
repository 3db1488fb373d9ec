// Impairment of a packet-bridge link (see modem_net_impair.h).
//
// Order of the decisions for each packet: lost, corrupted (one bit flipped
// at a random byte), duplicated (the copy follows it), then either set
// aside to be passed by the next packet (reorder) or released after the
// delay plus a jitter drawn evenly from [-jitter, +jitter]. A packet set
// aside for reordering that no other packet passes goes out after the
// delay plus 10 ms, so an idle link never keeps one for ever.
#include "modem_net_impair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace modem_net {

namespace {
constexpr auto kReorderWait = std::chrono::milliseconds(10);
}

void Impairment::set(const ImpairSettings &s) {
  s_ = s;
  c_ = ImpairCounts{};
  state_ = s.seed ? s.seed : 0x9E3779B97F4A7C15ull;
  clear();
}

uint64_t Impairment::next() {
  // xorshift64*: small, seeded, the same sequence on every host.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545F4914F6CDD1Dull;
}

bool Impairment::chance(double percent) {
  if (percent <= 0) return false;
  return static_cast<double>(next() % 1000000) < percent * 10000.0;
}

void Impairment::hold(Packet p, Clock::time_point at) {
  if (held_.size() >= kHeldPackets) {
    c_.overflow++;
    return;
  }
  auto it = std::upper_bound(held_.begin(), held_.end(), at,
                             [](Clock::time_point t, const Held &h) { return t < h.at; });
  held_.insert(it, Held{at, std::move(p)});
}

void Impairment::push(Packet p, Clock::time_point now, std::vector<Packet> &now_out) {
  if (!s_.on) {
    now_out.push_back(std::move(p));
    return;
  }
  if (chance(s_.loss)) {
    c_.lost++;
    return;
  }
  if (!p.empty() && chance(s_.corrupt)) {
    const size_t at = next() % p.size();
    p[at] ^= static_cast<uint8_t>(1u << (next() % 8));
    c_.corrupted++;
  }
  std::vector<Packet> copies;
  copies.push_back(std::move(p));
  if (chance(s_.dup)) {
    copies.push_back(copies.front());
    c_.duplicated++;
  }
  for (auto &c : copies) {
    auto delay = std::chrono::milliseconds(s_.delay_ms);
    if (s_.jitter_ms) {
      const int64_t span = 2 * static_cast<int64_t>(s_.jitter_ms) + 1;
      const int64_t j = static_cast<int64_t>(next() % static_cast<uint64_t>(span)) - s_.jitter_ms;
      delay = std::max(std::chrono::milliseconds(0), delay + std::chrono::milliseconds(j));
    }
    if (!has_reorder_ && chance(s_.reorder)) {
      has_reorder_ = true;
      reorder_ = Held{now + delay + kReorderWait, std::move(c)};
      c_.reordered++;
      continue;
    }
    const Clock::time_point at = now + delay;
    if (delay.count() > 0) c_.delayed++;
    if (delay.count() == 0 && held_.empty() && !has_reorder_) {
      now_out.push_back(std::move(c));
      continue;
    }
    hold(std::move(c), at);
    if (has_reorder_) {
      // The packet set aside goes right behind the one that passed it.
      has_reorder_ = false;
      hold(std::move(reorder_.p), std::max(at, reorder_.at - kReorderWait));
    }
  }
  due(now, now_out);
}

void Impairment::due(Clock::time_point now, std::vector<Packet> &out) {
  if (has_reorder_ && reorder_.at <= now) {
    has_reorder_ = false;
    hold(std::move(reorder_.p), reorder_.at);
  }
  while (!held_.empty() && held_.front().at <= now) {
    out.push_back(std::move(held_.front().p));
    held_.pop_front();
  }
}

int Impairment::next_ms(Clock::time_point now) const {
  Clock::time_point t = Clock::time_point::max();
  if (!held_.empty()) t = held_.front().at;
  if (has_reorder_) t = std::min(t, reorder_.at);
  if (t == Clock::time_point::max()) return -1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::max<long long>(ms, 0) + 1);
}

void Impairment::clear() {
  held_.clear();
  has_reorder_ = false;
  reorder_.p.clear();
}

bool impair_parse(const std::vector<std::string> &args, size_t i, ImpairSettings &out, bool &up,
                  bool &down, std::string &error) {
  up = down = true;
  out = ImpairSettings{};
  if (i < args.size() && (args[i] == "up" || args[i] == "down" || args[i] == "both")) {
    up = args[i] != "down";
    down = args[i] != "up";
    ++i;
  }
  if (i + 1 == args.size() && args[i] == "off") return true;
  if (i >= args.size()) {
    error = "impair: nothing to set";
    return false;
  }
  for (; i < args.size(); i += 2) {
    const std::string &key = args[i];
    if (i + 1 >= args.size()) {
      error = "impair: " + key + " needs a value";
      return false;
    }
    const std::string &v = args[i + 1];
    char *end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != 0 || d < 0) {
      error = "impair: bad value for " + key + ": " + v;
      return false;
    }
    const bool percent = key == "loss" || key == "dup" || key == "reorder" || key == "corrupt";
    if (percent && d > 100) {
      error = "impair: " + key + " is a percentage (0..100)";
      return false;
    }
    if ((key == "delay" || key == "jitter") && d > 60000) {
      error = "impair: " + key + " is at most 60000 ms";
      return false;
    }
    if (key == "loss") out.loss = d;
    else if (key == "dup") out.dup = d;
    else if (key == "reorder") out.reorder = d;
    else if (key == "corrupt") out.corrupt = d;
    else if (key == "delay") out.delay_ms = static_cast<uint32_t>(d);
    else if (key == "jitter") out.jitter_ms = static_cast<uint32_t>(d);
    else if (key == "seed") out.seed = std::strtoull(v.c_str(), nullptr, 10);
    else {
      error = "impair: unknown setting " + key;
      return false;
    }
  }
  out.on = true;
  return true;
}

std::string impair_json(const ImpairSettings &s, const ImpairCounts &c) {
  auto u = [](uint64_t v) { return std::to_string(v); };
  auto pct = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return std::string(b);
  };
  std::string j = "{\"on\":" + std::string(s.on ? "true" : "false");
  if (s.on)
    j += ",\"loss\":" + pct(s.loss) + ",\"dup\":" + pct(s.dup) + ",\"reorder\":" + pct(s.reorder) +
         ",\"delay\":" + u(s.delay_ms) + ",\"jitter\":" + u(s.jitter_ms) + ",\"corrupt\":" + pct(s.corrupt) +
         ",\"seed\":" + u(s.seed);
  return j + ",\"lost\":" + u(c.lost) + ",\"duplicated\":" + u(c.duplicated) + ",\"reordered\":" +
         u(c.reordered) + ",\"delayed\":" + u(c.delayed) + ",\"corrupted\":" + u(c.corrupted) +
         ",\"overflow\":" + u(c.overflow) + "}";
}

}  // namespace modem_net
