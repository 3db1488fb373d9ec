/*
 * Serial data bridge: joins a physical serial port of the module (UART1,
 * a USB modem port or a virtual serial device) to one of the modem's data
 * ports, so that a host's traffic reaches the modem unchanged. It is the
 * service behind port-map service 8: the port map's open and close
 * callbacks post commands; the task "ryx_bridge_task" does all the work.
 *
 * Records 0..4 and their modem data ports: 0 -> 0x401, 1 -> 0x415,
 * 2 -> 0x40B, 3 -> 0x40C, 4 -> 0x40D. Both transmit queues are watermark
 * queues (low 1,024, high 6,144 bytes, do-not-exceed from
 * "/datatx/ryx_bridge_dne_wm_config", default 30,720); each side's marks
 * throttle the other side's inbound flow.
 *
 * The AT engine's forwarding reaches the modem this way too: the port map
 * gives the five virtual serial devices (0x1C00..0x1C04) to service 8 at
 * start-up, so device n is the physical side of record n and the engine
 * talks through the device's other end. The bridge tells the devices
 * which modem data port each device's record joins (m2m_vsd_set_bridge).
 *
 * Commands are 28-byte records from the default heap; commands 10 and 11
 * (the physical side's watermarks) overtake plain commands.
 *
 * The same task runs the data multiplexer (ds_mux.h) and its channels
 * (ryx_bridge_mux.cpp): its signal handlers, its command queue and the
 * bits it enables, waited for beside bit 0x1.
 *
 * Decisions:
 * - Who answers AT+CMUX: the side that owns the port's AT lines. On a port
 *   the AT engine serves (its AT ports) the engine's own multiplexer runs
 *   (core/buses/cmux). On a dial-up port, one the port map gives to this
 *   bridge, every line the host types goes to the modem unread: the modem
 *   answers AT+CMUX=0 with OK and the host's SABM for DLCI 0 starts this
 *   bridge's multiplexer (below). Nothing on the module parses the host's
 *   lines there, so a second owner could only guess.
 * - Dial-up ports: the AT engine keeps UART1 and the USB modem ports. UART2
 *   is an AT port only under port configuration 0; under 3, 8 and 13 (no AT
 *   instance there) the port map opens it for this bridge at start-up and
 *   it is a dial-up port on record 0 (modem port 0x401). Of the control
 *   lines it has the host's DTR alone (a GPIO on this board), reported
 *   through the port's DTR callback (SIO ioctl 6). Both the bridge and the
 *   multiplexer read DTR with SIO ioctl 12 on every kind of port: a UART's
 *   line state (ioctl 49) tells break, not DTR. A UART without a DTR wire
 *   reads as asserted.
 * - The file-programming boot (the boot loader's flag 04 06 24 19 with
 *   mode 0x10, 0x20, 0x21, 0x31, 0x41 or 0x51 in the always-on memory, the
 *   platform's identification bytes) has no data bridge: UART2 carries the
 *   programming log there. The task then runs no command; it answers the
 *   port map's opens with -1 and its closes with 0, so that the map is not
 *   left waiting for answers that never come.
 * - Records: a port takes the lowest free record from its first one:
 *   virtual device n from n, UART1 and UART2 from 0, the USB ports from 1
 *   (the devices find their records by search, not by number). In the
 *   default configuration the five virtual devices hold records 0..4, so a
 *   physical dial-up port (0x101, 0x201, 0x21B) finds no free record; its
 *   open is answered -1 and nothing else changes. Where UART2 is a dial-up
 *   port it opens first (the port map opens by device number) and holds
 *   record 0; virtual devices 0..3 then hold records 1..4 (their AT
 *   instances keep forwarding, on the next record's modem port) and device
 *   4's open is answered -1.
 * - Multiplexer start: the host's SABM for DLCI 0 (F9 03 3F 01 1C F9) on
 *   record 0's physical stream while the multiplexer is idle makes it ready
 *   and posts command 25 with the bytes from that flag on (bytes before it
 *   still go to the modem; what the stream brings until command 25 runs is
 *   held for the multiplexer). Command 25 activates the multiplexer on that
 *   stream and hands it the bytes. The modem is told AT+CMUX=0 beforehand
 *   by the host and merely answers OK.
 * - Channel 0's modem port 0x40B ("DATA1") is also record 2's. While record
 *   2 holds it, channel 0 borrows record 2's modem stream for as long as
 *   the multiplexer is up: the modem's data there goes to channel 0, record
 *   2's own input is dropped and counted, record 2 keeps its line
 *   callbacks. At multiplexer-down the stream is record 2's again.
 * - The logical ports and the port map: the ports' registration adds
 *   devices 21..23 ("RDM_MUX_DEV_0".."RDM_MUX_DEV_2", ports 0x901..0x903)
 *   to the map. Each start offers them to the data service (the device
 *   marked usable, then rdm_assign_port; a busy map is retried every 100
 *   ms, ten times at most). This bridge is the data service's opener,
 *   registered at the multiplexer's first start (at start-up it would be
 *   asked to open the modem data channels the service is mapped to): its
 *   open of 0x901..0x903 answers 0 when the start has opened the channel's
 *   logical stream, -1 otherwise; a close answers 0 and leaves the stream
 *   to multiplexer-down. The map calls back from inside a refused request
 *   (busy): such a request keeps the retry its callback asked for, where a
 *   plain refusal would have cancelled it.
 * - While the multiplexer is up, record 0's modem data is dropped and
 *   counted (its host side carries frames) and record 0's DTR changes go to
 *   the multiplexer, which holds every channel while DTR is low.
 * - Channels 1 and 2 (ports 0x902, 0x903) get their logical ports but no
 *   modem port: what the host sends there is freed as it arrives, and the
 *   DLCIs otherwise work (SABM, DISC, MSC).
 * - A control frame unanswered after N2 retransmissions closes its channel
 *   (counted in closed_unanswered); DISC or CLD on DLCI 0 ends the
 *   multiplexer and record 0 bridges plainly again.
 */
