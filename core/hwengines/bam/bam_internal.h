// Private records of the BAM driver: its OS layer, the hardware layer, the
// target configuration and the device, client and pipe records.
//
// Ownership: the device pool (one slot per target entry) is created by the
// first attach and freed when the last device goes. A device is created by
// the first bam_init of its physical base and freed by its last client's
// bam_deinit; it owns its pipe table, whose entries are the pipe records
// that bam_pipe_init creates and bam_pipe_deinit frees.
//
// Lock order: global mutex, device mutex, a pipe's walk mutex, its pipe
// mutex (entry option 0x200: no pipe mutexes at all).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "bam.h"
#include "zelt.h"
#include "zelt_mem.h"

struct dsr_obj;

// ---- OS layer --------------------------------------------------------------
constexpr uint32_t kBamMemValid = 0xCAFEBABEu;
constexpr uint32_t kBamMapDevice = 0;  // look up an existing shared-device mapping
constexpr uint32_t kBamMapFifo = 1;    // look up, reuse a region or create an uncached one

struct bam_mem_region {
  uint32_t pa;
  uintptr_t va;
  uint32_t size;
  uint32_t valid;
  uint8_t created;
  zelt_mem_region_t region;
};

struct bam_irq_reg {
  uint32_t irq;
  bool registered;
};

extern "C" {
void bam_osal_mem_region_alloc(bam_mem_region *rec, uint32_t size, uint32_t kind);
void bam_osal_unmap_region(bam_mem_region *rec);
uint32_t bam_osal_clock_enable(const uint32_t *clock_id);
uint32_t bam_osal_clock_disable(const uint32_t *clock_id);
uint32_t bam_tgt_config_count(void);
uint32_t bam_pipe_mem_start(void);
uint32_t bam_pipe_mem_end(void);
uint32_t bam_pipe_reg_offset(uint32_t pipe_num);
uint32_t bam_osal_register_isr(bam_irq_reg *irq, uint32_t num, void (*handler)(uintptr_t), uintptr_t ctx);
void bam_osal_irq_deregister(bam_irq_reg *irq);
void bam_osal_mem_barrier(void);
void bam_osal_cache_op(uint32_t op, uintptr_t addr, uint32_t size);
uint32_t bam_osal_mutex_destroy(zelt_mutex_t *m);
}

// Cache operations of bam_osal_cache_op.
constexpr uint32_t kBamCacheInvalidate = 0, kBamCacheClean = 1, kBamCacheFlush = 2;

// ---- target configuration ---------------------------------------------------
struct bam_target_config_type {
  uint32_t bam_pa;
  uint32_t options;
  uint32_t cfg_bits;
  uint8_t ee;
  uint32_t reserved;
  uint32_t size;
};
constexpr uint32_t kBamTgtOptAppsNoInit = 0x02, kBamTgtOptShared = 0x04, kBamTgtOptNoCheck = 0x10,
                   kBamTgtOptCtrlBitsZero = 0x20, kBamTgtOptRemoteInit = 0x40,
                   kBamTgtOptDeferred = 0x100, kBamTgtOptNoPipeLocks = 0x200;
constexpr uint8_t kBamNoEe = 255;
constexpr uint32_t kBamTgtMaxEntries = 255;

extern "C" {
// Reads the table from the device configuration and creates the "BAM" log;
// 0, or 1 when the properties could not be read (the table stays absent).
uint32_t bam_tgt_config(void);
const bam_target_config_type *bam_tgt_getcfg(uint32_t bam_pa);
const bam_target_config_type *bam_tgt_table(void);
}

// ---- hardware layer ---------------------------------------------------------
struct bam_core_info {
  uint32_t num_pipes;
  uint32_t version;
  uint32_t rev_bits_8_11;
  uint32_t rev_bit16;
  uint32_t rev_bits_24_31;
  uint32_t rev_bit19, rev_bit18, rev_bit17, rev_bit23, rev_bit20;
  uint32_t rev_bits_21_22;
  uint32_t rev_bit15, rev_bit14;
  uint32_t rev_bits_12_13;
  uint32_t addr_ext;  // 0x1008 bits 14-15
};

