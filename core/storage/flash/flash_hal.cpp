// NAND controller layer and its DMA submission: the controller's register
// set-up (module flash_dal_config) and the descriptor lists and pipe
// submission (module flash_bam_wrapper), whose name every fatal stop here
// carries.
//
// Each operation writes its register commands into the command region and
// lists its descriptors per pipe of the flash BAM (flash_bam.h): data
// descriptors for the read or write pipe, command descriptors for the
// command pipe. The submission hands the data pipes' lists to the BAM
// driver first and the command pipe's last, each list published with one
// doorbell (every descriptor but the last is written without it), then
// polls every pipe it used until its last descriptor is reported. The
// status words the controller stores back (one or two per codeword, and
// the device status) are decoded into one status.
//
// Memory: one controller instance; its command elements, status words and
// filler live in the regions the driver gives with flash_hal_mem_init and
// are reused by every operation (the driver's device mutex serialises
// them); the descriptor FIFOs are the flash BAM's.

#include <cstring>
#include <initializer_list>

#include "bam.h"
#include "err.h"
#include "flash_bam.h"
#include "flash_hal.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "module_small_routines.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kIface3 = 3;
constexpr uint32_t kCfg0Iface3 = 0x540010u, kCfg1Iface3 = 0x280000u, kEccCfgIface3 = 0x42000700u;
constexpr uint32_t kCfg0Other = 0x80540000u, kCfg1Other = 0x4001Cu, kEccCfgOther = 0x42000D10u;
constexpr uint32_t kDevCmdVldIface3 = 0xDu, kDevCmdVldIface2 = 0xEC00001Du;
constexpr uint32_t kCmdAddIface3Page = 0x78000000u, kCmdAddIface3Other = 0x38000000u;
constexpr uint32_t kStatusMask = 0xF13Fu;
constexpr uint32_t kElemBytes = 16;
constexpr uint32_t kMaxElems = 72;
constexpr uint32_t kStatusWords = 2 * kHalMaxCodewords + 4;
constexpr uint32_t kFillerBytes = 32;
constexpr uint32_t kAlign = 32;
constexpr uint32_t kPollLimit = 100000;
constexpr uint32_t kEccUser = 516;
constexpr uint32_t kMemTooSmall = 0xC;
constexpr uint8_t kErased = 0xFF;
// Device status bits.
constexpr uint32_t kDevReady = 1u << 23, kDevProgramFail = 1u << 19, kDevEraseFail = 1u << 18,
                   kDevError = 1u << 17;

#define HAL_FATAL(line, a, b, c) ERR_FATAL_AT("flash_bam_wrapper", line, a, b, c)

// Descriptor flags of the transfers (the BAM driver's flag word).
constexpr uint16_t kDescInt = BAM_IOVEC_FLAG_INT, kDescEot = BAM_IOVEC_FLAG_EOT, kDescNwd = BAM_IOVEC_FLAG_NWD,
                   kDescCmd = BAM_IOVEC_FLAG_CMD, kDescLock = BAM_IOVEC_FLAG_LOCK,
                   kDescUnlock = BAM_IOVEC_FLAG_UNLOCK;
// The user data of a pipe's last descriptor of an operation: the poll
// waits for its report.
constexpr uintptr_t kLastDesc = 1;
// Descriptors one operation lists on a pipe, at most: the command pipe's
// FIFO holds 21 outstanding, the data pipes' 11; the BAM driver refuses
// what does not fit.
constexpr uint32_t kMaxListed = 24;

struct Listed {
  uint32_t pa;
  uint16_t size;
  uint16_t flags;
};
struct Pipe {
  Listed list[kMaxListed];
  uint32_t n = 0;
};

}  // namespace

