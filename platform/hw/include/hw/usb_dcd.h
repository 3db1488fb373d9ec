/*
 * The USB device controller of the chip, its wrapper block and the two chip
 * registers the USB stack reads, with a host-side API for whatever plays the
 * host (the host model, a USB/IP server, tests).
 *
 * Register windows:
 *   HW_USB_DCD_BASE     the controller (global registers from 0xC100, device
 *                       registers from 0xC700, endpoint commands from 0xC800);
 *                       the wrapper fields of the access layer (0x90-0x260,
 *                       the ULPI viewport 0x170) are plain words in the same
 *                       window, but for the BAM-disable bit (0x9C bit 13)
 *   HW_USB_WRAPPER_BASE the wrapper: HS PHY control 0x810 (bits 20 and 28
 *                       both set: VBUS valid as the controller sees it),
 *                       power-event status 0x858 (write 1 to clear: bit 4
 *                       the PHY entered L2, bit 5 it left L2), PHY status
 *                       0x8F8 (bits 3-5 set while the PHY is out of L2);
 *                       everything else plain words
 *   HW_USB_CHIP_BASE    0x070 the chip configuration word (reads 0), 0x134
 *                       the chip serial number (read-only)
 *
 * Behaviour, as the driver sees it:
 *   - GHWPARAMS3: 32 physical endpoints, 16 of them IN. GCOREID (0xC120) reads
 *     HW_USB_DCD_CORE_ID.
 *   - Endpoint commands (DEPCMD, CmdAct bit 10) and device generic commands
 *     (DGCMD) complete at once: CmdAct reads 0 straight after the write;
 *     Start Transfer leaves the transfer resource index (the physical
 *     endpoint number) in DEPCMD bits 22:16. A command with CmdIOC (bit 8)
 *     posts an endpoint command-complete event.
 *   - Transfers walk TRBs from the Start Transfer address while HWO is set:
 *     Normal, Control-Setup, Control-Status-2/3, Control-Data, and Link TRBs
 *     (followed when their HWO is set). A finished TRB gets its remaining
 *     size written back and HWO cleared. A TRB with LST, or an OUT TRB that
 *     ended short without CSP, ends the transfer with XferComplete; a TRB
 *     with IOC (or ISP_IMI when short) raises XferInProgress; each only
 *     when DEPCFG enabled it. Bulk IN TRBs as the driver writes them raise
 *     none: the driver polls their HWO.
 *   - The host wanting a stage of an endpoint that has no TRB ready raises
 *     XferNotReady once (when DEPCFG enabled it); for EP0 the status field
 *     says 1 for a data stage, 2 for a status stage.
 *   - A SETUP packet goes into a Control-Setup TRB of EP0 OUT; one that
 *     arrives while another EP0 OUT TRB is queued completes that TRB with
 *     TRBSTS 2 (setup pending) and waits for the next Control-Setup TRB. A
 *     SETUP clears an EP0 stall.
 *   - Device events (disconnect, USB reset, connection done, link-state
 *     change, wake-up, suspend) go into event buffer 0 when their
 *     DEVTEN bit is set; an endpoint's events go into the buffer its DEPCFG
 *     parameter 1 bits 4:0 name (0 to HW_USB_DCD_EVENT_BUFS - 1). Events
 *     are written at the controller's own position in each buffer
 *     (wrapping at its GEVNTSIZ), each GEVNTCOUNT counts the bytes not yet
 *     acknowledged, and HW_USB_DCD_IRQ is raised while buffer 0's count is
 *     not 0 and its GEVNTSIZ bit 31 (mask) is clear. The other buffers have
 *     no line to the processor: a buffer whose GEVNTADRHI carries
 *     HW_USB_GSI_EVT_MARK is a GSI interrupter's, read by the GSI hardware
 *     alone. An event that finds its buffer full or unset is dropped and
 *     counted.
 *   - GSI: an endpoint configured to report to a GSI interrupter runs its
 *     Start and Update Transfers on a ring the GSI hardware owns. The model
 *     has no GSI client: it accepts and records those commands
 *     (hw_usb_dcd_gsi_xfer_get), moves no data, and the host is NAKed. The
 *     wrapper's GSI registers (0x8FC, 0x910/0x920/0x930 + 4(i-1), the
 *     doorbells 0x984 + 4(i-1)) are plain words.
 *   - The BAM-disable bit (0x9C bit 13 of the controller window) stops the
 *     DBM feeding its endpoints: while it is set an endless transfer's
 *     reads NAK (the BAM may still fill the FIFOs); clearing it tells the
 *     host (HW_USB_HOST_EVT_EP_READY) for each DBM endpoint holding data.
 *   - Power events: HW_USB_PWR_EVT_IRQ when 0x858 gains a bit; the PHY
 *     enters L2 when the bus is suspended while GUSB2PHYCFG(0) SUSPHY (bit
 *     6) is set, and leaves it on resume (then HW_USB_ASYNC_IRQ too).
 *   - DGCMD type 7 (Transmit Device Notification, 0x407 with CmdAct) records DGCMDPAR for
 *     hw_usb_dcd_notifications; other device generic commands only
 *     complete.
 *   - DSTS.CONNECTSPD (bits 2:0) reads the negotiated speed while the host
 *     has the device connected: high speed (0), unless a test chose
 *     another with hw_usb_host_set_connect_speed.
 *   - DCTL link-state request 8 (remote wake-up) while the link is in U3
 *     brings it to U0, posts the link-state change when DEVTEN bit 3 is set,
 *     and tells the host side (HW_USB_HOST_EVT_REMOTE_WAKEUP).
 *   - The controller block reset (clock controller offset 0x41000 bit 0)
 *     returns the controller and wrapper to their power-on state; the PHY
 *     reset (0x4103C bit 0) takes the PHY out of L2.
 *
 * The device is on the bus (the host sees its pull-up) while VBUS is
 * present, DCTL.RUN_STOP is set and the wrapper says VBUS valid.
 *
 * The host side never blocks: a call that finds the device not ready
 * returns HW_USB_NAK, and the notification HW_USB_HOST_EVT_EP_READY tells
 * when an endpoint got new TRBs, so a host thread sleeps until then.
 * Notifications run on the thread that caused them (a firmware register
 * write, or the host call itself) with no model lock held; they may call
 * the host-side API.
 *
 * All functions may be called from any host thread.
 */
