// Private links between the files of the diagnostic service.
#pragma once

#include <cstdint>

#include "diag.h"
#include "msg.h"

namespace diag_internal {

void diagbuf_cs_init();
// Asks for the periodic drain (commits below the threshold).
void diagbuf_periodic_notify();
// Frames go to the port whole; false when the port cannot take them now.
bool port_send(const uint8_t *frame, uint32_t len);
// The drain stopped on flow control: the task retries shortly.
void flow_blocked();
// On the diagnostic task: waits at most ms for sig (the transmit sleep's
// DIAG_TX_SLEEP_SIG, the driver's DIAG_TX_FLUSHED_SIG), then clears it;
// true when sig came (ms 0: only clears it).
bool task_wait(uint32_t sig, uint32_t ms);
// The diagnostic task's pending signals (drain stop test).
uint32_t pending_sigs();
// Event reporting switch and the masks' reset when the tool goes away.
void masks_reset_all();
// Hashed-message class enable bits follow the runtime masks.
void msg_hash_classes_update();
// The rows of one SSID follow its new mask (stream 1, the current preset).
void msg_hash_table_update(uint16_t ssid, uint32_t mask, uint8_t stream, uint8_t preset);
// Transport: the serial carrier, its set-up and counters.
const diagcomm_port_ops *sio_ops();
void diagcomm_sio_init();
uint16_t sio_port_id();
void transport_counters(uint32_t out[2]);
void transport_counters_reset();
// The tool's line came up or went down.
void connection_changed(int connected);
// DTR dropped: the next tool starts with HDLC framing.
void framing_reset();
// The task's current drop percentage of records.
uint8_t drop_percentage();
// Internal signal 0x8: builds the pending registration report.
void registration_report_run();
// Commits the head of the chain whose body this is (log records).
void diagbuf_commit_chain_head(void *body_payload);
// Sets a reserved record's stream mask (bit 0: the tool's port).
void diagbuf_set_stream(void *payload, uint8_t stream_mask);
// True once after the drop counters were reset.
bool stats_reset_take();
// The preset switch applies the preset's event configuration.
void event_preset_apply(uint8_t preset);
// The event mask commands (plain 0x60, 0x81, 0x82; subsystem 18 0x60).
void event_masks_register();
// The diagnostic task's 60 ms mask-notification timer.
void mask_notify_timer_start();
// The event service's stale timer: signal 0x10000 after ms (once; a
// running timer is left alone).
void event_stale_timer_start(uint32_t ms);
void event_stale_timer_stop();
// Internal signal 0x400: signal the pending mask-change events.
void mask_notify_run();
// The message mask commands (0x1F, 0x7D; subsystem 18 0x61, 0x208, 0x20A).
void msg_cmds_register();
// The log service's configuration commands (0x73; subsystem 18 0x62), the
// notice after another command changed the preset item by item, and the
// last committed log record (a stop marks it).
void log_service_register();
void log_masks_changed();
// The preset switch: stream 1's current log mask becomes the preset's.
void log_preset_switch(uint8_t preset);
void log_note_committed(const void *record);
// The log mask commands 0x0F, 0x5D, 0x78 and subsystem 18 0x209, 0x20B.
void log_cmds_register();
// Subsystem 50's table (time, delayed-response wraps).
void subsys50_register();
// On the diagnostic task: sends the queued responses and drains the ring
// into the port for at most limit_ms, then hands the port what it holds
// (a handler that will not return to the task's loop).
void tx_flush_now(uint64_t limit_ms);
// The dynamic message ranges (diag_modem_reports.cpp): the built-in ranges
// copied when the diagnostic task starts, extended by the modem's reports. The row holding an
// id (or the row count), an id's build mask (false outside every row's
// entries), the row count; and the modem's number of presets (1 until it
// reports one).
void msg_dynamic_ranges_init();
uint32_t msg_dynamic_find(uint16_t id);
bool msg_dynamic_build_mask(uint16_t id, uint32_t *out);
uint32_t msg_dynamic_count();
// The preset switch: every dynamic row's current masks become the preset's.
void msg_dynamic_preset_switch(uint8_t preset);
uint8_t modem_presets();
// The recent-error table's initialisation (clears it, sets ready).
void err_recent_init();
// The database path written beside the identifier by the build.
extern const char *const msg_db_path;

}  // namespace diag_internal
