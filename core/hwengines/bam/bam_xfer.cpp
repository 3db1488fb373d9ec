// BAM transfer channels (bam_xfer.h): open, pipe set-up, submission,
// completion, cancel and destroy.
//
// Invariant: ch->finished is 0 exactly while a submitted transfer is
// unreported; it is read and written under ch->mutex only. The one who
// sets it (the completion or a cancel) then owns ch->cur and the failed
// flags until it has called the callback; the submission writes them only
// while finished is set, that is while nobody else may.
#include "bam_xfer.h"

#include <cstring>

#include "memheap.h"
#include "zelt.h"
#include "zelt_mem.h"

struct bam_xfer_channel {
  zelt_mutex_t *mutex;
  uint8_t dir;  // BAM_DIR_PRODUCER (1) receive, BAM_DIR_CONSUMER (0) transmit
  uint32_t pipe_num;
  zelt_mem_region_t region;
  uint8_t failed;
  uint8_t finished;
  bam_handle pipe;
  bam_xfer_request *cur;
  tal_dma_ctx *owner;
  const char *name;
  bam_xfer_cb cb;
  void *cb_data;
};

namespace {

constexpr uint32_t kPipeOptions = BAM_O_DESC_DONE | BAM_O_EOT | BAM_O_ERROR;
constexpr const char *kRxPipeProp = "BamRxPipeNum";
constexpr const char *kTxPipeProp = "BamTxPipeNum";

// Takes the finished flag for the caller: true when it was clear (the
// caller now reports the transfer), false when someone already has.
bool claim_report(bam_xfer_channel *ch) {
  zelt_pimutex_guard g(ch->mutex);
  if (ch->finished) return false;
  ch->finished = 1;
  return true;
}

// The reporter's last step: the transfer leaves the channel, then the
// owner hears of it (the callback may submit the next one).
void report(bam_xfer_channel *ch, bam_xfer_request *req) {
  if (req) {
    req->failed = ch->failed;
    req->finished = 1;
  }
  ch->cur = nullptr;
  if (ch->cb) ch->cb(ch->cb_data);
}

}  // namespace

