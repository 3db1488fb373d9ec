// The USB BAM, the pipe memory and the BAM connections of the adaptation
// layers (hsu_al_bam_utils.h): the trace port's connection, whose consumer
// pipe on the USB BAM takes what the trace BAM's pipe 0 produces.
#include "hsu_al_bam_utils.h"

#include <cstring>

#include "hsu_al_ser_internal.h"
#include "hsusb_shared.h"

namespace {

// Lays out the pipe memory, brings up the USB BAM, and keeps a registry of connections whose pipes
// can be switched together, one direction at a time. Initialisation fixes the FIFO addresses;
// allocation then registers a connection and points the trace port's consumer side at those FIFOs,
// and pipe setup joins it to the trace BAM through platform hooks. The bulk operations walk the
// registry and use the two direction flags to filter repeats. A failing BAM call is mostly fatal,
// while a null connection or an absent hook is tolerated.
constexpr uint16_t kVorxPort = 0x0214, kModemPort = 0x0201;
constexpr uint32_t kUsbBamIrqMask = 6, kUsbBamResetValue = 0x3601;
constexpr uint32_t kTraceBamPa = 0x06064000u;
constexpr uint32_t kPipeThreshold = 16;
constexpr uint32_t kPrimaryCore = 0;
constexpr uint32_t kKindNone = 255, kKindPipeMem = 2;

// Group 0: the trace connection's data FIFO (entry 2) and descriptor FIFO
// (entry 3); groups 1 and 2 describe connections this board does not lay
// out; group 3 is empty.
hsu_al_bam_mem_entry g_mem[HSU_AL_BAM_MEM_GROUPS][HSU_AL_BAM_MEM_ENTRIES] = {
    {{kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindPipeMem, 0, 1536}, {kKindPipeMem, 0, 512}},
    {{kKindNone, 0, 12288}, {kKindNone, 0, 4096}, {kKindNone, 0, 0}, {kKindNone, 0, 0}},
    {{kKindNone, 0, 27648}, {kKindNone, 0, 7168}, {kKindNone, 0, 0}, {kKindNone, 0, 0}},
    {{kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindNone, 0, 0}},
};

// The registry borrows its pointers, so a connection has to be passed to hsu_al_bam_forget before
// its storage goes away. Entries 0 to count - 1 are in use, without gaps. vorx_cfg lives here
// because the connection keeps a pointer to it after allocation returns.
struct State {
  bool initialised = false;
  bool ul_enabled = false, dl_enabled = false;
  bam_handle bam = 0;
  bam_properties_type props{};
  uint32_t count = 0;
  hsu_al_bam_connection *conns[HSU_AL_BAM_MAX_CONNECTIONS]{};
  bam_pipe_config_type vorx_cfg{};
};
State g;
hsu_al_bam_platform g_plat{};

// The controller wrapper's BAM-disable bit, through the platform.
void hsu_phy_utils_disable_BAM() {
  // Without a platform hook this does nothing, and hsu_al_bam_reset still goes on to reset the
  // BAM.
  if (g_plat.set_bam_disable != nullptr) g_plat.set_bam_disable(1);
}
void hsu_phy_utils_enable_BAM() {
  if (g_plat.set_bam_disable != nullptr) g_plat.set_bam_disable(0);
}

[[noreturn]] void die(uint32_t line) { hsu_al_ser::fatal(__FILE__, line); }

// Only error events are logged; other events are dropped, and no recovery is started here.
void bam_notification_cb(bam_result_type r) {
  if (r.event == BAM_EVENT_ERROR)
    hsu_ulog_2(HSU_LOG_BAM, "%s, bam_top_level_error, core_idx %u", "hsu_al_bam_utils_bam_notification_cb",
               kPrimaryCore);
}

// Compares by address, so the same object is found even while both its pipe handles are still 0.
bool registered(const hsu_al_bam_connection *c) {
  for (uint32_t i = 0; i < g.count; i++)
    if (g.conns[i] == c) return true;
  return false;
}

void pipe_on(bam_handle p, const char *fmt) {
  if (bam_pipe_enable(p) != 0) die(__LINE__);
  hsu_ulog_2(HSU_LOG_BAM, fmt, "hsu_al_bam_pipe_enable", p);
}

// fmt must take a string and then the pipe handle, as in pipe_on. The handle stays valid
// afterwards, so the pipe can be enabled again without a new init.
void pipe_off(bam_handle p, const char *fmt, bool consumer) {
  if (consumer) {
    // The consumer's wake-up interrupt goes first.
    if (bam_pipe_setirqmode(p, 0, 0) != 0) die(__LINE__);
    hsu_ulog_2(HSU_LOG_BAM, "%s, consumer_pipe 0x%08X", "hsu_al_bam_pipe_disable", p);
  }
  if (bam_pipe_disable(p) != 0) die(__LINE__);
  hsu_ulog_2(HSU_LOG_BAM, fmt, "hsu_al_bam_pipe_disable", p);
}

}  // namespace

