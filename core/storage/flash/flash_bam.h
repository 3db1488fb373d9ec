// The flash controller's BAM: its register block, attached once per boot,
// and the three system-mode pipes the NAND controller layer submits its
// descriptor lists on (pipe 2 the command descriptors, pipe 1 the data
// read, pipe 0 the data written). The pipes run without interrupts: the
// controller layer polls them.
//
// The state is one static record, written only by flash_bam_init (and the
// teardown of a failed one) during the flash layer's start-up, before any
// transfer.
#ifndef FLASH_BAM_H
#define FLASH_BAM_H

#include <cstdint>

#include "bam.h"
#include "zelt_mem.h"

constexpr uint32_t kFlashBamPa = 0x07984000u;
constexpr uint32_t kFlashBamRegionSize = 368;

struct flash_bam_state {
  zelt_mem_region_t region;  // the three descriptor FIFOs, back to back
  uint32_t region_size;
  uint32_t initialised;  // set by the first flash_bam_init of a boot
  bam_handle bam;
  bam_handle pipe[3];  // pipe 2, pipe 1, pipe 0
};
extern flash_bam_state flash_bam;

// 0 ready (also on every call after the first, whatever the first gave);
// -1 failed, with everything it built torn down.
int flash_bam_init(void);
// Closes the pipes, detaches the BAM and deletes the region: 0, or -1 when
// a step failed (the others still run).
int flash_bam_deinit(void);
// bam_pipe_init on the flash BAM (no event callback), interrupts off,
// enabled: the handle, or null (a pipe initialised before a later step
// failed is de-initialised again).
bam_handle flash_bam_pipe_open(uint32_t pipe_num, const bam_pipe_config_type *cfg);
// Disable, then de-initialise (both always run): 0, or -1.
int flash_bam_pipe_close(bam_handle pipe);
// The handle of flash BAM pipe 0, 1 or 2 (null before a good start).
bam_handle flash_bam_pipe(uint32_t pipe_num);

#endif