namespace bamreg {
constexpr uint32_t kCtrl = 0x0000, kDescCntTrshld = 0x0008, kIrqSrcStatus = 0x0014,
                   kIrqClear = 0x0018, kIrqEnable = 0x001C, kCnfgBits = 0x007C, kRevision = 0x1000,
                   kSwRevision = 0x1004, kNumPipes = 0x1008, kTestBusSel = 0x1010,
                   kTestBusReg = 0x1014, kErrBusCtrl = 0x1024, kErrAddr = 0x1028, kErrData = 0x102C,
                   kErrAddrMsb = 0x1104;
constexpr uint32_t ee(uint32_t off, uint32_t ee_idx) { return off + ee_idx * 0x1000u; }
constexpr uint32_t kEeSrcs = 0x3000, kEeSrcsMsk = 0x3004, kEeSrcsUnmasked = 0x3008,
                   kEeEnabled = 0x300C;
constexpr uint32_t pipe(uint32_t off, uint32_t n) { return off + n * 0x1000u; }
constexpr uint32_t kPCtrl = 0x13000, kPRst = 0x13004, kPHalt = 0x13008, kPIrqStts = 0x13010,
                   kPIrqClr = 0x13014, kPIrqEn = 0x13018, kPTimer = 0x13024, kPTimerCtrl = 0x13028,
                   kPSwOfst = 0x13800, kPRetrOfst = 0x13804, kPEvntGenTrshld = 0x13828,
                   kPEvntReg = 0x13818, kPDescFifoAddr = 0x1381C, kPFifoSizes = 0x13820,
                   kPDataFifoAddr = 0x13824, kPEvntDestAddr = 0x1382C, kPDfCntxt = 0x13830,
                   kPAuCntxt = 0x13834, kPPsmCntxt = 0x13838, kPDescFifoAddrMsb = 0x13914,
                   kPDataFifoAddrMsb = 0x13924, kPEvntDestAddrMsb = 0x13934;
}  // namespace bamreg

extern "C" {
uint32_t bam_hal_reg_read(uint32_t base, uint32_t off);
uint32_t bam_hal_reg_read_field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift);
void bam_hal_reg_write(uint32_t base, uint32_t off, uint32_t v);
void bam_hal_reg_write_field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v);

uint32_t bamcore_check(uint32_t base, bam_core_info *info, uint8_t ee);
void bamcore_init(uint32_t base, uint32_t irq, uint32_t irq_mask, uint32_t sum_thresh,
                  const bam_target_config_type *tgt);
void bamcore_disable(uint32_t base);
uint32_t bamcore_pipe_init(uint32_t base, uint32_t pipe, const bam_pipe_config_type *cfg,
                           uint32_t irq_en, uint8_t ee, uint32_t addr_ext);
void bamcore_pipe_disable(uint32_t base, uint32_t pipe, uint32_t with_irq, uint8_t ee);
void bamcore_setirqmode(uint32_t base, uint8_t ee, uint32_t enable, uint32_t irq_mask);
void bamcore_pipe_setirqmode(uint32_t base, uint32_t pipe, uint8_t ee, uint32_t enable,
                             uint32_t options);
