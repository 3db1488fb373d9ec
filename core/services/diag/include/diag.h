/*
 * Diagnostic service: the outbound ring (diagbuf), request packets and
 * dispatch tables (diagpkt), log records, the diagnostic task and its port.
 * Multi-byte packet fields are little-endian; packets are the payload
 * between the transport's framing.
 */
#ifndef DIAG_H
#define DIAG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- outbound ring ------------------------------------------------------- */
#define DIAGBUF_SIZE 65536u
#define DIAGBUF_MAX_ALLOC 6176u
#define DIAGBUF_KIND_LOG 1u
#define DIAGBUF_KIND_MSG 2u

void diagbuf_init(void);
void *diagbuf_alloc(uint32_t length, uint32_t nice, uint32_t kind, uint8_t chain_role,
                    uint8_t chain_flag);
void *diagbuf_alloc_code(uint8_t code, uint32_t length, uint32_t nice, uint32_t kind,
                         uint8_t chain_role, uint8_t chain_flag);
void diagbuf_commit(void *payload);
/* Two-record chain (code 0x10, chain 1): a head {0x10, 0x01, u16 1, u32
 * chain parameter} and a body of length bytes, allocated together; returns
 * the body. The drain sends the pair as one packet, the head turned into
 * the identifier prefix {0x98, 1, u16 1, u32 parameter}. Chain 0 is a plain
 * diagbuf_alloc_code. */
void *diagbuf_alloc_chain(uint8_t code, uint32_t length, uint32_t nice, uint32_t kind,
                          uint8_t chain_role, uint8_t chain, uint32_t chain_param, uint8_t stream_mask);
void diagbuf_shorten(void *payload, uint32_t new_length);
/* Discards an allocated log record (log pointer as from log_alloc) in place
 * of committing it; the drain skips it. */
void diagbuf_free_log(void *log);
/* Drain into the port; 0 ring empty, 1 more to send, 2 could not go on. */
int diagbuf_drain(uint32_t stop_mask);
void diagbuf_set_commit_threshold(uint32_t bytes);
/* The drain pauses sleep_ms (on the task's signal DIAG_TX_SLEEP_SIG) after
 * every byte_threshold bytes it hands to the port; 0 for either: no pause.
 * Initially 16,384 bytes and 10 ms; the buffering modes set their own. */
void diagbuf_set_tx_sleep(uint64_t byte_threshold, uint32_t sleep_ms);
/* Termination callback of start-up group 7 (registered by diagbuf_init):
 * every commit drains from now on, a drain is requested and the modem
 * path's flush (set with diagbuf_shutdown_fwd_set) hands over what it
 * holds. */
void diagbuf_shutdown(void);
void diagbuf_shutdown_fwd_set(void (*flush)(void));
/* A drain hook turns a record of its command (first byte) into the packet
 * that leaves: it writes that packet to out and returns its length, 0 to
 * drop the record. Six slots; a second hook for a command replaces the
 * first; a null hook or a seventh command is ignored. Hooks run on the
 * diagnostic task. */
typedef uint32_t (*diag_drain_hook_fn)(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size);
/* A hook's answer: the record leaves as it is. */
#define DIAG_DRAIN_HOOK_PASS 0xFFFFFFFFu
void diagbuf_register_outbound_pkt_handler(uint8_t cmd, diag_drain_hook_fn fn);
/* Counters: log drops, message drops, log allocations, message allocations. */
void diagbuf_counters(uint32_t out[4]);
void diagbuf_reset_log_counters(void);
void diagbuf_reset_msg_counters(void);
uint32_t diagbuf_used(void);

/* ---- packets and dispatch ------------------------------------------------ */
#define DIAG_SUBSYS_CMD_F 0x4Bu
#define DIAG_SUBSYS_CMD_VER_2_F 0x80u
#define DIAG_BAD_CMD_F 0x13u
#define DIAG_BAD_PARM_F 0x14u
#define DIAG_BAD_LEN_F 0x15u
#define DIAGPKT_NO_SUBSYS 0xFFu
#define DIAGPKT_MAX_RSP 8162u
#define DIAG_SUBSYS_DIAG_SERV 18u

