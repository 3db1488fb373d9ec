// The FTP client's low-power vote: while at least one FTP handle exists
// (module API and AT FTP together) the client holds a required request of
// 1 on "/core/cpu/latency" as the client "FTPC_client". The power-resource
// layer has markers only, no clients, so the vote is a count here: taken
// with the first handle of the list and dropped with the last, at the
// places where the request will be issued and completed.
//
// Both are called by the handle list while its lock is held, so the count
// they read cannot change under them.
#include <atomic>

#include "ymra_ftpc_utility.h"

namespace {

std::atomic<uint32_t> g_votes_taken{0};

}  // namespace

extern "C" {

int32_t ymra_ftpc_DisableLPM(ftpc_handle_list *l) {
  if (ftpc_handle_list_count(l) != 1) return 0;
  g_votes_taken.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int32_t ymra_ftpc_EnableLPM(ftpc_handle_list *l) { return ftpc_handle_list_count(l) == 1 ? 1 : 0; }

uint32_t ymra_ftpc_lpm_votes(void) { return g_votes_taken.load(std::memory_order_relaxed); }

}  // extern "C"
