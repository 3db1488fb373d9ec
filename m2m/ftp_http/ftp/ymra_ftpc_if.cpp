// The FTP client's low-power vote: while at least one FTP handle exists
// (module API and AT FTP together) the client holds a required request of
// 1 on "/core/cpu/latency" as the client "FTPC_client" (one slow-clock
// unit: the idle thread only gates the clock), taken with the first handle
// of the list and dropped with the last. The votes taken are also counted.
// The client is made on the first vote; before the resource exists (early
// start-up, or a test without the sleep driver) only the count is kept.
//
// Both are called by the handle list while its lock is held, so the count
// they read cannot change under them.
#include <atomic>

#include "npa.h"
#include "ymra_ftpc_utility.h"
#include "zelt_boot.h"

namespace {

std::atomic<uint32_t> g_votes_taken{0};
npa_client_handle g_latency = nullptr;
// The client is one of the boot's power-resource graph: a later boot makes
// its own (the last boot's was a record the new graph no longer held).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_latency = nullptr; });
constexpr npa_resource_state kLatencySclk = 1;

npa_client_handle latency_client() {
  if (!g_latency && npa_resource_available("/core/cpu/latency"))
    g_latency = npa_create_sync_client("/core/cpu/latency", "FTPC_client", NPA_CLIENT_REQUIRED);
  return g_latency;
}

}  // namespace

extern "C" {

int32_t ymra_ftpc_DisableLPM(ftpc_handle_list *l) {
  if (ftpc_handle_list_count(l) != 1) return 0;
  g_votes_taken.fetch_add(1, std::memory_order_relaxed);
  if (npa_client_handle c = latency_client()) npa_issue_required_request(c, kLatencySclk);
  return 1;
}

int32_t ymra_ftpc_EnableLPM(ftpc_handle_list *l) {
  if (ftpc_handle_list_count(l) != 1) return 0;
  if (g_latency) npa_complete_request(g_latency);
  return 1;
}

uint32_t ymra_ftpc_lpm_votes(void) { return g_votes_taken.load(std::memory_order_relaxed); }

}  // extern "C"