typedef void *(*diagpkt_handler)(void *req, uint16_t len);
typedef void (*diagpkt_rsp_cb)(const void *rsp, uint32_t len, void *param);

typedef struct diagpkt_user_table_entry_type {
  uint16_t cmd_code_lo;
  uint16_t cmd_code_hi;
  diagpkt_handler func_ptr;
  uintptr_t second; /* module tables: the notify function */
} diagpkt_user_table_entry_type;

typedef struct diagpkt_user_table_type {
  uint16_t delay_flag;
  uint16_t cmd_code;  /* 0xFF plain and 0x4B tables, 0x80 second version */
  uint16_t subsysid;  /* 0xFF for plain commands */
  uint16_t count;
  uint16_t proc_id;   /* 1 here, 2 here and the modem, 0xFF turned into 1 */
  int32_t module_slot;
  const diagpkt_user_table_entry_type *user_table;
} diagpkt_user_table_type;

void diagpkt_tbl_register(diagpkt_user_table_type *tbl);
void diagpkt_tbl_insert(const diagpkt_user_table_type *tbl);
/* Takes a table out of the dispatch list (application-module tables). */
void diagpkt_tbl_remove(const diagpkt_user_table_type *tbl);
void *diagpkt_alloc(uint8_t code, uint32_t length);
void *diagpkt_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length);
void *diagpkt_alloc_text(uint8_t code, const void *req, uint32_t length);
void diagpkt_rsp_commit(void *body);
void diagpkt_shorten(void *body, uint32_t length);
uint8_t diagpkt_get_cmd_code(const void *pkt);
uint8_t diagpkt_subsys_get_id(const void *pkt);
uint16_t diagpkt_subsys_get_cmd_code(const void *pkt);
void diagpkt_dispatch(void *req, uint16_t len, diagpkt_rsp_cb cb, void *param, int trusted);
/* Where requests no local table holds go (the modem path): the function
 * answers 0 when it took the request, else the dispatcher answers "bad
 * command". Null forwards nothing. */
typedef int (*diagpkt_forward_fn)(const void *req, uint16_t len);
void diagpkt_forward_set(diagpkt_forward_fn fn);
/* A handler that serves only some forms of its command hands the others on
 * the same way: 0 when the forward took the request, -1 without one. */
int diagpkt_forward(const void *req, uint16_t len);

/* Second-version subsystem responses (0x80): {0x80, subsystem id, u16 code,
 * u32 status, u16 delayed-response id, u16 response count, data}. */
#define DIAGPKT_V2_HDR_SIZE 12u
#define DIAGPKT_MAX_DELAYED_RSP 6176u
void *diagpkt_subsys_alloc_v2(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length);
/* Any task: a delayed response with the given id and response count 1. */
void *diagpkt_subsys_alloc_v2_delay(uint8_t subsys_id, uint16_t subsys_cmd, uint16_t delay_id,
                                    uint32_t length);
uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *pkt);
void diagpkt_subsys_set_rsp_cnt(void *pkt, uint16_t count);
void diagpkt_delay_commit(void *body);
/* Takes the next committed delayed response (the task sends and frees it). */
void *diagpkt_delay_take(uint32_t *len);
void diagpkt_delay_free(void *body);
/* Delayed-response id: the next one (1, 2, ...; with the wrap flag set
 * 0xFFFF is followed by 1, else it stays 0xFFFF). */
uint16_t diagpkt_next_delayed_rsp_id(void);
void diagpkt_set_delayed_rsp_wrap(uint16_t wrap);
/* The wrap switch; *wraps the wraps counted so far. */
uint16_t diagpkt_delayed_rsp_wrap(uint32_t *wraps);
/* Counters: delayed allocations, delayed allocations refused. */
void diagpkt_delay_counters(uint32_t out[2]);
/* Registration report of the local tables (set 1) or of the modem's
 * (set 0), sent as numbered delayed responses of subsystem 18 code 0x206. */
