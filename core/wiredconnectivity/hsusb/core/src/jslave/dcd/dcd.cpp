// The controller driver's base: registration, attach and detach, the
// configuration of the core at enable and its undoing at disable, the two
// command interfaces, event buffer 0, the interrupt handler and its
// deferred half, and the operations table.
//
// The interrupt handler never decodes an event: it moves the write
// position of event buffer 0 by what GEVNTCOUNT reports and acknowledges
// that count, under the interrupt lock; the deferred half, on the stack
// thread, walks from its read position to the write position it took
// under the same lock. The controller keeps writing meanwhile and each side
// only moves its own position.
#include <cstddef>
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "dcd_internal.h"
#include "timetick.h"

namespace dcd {

namespace {

// The wait gives up once the difference is greater than this, so a command is abandoned at a
// reading of 11 ms, not 10.
constexpr uint32_t kCmdTimeoutMs = 10;
constexpr uint32_t kSusPhy = 1u << 6;
// The two masks differ in bit 6, kSusPhy itself: turning suspend off clears it along with bits 14,
// 16 and 25, while the restore clears those three and then sets bit 6 separately.
constexpr uint32_t kSusPhyClearMask = 0x02014040u, kSusPhyRestoreMask = 0x02014000u;
constexpr uint32_t kEventBytesPerEp = 80;  // 20 events of 4 bytes
constexpr uint32_t kEventBufAlign = 256;
constexpr uint8_t kTagEventBuf = 0x0F;
// Bit 31 of GEVNTSIZ masks the event interrupt. Disable sets it, and config_events carries it
// through the size write and clears it as its last step.
constexpr uint32_t kEvtMaskBit = 1u << 31;

// Event ids of the USB event counters.
constexpr uint32_t kEvtEpCmdTimeout = 29, kEvtGenCmdTimeout = 30;

// Deferred-work flags.
constexpr uint8_t kDefVbusOff = 0x1, kDefVbusOn = 0x2, kDefL2Enter = 0x4, kDefL2Exit = 0x8;
constexpr uint32_t kPwrEvtPhyL2 = 1;

// The context of the attached controller, for callers that have no device handle. Attach sets it,
// and detach clears it if it still points to the context being torn down.
Softc *g_softc = nullptr;

void log_err(const char *fmt, const char *fn) { hsu_ulog_1(HSU_LOG_ERR, fmt, fn); }

// Commands leave the PHY's suspend off while they run: a suspended PHY
// would not clock the command through.
bool susphy_off() {
  // Returns true just when suspend was on and has been turned off here. The caller hands that
  // result to susphy_restore, so a PHY whose suspend was already off stays that way after the
  // command.
  const uint32_t v = rd(kGUSB2PHYCFG);
  if (!(v & kSusPhy)) return false;
  wr(kGUSB2PHYCFG, v & ~kSusPhyClearMask);
  return true;
}

void susphy_restore(Softc *sc, bool was) {
  if (!was || sc->speed == SPEED_SUPER) return;
  wr(kGUSB2PHYCFG, (rd(kGUSB2PHYCFG) & ~kSusPhyRestoreMask) | kSusPhy);
}

// Polls a command register until the controller clears CmdAct; the first
// read happens at once, and the wait is bounded by the millisecond clock.
bool wait_cmd(uint32_t off, uint32_t &last) {
  // The unsigned difference stays correct when the millisecond clock wraps between start and now.
  // The last value read is left in the out parameter on both outcomes, because the endpoint
  // command takes its result from the upper half.
  const uint32_t start = timetick_get_ms();
  for (;;) {
    last = rd(off);
    if (!(last & kCmdAct)) return true;
    if (timetick_get_ms() - start > kCmdTimeoutMs) return false;
  }
}

}  // namespace

// Index 0 is the buffer embedded in the context, and 1 to kEventBufs - 1 map to gsi_evb[0]
// onwards. A larger index gives null, which init and free both check.
EventBuf *event_buffer(Softc *sc, uint32_t n) {
  if (n == 0) return &sc->evb;
  return n < kEventBufs ? &sc->gsi_evb[n - 1] : nullptr;
}

// Allocates buffer n after releasing whatever it held, so a repeated call replaces the buffer
// instead of leaking it. With events at 0 the size follows the endpoint count, so num_eps must be
// set first: 16 endpoints give 80 * 16 = 1280 bytes, room for 320 events.
int init_event_buffer(Softc *sc, uint32_t n, uint32_t events) {
  EventBuf *b = event_buffer(sc, n);
  if (b == nullptr) return HSU_EINVAL;
  free_event_buffer(sc, n);
  const uint32_t size = events ? events * 4 : kEventBytesPerEp * sc->num_eps;
  void *virt = nullptr;
  // The marker is set around the allocation alone and returned to 0 before the result is looked
  // at, so the failure path leaves it cleared as well.
  hsu_marker_set_at(1, kTagEventBuf);
  const int rc = jdma_alloc(size, kEventBufAlign, &virt, &b->pa, JDMA_CLEAR, &b->h);
  hsu_marker_set_at(1, 0);
  if (rc) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, DCD, failed_to_allocate_buffer, index %u, size %u", __func__, n, size);
    *b = EventBuf{};
    return HSU_ENOMEM;
  }
  b->virt = static_cast<uint8_t *>(virt);
  // The ring positions move in steps of 4 and wrap at this size, so it has to be a multiple of 4;
  // otherwise an event word could straddle the end of the buffer.
  b->size = size & ~3u;
  b->rd = b->wr = 0;
  return 0;
}

