// The BAM multiplexer's pipe record (bam_mux_pipe.h).
#include "bam_mux_pipe.h"

#include "memheap.h"

extern "C" {

// Copies what it needs from cfg, which need not outlive the call, and keeps channel only as a
// pointer. Returns null on bad arguments or any failure, with everything allocated here released
// again.
bam_mux_pipe *bam_mux_pipe_create(void *channel, const bam_mux_pipe_config *cfg, uint32_t direction,
                                  bam_mux_pipe_init_fn init) {
  if (!cfg || !init || (direction != BAM_MUX_DIR_RX && direction != BAM_MUX_DIR_TX)) return nullptr;
  auto *p = static_cast<bam_mux_pipe *>(zelt_calloc(1, sizeof(bam_mux_pipe)));
  if (!p) return nullptr;
  p->owner = channel;
  const bool rx = direction == BAM_MUX_DIR_RX;
  p->label = rx ? "RX" : "TX";
  p->pipe_num = rx ? cfg->rx_pipe : cfg->tx_pipe;
  p->config_word = cfg->word;
  p->mutex = static_cast<zelt_mutex_t *>(zelt_calloc(1, sizeof(zelt_mutex_t)));
  if (!p->mutex || zelt_pimutex_init(p->mutex) != 0) {
    // The mutex was never initialised on this path, so its memory is freed without a destroy.
    zelt_free(p->mutex);
    zelt_free(p);
    return nullptr;
  }
  // Runs last, with the record filled in and its mutex usable. A return of 0 means failure.
  if (init(p, direction) == 0) {
    bam_mux_pipe_destroy(p);
    return nullptr;
  }
  return p;
}

void bam_mux_pipe_destroy(bam_mux_pipe *pipe) {
  if (!pipe) return;
  if (pipe->mutex) {
    zelt_pimutex_destroy(pipe->mutex);
    zelt_free(pipe->mutex);
  }
  zelt_free(pipe);
}

}  // extern "C"