uint8_t diagpkt_table_count(uint8_t set);
void diagpkt_registration_report(uint8_t set, uint16_t delay_id);
/* Takes the next committed response (caller sends it, then frees it). */
void *diagpkt_rsp_take(uint32_t *len, diagpkt_rsp_cb *cb, void **param);
void diagpkt_rsp_free(void *body);
uint32_t diagpkt_rsp_refused(void);
/* Response packets refused (too long) and allocated. */
void diagpkt_rsp_counters(uint32_t out[2]);
void diagpkt_rsp_counters_reset(void);

/* ---- log records --------------------------------------------------------- */
#define LOG_HDR_SIZE 12u
void *log_alloc(uint16_t code, uint32_t length);
/* Version 0: a plain record; version 1: the record rides behind the
 * identifier prefix carrying *param; other versions give nothing. */
void *log_alloc_ext(uint16_t code, uint32_t length, uint32_t version, const uint32_t *param);
/* Commits a log record (and the head of its chain for an extended one). */
void log_commit(void *log);
/* The header fields of a record: length (header included), code, time
 * stamp (diag_time_stamp's form). */
void log_set_length(void *log, uint16_t length);
void log_set_code(void *log, uint16_t code);
void log_set_timestamp(void *log, uint64_t time_stamp);
/* An allocated record made shorter (its length fields), the tail given back
 * to the ring unless the record lies in the ring's wrap area. A length not
 * below the record's, or not above its header, changes nothing. */
void log_shorten(void *log, uint32_t length);
/* Copies a whole record built elsewhere (its header's length) into a new
 * one and commits it; 1 when it went in, 0 when masked off, out of the
 * length limits or no room. The _ext form takes log_alloc_ext's version and
 * parameter. */
int log_submit(const void *log);
int log_submit_ext(const void *log, uint32_t version, const uint32_t *param);
int log_status(uint16_t code);
/* log_status, with the code's equipment id into *equip_id when given. */
int log_status_ext(uint16_t code, uint8_t *equip_id);
/* Turns every log code on or off (code -1) or one code, in the preset's
 * mask (preset 0: every preset) of stream 1 (stream 0: of both streams);
 * what producers test follows. */
int log_mask_set(int32_t code, int on, uint8_t stream, uint8_t preset);
/* The 689-byte log mask of a stream (1, 2) and preset; null for others. */
const uint8_t *log_mask_block(uint8_t stream, uint8_t preset);
/* The mask record (what the tool sent, up to 4,000 items per equipment). */
void log_record_mask_set(int32_t code, int on);
/* Every code off, logging on (state 1), the drain hook registered. */
void log_init(void);
/* 0 off, 1 on, 2 a stop is pending (logging goes on), 3 a stop is pending
 * (logging ends): once the last record committed when the stop was marked
 * has left, the state becomes 1 (from 2) or 0 (from 3) and every bit is
 * cleared. */
void log_service_set_state(uint8_t state);
uint8_t log_service_state(void);
/* Marks the stop while the state is 1 and a record was committed. */
void log_mark_stop(int end_logging);
/* The last item of an equipment id as the tool is told it (0x73 op 1,
 * subsystem 18 0x20B): the image's own, raised by the modem's report of
 * its items; the masks keep the image's own. */
uint32_t log_equip_last_item(uint32_t equip_id);
void log_equip_last_item_raise(uint32_t equip_id, uint32_t last_item);
/* Log equipment ids 0..15: the mask of one ((last item / 8) + 1 bytes, bit
 * i of byte i / 8 for item i), with its last item; null for an id beyond
 * the table or one with no items. */
#define LOG_EQUIP_IDS 16u
const uint8_t *log_mask_equip(uint8_t equip_id, uint32_t *last_item);

/* ---- events -------------------------------------------------------------- */
#define EVENT_MASK_BYTES 405u
#define EVENT_CFG_MASK_BYTES 500u
#define EVENT_LAST_ID 3234u
#define EVENT_EXT_PREFIX_CODE 0x98u
/* Event ids reported by the firmware's services. */
#define EVENT_EFS_FORMATTED_AFTER_DAMAGE 3100u /* the mount erased a damaged file system */
/* Events go out while reporting is on and the id's mask bit is set. */
void event_report(uint16_t id);
void event_report_payload(uint16_t id, uint8_t length, const void *payload);
/* Version 1 sends the event behind the identifier prefix {0x98, 1, u16 1,
 * u32 *param}; version 0 is the plain report; anything else (or version 1
 * without param) reports nothing. 1 when the event was recorded. */