#ifndef HW_USB_DCD_H
#define HW_USB_DCD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_USB_DCD_BASE 0x01A00000u
#define HW_USB_DCD_SIZE 0x00010000u
#define HW_USB_WRAPPER_BASE 0x01AF8000u
#define HW_USB_WRAPPER_SIZE 0x00001000u
#define HW_USB_CHIP_BASE 0x000A6000u
#define HW_USB_CHIP_SIZE 0x00001000u
#define HW_USB_CHIP_CONFIG 0x070u
#define HW_USB_CHIP_SERIAL 0x134u
#define HW_USB_DCD_IRQ 0x4Bu     /* event buffer 0 */
#define HW_USB_PWR_EVT_IRQ 0x4Au /* wrapper power events */
#define HW_USB_ASYNC_IRQ 0xA8u   /* asynchronous wake-up while the PHY is in L2 */
#define HW_USB_DCD_CORE_ID 0x0000310Au
#define HW_USB_DCD_NUM_EPS 32u
#define HW_USB_DCD_NUM_IN_EPS 16u
#define HW_USB_DCD_EVENT_BUFS 4u /* 0, and three GSI interrupters */
#define HW_USB_GSI_EVT_MARK 0x00C00000u

/* Clock controller offsets of the two block resets. */
#define HW_USB_GCC_BLOCK_RESET 0x41000u
#define HW_USB_GCC_PHY_RESET 0x4103Cu