struct flash_hal_dev {
  bool open = false;
  uint32_t iface = kIface3, cs = 0;
  uint32_t bus_width = 8, ecc_mode = kHalEccMainSpare, ecc_strength = 4;
  uint32_t page_size = 2048, spare_size = 64;
  uint32_t row_cycles = 3, col_cycles = 2, wait = 0;
  bool changed = true;
  uint32_t cfg0 = 0, cfg1 = 0, ecc_cfg = 0, ecc_buf_cfg = 0, dev_cmd_vld = 0;
  uint32_t cw_raw = 528, ecc_octets = 7, major_version = 0;
  uint32_t error_flags = 0;
  flash_hal_erased_check_fn erased_check = nullptr;
  // Memory.
  uint8_t *elems = nullptr;
  uint32_t elems_pa = 0;
  uint32_t nelems = 0;
  uint32_t elem_first = 0;  // first element of the command descriptor being built
  uint8_t *status = nullptr;
  uint32_t status_pa = 0;
  uint32_t filler_pa = 0;
  Pipe pipe[HW_NAND_PIPES];
};

namespace {

flash_hal_dev g_dev;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_dev = flash_hal_dev{}; });

uint32_t reg(uint32_t off) { return hw_read32(HW_NAND_CTRL_BASE + off); }
void wreg(uint32_t off, uint32_t v) {
  flash_reg_write_hook(off, v, 0);
  hw_write32(HW_NAND_CTRL_BASE + off, v);
}
uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint32_t codewords(const flash_hal_dev *d) { return d->page_size / 512; }

uint32_t raw_for_strength(uint32_t bits) { return bits >= 16 ? 544 : bits >= 8 ? 532 : 528; }

uint32_t ecc_octets_for(uint32_t bits, uint32_t mode, uint32_t bus) {
  if (mode == kHalEccMainSpare) {
    if (bits >= 16) return 26;
    if (bits >= 8) return bus == 16 ? 14 : 13;
    return bus == 16 ? 8 : 7;
  }
  if (bits >= 8) return bus == 16 ? 20 : 19;
  return bus == 16 ? 16 : 15;
}

uint32_t strength_code(uint32_t bits) { return bits >= 16 ? 2 : bits >= 8 ? 1 : 0; }

// Position of the bad-block marker within the last codeword (1-based).
uint32_t marker_position(const flash_hal_dev *d) {
  return d->page_size - (codewords(d) - 1) * d->cw_raw + 1;
}

// The register images, rebuilt when a setter marked them changed.
void apply_config(flash_hal_dev *d) {
  if (!d->changed) return;
  const bool i3 = d->iface == kIface3;
  d->cw_raw = raw_for_strength(d->ecc_strength);
  d->ecc_octets = ecc_octets_for(d->ecc_strength, d->ecc_mode, d->bus_width);
  d->cfg0 = ((i3 ? kCfg0Iface3 : kCfg0Other) & ~(7u << 6) & ~(7u << 27)) | (codewords(d) - 1) << 6 |
            ((d->row_cycles + d->col_cycles) & 7u) << 27;
  d->cfg1 = ((i3 ? kCfg1Iface3 : kCfg1Other) & ~(0x3Fu << 17) & ~(0x3FFu << 6)) | (d->wait & 0x3Fu) << 17 |
            (marker_position(d) & 0x3FFu) << 6;
  // This controller has no main-only ECC; main-only partitions run without
  // ECC and carry raw codewords, as the page layout for that mode says.
  const bool off = d->ecc_mode != kHalEccMainSpare;
  d->ecc_cfg = ((i3 ? kEccCfgIface3 : kEccCfgOther) & ~(0x1Fu << 8) & ~(3u << 4) & ~1u) |
               (d->ecc_octets & 0x1Fu) << 8 | strength_code(d->ecc_strength) << 4 | (off ? 1u : 0u);
  d->ecc_buf_cfg = 0x203u;
  d->dev_cmd_vld = i3 ? kDevCmdVldIface3 : kDevCmdVldIface2;
  d->changed = false;
}

uint32_t cmd_value(const flash_hal_dev *d, uint32_t code, bool page_op) {
  if (d->iface != kIface3) return code;
  return code + (page_op ? kCmdAddIface3Page : kCmdAddIface3Other);
}

// ---- building a submission --------------------------------------------------------

void begin(flash_hal_dev *d) {
  d->error_flags = 0;
  d->nelems = 0;
  d->elem_first = 0;
  for (Pipe &p : d->pipe) p.n = 0;
  std::memset(d->status, 0, kStatusWords * 4);
}