int event_report_ext(uint16_t id, uint32_t version, const uint32_t *param);
int event_report_payload_ext(uint16_t id, uint8_t length, const void *payload, uint32_t version,
                             const uint32_t *param);
int event_is_enabled(uint16_t id);
/* The largest event id the modem knows (its report; 0 until then). */
void event_set_largest_id(uint16_t id);
uint16_t event_largest_id(void);
void event_enable_reporting(uint8_t value, uint8_t mask);
int event_reporting_enabled(void);
/* Event masks of stream 1 / preset 1 (selector 1 by stream, 2 by preset;
 * id 1). Copies min(id count, 8 * byte count) bits; mode becomes 3. */
void event_mask_set(uint8_t selector, uint8_t id, uint16_t id_count, uint32_t byte_count,
                    const uint8_t *bits);
/* Fills the current mask and its configuration with value (0 or 0xFF). */
void event_mask_set_all(uint8_t value, uint8_t preset);
/* event_mask_set_all, then the mask change is scheduled for the diagnostic core. */
void event_set_all(uint8_t enable, uint8_t preset);
/* Event configuration of a preset (1): mode 1 off, 2 on, 3 by mask. */
typedef struct event_mask_config_type {
  uint8_t mode;
  uint16_t stored_ids;
  uint32_t stored_bytes;
  uint8_t stored[EVENT_CFG_MASK_BYTES];
} event_mask_config_type;
const event_mask_config_type *event_mask_config(uint8_t preset);
const uint8_t *event_mask_current(void);
/* Subsystem 18 command 0x60: event masks by stream or preset. */
void *diag_event_mask_preset_cmd(void *req, uint16_t len);
/* A mask of kind 0 events, 1 logs, 2 messages changed: after 60 ms the
 * start-up event "diag:event_mask_change" (log, msg) is signalled. */
void diagcomm_ctrl_schedule_mask_update(uint8_t kind);
/* A report of the modem's control channel (on the diagnostic task): type
 * 12 its number of presets {u8}; with a u32 version 1 first, 22 its largest
 * event id {u16}, 23 its log equipment ids {u8 count, 3 bytes, u32 n, n x
 * {u32 id, u32 last item}} (more than 15 ids stop the system), 24 and 25
 * its message subsystem-id ranges {u32 n, n x {u16 first, u16 last[, u32
 * build mask per id]}}. Other types are ignored. */
void diag_ctrl_report(uint32_t type, const uint8_t *payload, uint32_t len);
/* Called (on the diagnostic task) with the same kind whenever a mask
 * changes, for the modem path to push it; null: no one is told. */
typedef void (*diag_mask_listener_fn)(uint8_t kind);
void diag_mask_listener_set(diag_mask_listener_fn fn);
/* Event records dropped and allocated. */
void event_counters(uint32_t out[2]);
void event_counters_reset(void);
/* The event service. Reports are queued in records of the diagnostic heap
 * (also while the port's stream bit is clear: the drain discards them) and
 * drained by the diagnostic task into report packets {0x60, u16 length,
 * events}, or {0x98, version, u16 1, u32 parameter, 0x60, u16 length,
 * events} for extended ones. An event is {u16 id word, 8-byte time stamp
 * or (bit 15 of the id word) bits 8-23 of it, [u8 length], payload}; the
 * id word's bits 13-14 hold a payload length of 0..2, or 3 with the length
 * byte present. A full heap drops reports; event 0 with the u32 drop count
 * and the first drop's time precedes the next report that fits. */
void event_init(void);
/* Stream bits (bits 0 and 1 of mask) take value's bits. No bit left set:
 * what is queued is sent (and so discarded) now; else the queue's
 * threshold is checked. */