// A buffer that was not allocated has no handle, so for it this just resets the fields. Detach
// relies on that when it walks all indexes after a partly completed attach.
void free_event_buffer(Softc *sc, uint32_t n) {
  EventBuf *b = event_buffer(sc, n);
  if (b == nullptr) return;
  if (b->h) jdma_free(b->h);
  *b = EventBuf{};
}

namespace {

int config_core(Softc *sc) {
  const bool super = sc->core_max_speed == SPEED_SUPER;
  // Keeps bits 11:10, 16:12 and 31:23 and rebuilds the rest, so the speed field in bits 2:0 and
  // the device address in bits 9:3 start from zero.
  uint32_t dcfg = rd(kDCFG) & ((3u << 10) | (0x1Fu << 12) | (0x1FFu << 23));
  dcfg |= (super ? 4u : 0u) | 1u << 17 | 1u << 22;
  wr(kDCFG, dcfg);
  wr(kGSBUSCFG0, 0x0000000E);
  uint32_t gctl = rd(kGCTL);
  gctl |= 1u;
  // The multi-bit fields are cleared before their new values are ORed in, otherwise old bits would
  // mix with them. The register is written once, with the final value.
  gctl &= ~((3u << 6) | (1u << 8) | (1u << 3) | (3u << 12) | (0x1FFFu << 19));
  if (super) gctl |= 1u << 16;
  gctl |= 2u << 12 | 2u << 19;
  wr(kGCTL, gctl);
  return 0;
}

// Points the controller at event buffer 0. The interrupt is unmasked last, after the address, the
// size and both ring positions agree; an earlier interrupt would move the write position against a
// stale layout.
int config_events(Softc *sc) {
  EventBuf &b = sc->evb;
  clear_bits(kDCFG, 0x1Fu << 12);
  wr(GEVNTADRLO(0), b.pa);
  wr(GEVNTADRHI(0), 0);
  wr(GEVNTSIZ(0), (rd(GEVNTSIZ(0)) & kEvtMaskBit) | (b.size & 0xFFFF));
  snps_dcd_dbm_set_event_buffer(b);
  // Writing the count back acknowledges exactly the bytes that were pending, so events left from
  // an earlier run are not replayed into the fresh ring.
  wr(GEVNTCOUNT(0), rd(GEVNTCOUNT(0)));  // drops stale events
  b.rd = b.wr = 0;
  clear_bits(GEVNTSIZ(0), kEvtMaskBit);
  return 0;
}

int snps_dcd_intr(void *arg);
void snps_dcd_soft_intr(void *arg);

// The handler and its deferred half are installed before DEVTEN turns on the device events, so an
// event raised by that write already has somewhere to go.
int config_interrupts(Softc *sc) {
  const int rc = jinterrupt_setup(sc->irq_res, snps_dcd_intr, sc, snps_dcd_soft_intr, sc, &sc->irq_handle);
  if (rc) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, failed_to_reg_interrupt, rc %d", __func__, (uintptr_t)rc);
    return rc;
  }
  wr(kDEVTEN, kDevtenDefault);
  return 0;
}