bool elem(flash_hal_dev *d, uint32_t off, uint32_t value, uint32_t kind = HW_NAND_CE_WRITE) {
  if (d->nelems >= kMaxElems) {
    d->error_flags |= kHalErrCmdMem;
    return false;
  }
  uint8_t *e = d->elems + d->nelems * kElemBytes;
  put32(e, off | kind << 24);
  put32(e + 4, value);
  put32(e + 8, 0xFFFFFFFFu);
  put32(e + 12, 0);
  d->nelems++;
  return true;
}
bool read_into(flash_hal_dev *d, uint32_t off, uint32_t status_word) {
  return elem(d, off, d->status_pa + status_word * 4, HW_NAND_CE_READ);
}
uint32_t status_word(const flash_hal_dev *d, uint32_t i) { return le32(d->status + i * 4); }

// Lists one descriptor for a pipe; more than a list holds is fatal, as a
// transfer the BAM driver refuses is.
void queue(flash_hal_dev *d, uint32_t which, uint32_t pa, uint32_t size, uint16_t flags) {
  Pipe &p = d->pipe[which];
  if (p.n >= kMaxListed) HAL_FATAL(__LINE__, which, p.n, size);
  p.list[p.n++] = Listed{pa, (uint16_t)size, flags};
}

// Ends the command descriptor over the elements added since the last one.
void cmd_desc(flash_hal_dev *d, uint16_t flags) {
  const uint32_t n = d->nelems - d->elem_first;
  if (n == 0) return;
  queue(d, HW_NAND_PIPE_CMD, d->elems_pa + d->elem_first * kElemBytes, n * kElemBytes, flags | kDescCmd);
  d->elem_first = d->nelems;
}

// Data descriptors for n octets at pa, or from/into the filler when pa is 0.
bool data_desc(flash_hal_dev *d, uint32_t which, uint32_t pa, uint32_t n, uint16_t flags) {
  while (n > 0) {
    if (pa != 0) {
      queue(d, which, pa, n, flags);
      return true;
    }
    const uint32_t take = n < kFillerBytes ? n : kFillerBytes;
    if (which == HW_NAND_PIPE_WRITE) std::memset(hw_phys_ptr(d->filler_pa, kFillerBytes), kErased, kFillerBytes);
    queue(d, which, d->filler_pa, take, flags);
    n -= take;
  }
  return true;
}

// Hands a pipe's list to the BAM driver: one doorbell, with the last.
void publish(const flash_hal_dev *d, uint32_t which) {
  const Pipe &p = d->pipe[which];
  const bam_handle h = flash_bam_pipe(which);
  for (uint32_t i = 0; i < p.n; i++) {
    const bool last = i + 1 == p.n;
    const Listed &l = p.list[i];
    // A data pipe carries an operation's data as one transfer: its end and
    // its report go on the last descriptor, the one the poll waits for (one
    // report walks every descriptor before it).
    uint16_t flags = l.flags;
    if (!last && which != HW_NAND_PIPE_CMD) flags = (uint16_t)(flags & ~(kDescInt | kDescEot));
    if (!last) flags = (uint16_t)(flags | BAM_IOVEC_FLAG_NO_SUBMIT);
    if (bam_pipe_transfer(h, l.pa, l.size, flags, last ? kLastDesc : 0) != 0) HAL_FATAL(__LINE__, which, i, p.n);
  }
}

// Polls a pipe until its last descriptor is reported; each report also
// gives its descriptor slot back to the driver.
void wait_pipe(uint32_t which) {
  const bam_handle h = flash_bam_pipe(which);
  for (uint32_t i = 0; i < kPollLimit; i++) {
    bam_result_type r{};
    if (bam_pipe_poll(h, &r) != 0) HAL_FATAL(__LINE__, which, 0, 1);
    if ((r.event == BAM_EVENT_EOT || r.event == BAM_EVENT_DESC_DONE) && r.data.xfer.xfer_cb_data == kLastDesc)
      return;
  }
  HAL_FATAL(__LINE__, which, 0, 0);
}