void event_control(uint8_t value, uint8_t mask);
/* Queue threshold in bytes, most events and bytes per packet. */
void event_config(uint32_t threshold, uint32_t max_events, uint32_t max_bytes);
/* Time a queue below the threshold waits before it is sent; 0: no wait
 * timer (the queue waits for its threshold). */
void event_set_stale_time(uint32_t ms);
/* The diagnostic task's side: packets of the queue up to its end marker
 * into the outbound ring; the number of packets built. */
int event_drain(void);
void event_stale_expired(void);
void event_q_check(void);
void event_q_send_now(void);
/* Stream bit 0 goes off once the last queued event has been sent. */
void event_q_mark_disable(void);
uint32_t event_get_alloc_count(void);
uint32_t event_get_drop_count(void);
void event_reset_counts(void);

/* ---- diagnostic heap: event records; interrupt-safe; null when full ----- */
void *diag_heap_malloc(uint32_t size);
void diag_heap_free(void *p);

/* ---- sleep vote of the diagnostic clients ---------------------------------
 * Each client holds (busy) or releases the core's vote against sleep. The
 * vote is requested while voting is on (streaming mode), a tool has sent a
 * request and some client holds it. Returns the vote: 1 released, 2
 * requested. Each change of the vote goes to the sink (1 requested, 0
 * released), which the image sets to hold "/core/cpu/vdd" as the client
 * "DIAG_NPA_CLIENT"; the sink runs on the voting client's thread. */
#define DIAG_SLEEP_CLIENT_EVENT 1u
#define DIAG_SLEEP_CLIENT_LOG 2u
#define DIAG_SLEEP_CLIENT_MSG 3u
uint8_t diag_sleep_vote(uint8_t client, uint8_t release);
void diag_sleep_voting_set(uint8_t on);
/* Bit per client that holds the vote. */
uint8_t diag_sleep_votes_held(void);
typedef void (*diag_sleep_vote_sink_fn)(uint8_t requested);
void diag_set_sleep_vote_sink(diag_sleep_vote_sink_fn sink);

/* ---- diagnostic time stamp: counter time in the tool's 1.25 ms units in
 * bits 16-63, sub-unit chips in bits 0-15 ---------------------------------- */
uint64_t diag_time_stamp(void);

/* ---- task ---------------------------------------------------------------- */
#define DIAG_DOG_RPT_SIG 0x1u
#define DIAG_RX_SIG 0x2u
#define DIAG_COMM_CLOSE_SIG 0x8u
#define DIAG_EVENT_TIMER_SIG 0x10u
#define DIAG_DELAY_RSP_SIG 0x40u
#define DIAG_TX_SIG 0x80u
#define DIAG_TX_SLEEP_SIG 0x100u
#define DIAG_RSP_SIG 0x200u
#define DIAG_PORT_OPEN_SIG 0x800u
#define DIAG_PORT_CLOSE_SIG 0x1000u
#define DIAG_TX_FLUSHED_SIG 0x4000u /* the driver's transmit queue is flushed */
#define DIAG_INT_SIG 0x20000u
/* Internal signals (diag_set_internal_sigs). */
#define DIAG_INT_FEATURE_MASK_SIG 0x4u
#define DIAG_INT_REG_REPORT_SIG 0x8u
#define DIAG_INT_MASK_NOTIFY_SIG 0x400u
#define DIAG_INT_FLUSH_SIG 0x8000u
#define DIAG_INT_PERIODIC_SIG 0x200u
#define DIAG_TASK_STACK_BYTES 16384u
#define DIAG_RX_BUF_SIZE 16384u

void diag_task(uintptr_t arg);
/* The task is a watchdog client (60 s): it reports at every wake-up and,
 * while busy, on its report timer's signal DIAG_DOG_RPT_SIG; this reports
 * and restarts the timer. The drain calls it when that signal is pending.
 * On the diagnostic task only (anywhere else it does nothing). */
