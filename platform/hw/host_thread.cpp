// The platform's host threads start here (hw/host_thread.h): their name,
// and the host CPUs the process had before anything was pinned, less the
// one kept for the simulated core.
//
// Why the core's CPU is kept out: the host's scheduler puts a woken thread
// beside the thread that woke it when every other CPU is busy, and the
// core's contexts wake the link threads for every packet of a transfer. On
// a loaded host the model threads then ran on the core's CPU nearly all
// the time, taking turns with the firmware instead of beside it (bulk TCP
// over the TUN a quarter to a half slower both ways).
#include "hw/host_thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

namespace {

struct StartCpus {
  cpu_set_t set;     // the process's CPUs at load
  cpu_set_t models;  // set less the core's CPU (set itself when that is its only one)
  int core = -1;
  bool known = false;
};

// Taken while the program loads, before any thread is pinned: the core
// keeps the CPU the program was loaded on, as it did when it chose at its
// start.
const StartCpus g_start = [] {
  StartCpus s{};
  s.known = sched_getaffinity(0, sizeof s.set, &s.set) == 0;
  if (!s.known) return s;
  s.models = s.set;
  const int cpu = sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &s.set)) {
    s.core = cpu;
    if (CPU_COUNT(&s.set) > 1) CPU_CLR(cpu, &s.models);
  }
  return s;
}();

}  // namespace

extern "C" void hw_host_thread_begin(const char *name) {
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name ? name : "");
  pthread_setname_np(pthread_self(), cut);
  if (g_start.known) pthread_setaffinity_np(pthread_self(), sizeof g_start.models, &g_start.models);
}

extern "C" int hw_host_core_cpu(void) { return g_start.core; }