/* Controller registers (offsets from HW_USB_DCD_BASE). */
#define HW_USB_GSBUSCFG0 0xC100u
#define HW_USB_GSBUSCFG1 0xC104u
#define HW_USB_GCTL 0xC110u
#define HW_USB_GCOREID 0xC120u
#define HW_USB_GHWPARAMS3 0xC14Cu
#define HW_USB_GUSB2PHYCFG 0xC200u
#define HW_USB_GUSB3PIPECTL 0xC2C0u
#define HW_USB_GEVNTADRLO(n) (0xC400u + 16u * (n))
#define HW_USB_GEVNTADRHI(n) (0xC404u + 16u * (n))
#define HW_USB_GEVNTSIZ(n) (0xC408u + 16u * (n))
#define HW_USB_GEVNTCOUNT(n) (0xC40Cu + 16u * (n))
#define HW_USB_DCFG 0xC700u
#define HW_USB_DCTL 0xC704u
#define HW_USB_DEVTEN 0xC708u
#define HW_USB_DSTS 0xC70Cu
#define HW_USB_DGCMDPAR 0xC710u
#define HW_USB_DGCMD 0xC714u
#define HW_USB_DALEPENA 0xC720u
#define HW_USB_DEPCMDPAR2(n) (0xC800u + 16u * (n))
#define HW_USB_DEPCMDPAR1(n) (0xC804u + 16u * (n))
#define HW_USB_DEPCMDPAR0(n) (0xC808u + 16u * (n))
#define HW_USB_DEPCMD(n) (0xC80Cu + 16u * (n))
#define HW_USB_ULPI_VIEWPORT 0x170u
#define HW_USB_BAM_CTRL 0x9Cu
#define HW_USB_BAM_DISABLE (1u << 13)
/* Wrapper registers (offsets from HW_USB_WRAPPER_BASE). */
#define HW_USB_WRAP_HS_PHY_CTRL 0x810u
#define HW_USB_WRAP_PWR_EVT_STATUS 0x858u
#define HW_USB_WRAP_PHY_STATUS 0x8F8u
#define HW_USB_WRAP_VBUS_VALID ((1u << 20) | (1u << 28))
/* The DBM, the wrapper's block between a BAM and an endpoint: four DBM
 * endpoints n (0-3), each with a data FIFO the BAM fills.
 *   0x000 + 4n configuration: bit 0 enable, bits 5:1 physical endpoint,
 *              bit 8 producer (an IN endpoint fed by the BAM)
 *   0x080 + 4n data FIFO size in bytes, 0x100 + 8n its address
 *   0x20C      soft reset: bit 31 the whole DBM (its FIFOs empty); n
 *              alone resets endpoint n's FIFO
 *   0x298      bit n set: endpoint n's transfer is being ended (no data
 *              moves)
 * An endless transfer on a physical IN endpoint is a Normal TRB whose
 * buffer high word is 0xA0000000 | endpoint << 24: the controller sends
 * what is in the FIFO of the enabled DBM endpoint for that endpoint,
 * in reads of any length, and never hands the TRB back. */
#define HW_USB_DBM_EPS 4u
#define HW_USB_DBM_EP_CFG(n) (0x000u + 4u * (n))
#define HW_USB_DBM_FIFO_SIZE(n) (0x080u + 4u * (n))
#define HW_USB_DBM_FIFO_ADDR(n) (0x100u + 8u * (n))
#define HW_USB_DBM_SOFT_RESET 0x20Cu
#define HW_USB_DBM_EP_ENDING 0x298u
#define HW_USB_DBM_TRB_MARK 0xA0000000u
/* The GSI block (wrapper offsets); i is the interrupter, from 1. */
#define HW_USB_GSI_GEN_CFG 0x8FCu
#define HW_USB_GSI_INTR_A(i) (0x910u + 4u * ((i) - 1u))
#define HW_USB_GSI_INTR_ZERO(i) (0x920u + 4u * ((i) - 1u))
#define HW_USB_GSI_INTR_B(i) (0x930u + 4u * ((i) - 1u))
#define HW_USB_GSI_DOORBELL(i) (0x984u + 4u * ((i) - 1u))

/* Results of the host-side transfer calls. */
#define HW_USB_NAK (-11)   /* not ready: try again after HW_USB_HOST_EVT_EP_READY */
#define HW_USB_STALL (-32) /* the endpoint answered STALL */
#define HW_USB_GONE (-19)  /* the device is not on the bus */
#define HW_USB_BADARG (-22)