// Brings the controller up in a fixed order: core registers, DBM, event buffer, interrupt,
// endpoint 0, and last the VBUS connection, which may set the run bit. Endpoint 0 has to be ready
// before that, since the host can begin talking as soon as the controller runs.
int snps_dcd_ops_enable(jdevice_t dev, uint32_t) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  if (config_core(sc)) {
    log_err("%s, DCD, config_core_failed", __func__);
    return HSU_ECORRUPT;
  }
  dbm_enable();
  if (config_events(sc)) {
    log_err("%s, DCD, config_events_failed", __func__);
    return HSU_ECORRUPT;
  }
  if (const int rc = config_interrupts(sc)) {
    log_err("%s, DCD, config_interrupt_failed", __func__);
    return rc;
  }
  // snps_dcd_ops_vbus_connect below refuses any state lower than this one, so the state has to
  // change before it is called.
  sc->state = DCD_STATE_DISCONNECTED;
  snps_dcd_connect_ss_link(dev);
  clear_bits(kGSBUSCFG1, 0xFu << 8);
  wr(kDCTL, (rd(kDCTL) & ~((0xFu << 20) | (0x1Fu << 24))) | 8u << 20 | 7u << 24);
  if (snps_dcd_enable_ep0(sc)) {
    log_err("%s, DCD, error_enabling_ep0", __func__);
    return HSU_ECORRUPT;
  }
  // Starts the controller if enumeration is already allowed; if not, it records the connection as
  // pending and snps_dcd_ops_allow_enumeration starts it later.
  snps_dcd_ops_vbus_connect(dev);
  wrap_wr(kWrapZero, 0);
  return 0;
}

void snps_dcd_ops_disable(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc) return;
  if (snps_dcd_disable_ep0(sc)) {
    log_err("%s, DCD, disable_ep0_failed", __func__);
    return;
  }
  // Must run while the state is still DISCONNECTED or higher, because the call rejects lower
  // states and would then leave the pending flag set.
  snps_dcd_ops_vbus_disconnect(dev);
  // Event sources are shut off from the inside out: no new device events, then the interrupt
  // masked, then the outstanding count acknowledged. The handler is torn down after that.
  wr(kDEVTEN, 0);
  set_bits(GEVNTSIZ(0), kEvtMaskBit);
  wr(GEVNTCOUNT(0), rd(GEVNTCOUNT(0)));
  wr(kDCFG, 0);
  set_bits(kGCTL, 1u);
  if (sc->irq_handle) {
    jinterrupt_teardown(sc->irq_res, sc->irq_handle);
    sc->irq_handle = nullptr;
  }
  // Back to ATTACHED, not DETACHED: softc() still accepts the context, so the core can enable the
  // controller again without a new attach.
  sc->state = DCD_STATE_ATTACHED;
}

// Stores the pointer, not a copy, so the table must outlive its use here. The bus code checks both
// the table and the single callback before calling.
void snps_dcd_ops_set_core_callbacks(jdevice_t dev, const core_callbacks_t *cbs) {
  if (Softc *sc = softc(dev)) sc->cbs = cbs;
}

// The core calls the table by slot number.
static_assert(offsetof(dcd_ops_t, setup_event_buf_and_gsi_interrupters) == 39 * sizeof(void *));
// Adding or removing a slot ahead of a checked one shifts its offset and stops the build, before
// the core could call the wrong function.
static_assert(offsetof(dcd_ops_t, set_hwo_bit__updatexfer_ul) == 50 * sizeof(void *));
static_assert(offsetof(dcd_ops_t, get_ep_cur_req) == 52 * sizeof(void *));

