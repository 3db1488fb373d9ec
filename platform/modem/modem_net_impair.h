// Impairment of a packet-bridge link: loss, duplication, reordering, delay
// with jitter and corruption, one set per direction, drawn from a seeded
// generator so that a run can be repeated packet for packet.
//
// "up" is the module's way out (towards the host), "down" the host's way
// in. The link record owns one Impairment per direction and touches it
// only under its own mutex; the packets it releases are sent by the link's
// thread with that mutex released. Held packets are bounded by
// kHeldPackets per direction: beyond that a packet is dropped and counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace modem_net {

struct ImpairSettings {
  double loss = 0, dup = 0, reorder = 0, corrupt = 0;  // per cent
  uint32_t delay_ms = 0, jitter_ms = 0;
  uint64_t seed = 1;
  bool on = false;
};

struct ImpairCounts {
  uint64_t lost = 0, duplicated = 0, reordered = 0, delayed = 0, corrupted = 0, overflow = 0;
};

class Impairment {
 public:
  using Clock = std::chrono::steady_clock;
  using Packet = std::vector<uint8_t>;
  static constexpr size_t kHeldPackets = 4096;

  void set(const ImpairSettings &s);
  const ImpairSettings &settings() const { return s_; }
  const ImpairCounts &counts() const { return c_; }
  bool on() const { return s_.on; }
  // Takes one packet; appends to `now_out` what leaves at once.
  void push(Packet p, Clock::time_point now, std::vector<Packet> &now_out);
  // Appends what is due at `now`.
  void due(Clock::time_point now, std::vector<Packet> &out);
  // Milliseconds to the next release (-1 when nothing is held).
  int next_ms(Clock::time_point now) const;
  bool holding() const { return !held_.empty() || has_reorder_; }
  // Drops everything held (link down, impairment off).
  void clear();

 private:
  struct Held {
    Clock::time_point at;
    Packet p;
  };
  bool chance(double percent);
  uint64_t next();
  void hold(Packet p, Clock::time_point at);

  ImpairSettings s_;
  ImpairCounts c_;
  uint64_t state_ = 1;
  std::deque<Held> held_;  // sorted by release time
  bool has_reorder_ = false;
  Held reorder_;  // waits for the next packet to pass it
};

// Parses "[up|down|both] loss P dup P reorder P delay MS [jitter MS]
// corrupt P seed S" (keys in any order, each optional) or "off". Sets
// `up` and `down` to the directions named.
bool impair_parse(const std::vector<std::string> &args, size_t from, ImpairSettings &out, bool &up,
                  bool &down, std::string &error);
std::string impair_json(const ImpairSettings &s, const ImpairCounts &c);

}  // namespace modem_net