void diag_kick_watchdog(void);
/* Raises task signals (any task or interrupt); ignored before the task runs. */
void diag_set_sigs(uint32_t sigs);
uint32_t diag_set_internal_sigs(uint32_t bits);
void diag_clear_internal_sigs(uint32_t bits);
uint32_t diag_get_internal_sigs(void);
/* 1 when the caller is the diagnostic task. */
int diag_is_diag_task(void);
/* Bit 0: a request came from the tool since start-up. */
uint32_t diag_request_received(void);
void diag_idle_processing_register(void (*cb)(void *), void *param);
/* Three status words: state word, request-received word, active. */
void diag_task_status(uint32_t out[3]);
/* Drop-rate alarm: event 0xA3A once the share of dropped records reaches
 * threshold percent and has grown by step since the last report. */
void diag_drop_alarm_set(uint8_t threshold, uint8_t step);
int diag_is_active(void);
/* Mask presets: the message, log and event masks exist once per preset
 * (ids 1..DIAG_PRESETS), and the current preset's blocks are the ones
 * senders test. The log masks exist for two streams: stream 1 (the tool's
 * port, what log_status tests) and stream 2, kept beside it. */
#define DIAG_PRESETS 1u
#define DIAG_LOG_STREAMS 2u
uint8_t diag_current_preset(void);
/* The preset switch: 0 accepted, 1 refused. Ids 1..DIAG_PRESETS; a peer
 * (the modem path's ops, below) that is connected bounds the ids by the
 * number of presets it reported when it speaks presets, and by 1 when it
 * does not; a bound of 0 forces preset 1 and still refuses. The peer is
 * told the preset that is current afterwards. */
int diag_set_preset(uint8_t id);
typedef struct diag_preset_peer_ops {
  int (*connected)(void);             /* the control connection is up */
  int (*speaks_presets)(void);        /* the peer advertises the preset feature */
  void (*switched)(uint8_t preset);   /* tells the peer (control message 13) */
} diag_preset_peer_ops;
void diag_preset_peer_set(const diag_preset_peer_ops *ops);
/* The number of presets the modem reported (control message 12; 1 until then). */
uint8_t diag_peer_presets(void);

/* ---- transport ------------------------------------------------------------ */
/* The transport under the task. By default the serial carrier: the serial
 * port that the port map assigns to RDM_DIAG_SRVC (the USB diagnostic
 * function, port 0x0202, unless the map moves the service), opened through
 * the serial I/O service when the map calls the service's open function.
 * Tests may put another carrier in its place before the image boots.
 * Received bytes are handed to the callback (driver context); transmit
 * takes whole frames; flush sends a partly filled transmit item (may be
 * null); flush_tx (may be null) asks the driver to send what it has queued
 * and waits at most ms for it, on the diagnostic task. */
typedef void (*diagcomm_rx_cb)(const uint8_t *data, uint32_t len);
typedef struct diagcomm_port_ops {
  int (*open)(diagcomm_rx_cb rx);
  /* Returns the bytes taken. */
  uint32_t (*transmit)(const uint8_t *data, uint32_t len);
  uint32_t (*tx_room)(void);
  int (*connected)(void);
  void (*close)(void);
  void (*flush)(void);
  void (*flush_tx)(uint32_t ms);
} diagcomm_port_ops;
/* Replaces the carrier (tests); null restores the serial carrier. */
void diagcomm_port_set(const diagcomm_port_ops *ops);
const diagcomm_port_ops *diagcomm_port_serial(void);
int diagcomm_sio_data_is_open(void);
/* The port map's calls: the service's port was assigned (opened by the
 * task on signal 0x800) or is taken away (closed on 0x1000). */
void diagcomm_sio_port_assigned(uint16_t port_id);
void diagcomm_sio_close_request(void);
/* 0 while the tool transmit pool has stopped the flow. */
int diagcomm_sio_flow_allowed(void);
/* The tool's port for tasks other than the diagnostic task (the modem
 * forwarding path). Frames go whole, under the port's transmit lock, so
 * they never interleave with the task's own: 1 when the frame was taken
 * (or there is no port to take it), 0 when the port has no room now. */
int diag_tool_tx(const uint8_t *frame, uint32_t len);
/* Hands a partly filled transmit item to the port. */
void diag_tool_tx_flush(void);
/* 1 while the port is open, a tool is connected and the flow allowed. */
int diag_tool_tx_ready(void);
/* Reading from the modem stopped: counts it on the modem side and reports
 * event 2618 with the drop and flow counters. */
