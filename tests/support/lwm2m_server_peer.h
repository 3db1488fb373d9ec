// The test LWM2M server (lwm2m_server/lwm2m_server.cpp) run inside a
// network namespace: commands are appended to its input file, which a
// `tail -f` feeds it; its events (JSON lines) are read from its output
// file. The target defines LWM2M_SERVER_PATH.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fsput_tool.h"
#include "net_namespace.h"

namespace testsupport {

class Lwm2mServerPeer {
 public:
  // Starts the server in ns with args (e.g. "--address 10.64.0.1 --port 5683"),
  // its files under dir; ok() once it reported ready.
  Lwm2mServerPeer(NetNamespace &ns, const std::string &dir, const std::string &args, const std::string &name = "lwm2m")
      : in_(dir + "/" + name + ".in"), out_(dir + "/" + name + ".out") {
    write_host(in_, "");
    pid_ = ns.spawn("tail -n +1 -f " + in_ + " | " LWM2M_SERVER_PATH " " + args + " > " + out_ + " 2>&1");
    ready_ = !wait("\"event\":\"ready\"", 10000).empty();
  }
  ~Lwm2mServerPeer() {
    if (pid_ > 0) NetNamespace::stop(pid_);
  }
  Lwm2mServerPeer(const Lwm2mServerPeer &) = delete;
  Lwm2mServerPeer &operator=(const Lwm2mServerPeer &) = delete;

  bool ok() const { return ready_; }
  // One command line.
  void command(const std::string &line) {
    std::ofstream f(in_, std::ios::app);
    f << line << "\n";
  }
  // The first event line from the read position on that holds text (the
  // position moves past it); "" after timeout_ms.
  std::string wait(const std::string &text, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string all = read_host(out_);
      for (size_t p = seen_; p < all.size();) {
        const size_t e = all.find('\n', p);
        if (e == std::string::npos) break;
        const std::string line = all.substr(p, e - p);
        p = e + 1;
        if (line.find(text) != std::string::npos) {
          seen_ = p;
          return line;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A command and the event it leads to. A response whose token the server
  // no longer holds (op "notify" without an observation: the client's
  // answer again to a request the server sent twice while the first answer
  // was on its way) belongs to an earlier command and is passed over.
  std::string ask(const std::string &line, const std::string &event = "\"event\":\"response\"", int timeout_ms = 15000) {
    command(line);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string got = wait(event, int(std::max<long>(0, long(left.count()))));
      if (got.empty() || event != "\"event\":\"response\"" || got.find("\"op\":\"notify\"") == std::string::npos ||
          got.find("\"observe\":") != std::string::npos)
        return got;
    }
  }
  std::string output() const { return read_host(out_); }

  // A text field of an event line ("" when absent), a number field (-1).
  static std::string text(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\":\"";
    const size_t p = json.find(k);
    return p == std::string::npos ? "" : json.substr(p + k.size(), json.find('"', p + k.size()) - p - k.size());
  }
  // The samples (seconds) of a bench event line; empty when it is missing
  // or its answers were not length bytes long.
  static std::vector<double> bench_seconds(const std::string &event, long length) {
    std::vector<double> out;
    if (number(event, "length") != length) return out;
    const size_t at = event.find("\"ms\":[");
    for (size_t p = at == std::string::npos ? event.size() : at + 6; p < event.size() && event[p] != ']';) {
      char *end = nullptr;
      const double ms = std::strtod(event.c_str() + p, &end);
      if (end == event.c_str() + p) break;
      out.push_back(ms / 1000);
      p = size_t(end - event.c_str()) + (event[size_t(end - event.c_str())] == ',' ? 1 : 0);
    }
    return out;
  }
  static long number(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const size_t p = json.find(k);
    return p == std::string::npos ? -1 : std::strtol(json.c_str() + p + k.size(), nullptr, 10);
  }

 private:
  std::string in_, out_;
  pid_t pid_ = -1;
  bool ready_ = false;
  size_t seen_ = 0;
};

}  // namespace testsupport
