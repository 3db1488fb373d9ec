// The platform's host threads start here (hw/host_thread.h): their name,
// and the host CPUs the process had before anything was pinned.
#include "hw/host_thread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

namespace {

struct StartCpus {
  cpu_set_t set;
  bool known;
};

// Taken while the program loads, before any thread is pinned.
const StartCpus g_start = [] {
  StartCpus s{};
  s.known = sched_getaffinity(0, sizeof s.set, &s.set) == 0;
  return s;
}();

}  // namespace

extern "C" void hw_host_thread_begin(const char *name) {
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name ? name : "");
  pthread_setname_np(pthread_self(), cut);
  if (g_start.known) pthread_setaffinity_np(pthread_self(), sizeof g_start.set, &g_start.set);
}