void diagcomm_smd_flow_off_report(void);

/* ---- file programming on the diagnostic port ------------------------------
 * Installed only when the boot loader's programming flag asks for it. Until
 * the first valid request, eleven reads that are each the single byte 0x55
 * switch the port to the protocol: start runs once on the diagnostic task,
 * and from then on every received byte goes to rx (on the diagnostic task)
 * instead of the packet decoder. Null: the port never switches. */
typedef struct diag_xfp_port_ops {
  void (*start)(void);
  void (*rx)(const uint8_t *data, uint32_t len);
} diag_xfp_port_ops;
void diag_xfp_port_set(const diag_xfp_port_ops *ops);
/* 1 once the port speaks the programming protocol. */
int diag_xfp_port_active(void);
/* The protocol's UART transport: a whole frame is held for the protocol.
 * diag_rx_notify wakes the diagnostic task, which calls the frame hook
 * once per notification (the diagnostic port keeps serving the tool). */
void diag_xfp_frame_hook_set(void (*frame)(void));
void diag_rx_notify(void);

/* ---- framing (HDLC-like, RFC 1662 check sequence) ------------------------ */
#define DIAG_HDLC_FLAG 0x7Eu
#define DIAG_HDLC_ESC 0x7Du
#define DIAG_HDLC_ESC_XOR 0x20u
#define DIAG_HDLC_GOOD_FCS 0x0F47u
/* Appends the framed form of payload to out (escapes, check bytes, flag);
 * returns bytes written or 0 when out is too small. */
uint32_t diag_hdlc_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size);
/* Worst-case framed size of len payload bytes. */
uint32_t diag_hdlc_bound(uint32_t len);

typedef struct diag_hdlc_decode_type {
  const uint8_t *src_ptr;
  uint32_t src_idx;
  uint32_t src_size;
  uint8_t *dest_ptr;
  uint32_t dest_idx;
  uint32_t dest_size;
  uint8_t escaping;
} diag_hdlc_decode_type;
int diag_hdlc_decode(diag_hdlc_decode_type *d);
int diag_unframe_pkt(diag_hdlc_decode_type *d);
uint32_t diag_bad_frames(void);

/* Header framing, used once the tool has switched HDLC off:
 * {0x7E, 0x01, u16 payload length, payload, 0x7E}. */
#define DIAG_HDR_FRAME_VERSION 0x01u
#define DIAG_HDR_FRAME_OVERHEAD 5u
int diag_hdr_frame_decode(diag_hdlc_decode_type *d, uint8_t *continues);
/* Frames a record as the tool expects it now: HDLC, or header framing once
 * the HDLC-disable response has gone out; 0 when out is too small. */
uint32_t diag_frame_encode(const uint8_t *payload, uint32_t len, uint8_t *out, uint32_t out_size);
/* Arms the switch: the HDLC-disable command's own response is still
 * HDLC-framed, everything after it header-framed. */
void diag_hdlc_disable_watch(void);
/* 1 while header framing is in use. */
int diag_hdlc_disabled(void);
/* Back to HDLC framing (the tool went away, or header framing broke down). */
void diag_hdlc_restore(void);

/* ---- stored request files ------------------------------------------------ */
int diag_replay_step(uint8_t *buf, uint32_t size);
void diag_save_event_config(const uint8_t *req, uint32_t len);

/* ---- F3 trace ------------------------------------------------------------- */
#define F3_TRACE_BUF_SIZE 65536u
#define F3_TRACE_MARKER 0xA55A6BB6u
void diag_f3_trace_set(uint8_t control, uint8_t detail);
void diag_f3_trace_devcfg(void);
void diag_f3_trace_nvcfg(void);
void diag_f3_trace(void);
void f3_trace_save(const void *msg, const uint32_t *args, uint32_t nargs, const void *time_source,
                   uint32_t kind, uint32_t extended, const uint32_t *ext_id, uint32_t arg_width);