// Data pipes first, then the command pipe's doorbell; then the waits.
void submit(flash_hal_dev *d) {
  for (uint32_t which : {HW_NAND_PIPE_READ, HW_NAND_PIPE_WRITE, HW_NAND_PIPE_CMD})
    if (d->pipe[which].n) publish(d, which);
  for (uint32_t which : {HW_NAND_PIPE_CMD, HW_NAND_PIPE_READ, HW_NAND_PIPE_WRITE})
    if (d->pipe[which].n) wait_pipe(which);
}

bool config_elems(flash_hal_dev *d, uint32_t cws, bool ecc, bool read) {
  const uint32_t cfg0 = (d->cfg0 & ~(7u << 6)) | (cws - 1) << 6;
  const uint32_t ecc_cfg = ecc ? d->ecc_cfg : d->ecc_cfg | 1u;
  bool ok = elem(d, HW_NAND_REG_CFG0, cfg0) && elem(d, HW_NAND_REG_CFG1, d->cfg1) &&
            elem(d, HW_NAND_REG_ECC_CFG, ecc_cfg) && elem(d, HW_NAND_REG_ECC_BUF_CFG, d->ecc_buf_cfg);
  if (read) ok = ok && elem(d, HW_NAND_REG_ERASED_CW_CFG, 3) && elem(d, HW_NAND_REG_ERASED_CW_CFG, 2);
  return ok;
}

bool address_elems(flash_hal_dev *d, uint32_t page, uint32_t column) {
  const uint32_t shift = 8 * d->col_cycles;
  const uint32_t a0 = column | (shift < 32 ? page << shift : 0);
  const uint32_t a1 = shift < 32 ? (shift == 0 ? 0 : page >> (32 - shift)) : page;
  return elem(d, HW_NAND_REG_ADDR0, a0) && elem(d, HW_NAND_REG_ADDR1, a1) &&
         elem(d, HW_NAND_REG_CHIP_SELECT, d->cs);
}

// Checks the per-codeword status words; the k-th must say that
// cws - 1 - k codewords follow it. Reads look at the erased status of a
// codeword that differs otherwise.
int decode_codewords(flash_hal_dev *d, uint32_t cws, bool read) {
  uint32_t erased = 0;
  bool bad = false;
  for (uint32_t k = 0; k < cws; k++) {
    const uint32_t w = status_word(d, 2 * k) & kStatusMask;
    const uint32_t want = (cws - 1 - k) << 12 | HW_NAND_ST_DONE;
    if (w & HW_NAND_ST_CTRL_ERROR) {
      d->error_flags |= kHalErrCtrl;
      return FLASH_HAL_CTRL_ERROR;
    }
    if ((w & 0xF000u) != (want & 0xF000u)) return FLASH_HAL_CW_SEQUENCE;
    if (!read || w == want) continue;
    if (status_word(d, 2 * k + 1) & HW_NAND_ERASED_CW)
      erased++;
    else
      bad = true;
  }
  if (erased == cws) {
    d->error_flags |= kHalErrErased;
    return FLASH_HAL_ERASED;
  }
  // A page of which only some codewords are erased was cut short while it
  // was programmed: its data is not whole.
  if (bad || erased > 0) return FLASH_HAL_UNCORRECTABLE;
  return FLASH_HAL_SUCCESS;
}

int decode_device_status(flash_hal_dev *d, uint32_t word, uint32_t fail_bit) {
  if (d->iface == kIface3) {
    if (word & fail_bit) {
      d->error_flags |= kHalErrFail;
      return FLASH_HAL_FAIL;
    }
    if (word & kDevError) return FLASH_HAL_DEVICE_ERROR;
    return FLASH_HAL_SUCCESS;
  }
  return (word & kDevReady) ? FLASH_HAL_SUCCESS : FLASH_HAL_NOT_READY;
}

// Octet ranges of a page transfer.
struct Span {
  uint32_t main_len;   // octets into/out of main
  uint32_t spare_len;  // octets into/out of spare (what the caller has room for)
  uint32_t spare_all;  // spare octets on the wire (the rest goes to the filler)
};