/* Link states as DSTS.USBLNKST and the event information report them. */
#define HW_USB_LINK_U0 0u
#define HW_USB_LINK_U3 3u
#define HW_USB_LINK_DISABLED 4u
/* DSTS.CONNECTSPD values. */
#define HW_USB_SPEED_HIGH 0u
#define HW_USB_SPEED_SUPER 4u

typedef enum hw_usb_host_event {
  HW_USB_HOST_EVT_EP_READY = 1,      /* arg: endpoint address (bit 7 IN) */
  HW_USB_HOST_EVT_REMOTE_WAKEUP = 2, /* arg: 0 */
  HW_USB_HOST_EVT_PULLUP = 3,        /* arg: 1 on the bus, 0 off it */
  HW_USB_HOST_EVT_RESET_DONE = 4,    /* arg: 0; hw_usb_host_reset_done() is now 1 */
} hw_usb_host_event;
typedef void (*hw_usb_host_notify_fn)(void *ctx, hw_usb_host_event ev, uint32_t arg);

/* Adds "usbdcd" to the control socket: the bus and controller state of
 * hw_usb_dcd_get_info as JSON members. */
void hw_usb_dcd_register_control_commands(void);
/* Adds the register windows (hw_board_init calls it; once). A window whose
 * addresses already hold RAM is left out: a test of register-level code
 * that lays plain memory there before the board reads and writes its own
 * words. */
void hw_usb_dcd_install(void);
/* The file that keeps the chip serial number across runs (in the state
 * folder): read when it holds 8 hexadecimal digits, else a new non-zero
 * number is drawn and written there. Without a call the serial is drawn
 * once per process. */
void hw_usb_dcd_set_serial_file(const char *path);
uint32_t hw_usb_dcd_serial(void);

/* ---- host side ------------------------------------------------------- */
void hw_usb_host_set_notify(hw_usb_host_notify_fn fn, void *ctx);
/* VBUS from the host's port: on (1) or off (0). Off while the device is on
 * the bus is an unplug: a disconnect event. */
void hw_usb_host_vbus(int on);
/* Who else sees the port's VBUS (the power chip's USB input): called with
 * the new level after each change, outside the model's lock. */
void hw_usb_host_set_vbus_observer(void (*fn)(int on));
/* The port's VBUS now. */
int hw_usb_host_vbus_level(void);
/* Bus reset and speed negotiation: USB reset, then connection done at the
 * negotiated speed (high speed unless set otherwise), link in U0.
 * HW_USB_GONE when the device is not on the bus. */
int hw_usb_host_reset(void);
/* 1 once the device has handled the last bus reset: its firmware has given
 * both halves of EP0 the connection's packet size (DEPCFG with the Modify
 * action, its step after Connection Done), notified as
 * HW_USB_HOST_EVT_RESET_DONE. A SETUP sent before may reach a transfer the
 * reset's handling then ends. 0 before, or off the bus. */
int hw_usb_host_reset_done(void);
/* Suspends the bus (link U3, suspend event) or resumes it (link U0, wake-up
 * event). 0, or HW_USB_GONE. */
int hw_usb_host_suspend(void);
int hw_usb_host_resume(void);
/* USB 2 link power management: the host puts the link into L1 (link U2,
 * a suspend event with link state 2) or takes it out (U0, a wake-up
 * event). 0, or HW_USB_GONE. */
int hw_usb_host_l1(int enter);

/* A control transfer on EP0, run as a sequence of stages. _start sends the
 * SETUP packet; each _step then tries to move the data stage (IN: bytes
 * into the buffer, up to wLength; OUT: the data given at _start) and the
 * status stage. _step returns 0 when the status stage is done (*len: data
 * bytes moved), HW_USB_NAK while waiting for the device, HW_USB_STALL when
 * the device stalled a stage, HW_USB_GONE off the bus. data is kept by
 * pointer until the transfer ends (IN: at least wLength bytes). */
int hw_usb_host_control_start(const uint8_t setup[8], uint8_t *data);
int hw_usb_host_control_step(uint32_t *len);