// Built once, on the first call, and at a fixed address afterwards, which matters because the core
// is given a pointer to it. The value initialisation leaves slots that nobody fills as null.
const dcd_ops_t &ops_table() {
  static const dcd_ops_t ops = [] {
    dcd_ops_t o{};
    o.enable = snps_dcd_ops_enable;
    o.disable = snps_dcd_ops_disable;
    o.set_core_callbacks = snps_dcd_ops_set_core_callbacks;
    o.ioctl = snps_usb3_dcd_ioctl;
    fill_ep_ops(o);
    fill_bus_ops(o);
    fill_dbm_ops(o);
    fill_gsi_ops(o);
    return o;
  }();
  return ops;
}

int snps_usb3_dcd_detach(jdevice_t dev);

// Each step runs only while rc is still 0, and a failure at any point ends in a single call to
// detach, which releases what was acquired so far. If the spinlock cannot be created, for example,
// the event buffer, the endpoints and both bus resources are given back there.
int snps_usb3_dcd_attach(jdevice_t dev) {
  auto *sc = static_cast<Softc *>(j_device_get_softc(dev));
  if (!sc) return HSU_EINVAL;
  if (sc->state != DCD_STATE_DETACHED) {
    log_err("%s, DCD, already_attached", __func__);
    return HSU_ECORRUPT;
  }
  *sc = Softc{};
  g_softc = sc;
  sc->dev = dev;
  sc->speed = SPEED_HIGH;  // SuperSpeed is disabled on this system
  // Set before the first resource is taken: detach ignores a context that is still DETACHED, so
  // the unwinding at the end would otherwise do nothing.
  sc->state = DCD_STATE_ATTACHED;
  int rc = 0;
  sc->mem_res = hsu_os_bus_alloc_resource(dev, SYS_RES_MEMORY, 0);
  sc->irq_res = hsu_os_bus_alloc_resource(dev, SYS_RES_IRQ, 0);
  if (!sc->mem_res || !sc->irq_res) {
    log_err("%s, DCD, error_allocating_bus_resource_for_dcd", __func__);
    rc = HSU_ENOMEM;
  }
  if (!rc) {
    sc->core_id = (uint16_t)rd(kGCoreId);
    const uint32_t p3 = rd(kGHWPARAMS3);
    // Total endpoints are in bits 17:12 and IN endpoints in bits 22:18. A value of 0x210000 gives
    // 16 endpoints, 8 of them IN.
    const uint32_t eps = (p3 >> 12) & 0x3F, ins = (p3 >> 18) & 0x1F;
    // Requires at least one endpoint in each direction. Endpoint 0 alone takes two entries, so 16
    // endpoints with 16 IN are refused, as is a total of 1.
    if (eps <= 1 || ins == 0 || ins >= eps) {
      hsu_ulog_3(HSU_LOG_ERR, "%s, DCD, wrong_ep_quantity, av_ep %d, av_in_eps %d", __func__, eps, ins);
      rc = HSU_EINVAL;
    } else {
      sc->num_eps = (uint8_t)eps;
      sc->num_in_eps = (uint8_t)ins;
    }
  }
  if (!rc) rc = snps_dcd_init_endpoints(sc);
  // Has to follow the reading of num_eps, which decides the size when no event count is given.
  if (!rc) rc = init_event_buffer(sc, 0, 0);
  if (!rc) {
    hsu_os_spinlock_init(&sc->lock);
    if (!sc->lock) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, failed_to_allocate_spinlock, rc %d", __func__, (uintptr_t)HSU_ENOMEM);
      rc = HSU_ENOMEM;
    }
  }
  if (!rc) {
    // Registration comes last because it hands the operations table to the core; enable uses the
    // endpoints, the event buffer and the lock, so these must exist by then.
    rc = core_register_dcd(dev, &ops_table(), &sc->core);
    if (rc) log_err("%s, DCD, attach_failed", __func__);
  }
  if (rc) snps_usb3_dcd_detach(dev);
  return rc;
}