// Read transfer of one page; op is the controller command.
int read_common(flash_hal_dev *d, uint32_t page, uint32_t op, bool ecc, uint32_t cws, uint32_t column,
                uint32_t main_pa, uint32_t main_len, uint32_t spare_pa, uint32_t spare_len,
                uint32_t loc, uint32_t loc_last) {
  begin(d);
  if (!config_elems(d, cws, ecc, true) || !address_elems(d, page, column) ||
      !elem(d, HW_NAND_REG_READ_LOC, loc) || !elem(d, HW_NAND_REG_READ_LOC_LAST, loc_last))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  if (main_len) data_desc(d, HW_NAND_PIPE_READ, main_pa, main_len, kDescInt);
  if (spare_len) data_desc(d, HW_NAND_PIPE_READ, spare_pa, spare_len, kDescInt);
  for (uint32_t k = 0; k < cws; k++) {
    if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, op, true)) || !elem(d, HW_NAND_REG_EXEC, 1)) return FLASH_HAL_FAIL;
    cmd_desc(d, kDescNwd);
    if (!read_into(d, HW_NAND_REG_STATUS, 2 * k) || !read_into(d, HW_NAND_REG_ERASED_CW_STATUS, 2 * k + 1))
      return FLASH_HAL_FAIL;
    cmd_desc(d, k + 1 == cws ? kDescInt | kDescUnlock : 0);
  }
  submit(d);
  return decode_codewords(d, cws, ecc);
}

}  // namespace

// ---- operations ---------------------------------------------------------------------

int flash_hal_open(uint32_t iface, uint32_t chip_select, flash_hal_dev **out) {
  if (!out || g_dev.open) return FLASH_HAL_FAIL;
  g_dev = flash_hal_dev{};
  g_dev.open = true;
  g_dev.iface = iface;
  g_dev.cs = chip_select;
  g_dev.major_version = reg(HW_NAND_REG_VERSION) >> 28;
  apply_config(&g_dev);
  *out = &g_dev;
  return FLASH_HAL_SUCCESS;
}

void flash_hal_close(flash_hal_dev *dev) {
  if (dev) *dev = flash_hal_dev{};
}

void flash_hal_set_page_size(flash_hal_dev *d, uint32_t v) { d->page_size = v; d->changed = true; }
void flash_hal_set_spare_size(flash_hal_dev *d, uint32_t v) { d->spare_size = v; d->changed = true; }
void flash_hal_set_bus_width(flash_hal_dev *d, uint32_t v) { d->bus_width = v; d->changed = true; }
void flash_hal_set_ecc_mode(flash_hal_dev *d, uint32_t v) { d->ecc_mode = v; d->changed = true; }
void flash_hal_set_ecc_strength(flash_hal_dev *d, uint32_t v) { d->ecc_strength = v; d->changed = true; }
void flash_hal_set_address_cycles(flash_hal_dev *d, uint32_t row, uint32_t col) {
  d->row_cycles = row;
  d->col_cycles = col;
  d->changed = true;
}
void flash_hal_set_wait(flash_hal_dev *d, uint32_t v) { d->wait = v; d->changed = true; }
void flash_hal_set_erased_check(flash_hal_dev *d, flash_hal_erased_check_fn fn) { d->erased_check = fn; }

uint32_t flash_hal_ecc_mode(const flash_hal_dev *d) { return d->ecc_mode; }
uint32_t flash_hal_ecc_strength(const flash_hal_dev *d) { return d->ecc_strength; }
uint32_t flash_hal_codeword_raw(const flash_hal_dev *d) { return raw_for_strength(d->ecc_strength); }
uint32_t flash_hal_error_flags(const flash_hal_dev *d) { return d->error_flags; }

void flash_hal_spare_layout(const flash_hal_dev *d, flash_hal_layout *out) {
  const uint32_t raw = raw_for_strength(d->ecc_strength);
  const uint32_t cws = codewords(d);
  if (d->ecc_mode == kHalEccMainSpare && (d->page_size == 2048 || d->page_size == 4096)) {
    const uint32_t spare = d->page_size == 2048 ? 16 : 32;
    const uint32_t last = kEccUser - spare;
    *out = flash_hal_layout{2, {{cws - 1, kEccUser, raw, 0}, {1, last, last, spare}}};
    return;
  }
  *out = flash_hal_layout{1, {{cws, raw, raw, 0}, {0, 0, 0, 0}}};
}