#ifndef RYX_BRIDGE_H
#define RYX_BRIDGE_H

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "queue.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RYX_BRIDGE_RECORDS 5u
#define RYX_BRIDGE_NO_STREAM 0xFFFFu
#define RYX_BRIDGE_LOW_WM 1024u
#define RYX_BRIDGE_HIGH_WM 6144u
#define RYX_BRIDGE_HIGH_WM_CONTROL 2048u
#define RYX_BRIDGE_DNE_DEFAULT 30720u
/* Packets each bridge queue holds beyond which it drops (counted in the
 * queue's dropped_packets_by_count): the byte count alone would let a
 * side that never reads hold hundreds of mostly empty memory items. */
#define RYX_BRIDGE_DNE_PACKETS 16u
#define RYX_BRIDGE_DNE_FILE "/datatx/ryx_bridge_dne_wm_config"
#define RYX_BRIDGE_CMD_SIGNAL 0x1u
#define RYX_BRIDGE_MUX_SIGNALS 0x601Cu
#define RYX_BRIDGE_HANDLERS 16u

/* Command ids. */
#define RYX_BRIDGE_CMD_OPEN 0u
#define RYX_BRIDGE_CMD_CLOSE 1u
#define RYX_BRIDGE_CMD_MODEM_RX 2u
#define RYX_BRIDGE_CMD_PHYS_RX 3u
#define RYX_BRIDGE_CMD_MODEM_DTR 4u
#define RYX_BRIDGE_CMD_PHYS_DTR 5u
#define RYX_BRIDGE_CMD_MODEM_CD 6u
#define RYX_BRIDGE_CMD_MODEM_RI 7u
#define RYX_BRIDGE_CMD_MODEM_TX_LOW 8u
#define RYX_BRIDGE_CMD_MODEM_TX_HIGH 9u
#define RYX_BRIDGE_CMD_PHYS_TX_LOW 10u  /* priority */
#define RYX_BRIDGE_CMD_PHYS_TX_HIGH 11u /* priority */
/* Multiplexed channels (ryx_bridge_mux.cpp): 14 channel 0's modem data,
 * 15/16 its transmit queue's low and high marks, 17..19 a line of the
 * shared-memory side (DTR, carrier, ring) and 20..22 of the logical side,
 * 23 a logical port's close completion. */