// Also serves as the failure path of attach, so each resource is checked before it is released. It
// returns 0 in every case, including a null device and a context that is not attached.
int snps_usb3_dcd_detach(jdevice_t dev) {
  if (!dev) return 0;
  auto *sc = static_cast<Softc *>(j_device_get_softc(dev));
  if (!sc) return 0;
  if (sc->state == DCD_STATE_DETACHED) {
    log_err("%s, DCD, not_attached", __func__);
    return 0;
  }
  // The core lets go of the driver first, since its operations and the interrupt handler use the
  // lock, the buffers and the endpoints freed below.
  if (sc->core) {
    if (sc->state >= DCD_STATE_DISCONNECTED) core_disable(sc->core);
    core_unregister_dcd(sc->core);
    sc->core = nullptr;
  }
  if (sc->lock) hsu_os_spinlock_uninit(sc->lock);
  for (uint32_t n = 0; n < kEventBufs; n++) free_event_buffer(sc, n);
  free_endpoints(sc);
  if (sc->mem_res) hsu_os_bus_release_resource(dev, sc->mem_res);
  if (sc->irq_res) hsu_os_bus_release_resource(dev, sc->irq_res);
  *sc = Softc{};
  if (g_softc == sc) g_softc = nullptr;
  return 0;
}

int noop(jdevice_t) { return 0; }

int ioctl_entry(jdevice_t dev, uint32_t code, void *arg) { return snps_usb3_dcd_ioctl(dev, code, arg); }

// The initialisers are positional, so their order must match driver_methods_t; the slots this
// driver has no work for get noop.
const driver_methods_t kMethods = {noop, snps_usb3_dcd_attach, snps_usb3_dcd_detach, noop, noop, ioctl_entry,
                                   nullptr};

// Interrupt context: no allocation, no decoding, no stack lock.
int snps_dcd_intr(void *arg) {
  auto *sc = static_cast<Softc *>(arg);
  const uint32_t pwr = wrap_rd(kWrapPwrEvt);
  uint8_t flags = 0;
  if (pwr) {
    wrap_wr(kWrapPwrEvt, pwr);
    const bool in = pwr & (1u << 4), out = pwr & (1u << 5);
    // With both edges latched, the status register tells where the link ended up. Bit 4 clear
    // means entry, and bit 4 set together with bits 5 and 3 means exit: 0x20 queues an entry, 0x38
    // an exit, and 0x10 neither.
    if (in && out) {
      hsu_ulog_1(HSU_LOG_SNPS, "%s, Concurrent IN OUT L2", __func__);
      const uint32_t st = wrap_rd(kWrapStatus);
      if (!(st & (1u << 4)))
        flags |= kDefL2Enter;
      else if ((st & 0x28) == 0x28)
        flags |= kDefL2Exit;
    } else {
      if (in) flags |= kDefL2Enter;
      if (out) flags |= kDefL2Exit;
    }
    if (flags & kDefL2Enter)
      hsu_ulog_2(HSU_LOG_SNPS, "pwr_evnt_irq_stat_lpm, queued_l2_lpm_IN_soft_intr, irq_status 0x%X", "",
                 pwr);
    if (flags & kDefL2Exit)
      hsu_ulog_2(HSU_LOG_SNPS, "pwr_evnt_irq_stat_lpm, queued_l2_lpm_OUT_soft_intr, irq_status 0x%X", "",
                 pwr);
    if (pwr & (1u << 24)) {
      hsu_ulog_2(HSU_LOG_SNPS, "%s, pwr_evnt_irq_stat_gsi_l1_exit, issue remote wakeup, irq_status 0x%08X",
                 __func__, pwr);
      // The link request field is written as zero first and then as 8, the same two-step write
      // that set_link_request uses.
      const uint32_t dctl = rd(kDCTL) & ~kDctlLinkReqMask;
      wr(kDCTL, dctl);
      wr(kDCTL, dctl | 8u << 5);
    }
  }
  const uint32_t count = rd(GEVNTCOUNT(0)) & 0xFFFF;
  hsu_os_spinlock_lock(sc->lock);
  EventBuf &b = sc->evb;
  // An empty buffer has size 0, and the modulo below would divide by it.
  if (count && b.size) {
    // Advances by whole events and wraps: with a size of 1280 and a position of 1272, a count of
    // 16 moves it to 8.
    b.wr = (b.wr + (count & ~3u)) % b.size;
    wr(GEVNTCOUNT(0), count);
  }
  volatile uint32_t *vbus = j_bus_resource_vbus_flags(sc->irq_res);
  if (vbus && (*vbus & JBUS_VBUS_DISCONNECT)) {
    flags |= kDefVbusOff;
    *vbus = *vbus & ~(uint32_t)JBUS_VBUS_DISCONNECT;
    hsu_ulog_1(HSU_LOG_BUS, "%s, disconnect_event, PMIC_to_SNPS", __func__);
  }
  if (vbus && (*vbus & JBUS_VBUS_CONNECT)) {
    flags |= kDefVbusOn;
    *vbus = *vbus & ~(uint32_t)JBUS_VBUS_CONNECT;
    hsu_ulog_1(HSU_LOG_BUS, "%s, connect_event, PMIC_to_SNPS", __func__);
  }
  // ORed in, because several interrupts can pass before the deferred half runs and clears the
  // flags.
  sc->deferred |= flags;
  hsu_os_spinlock_unlock(sc->lock);
  // Nonzero when there is something for the deferred half. A power event dealt with entirely
  // above, such as bit 24 alone, does not count.
  return count != 0 || flags != 0;
}