uint32_t flash_hal_mem_need(const flash_hal_dev *d, uint32_t pages) {
  if (pages == 0) return 0;
  if (d->page_size == 4096) return pages == 1 ? 0xBE8u : 0x1800u + (pages - 2) * 0x564u;
  return pages == 1 ? 2048u : 0xE84u + (pages - 2) * 0x2D4u;
}

int flash_hal_mem_init(flash_hal_dev *d, uint8_t *cmd, uint32_t cmd_pa, uint32_t cmd_size, uint8_t *data,
                       uint32_t data_pa, uint32_t data_size) {
  const uint32_t skip = (kAlign - cmd_pa % kAlign) % kAlign;
  const uint32_t need = skip + kMaxElems * kElemBytes + kStatusWords * 4;
  const uint32_t dskip = (kAlign - data_pa % kAlign) % kAlign;
  if (!cmd || !data || cmd_size < need || data_size < dskip + kFillerBytes) return kMemTooSmall;
  uint8_t *p = cmd + skip;
  uint32_t pa = cmd_pa + skip;
  for (Pipe &pp : d->pipe) pp.n = 0;
  d->elems = p;
  d->elems_pa = pa;
  p += kMaxElems * kElemBytes;
  pa += kMaxElems * kElemBytes;
  d->status = p;
  d->status_pa = pa;
  d->filler_pa = data_pa + dskip;
  std::memset(data + dskip, kErased, kFillerBytes);
  return FLASH_HAL_SUCCESS;
}

int flash_hal_read_page(flash_hal_dev *d, uint32_t page, uint32_t main_pa, uint32_t spare_pa, uint32_t spare_len) {
  apply_config(d);
  const uint32_t cws = codewords(d);
  const bool ecc = d->ecc_mode == kHalEccMainSpare;
  uint32_t main_len, spare_wire, loc, loc_last;
  if (ecc) {
    flash_hal_layout l;
    flash_hal_spare_layout(d, &l);
    const uint32_t last_data = l.part[1].data, last_spare = l.part[1].spare;
    const bool want_main = main_pa != 0, want_spare = spare_pa != 0 && spare_len > 0;
    main_len = want_main ? d->page_size : 0;
    spare_wire = want_spare ? last_spare : 0;
    loc = HW_NAND_LOC(0, want_main ? kEccUser : 0, 0);
    loc_last = HW_NAND_LOC(want_main ? 0 : last_data, (want_main ? last_data : 0) + spare_wire, 1);
  } else {
    const uint32_t raw = d->cw_raw;
    const uint32_t total = cws * raw;
    const uint32_t last_main = d->page_size - (cws - 1) * raw;
    const bool want_main = main_pa != 0, want_spare = spare_pa != 0 && spare_len > 0;
    main_len = want_main ? d->page_size : 0;
    spare_wire = want_spare ? total - d->page_size : 0;
    loc = HW_NAND_LOC(0, want_main ? raw : 0, 0);
    loc_last = HW_NAND_LOC(want_main ? 0 : last_main, (want_main ? last_main : 0) + spare_wire, 1);
  }
  const uint32_t spare_take = spare_len < spare_wire ? spare_len : spare_wire;
  // Main octets, then what the caller has room for of the spare, then the filler.
  begin(d);
  if (!config_elems(d, cws, ecc, true) || !address_elems(d, page, 0) || !elem(d, HW_NAND_REG_READ_LOC, loc) ||
      !elem(d, HW_NAND_REG_READ_LOC_LAST, loc_last))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  if (main_len) data_desc(d, HW_NAND_PIPE_READ, main_pa, main_len, kDescInt);
  if (spare_take) data_desc(d, HW_NAND_PIPE_READ, spare_pa, spare_take, kDescInt);
  if (spare_wire > spare_take) data_desc(d, HW_NAND_PIPE_READ, 0, spare_wire - spare_take, kDescInt);
  const uint32_t op = ecc ? HW_NAND_OP_PAGE_READ_ALL : HW_NAND_OP_PAGE_READ;
  for (uint32_t k = 0; k < cws; k++) {
    if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, op, true)) || !elem(d, HW_NAND_REG_EXEC, 1))
      return FLASH_HAL_FAIL;
    cmd_desc(d, kDescNwd);
    if (!read_into(d, HW_NAND_REG_STATUS, 2 * k) || !read_into(d, HW_NAND_REG_ERASED_CW_STATUS, 2 * k + 1))
      return FLASH_HAL_FAIL;
    cmd_desc(d, k + 1 == cws ? kDescInt | kDescUnlock : 0);
  }
  submit(d);
  int st = decode_codewords(d, cws, ecc);
  if (st == FLASH_HAL_UNCORRECTABLE && d->erased_check) st = d->erased_check(d, page);
  return st;
}