/* Snapshot for tests and dumps. */
const uint8_t *f3_trace_buffer(uint32_t *write_offset, uint8_t *wrapped);
uint32_t f3_trace_save_mask(void);
uint32_t f3_trace_settings_source(void);

/* ---- configuration item groups --------------------------------------------
 * Settings of the error handler as item files "/nv/item_files/dnt/<group>/
 * <item>", one group (index 0). Registration makes sure a list file
 * "/nv/item_files/conf/dnt_err<n>.conf" naming each item path exists, so
 * backup tools find the items. */
typedef struct dnt_nv_item {
  char name[60];
  uint32_t length; /* bytes of the item's value */
  uint32_t reserved;
} dnt_nv_item;
#define DNT_NV_PATH_SIZE 120u
/* 1 on success; 0 for a group index other than 0, a null table, first above
 * last, or a list file that could not be written. */
int dnt_nv_register(uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                    const char *group_name);
/* 0 read, 1 the item file could not be read, 3 no group holds the number or
 * the length differs from the item's. */
int dnt_nv_read(uint32_t item, uint32_t length, void *out);
/* Writes the one default byte when the item cannot be read: 1, or 0 for a
 * null table or a failed write. */
int dnt_nv_write_default(uint32_t index, const dnt_nv_item *items, const char *group_name,
                         uint8_t byte);
/* The item path; 0 when it does not fit. */
int dnt_nv_item_path(char *buf, uint32_t size, const char *item, const char *group_name);

/* The F3 trace settings, the same way: items "/nv/item_files/f3_trace/
 * <group>/<item>", list files "/nv/item_files/conf/f3_trace<n>.conf" whose
 * item path ends with "\n". f3_trace_control_register enters the group
 * "config": items 0 "f3_trace_control", 1 "f3_trace_detail", 2
 * "f3_trace_max_files", one byte each. Results as for the dnt_nv_ forms;
 * f3_trace_nv_read_failed is 1 unless the read gave 0. */
#define F3_TRACE_ITEM_CONTROL 0u
#define F3_TRACE_ITEM_DETAIL 1u
#define F3_TRACE_ITEM_MAX_FILES 2u
int f3_trace_nv_register(uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                         const char *group_name);
void f3_trace_control_register(void);
int f3_trace_nv_read(uint32_t item, uint32_t length, void *out);
int f3_trace_nv_read_failed(uint32_t item, uint32_t length, void *out);
/* line_end nonzero appends "\n"; 0 when the path does not fit. */
int f3_trace_nv_item_path(char *buf, uint32_t size, const char *item, const char *group_name, int line_end);

/* ---- version, build and reset commands -----------------------------------
 * version_tables_register (the service's start-up) enters the plain
 * commands 0x00 (version information), 0x3A (download-mode restart), 0x7C
 * (extended build id) and subsystem 50 code 6 (chip identification). */
void version_tables_register(void);
/* The hardware information of the chip-information driver: the 16-bit
 * hardware identifier, the 8-bit revision and revision << 28 | identifier
 * << 12. 0, or -1 (the record untouched) without the driver. */
typedef struct diag_hw_info {
  uint16_t hw_id;
  uint8_t hw_rev;
  uint32_t raw;
} diag_hw_info;
int32_t diag_get_chip_info(diag_hw_info *out);

/* ---- start-up entries ---------------------------------------------------- */
/* The service's own dispatch tables (subsystem 18 and the mask commands). */
void diagdiag_tbl_init(void);
/* Called with 1 when the first stress task starts and 0 when the last one
 * ends (null: nothing). A stress flood spins without giving the processor
 * up, so the image composition hands the watchdog's pause here: the dog
 * neither pets nor bites while a flood runs. */
void diagdiag_set_stress_pause(void (*pause)(int paused));
/* The stress test's power vote: 1 when the first stress task starts, 0
 * when the last one ends (null: nothing). The image sets it to hold
 * "/core/cpu/vdd" as the client "DIAGTEST_NPA_CLIENT"; it runs on the
 * starting or ending task's thread. */
void diagdiag_set_stress_vote(diag_sleep_vote_sink_fn vote);

#ifdef __cplusplus
}
#endif
#endif