extern "C" {

// Runs two passes: the first only checks that all entries fit, the second assigns addresses. A
// table that does not fit therefore returns -1 with no address changed. Entries of one kind are
// packed in table order with no alignment added: in g_mem the 1536-byte data FIFO lands at
// HSU_AL_BAM_PIPE_MEM and the 512-byte descriptor FIFO 1536 bytes above it.
int hsu_al_bam_layout(hsu_al_bam_mem_entry (*table)[HSU_AL_BAM_MEM_ENTRIES], uint32_t groups) {
  // Kinds 0 and 1 have no memory on this board: an entry of theirs does
  // not fit.
  const uint32_t base[3] = {0, 0, HSU_AL_BAM_PIPE_MEM};
  const uint32_t end[3] = {0, 0, HSU_AL_BAM_PIPE_MEM_END};
  uint32_t used[3] = {0, 0, 0};
  for (uint32_t gi = 0; gi < groups; gi++)
    for (uint32_t e = 0; e < HSU_AL_BAM_MEM_ENTRIES; e++) {
      const hsu_al_bam_mem_entry &m = table[gi][e];
      // Kind 255 marks an entry without memory; it is skipped whatever its size and keeps its
      // address. The test also keeps the kind within the three-element arrays.
      if (m.kind > 2) continue;
      // The sum is taken in 64 bits so that a huge size cannot wrap round and appear to fit.
      if ((uint64_t)base[m.kind] + used[m.kind] + m.size > end[m.kind]) return -1;
      used[m.kind] += m.size;
    }
  // The second pass must start from zero again, or its addresses would begin after the space
  // counted by the first.
  for (uint32_t k = 0; k < 3; k++) used[k] = 0;
  for (uint32_t gi = 0; gi < groups; gi++)
    for (uint32_t e = 0; e < HSU_AL_BAM_MEM_ENTRIES; e++) {
      hsu_al_bam_mem_entry &m = table[gi][e];
      if (m.kind > 2) continue;
      m.addr = base[m.kind] + used[m.kind];
      used[m.kind] += m.size;
    }
  return 0;
}

// Later calls return at once. The layout has to succeed before allocation copies FIFO addresses
// out of g_mem.
void hsu_al_bam_init(void) {
  if (g.initialised) return;
  if (hsu_al_bam_layout(g_mem, HSU_AL_BAM_MEM_GROUPS) != 0) die(__LINE__);
  // The primary core is the only core on this chip.
  bam_config_type c{};
  c.bam_pa = HSU_AL_BAM_USB_PA;
  c.bam_va = 0;
  c.bam_irq = HSU_AL_BAM_USB_IRQ;
  c.bam_irq_mask = kUsbBamIrqMask;
  c.sum_thresh = kUsbBamResetValue;
  const bam_callback_type cb{bam_notification_cb, 0};
  g.bam = bam_init(&c, &cb);
  if (g.bam == 0) die(__LINE__);
  hsu_ulog_1(HSU_LOG_BAM, "%s, bam_init", "hsu_al_bam_init");
  if (bam_get_properties(g.bam, &g.props) != 0) die(__LINE__);
  // Set last, once the BAM handle and its properties are both in place.
  g.initialised = true;
}

// The hooks are copied, so the caller's structure need not outlive the call; null clears them all.
void hsu_al_bam_set_platform(const hsu_al_bam_platform *p) { g_plat = p != nullptr ? *p : hsu_al_bam_platform{}; }

int hsu_al_bam_attached(void) { return g.bam != 0; }
int hsu_al_bam_ul_enabled(void) { return g.ul_enabled; }
int hsu_al_bam_dl_enabled(void) { return g.dl_enabled; }

// Returns 1 when the connection is registered or already has a pipe, and 0 for null or a full
// registry. No hardware is touched here: the pipe is created in
// hsu_al_bam_init_pipes_for_ipa_and_bam.
uint32_t hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn) {
  if (conn == nullptr) return 0;
  hsu_ulog_2(HSU_LOG_BAM, "%s, connection 0x%08X", "hsu_al_bam_allocate_pipes", reinterpret_cast<uintptr_t>(conn));
  // A repeated call must not add a second entry, since the bulk operations would visit the
  // connection twice and hsu_al_bam_forget removes just one.
  if (conn->producer_pipe != 0 || conn->consumer_pipe != 0 || registered(conn)) return 1;
  if (g.count >= HSU_AL_BAM_MAX_CONNECTIONS) {
    hsu_ulog_1(HSU_LOG_BAM, "%s, registry_full", "hsu_al_bam_allocate_pipes");
    return 0;
  }
  if (conn->port_id == kVorxPort) {
    bam_pipe_config_type &r = g.vorx_cfg;
    r = bam_pipe_config_type{};
    r.desc_base_pa = g_mem[0][3].addr;
    r.desc_size = g_mem[0][3].size;
    r.data_base_pa = g_mem[0][2].addr;
    r.data_size = g_mem[0][2].size;
    r.evt_thresh = kPipeThreshold;
    r.peer_base_pa = kTraceBamPa;
    conn->producer_pipe_num = HSU_AL_BAM_NO_PIPE;
    conn->consumer_pipe_num = 0;
    conn->consumer_cfg = &r;
  } else if (conn->port_id != kModemPort) {
    // A port id other than the two known ones is fatal. The modem port is registered without any
    // pipe configuration.
    die(__LINE__);
  }
  g.conns[g.count++] = conn;
  return 1;
}

