// The control socket's "pools" as numbers, for tests of floods: the packet
// pools as (free, total), the memory buffers in use, the open sockets and
// the datagrams dropped at full socket receive queues; and the wait until
// every packet buffer is back.
#pragma once

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net_image.h"

namespace testsupport {

struct NetPools {
  std::vector<std::pair<long, long>> packet;
  long mbufs = -1, sockets = -1, socket_queue_drops = -1;
  std::string json;
  bool whole() const {
    if (packet.empty()) return false;
    for (const auto &[free, total] : packet)
      if (free != total) return false;
    return true;
  }
};

inline NetPools net_pools_of(const std::string &json) {
  NetPools p;
  p.json = json;
  static const std::regex pool(R"re(\{"size":\d+,"free":(\d+),"total":(\d+)\})re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pool); it != std::sregex_iterator(); ++it)
    p.packet.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
  auto number = [&](const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1L : std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
  };
  const std::string mbufs = "\"mbufs\":{\"in_use\":";
  const size_t mb = json.find(mbufs);
  if (mb != std::string::npos) p.mbufs = std::strtol(json.c_str() + mb + mbufs.size(), nullptr, 10);
  p.sockets = number("sockets");
  p.socket_queue_drops = number("socket_queue");
  return p;
}

inline NetPools net_pools(NetImage &net) { return net_pools_of(net.img().command("pools")); }

// Polls "pools" (host time, 20 s at most) until every packet buffer is
// free and the memory buffers in use are mbufs again; the last reading.
inline NetPools net_pools_back(NetImage &net, long mbufs) {
  NetPools now;
  for (int i = 0; i < 100; i++) {
    now = net_pools(net);
    if (now.whole() && now.mbufs == mbufs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return now;
}

}  // namespace testsupport
