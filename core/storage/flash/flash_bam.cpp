// The flash controller's BAM and its three pipes (contract in flash_bam.h).
#include "flash_bam.h"

#include <initializer_list>
#include "zelt_boot.h"

flash_bam_state flash_bam;
// Set up once per boot: the region and pipes are that boot's.
[[maybe_unused]] static const int g_boot_reset = zelt_boot_reset_add([] { flash_bam = flash_bam_state{}; });

namespace {

constexpr uint32_t kBamIrqMask = 12;
constexpr uint32_t kSumThreshold = 512;
constexpr uint32_t kPipeOptions = 0x01000039u;
constexpr uint32_t kEventThreshold = 512;

// Pipe number, direction, FIFO start in the region, FIFO size, control
// field; in the order the pipes are opened.
struct PipeRow {
  uint32_t pipe;
  uint8_t dir;
  uint32_t start;
  uint32_t size;
  uint32_t ctrl_field;
};
constexpr PipeRow kPipes[] = {
    {2, BAM_DIR_CONSUMER, 0, 176, 1},
    {0, BAM_DIR_CONSUMER, 176, 96, 0},
    {1, BAM_DIR_PRODUCER, 272, 96, 0},
};

// Where each pipe's handle is kept: pipe 2 first, then 1, then 0.
bam_handle &slot(uint32_t pipe_num) { return flash_bam.pipe[2 - pipe_num]; }

}  // namespace

bam_handle flash_bam_pipe(uint32_t pipe_num) { return pipe_num < 3 ? slot(pipe_num) : 0; }

bam_handle flash_bam_pipe_open(uint32_t pipe_num, const bam_pipe_config_type *cfg) {
  if (cfg == nullptr) return 0;
  const bam_handle h = bam_pipe_init(flash_bam.bam, pipe_num, cfg, nullptr);
  if (h == 0) return 0;
  if (bam_pipe_setirqmode(h, 0, cfg->options) != 0 || bam_pipe_enable(h) != 0) {
    // Nobody would hold the pipe otherwise: it would stay active, and its
    // number taken, for the rest of the boot.
    bam_pipe_deinit(h);
    return 0;
  }
  return h;
}

int flash_bam_pipe_close(bam_handle pipe) {
  const uint32_t disabled = bam_pipe_disable(pipe);
  const uint32_t released = bam_pipe_deinit(pipe);
  return disabled != 0 || released != 0 ? -1 : 0;
}

int flash_bam_deinit(void) {
  int result = 0;
  for (uint32_t n : {2u, 0u, 1u})
    if (flash_bam_pipe_close(slot(n)) != 0) result = -1;
  if (flash_bam.bam != 0 && bam_deinit(flash_bam.bam, 1) != 0) result = -1;
  if (flash_bam.region != nullptr) {
    zelt_mem_region_delete(flash_bam.region);
    flash_bam.region = nullptr;
  }
  flash_bam.bam = 0;
  for (bam_handle &h : flash_bam.pipe) h = 0;
  return result;
}

int flash_bam_init(void) {
  if (flash_bam.initialised) return 0;
  flash_bam.initialised = 1;
  flash_bam.region_size = kFlashBamRegionSize;
  // The flash can come up before the driver's own start-up entry has run.
  bam_drv_init();
  zelt_mem_region_attr_t got;
  int result = bam_desc_fifo_region_create(flash_bam.region_size, &flash_bam.region, &got);
  if (flash_bam.region == nullptr) return -1;
  if (result == 0) {
    bam_config_type dev{};
    dev.bam_pa = kFlashBamPa;
    dev.bam_va = kFlashBamPa;  // the registers are used where they are
    dev.bam_irq = 0;           // polled
    dev.bam_irq_mask = kBamIrqMask;
    dev.sum_thresh = kSumThreshold;
    flash_bam.bam = bam_init(&dev, nullptr);
    if (flash_bam.bam == 0) result = -1;
  }
  for (const PipeRow &row : kPipes) {
    if (result != 0) break;
    bam_pipe_config_type cfg{};
    cfg.options = kPipeOptions;
    cfg.dir = row.dir;
    cfg.mode = BAM_MODE_SYSTEM;
    cfg.desc_base_va = got.virtaddr + row.start;
    cfg.desc_base_pa = got.physaddr + row.start;
    cfg.desc_size = row.size;
    cfg.evt_thresh = kEventThreshold;
    cfg.lock_group = row.ctrl_field;
    slot(row.pipe) = flash_bam_pipe_open(row.pipe, &cfg);
    if (slot(row.pipe) == 0) result = -1;
  }
  if (result != 0) flash_bam_deinit();
  return result;
}