// The trace side is connected first because the consumer pipe's configuration needs the peer pipe
// number it returns. A missing USB BAM or trace hook returns early, leaving both direction flags
// as they were.
void hsu_al_bam_init_pipes_for_ipa_and_bam(hsu_al_bam_connection *conn) {
  if (conn == nullptr) return;
  if (conn->port_id == kVorxPort) {
    if (g.bam == 0) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, no_usb_bam", "hsu_al_bam_init_pipes_for_ipa_and_bam");
      return;
    }
    // The trace side is the producer whose peer is our consumer pipe.
    bam_pipe_config_type peer = *conn->consumer_cfg;
    peer.dir = BAM_DIR_PRODUCER;
    peer.peer_base_pa = HSU_AL_BAM_USB_PA;
    peer.peer_pipe_num = conn->consumer_pipe_num;
    peer.evt_thresh = kPipeThreshold;
    uintptr_t trace_pipe = 0;
    uint32_t peer_num = 0;
    if (g_plat.trace_connect == nullptr) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, no_trace_side", "hsu_al_bam_init_pipes_for_ipa_and_bam");
      return;
    }
    if (g_plat.trace_connect(&peer, &trace_pipe, &peer_num) != 0) die(__LINE__);
    conn->consumer_cfg->peer_pipe_num = peer_num;
    // On a repeated setup the old pipe is released before the same pipe number is initialised
    // again.
    if (conn->consumer_pipe != 0) {
      (void)bam_pipe_deinit(conn->consumer_pipe);
      conn->consumer_pipe = 0;
    }
    conn->consumer_pipe = bam_pipe_init(g.bam, conn->consumer_pipe_num, conn->consumer_cfg, nullptr);
    if (conn->consumer_pipe == 0) die(__LINE__);
    hsu_ulog_2(HSU_LOG_BAM, "%s, vorx, con_idx %u", "hsu_al_bam_init_pipes_for_ipa_and_bam",
               conn->consumer_pipe_num);
  } else if (conn->port_id != kModemPort) {
    die(__LINE__);
  }
  // Both directions now count as enabled, so hsu_al_bam_utils_enable_all_pipes is filtered until a
  // reset or a disable-all clears the flags.
  g.ul_enabled = g.dl_enabled = true;
}

void hsu_al_bam_disable_bam_if_idle(void) {
  if (kPrimaryCore == 0 && !g.ul_enabled && !g.dl_enabled) hsu_phy_utils_disable_BAM();
}

void hsu_al_bam_reset(void) {
  if (g.bam == 0) return;
  // The flags are cleared first because the idle check on the next line sets the BAM-disable bit
  // only when both are false. The bit stays set across bam_reset and is cleared afterwards.
  // Registered connections and their handles are kept.
  g.ul_enabled = g.dl_enabled = false;
  hsu_al_bam_disable_bam_if_idle();
  if (bam_reset(g.bam) != 0) die(__LINE__);
  hsu_ulog_1(HSU_LOG_BAM, "%s", "hsu_al_bam_reset");
  if (kPrimaryCore == 0) hsu_phy_utils_enable_BAM();
}

// Uplink means the producer pipe and downlink the consumer pipe. A handle of 0 is skipped, so an
// uplink request does nothing for the trace connection, which is given only a consumer pipe.
void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, int uplink, int downlink) {
  if (conn == nullptr) return;
  if (uplink && conn->producer_pipe != 0) pipe_on(conn->producer_pipe, "%s, ul, producer_pipe 0x%08X");
  if (downlink && conn->consumer_pipe != 0) pipe_on(conn->consumer_pipe, "%s, dl, consumer_pipe 0x%08X");
}

void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, int uplink, int downlink) {
  if (conn == nullptr) return;
  if (uplink && conn->producer_pipe != 0) pipe_off(conn->producer_pipe, "%s, ul, producer_pipe 0x%08X", false);
  if (downlink && conn->consumer_pipe != 0) pipe_off(conn->consumer_pipe, "%s, dl, consumer_pipe 0x%08X", true);
}