void snps_dcd_soft_intr(void *arg) {
  auto *sc = static_cast<Softc *>(arg);
  EventBuf &b = sc->evb;
  // Taking the write position and the flags in one locked step means that nothing queued later is
  // lost: it stays for the next run.
  hsu_os_spinlock_lock(sc->lock);
  const uint32_t until = b.wr;
  const uint8_t flags = sc->deferred;
  sc->deferred = 0;
  hsu_os_spinlock_unlock(sc->lock);
  // Both positions are multiples of 4 below the size, so the walk meets the limit exactly, even
  // across the wrap.
  while (b.size && b.rd != until) {
    uint32_t w;
    std::memcpy(&w, b.virt + b.rd, 4);  // the controller writes little-endian words; so is the host
    b.rd = (b.rd + 4) % b.size;
    // Bit 0 clear marks an endpoint event: 0x00012042 is endpoint 1, type 1, with 2 and 1 as the
    // last arguments. With bit 0 set and bits 7:1 zero it is a device event: 0x00000201 is type 2,
    // connection done.
    if (!(w & 1))
      snps_dcd_handle_ep_event(sc, (w >> 1) & 0x1F, (w >> 6) & 0xF, (w >> 12) & 0xF, w >> 16);
    else if (((w >> 1) & 0x7F) == 0)
      handle_device_event(sc, (w >> 8) & 0xF, (w >> 16) & 0xFF);
    else
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unknown_non_device_event %d", __func__, w);
  }
  const uint32_t bus = core_number(sc);
  // Handled after the ring is drained, so events from before the VBUS loss are processed first.
  // Off comes before on, so when both are queued the listeners hear the connect last.
  if (flags & kDefVbusOff) {
    handle_device_event(sc, 0, 0);
    hsu_os_notify(bus | 1u << 16, NOTIFY_DEVICE_DISCONNECT);
  }
  if (flags & kDefVbusOn) hsu_os_notify(bus, NOTIFY_DEVICE_CONNECT);
  // The power functions are looked up at each use and skipped when null. Entry goes before exit,
  // so with both queued the exit has the last word.
  if (flags & kDefL2Enter)
    if (hsu_lpm_fn f = hsu_os_bus_lpm_enter_fn(0)) f(0, kPwrEvtPhyL2);
  if (flags & kDefL2Exit)
    if (hsu_lpm_fn f = hsu_os_bus_lpm_exit_fn(0)) f(0, kPwrEvtPhyL2);
}

}  // namespace

