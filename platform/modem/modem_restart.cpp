// "modem restart [down_ms]": the modem restarts while this processor runs
// on. It drops its data calls (each family's clients hear it go down), announces its shutdown (subsystem event 0x23 "modem"
// before_shutdown), drops its G-Link side, its channel halves and its
// state word, stays down for down_ms (default 2000), then comes back as a
// boot would: the G-Link FIFO is found again, the halves reopen, the state
// word returns, the SMP2P item is republished with restart-done toggled,
// and 0x23 after_powerup tells this processor it is up. The command
// answers once the modem is back; it runs on the control thread.
//
// The modem goes down only once this processor has acted on the
// announcement (its transport reset its FIFO positions), as a restart
// orders the notification before the shutdown: a modem back before that
// would meet the old link's positions and channels on this side.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bam_dmux_wire.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "modem/modem_smd.h"
#include "modem/modem_smsm.h"
#include "modem_internal.h"
#include "ssctl_v02.h"

namespace {

constexpr long kDefaultDownMs = 2000;
// The verbose end reason of calls a restart takes down: internal, the
// modem's own reset.
constexpr uint32_t kRestartReasonType = 3, kRestartReason = 2009;
constexpr long kMaxDownMs = 600000;
constexpr int kAnnounceTimeoutMs = 2000;  // the shutdown's answer may be lost with the link
constexpr int kPowerupTimeoutMs = 10000;  // the link and the server come back first
constexpr int kPeerResetTimeoutMs = 10000;  // this processor's transport acts on the announcement

std::mutex g_m;  // one restart at a time

// The A2's bits of the modem's word (its power state and acknowledge
// toggle) belong to the data path's far end, which keeps its own state
// across the restart: clearing them would tell this processor the A2 went
// off, or acknowledged a vote, when it did neither.
constexpr uint32_t kA2Bits = BAM_DMUX_SMSM_A2_ON | BAM_DMUX_SMSM_ACK;

std::string restart(const std::vector<std::string> &args, std::string &error) {
  long down_ms = kDefaultDownMs;
  if (args.size() > 1 || (args.size() == 1 && !modem_control::parse_int(args[0], 0, kMaxDownMs, down_ms))) {
    error = "usage: modem restart [down_ms 0.." + std::to_string(kMaxDownMs) + "]";
    return "";
  }
  std::lock_guard<std::mutex> l(g_m);
  // The calls go with the modem: every family up tells its clients (last
  // counters, disconnected) while the link still carries indications.
  const int dropped = modem_data::drop_all(kRestartReasonType, kRestartReason);
  const int announced = modem_internal::ssctl_send_event("modem", SSCTL_EVENT_BEFORE_SHUTDOWN_V02, kAnnounceTimeoutMs);
  const bool peer_reset = modem_internal::glink_wait_peer_reset(kPeerResetTimeoutMs);
  modem_internal::glink_restart_down();
  modem_smd_restart_down();
  modem_smsm_set_clear(~kA2Bits, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
  modem_internal::glink_restart_up();
  modem_smsm_set_clear(0, MODEM_SMSM_BOOT_STATE & ~kA2Bits);
  modem_smd_restart_up();
  modem_smp2p_republish();
  // The subsystem-control server is reachable again once the router has
  // heard it announced; retry until then.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPowerupTimeoutMs);
  int up = -1;
  while ((up = modem_internal::ssctl_send_event("modem", SSCTL_EVENT_AFTER_POWERUP_V02, 1000)) != 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return "\"down_ms\":" + std::to_string(down_ms) + ",\"calls_dropped\":" + std::to_string(dropped) + ",\"announced\":" + (announced == 0 ? "true" : "false") +
         ",\"peer_reset\":" + (peer_reset ? "true" : "false") + ",\"powerup\":" + (up == 0 ? "true" : "false");
}

}  // namespace

namespace modem_internal {

void restart_control_register() {
  modem_control::add("restart", "[down_ms] (default 2000)", restart);
}

}  // namespace modem_internal