// The pipe interrupt-enable word of interrupt mode for these options.
uint32_t bamcore_pipe_irq_enables(uint32_t options);
void bamcore_pipe_clear_irq(uint32_t base, uint32_t pipe, uint32_t bits);
void bamcore_pipe_setctrlfield(uint32_t base, uint32_t pipe, uint32_t group);
uint32_t bamcore_pipe_isenabled(uint32_t base, uint32_t pipe);
uint32_t bamcore_get_irq_status(uint32_t base, uint32_t mask);
uint32_t bamcore_get_ee_irq_sources(uint32_t base, uint8_t ee, uint32_t mask);
void bamcore_get_error_words(uint32_t base, uint32_t *bus_ctrl, uint32_t *addr, uint32_t *data);
uint32_t bamcore_pipe_get_irq_status(uint32_t base, uint32_t pipe);
uint32_t bamcore_pipe_get_irq_enable(uint32_t base, uint32_t pipe);
void bamcore_pipe_set_irq_enable(uint32_t base, uint32_t pipe, uint32_t v);
uint32_t bamcore_pipe_get_hw_offset(uint32_t base, uint32_t pipe);
uint32_t bamcore_pipe_poll_status(uint32_t base, uint32_t pipe);
void bamcore_pipe_setwriteoffset(uint32_t base, uint32_t pipe, uint32_t offset, uint32_t upper);

// Driver log "BAM": levels 0 and 1 are dropped.
void bam_drv_log(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void bam_drv_log_create(void);
}

constexpr uint32_t kBamLogTrace = 0, kBamLogLow = 1, kBamLogInfo = 2, kBamLogError = 3;

// ---- driver records -----------------------------------------------------------
struct bam_dev;

struct bam_client {
  bam_client *next;
  bam_client *prev;
  bam_dev *dev;
  bam_callback_type cb;
  uint32_t irq_mask;
};

// One descriptor slot's companion: the user data of the descriptor written
// there, and a result waiting for delivery after a walk.
struct bam_slot {
  uintptr_t user_data;
  bam_result_type pending;
};

struct bam_pipe {
  bam_dev *dev;
  uint32_t pipe_num;
  uint32_t irq_mode;
  bam_pipe_config_type cfg;
  bam_callback_type cb;
  bam_slot *slots;          // system mode: desc_size / 8 slots
  int32_t last_desc_offset; // -1 when none
  uint32_t write_off;
  uint32_t acked_off;
  uint32_t accum_bytes;
  bool has_mutexes;
  zelt_mutex_t walk_mutex;
  zelt_mutex_t pipe_mutex;
  bam_mem_region desc_map;
  bam_mem_region data_map;
  bam_mem_region peer_map;
  uintptr_t peer_va;
  uint32_t hw_status_bit20;
  uint32_t last_state_event;
  uint32_t saved_status;    // deferred mode
  uint32_t saved_enables;
  uint32_t pending;
};

struct bam_dev {
  bam_config_type cfg;
  const bam_target_config_type *tgt;
  bam_core_info core;
  uint32_t base;            // mapped register base
  uint32_t active_mask;
  uint32_t union_mask;
  uint32_t irq_mode;
  bam_pipe **pipes;
  uint32_t pipe_table_size;
  zelt_mutex_t mutex;
  bam_irq_reg irq;
  bam_mem_region map;
  bam_client clients;       // list head (sentinel)
  dsr_obj *dsr;
  bool deferred;
  bool bam_pending;         // deferred mode: BAM-level source masked and waiting
  bam_result_type last_bam_result;
};

constexpr uint32_t kBamActiveBamLevel = 0x80000000u;

// The attached devices (pool slots), for peer lookups and the core dump.
extern "C" {
bam_dev *bam_dev_pool_slot(uint32_t i);
uint32_t bam_dev_pool_slots(void);
void bam_pipe_map_peer(bam_pipe *pipe);
void bam_pipe_release_peer_mapping(bam_pipe *pipe, uint32_t active_mask);
// A device's client list: a ring through the sentinel head. Insert and
// remove answer 0, or -1 for an unset head or an unlinked node.
void bam_list_init(bam_client *head);
int bam_list_insert_head(bam_client *head, bam_client *node);
int bam_list_remove(bam_client *node);
int bam_list_empty(const bam_client *head);
}

// Holds a pipe mutex unless the pipe has none (target option 0x200).
class bam_pipe_lock {
 public:
  bam_pipe_lock(bam_pipe *p, zelt_mutex_t bam_pipe::*which) : g_(p->*which, p->has_mutexes) {}
  void unlock() { g_.unlock(); }

 private:
  zelt_pimutex_guard g_;
};
