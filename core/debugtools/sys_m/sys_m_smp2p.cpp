// "sys_m_smp2p": the system monitor's watch of the modem's point-to-point
// state bits. It creates this processor's outbound entry "master-kernel"
// (the error path sets its bit 0 on a fatal error here), registers the
// modem's inbound entry "slave-kernel" and acts on the modem's bits as they
// become set:
//   bit 0  the modem hit a fatal error: the failure reason becomes
//          "ssr:return:modem:" and the modem's own reason (shared-memory
//          item 421), and this processor stops with err_fatal;
//   bit 3  the modem acknowledged this processor's fatal error;
//   bit 4  the modem asks for a restart; bit 5 for a power-off;
//   bit 7  the modem acknowledged a shutdown request: the request sequence
//          goes on (sys_m_modem_ack).
// The modem's watchdog bite (interrupt 56) ends the same way with the reason
// "ssr:return:modem:Wdog bite".
// A bit that is cleared does nothing: each request is a bit being set.
//
// The error path reaches the two entries through its hooks: the modem's
// last value (bit 3) and the outbound write.
#include <cstdio>
#include <cstring>

#include "crash_dump.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcinit.h"
#include "smem.h"
#include "npa.h"
#include "smp2p.h"
#include "sys_m.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kModemFatal = 0x1, kModemErrAck = 0x8, kModemRestart = 0x10, kModemPowerOff = 0x20,
                   kModemShutdownAck = 0x80;
constexpr uint32_t kModemSfrItem = 421;
constexpr const char *kSfrPrefix = "ssr:return:modem:";
constexpr const char *kNoSfr = "No SFR data available";

// Reads an inbound state entry (no read options here).
int sys_m_smp2p_read_default(smp2p_context *entry, uint32_t *value) { return smp2p_read(entry, value); }

smp2p_context *g_out = nullptr;
smp2p_context *g_in = nullptr;
volatile uint32_t g_last = 0;
volatile uint32_t g_peer_sfr_written = 0;
volatile int g_ignore_next_ack = 0;
// The entries to and from the modem are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_out = nullptr;
  g_in = nullptr;
  g_last = 0;
  g_peer_sfr_written = 0;
  g_ignore_next_ack = 0;
});

uint32_t sys_m_modem_state_poll() {
  uint32_t v = 0;
  if (g_in && sys_m_smp2p_read_default(g_in, &v) == SMP2P_OK) return v;
  return g_last;
}

void set_local_bits(uint32_t bits) {
  if (g_out) smp2p_modify(g_out, 0, bits, SMP2P_FLAGS_NO_LOCK);
}

const err_sys_m_hooks kHooks = {sys_m_sfr_buffer, sys_m_modem_state_poll, &g_peer_sfr_written, nullptr, set_local_bits};

// A peer's failure reason into this processor's failure-reason buffer:
// the prefix, then the text (at most the buffer, NUL-terminated); the error
// path then keeps it.
void write_peer_sfr(const char *text, size_t n) {
  err_state_view v{};
  err_state_get(&v);
  char *sfr = const_cast<char *>(v.sfr_buffer);
  if (!sfr) return;
  std::memset(sfr, 0, ERR_SFR_BUFFER_SIZE);
  std::snprintf(sfr, ERR_SFR_BUFFER_SIZE, "%s%.*s", kSfrPrefix, (int)n, text);
  g_peer_sfr_written = 1;
}

// The modem's failure reason (shared-memory item 421), then err_fatal.
[[noreturn]] void sys_m_modem_sfr() {
  uint32_t size = 0;
  const auto *peer = static_cast<const char *>(smem_get_addr(kModemSfrItem, &size));
  const size_t n = peer ? strnlen(peer, size) : 0;
  if (n) write_peer_sfr(peer, n);
  else write_peer_sfr(kNoSfr, std::strlen(kNoSfr));
  ERR_FATAL_AT("sys_m_smp2p", __LINE__, 0, 0, 0);
  for (;;) {
  }
}

void on_bits(uint32_t value) {
  const uint32_t rose = value & ~g_last;
  g_last = value;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: slave-kernel 0x%x (set 0x%x)", (unsigned)value, (unsigned)rose);
  if (rose & kModemFatal) sys_m_modem_sfr();
  if (rose & kModemRestart) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: the modem asks for a restart");
    sys_m_reset();
  }
  if (rose & kModemPowerOff) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: the modem asks for a power-off");
    sys_m_shutdown();
  }
  if (rose & kModemShutdownAck) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: the modem acknowledged the shutdown");
    if (g_ignore_next_ack) g_ignore_next_ack = 0;
    else sys_m_modem_ack();
  }
}

}  // namespace

extern "C" char *sys_m_sfr_buffer(void) {
  return static_cast<char *>(hw_phys_ptr(BOOT_SFR_PA, BOOT_SFR_BYTES));
}

extern "C" void sys_m_modem_wdog_isr(uintptr_t) {
  static const char kWdog[] = "Wdog bite";
  write_peer_sfr(kWdog, sizeof kWdog - 1);
  ERR_FATAL_AT("sys_m_smp2p", __LINE__, 0, 0, 0);
}

extern "C" void sys_m_smp2p_task(uintptr_t) {
  rcinit_handshake_startup();
  int rc = smp2p_create(&g_out, SMP2P_HOST_MODEM, "master-kernel");
  if (rc == SMP2P_ERR_NOT_OPEN) rc = smp2p_wait(g_out) >= 0 ? SMP2P_OK : rc;
  if (rc != SMP2P_OK) ERR_FATAL_AT("sys_m_smp2p", __LINE__, (uint32_t)rc, 0, 0);
  smp2p_host_handle_set(SMP2P_HOST_MODEM, g_out);
  rc = smp2p_register(&g_in, SMP2P_HOST_MODEM, "slave-kernel");
  if (rc != SMP2P_OK && rc != SMP2P_ERR_NOT_FOUND) ERR_FATAL_AT("sys_m_smp2p", __LINE__, (uint32_t)rc, 0, 0);
  // Clients that need the state bits to the modem wait for this marker.
  npa_define_marker("/ssr/smp2p/inited");
  err_set_sys_m_hooks(&kHooks);
  sys_m_set_ack_watch(1);
  for (;;) {
    if (smp2p_wait(g_in) < 0) ERR_FATAL_AT("sys_m_smp2p", __LINE__, 0, 0, 0);
    uint32_t value = 0;
    if (sys_m_smp2p_read_default(g_in, &value) != SMP2P_OK) ERR_FATAL_AT("sys_m_smp2p", __LINE__, 0, 0, 0);
    on_bits(value);
  }
}
