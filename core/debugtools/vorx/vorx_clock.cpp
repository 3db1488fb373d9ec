// The trace clock's vote: the client "vorx" on "/clk/vorx" (see
// vorx_internal.h). The voter bits and the client are guarded by one
// mutex; requests are issued under it so that on and off stay in order.
#include "npa.h"
#include "vorx_internal.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kClockResource = "/clk/vorx";

zelt_lazy_pimutex g_mu;
npa_client_handle g_client = nullptr;
uint32_t g_voters = 0;
bool g_asked = false;
// The client and the votes belong to one boot: a later boot voted through the
// last boot's client.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_client = nullptr;
  g_voters = 0;
  g_asked = false;
});

void apply() {
  if (!g_client) return;
  if (g_voters) npa_issue_required_request(g_client, 1);
  else npa_complete_request(g_client);
}

void clock_ready(void *, uint32_t, void *, uint32_t) {
  zelt_pimutex_guard g(g_mu.get());
  if (g_client) return;
  g_client = npa_create_sync_client(kClockResource, "vorx", NPA_CLIENT_REQUIRED);
  if (g_voters) apply();
}

}  // namespace

namespace vorx_internal {

void clock_client_make() {
  {
    zelt_pimutex_guard g(g_mu.get());
    if (g_asked) return;
    g_asked = true;
  }
  npa_resource_available_cb(kClockResource, clock_ready, nullptr);
}

void clock_vote(uint32_t voter, bool on) {
  zelt_pimutex_guard g(g_mu.get());
  const uint32_t before = g_voters;
  g_voters = on ? (g_voters | voter) : (g_voters & ~voter);
  if ((before != 0) != (g_voters != 0)) apply();
}

}  // namespace vorx_internal