// Each direction is handled independently, and its flag is set only after the whole registry has
// been walked. With nothing registered the flag is still set.
void hsu_al_bam_utils_enable_all_pipes(int uplink, int downlink) {
  if (uplink) {
    if (g.ul_enabled) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_ul_pipe", "hsu_al_bam_utils_enable_all_pipes");
    } else {
      hsu_ulog_1(HSU_LOG_BAM, "%s, rst_bam, enable_all_ul_pipe", "hsu_al_bam_utils_enable_all_pipes");
      for (uint32_t i = 0; i < g.count; i++) hsu_al_bam_pipe_enable(g.conns[i], 1, 0);
      g.ul_enabled = true;
    }
  }
  if (downlink) {
    if (g.dl_enabled) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_dl_pipe", "hsu_al_bam_utils_enable_all_pipes");
    } else {
      hsu_ulog_1(HSU_LOG_BAM, "%s, rst_bam, enable_all_dl_pipe", "hsu_al_bam_utils_enable_all_pipes");
      for (uint32_t i = 0; i < g.count; i++) hsu_al_bam_pipe_enable(g.conns[i], 0, 1);
      g.dl_enabled = true;
    }
  }
}

// Mirrors the enable: a direction already off is only logged, so its pipes are not disabled twice.
void hsu_al_bam_utils_disable_all_pipe(int uplink, int downlink) {
  if (uplink) {
    if (!g.ul_enabled) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, filtered, ul", "hsu_al_bam_utils_disable_all_pipe");
    } else {
      for (uint32_t i = 0; i < g.count; i++) hsu_al_bam_pipe_disable(g.conns[i], 1, 0);
      g.ul_enabled = false;
    }
  }
  if (downlink) {
    if (!g.dl_enabled) {
      hsu_ulog_1(HSU_LOG_BAM, "%s, filtered, dl", "hsu_al_bam_utils_disable_all_pipe");
    } else {
      for (uint32_t i = 0; i < g.count; i++) hsu_al_bam_pipe_disable(g.conns[i], 0, 1);
      g.dl_enabled = false;
    }
  }
}

// Turns off the consumer pipe's interrupt mode without disabling the pipe. With no connection or
// no consumer pipe there is nothing to do, and the result is 1 as well.
uint32_t hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn) {
  if (conn != nullptr && conn->consumer_pipe != 0 && bam_pipe_setirqmode(conn->consumer_pipe, 0, 0) != 0)
    die(__LINE__);
  return 1;
}

// Switches the trace BAM's end of the connection, not the USB BAM's. The hook's result is ignored,
// unlike that of the local pipe calls.
void hsu_al_bam_utils_peer_all_pipe_enable(void) {
  for (uint32_t i = 0; i < g.count; i++) {
    if (g.conns[i]->port_id != kVorxPort) continue;
    hsu_ulog_1(HSU_LOG_BAM, "%s, vorx_bam_pipe_enable", "hsu_al_bam_utils_peer_all_pipe_enable");
    if (g_plat.trace_pipe_enable != nullptr) (void)g_plat.trace_pipe_enable();
  }
}

void hsu_al_bam_utils_peer_all_pipe_disable(void) {
  for (uint32_t i = 0; i < g.count; i++) {
    if (g.conns[i]->port_id != kVorxPort) continue;
    hsu_ulog_1(HSU_LOG_BAM, "%s, vorx_bam_pipe_disable", "hsu_al_bam_utils_peer_all_pipe_disable");
    if (g_plat.trace_pipe_disable != nullptr) (void)g_plat.trace_pipe_disable();
  }
}

// Starts the endless transfer through the connection's own callback; trace connections that have
// not set one are passed over.
void hsu_al_bam_enable_read_write_infinite_vorx_bam_ep(void) {
  for (uint32_t i = 0; i < g.count; i++) {
    hsu_al_bam_connection *c = g.conns[i];
    if (c->port_id == kVorxPort && c->start_endless != nullptr) c->start_endless(c->port);
  }
}

// A connection that is not registered is left alone, including its pipe. The consumer pipe is
// released before the entry goes, as the bulk operations can no longer reach it afterwards.
void hsu_al_bam_forget(hsu_al_bam_connection *conn) {
  for (uint32_t i = 0; i < g.count; i++) {
    if (g.conns[i] != conn) continue;
    if (conn->consumer_pipe != 0) {
      (void)bam_pipe_deinit(conn->consumer_pipe);
      conn->consumer_pipe = 0;
    }
    // Closes the gap and keeps the order: forgetting B in A, B, C moves C to index 1, clears index
    // 2 and leaves a count of 2.
    for (uint32_t j = i + 1; j < g.count; j++) g.conns[j - 1] = g.conns[j];
    g.conns[--g.count] = nullptr;
    return;
  }
}

}  // extern "C"