#define RYX_BRIDGE_CMD_MUX_APP_RX 14u
#define RYX_BRIDGE_CMD_MUX_APP_LOW 15u
#define RYX_BRIDGE_CMD_MUX_APP_HIGH 16u
#define RYX_BRIDGE_CMD_MUX_APP_DTR 17u
#define RYX_BRIDGE_CMD_MUX_APP_CD 18u
#define RYX_BRIDGE_CMD_MUX_APP_RI 19u
#define RYX_BRIDGE_CMD_MUX_LOG_DTR 20u
#define RYX_BRIDGE_CMD_MUX_LOG_CD 21u
#define RYX_BRIDGE_CMD_MUX_LOG_RI 22u
#define RYX_BRIDGE_CMD_MUX_CLOSED 23u
#define RYX_BRIDGE_CMD_MUX_REGISTER 25u
#define RYX_BRIDGE_CMD_RTS_OFF 26u
#define RYX_BRIDGE_CMD_RTS_ON 27u
#define RYX_BRIDGE_CMD_MAX 28u

/* RTS forwarding: the host's RTS on a record's physical port, as its RTS
 * callback reports it, reaches the peripheral thread
 * "RYX_BRIDGE_PERIPHERAL_THREAD" (bit 2i asserted, 2i+1 not), which posts
 * command 27 (asserted) or 26 for record i. The command wakes the UART
 * (ioctl 45) and hands the state to the module API's UART forwarding
 * client, which installs itself here. */
#define RYX_BRIDGE_RTS_RECORDS 3u
#define RYX_BRIDGE_PERIPHERAL_PRIORITY 50u
#define RYX_BRIDGE_PERIPHERAL_STACK 2048u
typedef void (*ryx_bridge_rts_forward_fn)(uint32_t record, uint32_t asserted);
void ryx_bridge_set_rts_forwarder(ryx_bridge_rts_forward_fn fn);
/* Run in the bridge task when a record opens the first UART (0x0101), so
 * that the forwarding client exists before the host's first RTS change. */
typedef void (*ryx_bridge_rts_client_init_fn)(void);
void ryx_bridge_set_rts_client_init(ryx_bridge_rts_client_init_fn fn);
/* The RTS callback of record i (what the serial driver calls). */
void ryx_bridge_rts_changed(uint32_t record, uint32_t asserted);
/* RTS states handed to a forwarder since start (tests). */
uint32_t ryx_bridge_rts_forwarded(void);

/* Packets waiting for a transmit queue, oldest first, linked through their
 * queue links (cleared again before they are queued).
 *
 * Bound: RYX_BRIDGE_HOLD_LIMIT_BYTES and RYX_BRIDGE_HOLD_LIMIT_PACKETS. The
 * first packet held turns inbound flow off on the feeding side, so what
 * follows is only what that side had in flight then (the modem's granted
 * receive intents; the host's online data already written to the virtual
 * device, which leaves most of the device's pool unused). At the bound
 * inbound flow is off and stays off, and a packet that still comes is held
 * all the same: nothing is lost. It is counted in over_limit, with an
 * error message for the first, because a feeder that sends that much
 * after flow-off ignores it. */
#define RYX_BRIDGE_HOLD_LIMIT_BYTES 32768u
#define RYX_BRIDGE_HOLD_LIMIT_PACKETS 64u
typedef struct ryx_bridge_hold {
  dsm_item_type *head, *tail;
  uint32_t bytes, packets;
  uint32_t over_limit; /* packets held past the bound */
} ryx_bridge_hold;