int flash_hal_write_page(flash_hal_dev *d, uint32_t page, uint32_t main_pa, uint32_t spare_pa,
                         uint32_t spare_len) {
  apply_config(d);
  if (main_pa == 0) {
    d->error_flags = kHalErrNoWriteBuffer;
    return FLASH_HAL_FAIL;
  }
  const uint32_t cws = codewords(d);
  const bool ecc = d->ecc_mode == kHalEccMainSpare;
  begin(d);
  if (!config_elems(d, cws, ecc, false) || !address_elems(d, page, 0)) return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  uint32_t spare_wire;
  if (ecc) {
    flash_hal_layout l;
    flash_hal_spare_layout(d, &l);
    spare_wire = l.part[1].spare;
  } else {
    spare_wire = cws * d->cw_raw - d->page_size;
  }
  const uint32_t spare_take = spare_pa ? (spare_len < spare_wire ? spare_len : spare_wire) : 0;
  data_desc(d, HW_NAND_PIPE_WRITE, main_pa, d->page_size, kDescEot);
  if (spare_take) data_desc(d, HW_NAND_PIPE_WRITE, spare_pa, spare_take, kDescEot);
  if (spare_wire > spare_take) data_desc(d, HW_NAND_PIPE_WRITE, 0, spare_wire - spare_take, kDescEot);
  const uint32_t op = (d->iface == kIface3 || ecc) ? HW_NAND_OP_PROGRAM : HW_NAND_OP_PROGRAM_ALT;
  for (uint32_t k = 0; k < cws; k++) {
    if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, op, true)) || !elem(d, HW_NAND_REG_EXEC, 1) ||
        !read_into(d, HW_NAND_REG_STATUS, 2 * k))
      return FLASH_HAL_FAIL;
    cmd_desc(d, 0);
  }
  if (!read_into(d, HW_NAND_REG_DEV_STATUS, 2 * kHalMaxCodewords)) return FLASH_HAL_FAIL;
  cmd_desc(d, kDescInt | kDescUnlock);
  submit(d);
  const int st = decode_codewords(d, cws, false);
  if (st != FLASH_HAL_SUCCESS) return st;
  return decode_device_status(d, status_word(d, 2 * kHalMaxCodewords), kDevProgramFail);
}

int flash_hal_erase_block(flash_hal_dev *d, uint32_t first_page) {
  apply_config(d);
  begin(d);
  if (!config_elems(d, 1, false, false) || !address_elems(d, first_page, 0)) return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, HW_NAND_OP_ERASE, false)) || !elem(d, HW_NAND_REG_EXEC, 1) ||
      !read_into(d, HW_NAND_REG_STATUS, 0) || !read_into(d, HW_NAND_REG_DEV_STATUS, 2 * kHalMaxCodewords))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescInt | kDescUnlock);
  submit(d);
  const int st = decode_codewords(d, 1, false);
  if (st != FLASH_HAL_SUCCESS) return st;
  return decode_device_status(d, status_word(d, 2 * kHalMaxCodewords), kDevEraseFail);
}