/* Bulk or interrupt OUT of one transfer to endpoint ep (1-15): packets of
 * the endpoint's size, a short or zero-length last packet ending it when
 * zlp says so or len is not a multiple of the packet size. Returns the
 * bytes the device took (all of them, or fewer when its TRBs ran out: send
 * the rest after HW_USB_HOST_EVT_EP_READY), HW_USB_NAK when it took
 * nothing, HW_USB_STALL or HW_USB_GONE. */
int hw_usb_host_out(uint8_t ep, const uint8_t *data, uint32_t len, int zlp);
/* Bulk or interrupt IN from endpoint ep (1-15, bit 7 may be set): up to cap
 * bytes; *done is set when the device ended the transfer (a short or
 * zero-length packet) or cap was reached. Returns the bytes taken,
 * HW_USB_NAK when none were ready, HW_USB_STALL or HW_USB_GONE. */
int hw_usb_host_in(uint8_t ep, uint8_t *buf, uint32_t cap, int *done);

/* Faults for tests: endpoint and device commands and ULPI accesses that
 * never finish (CmdAct or the viewport's busy bit stays set), and other
 * endpoint counts in GHWPARAMS3 (0, 0: the chip's). Power-on clears both. */
/* The BAM's side of DBM endpoint n: queues bytes into its data FIFO;
 * returns the count taken (0 while the endpoint is not enabled; less when
 * the FIFO is full). */
uint32_t hw_usb_dcd_dbm_write(uint32_t n, const uint8_t *data, uint32_t len);
/* Bytes waiting in DBM endpoint n's FIFO. */
uint32_t hw_usb_dcd_dbm_pending(uint32_t n);
/* Room left in DBM endpoint n's FIFO (0 while the endpoint is not enabled). */
uint32_t hw_usb_dcd_dbm_room(uint32_t n);
void hw_usb_dcd_fault_commands_stuck(int on);
void hw_usb_dcd_fault_ep_counts(uint32_t eps, uint32_t in_eps);
/* For tests: the speed (DSTS.CONNECTSPD value, HW_USB_SPEED_*) the next
 * bus resets negotiate; the host side keeps it across controller
 * power-ons. */
void hw_usb_host_set_connect_speed(uint32_t connectspd);
/* For tests of a SuperSpeed link: the host moves a link in U0, U1 or U2 to
 * state (0-2), posting the link-state change when DEVTEN enables it.
 * 0, HW_USB_BADARG for another state, HW_USB_GONE off the bus. */
int hw_usb_host_set_link(uint32_t state);
/* The DGCMDPAR words of the Transmit Device Notification commands since
 * the controller's power-on (the first 64): copies up to cap of them into
 * out and returns how many there are. */
uint32_t hw_usb_dcd_notifications(uint32_t *out, uint32_t cap);

/* The GSI transfers of physical endpoint n since the controller's
 * power-on: Start Transfers (with the last one's TRB address, parameter 0
 * and interrupter), Update Transfers (the last one's resource index) and
 * End Transfers. */
typedef struct hw_usb_dcd_gsi_xfer {
  uint32_t starts, updates, ends;
  uint32_t trb, param0, interrupter, update_rsc;
} hw_usb_dcd_gsi_xfer;
void hw_usb_dcd_gsi_xfer_get(uint32_t n, hw_usb_dcd_gsi_xfer *out);

typedef struct hw_usb_dcd_info {
  int vbus;         /* the host's VBUS */
  int run_stop;     /* DCTL.RUN_STOP */
  int on_bus;       /* the host sees the device */
  uint32_t link;    /* HW_USB_LINK_* */
  uint32_t speed;   /* DSTS.CONNECTSPD of a connection: HW_USB_SPEED_* */
  uint32_t address; /* DCFG.DEVADDR */
  int phy_l2;       /* the PHY is in L2 */
  uint32_t events_dropped;
  uint32_t commands; /* endpoint commands issued since power-on */
} hw_usb_dcd_info;
void hw_usb_dcd_get_info(hw_usb_dcd_info *out);

#ifdef __cplusplus
}
#endif
#endif