typedef struct ryx_bridge_port {
  uint16_t modem_port;
  uint16_t modem_stream;
  dsm_watermark_type modem_tx_wm;
  q_type modem_tx_q;
  uint32_t open_param;
  uint16_t phys_port;
  uint16_t phys_stream;
  dsm_watermark_type phys_tx_wm;
  q_type phys_tx_q;
  /* Packets for a side whose transmit queue is at its packet or byte
   * limit: they wait here, in order, while inbound flow on the other side
   * is off, and go on when the queue falls to its low mark or runs empty.
   * Bounded by the other side's flow control (at most what was in flight
   * when it went off; see RYX_BRIDGE_HOLD_LIMIT_BYTES). */
  ryx_bridge_hold modem_hold;
  ryx_bridge_hold phys_hold;
  uint8_t control_mode;
  void (*on_clear)(uint32_t index);
  uint16_t vsd_stream;
} ryx_bridge_port;

/* Received data is carried in batches. A data command (2 or 3) holds a
 * chain of items; a further chain for the same record and direction joins
 * it while it is the last command queued and carries fewer than
 * RYX_BRIDGE_BATCH_BYTES, so the task takes many chains per wake-up while
 * data keeps its order against every other plain command of the record.
 * The task sends the chain's items on regrouped into packets of at most
 * RYX_BRIDGE_PACKET_BYTES (and no more than the transmit queue's byte
 * limit), in order; empty items are dropped. */
#define RYX_BRIDGE_BATCH_BYTES 16384u

/* The virtual devices' receive side (the host's online data towards the
 * modem) takes its items from the bridge's own pool of 1 KiB items, made
 * once at the first init and never freed: each hand-off from the device to
 * the bridge then carries eight times what a small item holds, and the
 * host's data does not compete with the small pool's other users. Only
 * while the do-not-exceed setting is at least RYX_BRIDGE_PACKET_BYTES (a
 * lower one keeps the device's small items, which its queues can take). Bound:
 * the pool; a device that finds it empty places no more (the AT engine
 * keeps the rest). */
#define RYX_BRIDGE_VSD_ITEM_BYTES 1024u
#define RYX_BRIDGE_VSD_ITEMS 48u
#define RYX_BRIDGE_PACKET_BYTES 4096u

typedef struct ryx_bridge_cmd {
  q_link_entry link;
  uint8_t id;
  uint32_t index;
  uint16_t port;
  dsm_item_type *packet;
  dsm_item_type *packet_tail; /* last item of packet; set on data commands only */
  uint32_t bytes;             /* bytes in packet (data commands) */
} ryx_bridge_cmd;

/* Start-up entries "ryx_bridge" (group 3 init) and "ryx_bridge_task". */
void ryx_bridge_init(void);
void ryx_bridge_task(uintptr_t arg);

ryx_bridge_cmd *ryx_bridge_cmd_alloc(void);
void ryx_bridge_cmd_put(ryx_bridge_cmd *cmd);
/* Queue order (ryx_bridge_cmdq.cpp): a priority command goes after the
 * priority commands at the head of q and before the first other one; any
 * other command goes last. */
void ryx_bridge_enqueue_prio_cmd(q_type *q, ryx_bridge_cmd *cmd);

/* Port id <-> application shared-memory port index (6..11); 0 otherwise. */
uint32_t ryx_bridge_app_smd_index(uint16_t port);
uint16_t ryx_bridge_app_smd_port(uint32_t index);

void ryx_bridge_set_vsd_stream(uint16_t port);
/* The phys_stream of the last record on the port, or null. */
uint16_t *ryx_bridge_find_phys_stream(uint16_t port);

/* The record table (tests and the virtual-serial-device driver). */
ryx_bridge_port *ryx_bridge_record(uint32_t index);
/* The do-not-exceed count in force. */
uint32_t ryx_bridge_dne_count(void);

