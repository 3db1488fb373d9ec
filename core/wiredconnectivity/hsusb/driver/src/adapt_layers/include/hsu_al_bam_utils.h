/*
 * The USB BAM and the BAM connections of the adaptation layers: the trace
 * port's hardware path, where the trace BAM's pipe 0 produces into the
 * data FIFO in the on-chip pipe memory and the USB BAM's consumer pipe
 * feeds the trace function's DBM endpoint from it.
 *
 * Everything runs in the USB stack's start-up or in "hsu_al_task", under
 * the stack lock.
 *
 * Decisions:
 * - The USB BAM is attached at the stack's start in the image
 *   (hsu_al_bam_init); a stack without it (no attach) has no hardware path:
 *   the set-up calls log "%s, no_usb_bam" and change nothing.
 * - The registry holds two connections; a third is refused (logged,
 *   allocate answers 0). A connection registered again is not added twice.
 */
#ifndef HSU_AL_BAM_UTILS_H
#define HSU_AL_BAM_UTILS_H

#include <stdint.h>

#include "bam.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_BAM_NO_PIPE 255u
#define HSU_AL_BAM_USB_PA 0x01B04000u
#define HSU_AL_BAM_USB_IRQ 175u
#define HSU_AL_BAM_PIPE_MEM 0x08627800u
#define HSU_AL_BAM_PIPE_MEM_END 0x08628000u
#define HSU_AL_BAM_MAX_CONNECTIONS 2u

typedef struct hsu_al_bam_connection {
  uint16_t port_id; /* 0x0214 the trace port; 0x0201 needs no pipes */
  uint32_t producer_pipe_num;
  bam_handle producer_pipe;
  bam_pipe_config_type *producer_cfg;
  uint32_t consumer_pipe_num;
  bam_handle consumer_pipe;
  bam_pipe_config_type *consumer_cfg;
  /* The port's function: starts its endless transfer when it is in BAM
   * mode, enabled and not started (it logs why not otherwise). */
  void *port;
  void (*start_endless)(void *port);
} hsu_al_bam_connection;

/* Pipe memory table entry: kind 0, 1, 2 (the on-chip pipe memory) or 255
 * (none); the address is filled by the layout. */
typedef struct hsu_al_bam_mem_entry {
  uint8_t kind;
  uint32_t addr;
  uint32_t size;
} hsu_al_bam_mem_entry;
#define HSU_AL_BAM_MEM_GROUPS 4u
#define HSU_AL_BAM_MEM_ENTRIES 4u

/* Lays out a table of groups x 4 entries; 0, or -1 when a kind does not
 * fit its memory (nothing is left half laid out in that case: the caller
 * stops). */
int hsu_al_bam_layout(hsu_al_bam_mem_entry (*table)[HSU_AL_BAM_MEM_ENTRIES], uint32_t groups);

/* Once, at the stack's start: the pipe memory's layout, then (single
 * core) the USB BAM attached with bam_init and its properties read. A
 * layout that does not fit or a failing attach stops the system. */
void hsu_al_bam_init(void);
int hsu_al_bam_attached(void);

uint32_t hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn);
void hsu_al_bam_init_pipes_for_ipa_and_bam(hsu_al_bam_connection *conn);
void hsu_al_bam_reset(void);
void hsu_al_bam_utils_enable_all_pipes(int uplink, int downlink);
void hsu_al_bam_utils_disable_all_pipe(int uplink, int downlink);
void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, int uplink, int downlink);
void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, int uplink, int downlink);
uint32_t hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn);
void hsu_al_bam_utils_peer_all_pipe_enable(void);
void hsu_al_bam_utils_peer_all_pipe_disable(void);
void hsu_al_bam_enable_read_write_infinite_vorx_bam_ep(void);
void hsu_al_bam_disable_bam_if_idle(void);
/* Forgets a connection (its port closes): its pipes are disabled and
 * de-initialised; the trace side's pipe stays with the trace driver. */
void hsu_al_bam_forget(hsu_al_bam_connection *conn);

/* The trace subsystem's side of the trace connections and the
 * controller wrapper's BAM-disable bit, given by the image (the trace
 * driver and the bus layer's hardware access); a null operation is
 * skipped (connect: no hardware path, logged). */
typedef struct hsu_al_bam_platform {
  int (*trace_connect)(const bam_pipe_config_type *cfg, uintptr_t *pipe, uint32_t *peer_pipe);
  int (*trace_pipe_enable)(void);
  int (*trace_pipe_disable)(void);
  void (*set_bam_disable)(int on); /* hsu_phy_utils_disable_BAM (1) / _enable_BAM (0) */
} hsu_al_bam_platform;
void hsu_al_bam_set_platform(const hsu_al_bam_platform *p);

/* The flags, for tests and `usb info`. */
int hsu_al_bam_ul_enabled(void);
int hsu_al_bam_dl_enabled(void);

#ifdef __cplusplus
}
#endif
#endif