extern "C" {

bam_xfer_channel *bam_xfer_channel_open(tal_dma_ctx *ctx, const tal_dma_open_record *rec, uint32_t rx) {
  if (!ctx || !rec) return nullptr;
  auto *ch = static_cast<bam_xfer_channel *>(zelt_calloc(1, sizeof(bam_xfer_channel)));
  if (!ch) return nullptr;
  ch->mutex = static_cast<zelt_mutex_t *>(zelt_calloc(1, sizeof(zelt_mutex_t)));
  if (!ch->mutex) {
    zelt_free(ch);
    return nullptr;
  }
  ch->owner = ctx;
  ch->name = rx ? "RX" : "TX";
  ch->cb = rx ? rec->rx_cb : rec->tx_cb;
  ch->cb_data = rec->cb_data;
  ch->finished = 1;  // nothing submitted: nothing to report
  if (zelt_pimutex_init(ch->mutex) != 0) {
    zelt_free(ch->mutex);
    ch->mutex = nullptr;
    bam_xfer_channel_destroy(ch);
    return nullptr;
  }
  if (bam_xfer_channel_setup_pipe(ch, rx) != 1) {
    bam_xfer_channel_destroy(ch);
    return nullptr;
  }
  return ch;
}

uint32_t bam_xfer_channel_setup_pipe(bam_xfer_channel *ch, uint32_t rx) {
  if (!ch || !ch->owner || !ch->owner->prop_get) return 0;
  tal_dma_ctx *ctx = ch->owner;
  ch->dir = rx ? BAM_DIR_PRODUCER : BAM_DIR_CONSUMER;
  if (ctx->prop_get(ctx->device_id, rx ? kRxPipeProp : kTxPipeProp, &ch->pipe_num) != 1) return 0;

  // A region made but not read back stays in the channel for the destroy.
  zelt_mem_region_attr_t got;
  if (bam_desc_fifo_region_create(BAM_XFER_DESC_FIFO_BYTES, &ch->region, &got) != 0) return 0;

  bam_pipe_config_type pc{};
  pc.options = kPipeOptions;
  pc.dir = ch->dir;
  pc.mode = BAM_MODE_SYSTEM;
  pc.desc_base_va = got.virtaddr;
  pc.desc_base_pa = got.physaddr;
  pc.desc_size = got.size < BAM_XFER_DESC_FIFO_BYTES ? BAM_XFER_DESC_FIFO_BYTES : got.size;
  // The descriptor ring's offsets are 16 bits wide.
  if (pc.desc_size > 0x8000u) pc.desc_size = 0x8000u;
  const bam_callback_type cb{bam_xfer_pipe_event_cb, reinterpret_cast<uintptr_t>(ch)};
  const bam_handle p = bam_pipe_init(ctx->bam, ch->pipe_num, &pc, &cb);
  if (!p) return 0;
  ch->pipe = p;
  return 1;
}

int32_t bam_xfer_submit(bam_xfer_channel *ch, bam_xfer_request *req) {
  if (!ch || !req || !ch->pipe || req->len > BAM_XFER_MAX_BYTES) return -1;
  {
    zelt_pimutex_guard g(ch->mutex);
    // One transfer per channel: the one in flight is reported first.
    if (!ch->finished || ch->failed) return -1;
  }
  if (bam_pipe_getfreecount(ch->pipe) == 0) return -1;
  req->moved = 0;
  req->failed = 0;
  req->finished = 0;
  ch->cur = req;
  {
    zelt_pimutex_guard g(ch->mutex);
    ch->finished = 0;
  }
  const uint16_t flags = ch->dir == BAM_DIR_PRODUCER ? BAM_XFER_RX_FLAGS : BAM_XFER_TX_FLAGS;
  if (bam_pipe_transfer(ch->pipe, req->buf_pa, (uint16_t)req->len, flags, 0) != BAM_SUCCESS) {
    // The descriptor never reached the ring, so no completion can race
    // this: the transfer goes back unreported.
    zelt_pimutex_guard g(ch->mutex);
    ch->finished = 1;
    ch->cur = nullptr;
    return -1;
  }
  return 0;
}

void bam_xfer_complete(bam_xfer_channel *ch, uint32_t moved, uint32_t error) {
  if (!ch || !claim_report(ch)) return;
  bam_xfer_request *req = ch->cur;
  if (!ch->failed) {
    ch->failed = error ? 1 : 0;
    if (req) req->moved = error ? 0 : moved;
  }
  report(ch, req);
}

void bam_xfer_pipe_event_cb(bam_result_type r) {
  auto *ch = reinterpret_cast<bam_xfer_channel *>(r.cb_data);
  switch (r.event) {
    case BAM_EVENT_EOT:
    case BAM_EVENT_DESC_DONE:
      // The size field holds the bytes the peripheral wrote (all of them
      // for a full transfer, fewer for one it ended early).
      bam_xfer_complete(ch, r.data.xfer.iovec_size_flags & 0xFFFFu, 0);
      break;
    case BAM_EVENT_IN_PROGRESS:
    case BAM_EVENT_IDLE:
    case BAM_EVENT_EMPTY:
    case BAM_EVENT_WAKEUP:
      break;  // states of the pipe, not of a transfer
    default:
      bam_xfer_complete(ch, 0, 1);
      break;
  }
}

int32_t bam_xfer_cancel(bam_xfer_channel *ch) {
  if (!ch || !claim_report(ch)) return 0;
  // From here a completion of the old transfer does nothing.
  bam_xfer_request *req = ch->cur;
  if (req) {
    req->finished = 1;
    req->moved = 0;
  }
  const bool reset = ch->pipe && bam_pipe_disable(ch->pipe) == 0 && bam_pipe_enable(ch->pipe) == 0;
  ch->failed = reset ? 0 : 1;
  report(ch, req);
  return reset ? 0 : -1;
}

void bam_xfer_channel_destroy(bam_xfer_channel *ch) {
  if (!ch) return;
  if (ch->pipe) bam_pipe_deinit(ch->pipe);
  if (ch->region) zelt_mem_region_delete(ch->region);
  if (ch->mutex) {
    zelt_pimutex_destroy(ch->mutex);
    zelt_free(ch->mutex);
  }
  zelt_free(ch);
}

int32_t tal_dma_rx_cancel(tal_dma_ctx *ctx) { return ctx ? bam_xfer_cancel(ctx->rx) : 0; }
int32_t tal_dma_tx_cancel(tal_dma_ctx *ctx) { return ctx ? bam_xfer_cancel(ctx->tx) : 0; }

uint8_t bam_xfer_channel_failed(const bam_xfer_channel *ch) { return ch ? ch->failed : 0; }
uint32_t bam_xfer_channel_pipe_num(const bam_xfer_channel *ch) { return ch ? ch->pipe_num : 0; }
const char *bam_xfer_channel_name(const bam_xfer_channel *ch) { return ch ? ch->name : nullptr; }
bam_handle bam_xfer_channel_pipe(const bam_xfer_channel *ch) { return ch ? ch->pipe : 0; }

}  // extern "C"