/* ---- streams and queues of the control and logical-port bridges ---------- */
#define RYX_RMNET_CTL_PERIPHERAL_PORT 0x0307u
#define RYX_RMNET_CTL_MODEM_PORT 0x0432u
#define RYX_RMNET_CTL_LOW_WM 1024u
#define RYX_RMNET_CTL_HIGH_WM 4096u
#define RYX_RMNET_CTL_LIMIT 8192u
#define RYX_LOGICAL_INSTANCES 3u
#define RYX_LOGICAL_PORT_FIRST 0x0901u

void ryx_rmnet_ctl_port_open(uint16_t port);
void ryx_bridge_logical_ports_open(void);
void ryx_bridge_logical_port_open(uint32_t instance, uint16_t port);

/* Where the control bridge's callbacks post: (command, stream, packet).
 * The control bridge (ryx.h) sets it; until then packets are freed. */
typedef void (*ryx_rmnet_ctl_post_fn)(uint32_t cmd, int16_t stream, dsm_item_type *packet);
void ryx_rmnet_ctl_set_post(ryx_rmnet_ctl_post_fn fn);
/* Bridge events of the logical ports (0x11..0x16 with the instance). */
typedef void (*ryx_logical_event_fn)(uint32_t event, uint32_t instance);
void ryx_bridge_logical_set_event(ryx_logical_event_fn fn);

/* The control bridge's context: the host port 0x307 (periph_) and the
 * modem channel 0x432 (modem_), each with its stream id and transmit
 * queue. tx_wm_live: 0 host, 1 modem; set while that queue exists. The
 * rest is the control bridge's (ryx.h): the port mapper's client, the
 * modem side's state, the end points and the counters. */
typedef struct ryx_ctx {
  int16_t periph_stream;
  int16_t modem_stream;
  dsm_watermark_type periph_tx_wm;
  q_type periph_tx_q;
  dsm_watermark_type modem_tx_wm;
  q_type modem_tx_q;
  uint8_t tx_wm_live[2];
  uint8_t dpm_ready;
  uint32_t dpm_client;
  uint8_t modem_open;
  uint8_t modem_flow_off;
  uint8_t periph_ecm;       /* the host port runs in Ethernet mode: the access point's, not bridged */
  uint8_t periph_ep_type;
  uint32_t periph_ep_id;
  uint8_t saved_ep_type;
  uint32_t saved_ep_id;
  uint8_t host_ep_type;
  uint32_t host_ep_id;
  uint32_t drop_count;      /* host messages dropped: modem queue high, or command queue full */
  uint32_t short_count;     /* messages under the 13-byte header */
  uint32_t overlong_count;  /* messages whose header length passes the packet */
  uint32_t bad_count;       /* no marker byte, oversized, or refused by the rewriting */
  uint32_t to_modem;        /* messages sent on to the modem */
  uint32_t to_host;         /* messages sent on to the host */
  uint32_t ecm_count;       /* host messages on a port in Ethernet mode, not bridged */
} ryx_ctx;
typedef struct ryx_logical_state {
  int16_t modem_stream[RYX_LOGICAL_INSTANCES];
  int16_t logical_stream[RYX_LOGICAL_INSTANCES];
  dsm_watermark_type tx_wm[RYX_LOGICAL_INSTANCES], rx_wm[RYX_LOGICAL_INSTANCES];
  q_type tx_q[RYX_LOGICAL_INSTANCES], rx_q[RYX_LOGICAL_INSTANCES];
} ryx_logical_state;
ryx_ctx *ryx_rmnet_ctl_get_state(void);
/* Null until ryx_bridge_logical_state_create (the logical bridge's start). */
ryx_logical_state *ryx_bridge_logical_get_state(void);
ryx_logical_state *ryx_bridge_logical_state_create(void);

#ifdef __cplusplus
}
#endif
#endif