uint32_t rd(uint32_t off) { return hw_read32(kBase + off); }
void wr(uint32_t off, uint32_t v) { hw_write32(kBase + off, v); }
void set_bits(uint32_t off, uint32_t bits) { wr(off, rd(off) | bits); }
void clear_bits(uint32_t off, uint32_t bits) { wr(off, rd(off) & ~bits); }
uint32_t wrap_rd(uint32_t off) { return hw_read32(kWrapBase + off); }
void wrap_wr(uint32_t off, uint32_t v) { hw_write32(kWrapBase + off, v); }

// Gives the context just when it is attached; a null device, a missing context and a detached one
// all give null. Attached but not enabled passes, so callers that need a running controller must
// check the state themselves.
Softc *softc(jdevice_t dev) {
  if (!dev) return nullptr;
  auto *sc = static_cast<Softc *>(j_device_get_softc(dev));
  return sc && sc->state != DCD_STATE_DETACHED ? sc : nullptr;
}

Softc *attached_softc() { return g_softc; }

// Falls back to 0 without a core, which cannot be told apart from the core with index 0.
uint8_t core_number(Softc *sc) { return sc->core ? core_get_index(sc->core) : 0; }

uint32_t timetick_get_ms() {
  // Slow-clock units of 586 counter ticks, rounded to the nearest ms.
  const uint64_t units = timetick_get_sclk();
  // The product is 64 bits wide so that it does not overflow 32. With 50 units it is 29300: one
  // whole 19200 and a remainder of 10100, at least half, so the result is 2 ms.
  const uint64_t num = units * 586;
  return (uint32_t)(num / 19200 + (num % 19200 >= 9600 ? 1 : 0));
}

// Runs one endpoint command and waits for it. The result, if asked for, is the upper half of the
// last register value read, and it is filled in on a timeout too, so the return code has to be
// checked first.
int snps_dcd_write_ep_command(Softc *sc, uint32_t ep, uint32_t cmd, uint32_t p0, uint32_t p1, uint32_t p2,
                     uint16_t *result) {
  // Makes earlier memory writes visible before the command is issued, since the controller may
  // read structures in memory as soon as it starts.
  hw_cache(HW_DMB, 0);
  const bool was = sc->speed != SPEED_SUPER && susphy_off();
  wr(DEPCMDPAR2(ep), p2);
  wr(DEPCMDPAR1(ep), p1);
  wr(DEPCMDPAR0(ep), p0);
  // Written after the three parameters, because CmdAct starts the command with whatever they hold.
  wr(DEPCMD(ep), cmd | kCmdAct);
  uint32_t last = 0;
  const bool done = wait_cmd(DEPCMD(ep), last);
  if (result) *result = (uint16_t)(last >> 16);
  susphy_restore(sc, was);
  if (!done) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, cmd_time_out, EP %d", __func__, ep);
    hsu_event_record(kEvtEpCmdTimeout, core_number(sc));
    return HSU_ETIMEDOUT;
  }
  return 0;
}

int snps_dcd_write_general_command(Softc *sc, uint32_t cmd, uint32_t param) {
  const bool was = sc->speed != SPEED_SUPER && susphy_off();
  wr(kDGCMDPAR, param);
  wr(kDGCMD, cmd | kCmdAct);
  uint32_t last = 0;
  const bool done = wait_cmd(kDGCMD, last);
  // Restored before the outcome is examined, so a timed-out command does not leave the PHY's
  // suspend off.
  susphy_restore(sc, was);
  if (!done) {
    log_err("%s, DCD, cmd_time_out", __func__);
    hsu_event_record(kEvtGenCmdTimeout, core_number(sc));
    return HSU_ETIMEDOUT;
  }
  return 0;
}

}  // namespace dcd

// The context size is passed as 16 bits, so Softc has to stay below 64 KiB.
extern "C" int snps_usb3_dcd_register(void) {
  // The framework allocates the context with the device; on this build
  // it holds host pointers and is larger than the target's 204 bytes.
  return jdriver_register(JDRIVER_CONTROLLER, &dcd::kMethods, "snps_usb3_dcd", SNPS_DCD_CONTROLLER_TYPE,
                          (uint16_t)sizeof(dcd::Softc));
}
