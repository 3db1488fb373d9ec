// What the host's scheduler knows of a process's threads: each thread's
// run time (/proc/PID/task/TID/schedstat, nanoseconds), its voluntary and
// involuntary context switches (.../status) and whether it is blocked in
// poll() now (a device model's host I/O thread), for benchmarks that
// report a booted image's host cost beside their own figures.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

struct HostThread {
  std::string name;  // the host's name of the thread (a kernel thread's name, cut to 15 characters)
  double cpu_ns = 0;
  long voluntary = 0;    // the thread blocked (a wake-up follows)
  long involuntary = 0;  // the host took the CPU from it
  bool in_poll = false;
};
using HostThreads = std::map<std::string, HostThread>;  // by thread id

inline std::string read_proc(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline long proc_field(const std::string &text, const std::string &key) {
  const size_t p = text.find(key);
  return p == std::string::npos ? 0 : std::strtol(text.c_str() + p + key.size(), nullptr, 10);
}

inline HostThreads host_threads(pid_t pid) {
  constexpr long kPollSyscall = 7, kPpollSyscall = 271;  // x86-64
  HostThreads all;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return all;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    HostThread &t = all[e->d_name];
    t.name = read_proc(task + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.cpu_ns = std::strtod(read_proc(task + "/schedstat").c_str(), nullptr);
    const std::string status = read_proc(task + "/status");
    t.voluntary = proc_field(status, "\nvoluntary_ctxt_switches:");
    t.involuntary = proc_field(status, "nonvoluntary_ctxt_switches:");
    const long nr = std::strtol(read_proc(task + "/syscall").c_str(), nullptr, 10);
    t.in_poll = nr == kPollSyscall || nr == kPpollSyscall;
  }
  closedir(d);
  return all;
}

// The process's totals: run time and context switches of every thread.
struct HostTotals {
  double cpu_ns = 0;
  long switches = 0;
};

inline HostTotals host_totals(pid_t pid) {
  HostTotals t;
  for (const auto &[tid, th] : host_threads(pid)) {
    t.cpu_ns += th.cpu_ns;
    t.switches += th.voluntary + th.involuntary;
  }
  return t;
}

// What the threads cost between two looks (a thread that began in between
// counts from zero): context switches and run time, in total and by the
// threads' names.
struct HostCost {
  long switches = 0;
  double cpu_ns = 0;
  std::map<std::string, std::pair<long, double>> by_name;  // switches, run time
};

inline HostCost host_cost(const HostThreads &before, const HostThreads &after) {
  HostCost c;
  for (const auto &[tid, t] : after) {
    const auto it = before.find(tid);
    const HostThread s = it == before.end() ? HostThread{} : it->second;
    const long sw = t.voluntary + t.involuntary - s.voluntary - s.involuntary;
    c.switches += sw;
    c.cpu_ns += t.cpu_ns - s.cpu_ns;
    c.by_name[t.name].first += sw;
    c.by_name[t.name].second += t.cpu_ns - s.cpu_ns;
  }
  return c;
}

}  // namespace bench
