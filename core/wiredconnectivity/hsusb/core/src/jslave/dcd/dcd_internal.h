// The controller driver's private records and the calls between its files:
// dcd.cpp (attach, enable, commands, event buffer, interrupt),
// dcd_ep.cpp (endpoints, TRB rings, transfers), dcd_ctrl.cpp (the
// EP0 state machine) and dcd_bus.cpp (device events, link power,
// chapter-9 operations).
//
// Ownership: the framework allocates the context (Softc) with the device;
// attach allocates the endpoint records and event buffer 0, enable_ep and
// EP0 enable the streams and their TRB rings, and detach frees everything.
// Everything but the interrupt handler runs on the stack thread under the
// stack lock; the interrupt lock guards only event buffer 0's write
// position, the GEVNTCOUNT acknowledgement and the deferred flags.
#ifndef DCD_INTERNAL_H
#define DCD_INTERNAL_H

#include <cstdint>

#include "hsusb_shared.h"
#include "hsu_dcd.h"

namespace dcd {

constexpr uint32_t kBase = 0x01A00000u;
constexpr uint32_t kWrapBase = 0x01AF8000u;

// Controller registers (offsets from kBase).
constexpr uint32_t kGSBUSCFG0 = 0xC100, kGSBUSCFG1 = 0xC104, kGCTL = 0xC110, kGCoreId = 0xC120,
                   kGHWPARAMS3 = 0xC14C, kGUSB2PHYCFG = 0xC200;
constexpr uint32_t GEVNTADRLO(uint32_t n) { return 0xC400 + 16 * n; }
constexpr uint32_t GEVNTADRHI(uint32_t n) { return 0xC404 + 16 * n; }
constexpr uint32_t GEVNTSIZ(uint32_t n) { return 0xC408 + 16 * n; }
constexpr uint32_t GEVNTCOUNT(uint32_t n) { return 0xC40C + 16 * n; }
constexpr uint32_t kDCFG = 0xC700, kDCTL = 0xC704, kDEVTEN = 0xC708, kDSTS = 0xC70C, kDGCMDPAR = 0xC710,
                   kDGCMD = 0xC714, kDALEPENA = 0xC720;
constexpr uint32_t DEPCMDPAR2(uint32_t n) { return 0xC800 + 16 * n; }
constexpr uint32_t DEPCMDPAR1(uint32_t n) { return 0xC804 + 16 * n; }
constexpr uint32_t DEPCMDPAR0(uint32_t n) { return 0xC808 + 16 * n; }
constexpr uint32_t DEPCMD(uint32_t n) { return 0xC80C + 16 * n; }
// Wrapper registers (offsets from kWrapBase).
constexpr uint32_t kWrapDbmEvtLo = 0x260, kWrapDbmEvtHi = 0x264, kWrapDbmEvtSize = 0x268, kWrapDbmGenCfg = 0x210,
                   kWrapZero = 0x80C, kWrapHsPhyCtrl = 0x810, kWrapPwrEvt = 0x858, kWrapStatus = 0x8F8;
constexpr uint32_t kVbusValid = (1u << 20) | (1u << 28);

constexpr uint32_t kDctlRunStop = 1u << 31, kDctlLinkReqMask = 0xFu << 5, kDctlInitU1 = 1u << 10,
                   kDctlAcceptU1 = 1u << 9, kDctlInitU2 = 1u << 12, kDctlAcceptU2 = 1u << 11,
                   kDctlTestMask = 0xFu << 1;
constexpr uint32_t kDevtenDefault = 0x277, kDevtenLinkChange = 1u << 3;

// Endpoint commands.
constexpr uint32_t kCmdSetEpConfig = 0x401, kCmdSetXferResource = 0x402, kCmdSetStall = 0x404,
                   kCmdClearStall = 0x405, kCmdStartXfer = 0x406, kCmdUpdateXfer = 0x407, kCmdEndXfer = 0xD08,
                   kCmdStartConfig = 0x409, kCmdIoc = 0x100, kCmdAct = 0x400;
constexpr uint32_t kDgcmdSetPeriodic = 0x402, kDgcmdDevNotification = 0x407;

// TRB control word (word 3) and status (word 2).
constexpr uint32_t kTrbHwo = 1u << 0, kTrbLst = 1u << 1, kTrbChn = 1u << 2, kTrbCsp = 1u << 3, kTrbIsp = 1u << 10,
                   kTrbIoc = 1u << 11, kTrbSizeMask = 0xFFFFFF;
enum TrbType : uint8_t { kTrbNormal = 1, kTrbSetup = 2, kTrbStatus2 = 3, kTrbStatus3 = 4, kTrbData = 5,
                         kTrbIsocFirst = 6, kTrbLink = 8 };
constexpr uint32_t kTrbBytes = 16;
// TRB words in DMA memory are little-endian.
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
constexpr uint32_t kTrbStsSetupPending = 2;

enum DcdState : uint8_t {
  DCD_STATE_DETACHED = 0,
  DCD_STATE_ATTACHED = 1,
  DCD_STATE_DISCONNECTED = 2,
  DCD_STATE_CONNECTED = 4,
  DCD_STATE_ADDRESSED = 5,
  DCD_STATE_CONFIGURED = 6,
};
constexpr uint8_t kConnectedFrom = 3;

enum Ep0State : uint8_t {
  EP0_SETUP_START = 1,
  EP0_SETUP_RCVD = 2,
  EP0_DATA_OR_STATUS2 = 3,
  EP0_DATA_INTERPRETE = 4,
  EP0_STATUS3_IN = 5,
  EP0_STATUS3_OUT = 6,
};
enum CtrlEvt : uint8_t {
  SNPS_CTRL_EVT_UNKNOWN = 0,
  SNPS_CTRL_EVT_XFER_COMPLETE = 1,
  SNPS_CTRL_EVT_XFER_NOTREADY = 2,
  SNPS_CTRL_EVT_XFER_ERROR = 3,
  SNPS_CTRL_EVT_CORE_REQ = 4,
};

// Request status values the driver writes besides the shared ones: the
// harvest's mark for a request whose TRB the hardware still owns.
constexpr uint8_t kReqUnfinished = 3;
// The pipe state of a disabled endpoint, beside the shared PIPE_* ones.
constexpr uint8_t kPipeDisabled = 2;
// The driver's words in request_t::dcd_private.
enum ReqPriv { kPrivZlp = 0, kPrivTimeoutMs = 1, kPrivCompleted = 2, kPrivAdded = 3 };
inline uintptr_t &priv(request_t *r, ReqPriv i) { return r->dcd_private[i]; }

struct Softc;

struct Stream {
  uint8_t *ring = nullptr;  // host view of the ring
  uint32_t ring_pa = 0;
  jdma_handle ring_h = nullptr;
  uint32_t enq = 0, deq = 0;  // TRB indexes
  request_t *cur = nullptr;   // the chain whose TRBs are on the ring
  uint16_t xfer_rsc = 0;
  bool trbs_init = false;
  uint32_t ntrbs = 0;  // the last is the Link TRB back to the start
};

struct Ep {
  uint8_t num = 0, usb_num = 0, fifo = 0;
  uint8_t cfg_idx = 0, iface_idx1 = 0, alt_idx1 = 0;
  fd_pipe_desc *pipe = nullptr;
  uint8_t dir_in = 0;
  uint8_t type_mask = 0;
  uint16_t mps = 0;
  Stream *streams = nullptr;
  uint16_t nstreams = 0;
  uint8_t burst = 0, mult = 0;
  jtask_t *timeout_task = nullptr;
  bool timeout_armed = false;
  // Isochronous: a transfer runs (started at an XferNotReady), and an
  // XferNotReady came while no request was queued.
  bool isoc_running = false, isoc_not_ready = false;
  Softc *sc = nullptr;
  uint8_t ntrbs = 0;
  // The transfer resource index of an accelerated endpoint without
  // streams (a GSI endpoint, whose ring its hardware client owns).
  uint16_t accel_rsc = 0;
};

struct EventBuf {
  uint8_t *virt = nullptr;
  uint32_t pa = 0;
  jdma_handle h = nullptr;
  uint32_t size = 0;
  uint32_t rd = 0, wr = 0;  // byte offsets
};

// Event buffer 0 is the driver's own; 1 to kEventBufs - 1 are the GSI
// interrupters' (setup_event_buf_and_gsi_interrupters).
constexpr uint32_t kEventBufs = 4;

struct Softc {
  jdevice_t dev = nullptr;
  uint8_t speed = SPEED_UNKNOWN;
  uint8_t num_eps = 0, num_in_eps = 0;
  Ep *eps = nullptr;
  jspinlock_h lock = nullptr;
  jbus_resource_h mem_res = nullptr, irq_res = nullptr;
  void *irq_handle = nullptr;
  void *core = nullptr;
  EventBuf evb;
  EventBuf gsi_evb[kEventBufs - 1];  // interrupters 1 to kEventBufs - 1
  const core_callbacks_t *cbs = nullptr;
  uint16_t core_id = 0;  // low half of the core identification register
  uint8_t state = DCD_STATE_DETACHED;
  uint8_t deferred = 0;
  request_t ep0_req{};
  uint8_t *ep0_buf = nullptr;
  uint32_t ep0_buf_pa = 0;
  jdma_handle ep0_buf_h = nullptr;
  uint8_t ep0_next_trb = kTrbSetup;
  request_t *ep0_pending = nullptr;
  bool nrdy_seen = false;
  uint8_t ep0_state = EP0_SETUP_RCVD;
  bool enum_allowed = false, vbus_pending = false, rwakeup = false;
  bool core_suspended = false;  // between the core's suspend and resume callbacks
  uint8_t core_max_speed = SPEED_HIGH;
};

// Register access.
uint32_t rd(uint32_t off);
void wr(uint32_t off, uint32_t v);
void set_bits(uint32_t off, uint32_t bits);
void clear_bits(uint32_t off, uint32_t bits);
uint32_t wrap_rd(uint32_t off);
void wrap_wr(uint32_t off, uint32_t v);

// dcd.cpp
int snps_dcd_write_ep_command(Softc *sc, uint32_t ep, uint32_t cmd, uint32_t p0, uint32_t p1, uint32_t p2,
                     uint16_t *result);
int snps_dcd_write_general_command(Softc *sc, uint32_t cmd, uint32_t param);
uint32_t timetick_get_ms();
Softc *softc(jdevice_t dev);
Softc *attached_softc();  // the one attached controller, or null
uint8_t core_number(Softc *sc);
// Event buffer n (0, or a GSI interrupter's), or null for another number.
EventBuf *event_buffer(Softc *sc, uint32_t n);
// Allocates event buffer n of `events` 4-byte events (0: the default
// size of buffer 0) into its record; frees what the record held.
int init_event_buffer(Softc *sc, uint32_t n, uint32_t events);
void free_event_buffer(Softc *sc, uint32_t n);
// Sends the pending function wake notifications (SuperSpeed), or re-arms
// itself on the core's notification task while the link is not in U0.
void snps_dcd_function_wakeup_cb(jdevice_t dev);
// The same for one interface (a new request: the others pending had
// theirs and the task repeats them), or for every one (kAllIfaces).
constexpr int kAllIfaces = -1;
void function_wake(Softc *sc, int only);

// dcd_ep.cpp
uint16_t usb_max_packet_size(uint8_t type, uint8_t speed);
int snps_dcd_init_endpoints(Softc *sc);
void free_endpoints(Softc *sc);
int snps_dcd_init_ep_streams(Ep *ep);
void snps_dcd_uninit_ep_streams(Ep *ep);
// DEPCFG; extra_p1 adds the bits of parameter 1 a GSI endpoint needs.
int snps_dcd_config_ep_cfg(Ep *ep, bool modify, uint32_t extra_p1 = 0);
Ep *ep_of(fd_pipe_desc *pipe);
int snps_dcd_config_ep(Ep *ep);
void snps_dcd_dalepena_ep(Ep *ep);
void snps_dcd_unconfig_ep(Ep *ep);
int snps_dcd_config_device_resources(Softc *sc, uint16_t start);
int snps_dcd_enqueue_request(Ep *ep, request_t *first);
void snps_dcd_dequeue_request(Ep *ep, request_t *first);
int snps_dcd_stall_ep(Ep *ep, bool set);
void snps_dcd_handle_ep_event(Softc *sc, uint32_t ep, uint32_t type, uint32_t status, uint32_t param);
void reset_stream(Stream &s);
uint32_t trb_pa(const Stream &s, uint32_t index);
int snps_dcd_ops_stall_ep(jdevice_t dev, fd_pipe_desc *pipe, int set);
void fill_ep_ops(dcd_ops_t &ops);

// dcd_dbm.cpp
void dbm_enable();                         // at the controller's enable
void snps_dcd_dbm_set_event_buffer(const EventBuf &b);  // the DBM's copy of event buffer 0
uint8_t snps_dcd_get_dbm_ep_num(uint8_t phys);           // 0xFF: no DBM endpoint
void dbm_write_endless(Ep *ep, Stream &s); // a hardware-served request's TRB pair
void dbm_mark_ending(uint8_t phys);        // before its End Transfer
void fill_dbm_ops(dcd_ops_t &ops);

// dcd_gsi.cpp
// The resource index of an accelerated endpoint's transfer: its stream's
// when it has one (a DBM endpoint), else its own.
uint16_t &accel_rsc(Ep *ep);
// The alignment of a GSI ring of `bytes`: the smallest power of two from
// 64 holding it; beyond 32,768 bytes the firmware misused it (fatal).
uint32_t snps_dcd_trb_ring_alignment(uint32_t bytes);
// A GSI TRB's defaults: Normal, IOC, CSP for an OUT pipe; TRB status
// (word 2 bits 31:24) cleared.
void snps_dcd_init_gsi_trb(uint8_t *trb, bool out);
void fill_gsi_ops(dcd_ops_t &ops);

// dcd_ctrl.cpp
int snps_dcd_ctrl_sm_notify(Ep *ep, request_t *req, uint8_t event);
int snps_dcd_enable_ep0(Softc *sc);
int snps_dcd_disable_ep0(Softc *sc);
int snps_dcd_abort_ep0(Softc *sc);
int snps_dcd_send_setup_request(Softc *sc);

// dcd_bus.cpp
void handle_device_event(Softc *sc, uint32_t type, uint32_t info);
int snps_dcd_ops_vbus_connect(jdevice_t dev);
int snps_dcd_ops_vbus_disconnect(jdevice_t dev);
int snps_dcd_connect_ss_link(jdevice_t dev);
int snps_usb3_dcd_ioctl(jdevice_t dev, uint32_t code, void *arg);
void fill_bus_ops(dcd_ops_t &ops);

}  // namespace dcd

#endif
