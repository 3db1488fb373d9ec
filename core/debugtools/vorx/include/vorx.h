/*
 * Software and hardware trace: the STM's stimulus ports, trace events, the
 * tracer's masks and clients, the trace data writer and the trace control
 * service with its sinks (diagnostic subsystem 90).
 *
 * Masks (one state record): the entity mask (256 bits; entities 0 "none",
 * 1 "tds", 2 "event", 11 "ulog", 12 "prof", 13 "diag", 255 all) says which
 * kinds of producer write; the event mask (128 bits, events 0-119) which
 * numbered events do. The diagnostic commands name them from the tool's
 * side: its "event" commands (0x107, 0x108, id 255 all) are the entity
 * mask, its "entity" commands (0x10A, 0x10B, 1-119, -1 all) and the boot
 * configuration's default set are the event mask, which `vorx_trace_event`
 * tests.
 *
 * Stream: every packet goes to one stimulus port; see hw/trace.h for the
 * record layout the hardware makes of each store and
 * tools/trace/trace_decode.py for turning a read-out back into events.
 */
#ifndef VORX_H
#define VORX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mask operation results. */
#define TRACER_CHANGED 0
#define TRACER_UNCHANGED 1
#define TRACER_CHANGED_STOPPED 2
#define TRACER_NO_PATH 129
#define TRACER_NOT_INIT 130
#define TRACER_NOT_ALLOWED 131
#define TRACER_NO_CONFIG 128

#define TRACER_ENTITY_ALL 255u
#define TRACER_EVENTS 120u
#define TRACER_EVENT_HEADER 0x01021010u

/* Stimulus port offsets. */
#define VORX_SP_DATA_MARKED 0x88u
#define VORX_SP_DATA 0x98u
#define VORX_SP_FLAG_TS 0xE0u
#define VORX_SP_TRIGGER 0x70u

/* ---- ports and events ---------------------------------------------------- */
/* Start-up "vorx" (group 0): attaches the STM, reserves the crash trigger
 * port and asks the fuse check; the trace path's state (0, 1 or 2). */
int vorx_init(void);
/* Start-up "vorx_err" (group 1): the crash trigger as a crash callback. */
int vorx_err(void);
uintptr_t vorx_port_acquire(int *slot);
void vorx_port_release(int slot);
/* Ports in use now, and the most seen at once. */
void vorx_port_pool_counts(uint32_t *in_use, uint32_t *high);
void vorx_trace_event(uint32_t event_id, uint32_t nargs, ...);

/* ---- masks ------------------------------------------------------------------ */
int tracer_entity_state_set(int all, uint32_t entity, uint32_t state);
int tracer_entity_set(uint32_t entity, uint32_t state);
int tracer_entity_set_all(uint32_t state);
int tracer_event_set(uint32_t event_id, uint32_t state);
int tracer_event_set_all(uint32_t state);
int tracer_entity_is_enabled(uint32_t entity);
int tracer_is_event_enabled(uint32_t event_id);
int tracer_is_running(void);
int tracer_event_may_write(uint32_t event_id);
int tracer_any_entity(void);
uint32_t tracer_event_count(void);
uint32_t tracer_entity_count(void);
/* The trace path: 0 not initialised, 1 inactive, 2 active (clock voted). */
uint32_t vorx_trace_path_state(void);
int vorx_trace_path_activate(void);
int vorx_trace_path_deactivate(void);

/* ---- clients and the writer -------------------------------------------------- */
typedef struct tracer_client {
  uint32_t port;
  uint8_t entity;
  uint8_t protocol;
  uint8_t zero[2];
  uint16_t thread_id;
} tracer_client;
typedef tracer_client *tracer_client_handle;

int tracer_client_open(tracer_client_handle *h, uint8_t kind, uint8_t option);
void tracer_client_close(tracer_client_handle *h);
int tracer_client_may_write(const tracer_client *c);
/* 0 written or filtered out, 1 null client or no memory for a long text.
 * length 0: data is a format and the arguments follow. */
int trace_client_write(tracer_client_handle c, uint32_t options, uint32_t length, const void *data, ...);