int flash_hal_read_id(flash_hal_dev *d, uint32_t address, int reset, uint32_t *id) {
  apply_config(d);
  begin(d);
  if (!config_elems(d, 1, false, false) || !elem(d, HW_NAND_REG_ADDR0, address) ||
      !elem(d, HW_NAND_REG_ADDR1, 0))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  uint32_t words = 0;
  if (reset) {
    if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, HW_NAND_OP_RESET, false)) || !elem(d, HW_NAND_REG_EXEC, 1) ||
        !read_into(d, HW_NAND_REG_STATUS, words++))
      return FLASH_HAL_FAIL;
  }
  if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, HW_NAND_OP_FETCH_ID, false)) || !elem(d, HW_NAND_REG_EXEC, 1) ||
      !read_into(d, HW_NAND_REG_STATUS, words++) || !read_into(d, HW_NAND_REG_ID, 2 * kHalMaxCodewords + 1))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescInt | kDescUnlock);
  submit(d);
  for (uint32_t i = 0; i < words; i++) {
    const uint32_t w = status_word(d, i) & kStatusMask;
    if (w == HW_NAND_ST_DONE) continue;
    if (w & HW_NAND_ST_CTRL_ERROR) {
      d->error_flags |= kHalErrCtrl;
      return FLASH_HAL_CTRL_ERROR;
    }
    return FLASH_HAL_FAIL;
  }
  if (id) *id = status_word(d, 2 * kHalMaxCodewords + 1);
  return FLASH_HAL_SUCCESS;
}

int flash_hal_read_param_page(flash_hal_dev *d, uint32_t opcode, uint32_t dst_pa, uint32_t len) {
  apply_config(d);
  constexpr uint32_t kParamCw = 528;
  const uint32_t cws = (len + kParamCw - 1) / kParamCw;
  if (cws == 0 || cws > kHalMaxCodewords) return FLASH_HAL_FAIL;
  const uint32_t last = len - (cws - 1) * kParamCw;
  begin(d);
  // The parameter page comes in 528-octet codewords without ECC.
  const uint32_t cfg0 = (d->cfg0 & ~(7u << 6)) | (cws - 1) << 6;
  if (!elem(d, HW_NAND_REG_CFG0, cfg0) || !elem(d, HW_NAND_REG_CFG1, d->cfg1) ||
      !elem(d, HW_NAND_REG_ECC_CFG, (d->ecc_cfg & ~(3u << 4)) | 1u) || !elem(d, HW_NAND_REG_DEV_CMD0, opcode) ||
      !elem(d, HW_NAND_REG_ADDR0, 0) || !elem(d, HW_NAND_REG_ADDR1, 0) ||
      !elem(d, HW_NAND_REG_READ_LOC, HW_NAND_LOC(0, kParamCw, 0)) ||
      !elem(d, HW_NAND_REG_READ_LOC_LAST, HW_NAND_LOC(0, last, 1)))
    return FLASH_HAL_FAIL;
  cmd_desc(d, kDescLock);
  data_desc(d, HW_NAND_PIPE_READ, dst_pa, len, kDescInt);
  for (uint32_t k = 0; k < cws; k++) {
    if (!elem(d, HW_NAND_REG_CMD, cmd_value(d, HW_NAND_OP_READ_DEV_CMD, false)) ||
        !elem(d, HW_NAND_REG_EXEC, 1) || !read_into(d, HW_NAND_REG_STATUS, 2 * k) ||
        !read_into(d, HW_NAND_REG_ERASED_CW_STATUS, 2 * k + 1))
      return FLASH_HAL_FAIL;
    cmd_desc(d, k + 1 == cws ? kDescInt | kDescUnlock : 0);
  }
  submit(d);
  // Restore the device command for page reads.
  wreg(HW_NAND_REG_DEV_CMD0, 0);
  d->changed = true;
  return decode_codewords(d, cws, false);
}

int flash_hal_read_bytes(flash_hal_dev *d, uint32_t page, uint32_t column, uint32_t dst_pa, uint32_t len) {
  apply_config(d);
  const uint32_t raw = d->cw_raw;
  const uint32_t cw = column / raw;
  const uint32_t within = column % raw;
  if (len == 0 || within + len > raw) return FLASH_HAL_FAIL;
  return read_common(d, page, HW_NAND_OP_PAGE_READ, false, 1, cw * raw, dst_pa, len, 0, 0, 0,
                     HW_NAND_LOC(within, len, 1));
}