/* ---- the tracer ------------------------------------------------------------------ */
int tracer_simple(void); /* start-up "tracer_simple" */
int tracer_init(void);
int tracer_is_initialized(void);
int tracer_output_set(int on);
int tracer_entity_enable(int32_t entity, int on); /* the tool's entities: events 1-119, -1 all */
int tracer_event_enable(uint32_t id, int on);     /* the tool's events: entities, 255 all */
int tracer_boot_config_set(uint32_t value);
void tracer_load_boot_config(void);
int tracer_client_event(tracer_client_handle c, uint32_t id);
void tracer_tag_get(char *buf, uint32_t len);
void tracer_stm_write(uint32_t port, uint32_t options, uint32_t length, const void *data);
int tracer_rate_check(uint32_t bytes);
void tracer_rate_limit_set(uint32_t limit);
int tracer_test_data(uint32_t count);
int tracer_test_events(uint8_t kind, uint8_t end_state);

/* ---- trace control ------------------------------------------------------------------ */
enum { VORX_OK = 0, VORX_FAIL = 1, VORX_NOT_READY = 2, VORX_BAD_SINK = 3, VORX_RANGE = 4, VORX_NO_DEBUG = 5, VORX_REFUSED = 6 };
int vorx_control(void); /* start-up "vorx_control" */
int vorx_fuse_check(void);
uintptr_t vorx_imem_base(void);
int vorx_get_sink(uint8_t *sink);
int vorx_set_sink(uint8_t sink);
int vorx_get_stm(uint8_t *on);
int vorx_set_stm(uint8_t on);
int vorx_set_etm(uint8_t on);
int vorx_get_etm(uint8_t *on);
int vorx_get_hwevent(uint8_t *on);
int vorx_set_hwevent(uint8_t on);
int vorx_hwevent_write(uint32_t reg, uint32_t value);
int vorx_funnel_set(const char *port, uint8_t on);
/* Cross triggers by block name: map (1) or unmap (0) a trigger of a kind
 * (1 trigger-in, 0 trigger-out) to a channel; reset a block. 0, 1 for an
 * unknown block, 4 for a trigger, channel or kind out of range. */
int vorx_cti_map(const char *block, uint8_t type, uint8_t trigger, uint8_t channel, uint8_t map);
int vorx_cti_reset(const char *block);
/* Where command 0x1FE reads the debug agent's configuration: the source
 * fills three values of an item and answers 0, or nonzero for an item it
 * does not know (the command then answers 0xFFFF for each). */
typedef int (*vorx_agent_config_fn)(uint8_t item, uint16_t values[3]);
void vorx_agent_config_source_set(vorx_agent_config_fn fn);
/* The trace side of the USB hardware path (sink 3). The trace BAM's
 * pipe 0 up or down (the USB function's peer pipe): 1 when the USB stack
 * has not connected it, else the BAM driver's answer. */
int vorx_bam_pipe_enable(void);
int vorx_bam_pipe_disable(void);
/* Connects the trace BAM's pipe 0 as the producer whose peer the record
 * names (the USB BAM's pipe): attaches the trace BAM once, (re)initialises
 * the pipe from a copy of the record (producer, BAM-to-BAM, threshold 4),
 * puts the sink in mode 3 and gives it the record's data FIFO as its
 * buffer. The pipe's handle and its number go to *pipe and *peer_pipe.
 * 0, or nonzero when a step fails (1 for null arguments). */
struct bam_pipe_config_type;
int vorx_usb_bam_connect(const struct bam_pipe_config_type *cfg, uintptr_t *pipe, uint32_t *peer_pipe);
/* A physical range mapped for register access: directly when the kernel
 * maps it, else a region from "HWIO_POOL" ("STATIC_POOL" when pool_choice
 * is nonzero). 0, or -1 with nothing mapped. */
int vorx_map_region(uint32_t pa, uint32_t size, uint32_t pool_choice, uintptr_t *mapped);
/* The sink's mode operation and its buffer (address, size in bytes). */
struct DalDeviceHandle;
int vorx_trace_sink_set_mode(struct DalDeviceHandle *sink, uint32_t mode);
int vorx_set_trace_buffer(uint32_t addr, uint32_t bytes);
/* Flush and read of the current sink's trace memory (0x130). */
int vorx_flush(void);
int vorx_read(uint8_t *buf, uint32_t len, uint32_t *got);
/* The crash-time save (registered as a crash callback once the control
 * has its drivers): the ETF's and the ETR's registers and, when the ETF
 * captures in mode 0, its trace memory, each part once. The area, for
 * tests: header 0x5D1DB1BF, parts at 0x1000, 0x3000 and 0x5000 (first word
 * 0x42445953 once saved, +0x28 data address, +0x30 length), data at
 * 0x2000, 0x4000 and 0x6000. */
void vorx_crash_save(void);
const uint8_t *vorx_crash_save_area(uint32_t *bytes);

#ifdef __cplusplus
}
#endif
#endif
