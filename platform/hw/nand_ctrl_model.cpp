// NAND controller model: registers, the far end of the flash BAM's three
// pipes, and the ECC engine over the chip model (see hw/nand.h for the
// register map and the codeword layout).
//
// All work happens in the thread that hands the controller a command
// descriptor (the command pipe's doorbell, through the BAM model) or writes
// a register: an execute runs one codeword. The chip's lock
// (nand_internal::lock) is held for the whole of a descriptor or register
// access; the BAM model's lock is taken inside it (a leaf), and the
// power-cut handler runs after both are dropped.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "nand_internal.h"

namespace {

constexpr uint32_t kEccUserBytes = 516;  // user octets of a codeword with ECC
constexpr uint32_t kSwapOffset = 516;    // where the octet under the bad-block marker goes
constexpr uint32_t kParityOffset = 517;
constexpr uint32_t kElementBytes = 16;
constexpr uint32_t kMaxCodewordBytes = 544;
constexpr uint32_t kMaxCorrections = 64;  // flips looked at per codeword

// Flags of a descriptor's second word, as the BAM hands it over.
constexpr uint32_t kWordCmd = (uint32_t)HW_NAND_DESC_CMD << 24, kWordUnlock = (uint32_t)HW_NAND_DESC_UNLOCK << 24;

struct Ctrl {
  bool attached = false;
  uint32_t cmd = 0, addr0 = 0, addr1 = 0, chip_select = 0, status = 0, buffer_status = 0;
  uint32_t cfg0 = 0, cfg1 = 0, ecc_cfg = 0, id = 0, dev_status = 0;
  uint32_t erased_cfg = 0, erased_status = 0, ecc_buf_cfg = 0;
  uint32_t read_loc = 0, read_loc_last = 0;
  uint32_t dev_cmd_vld = 0, dev_cmd[3] = {};
  // Write data the write pipe handed over, not yet programmed.
  std::vector<uint8_t> write_data;
  size_t write_pos = 0;
  uint32_t cw_index = 0;
  std::vector<uint8_t> page_reg;  // the chip's page register: page + spare octets
  uint8_t cw_buf[kMaxCodewordBytes] = {};
  uint32_t cw_len = 0;
  bool raise_irq = false;  // a read-pipe completion the BAM's interrupt enables let through
  // The parity of the page register's codewords, worked out together when
  // a read's first codeword runs (see check_page_parities).
  struct Parities {
    bool valid = false;
    uint32_t row = 0, column = 0, raw_cw = 0, np = 0, cfg1 = 0, cws = 0;
    uint32_t have = 0;  // bit k: codeword k's parity is in want[k]
    uint8_t want[8][32] = {};
  } parities;
  // The codewords of the page being programmed whose parity is still to
  // be written into the page register: worked out together when the last
  // codeword runs (parities), as the reads do.
  struct Pending {
    uint32_t start = 0, np = 0;
    bool swap = false;  // the octet under the bad-block marker went to the swap octet
    uint32_t marker = 0;
  } pending[8];
  uint32_t pending_count = 0;
};

Ctrl &g() {
  static Ctrl s;
  return s;
}

using nand_internal::le32;
using nand_internal::put32;

// ---- geometry from the configuration ----------------------------------------------

bool ecc_on() { return (g().ecc_cfg & 1u) == 0; }
uint32_t codewords() { return ((g().cfg0 >> 6) & 7u) + 1; }
uint32_t strength_bits() {
  switch ((g().ecc_cfg >> 4) & 3u) {
    case 1: return 8;
    case 2: return 16;
    default: return 4;
  }
}
uint32_t raw_codeword() {
  switch (strength_bits()) {
    case 8: return 532;
    case 16: return 544;
    default: return 528;
  }
}
uint32_t parity_bytes() {
  const uint32_t n = (g().ecc_cfg >> 8) & 0x1Fu;
  return n > raw_codeword() - kParityOffset ? raw_codeword() - kParityOffset : n;
}
uint32_t row() { return g().addr0 >> 16 | g().addr1 << 16; }
uint32_t column() { return g().addr0 & 0xFFFFu; }
uint32_t page_count() {
  const hw_nand_chip &c = nand_internal::chip();
  return c.blocks * c.pages_per_block;
}
// Index within the last codeword's user octets that lies under the
// bad-block marker; none when the configuration carries no position.
bool marker_index(uint32_t &idx) {
  const uint32_t pos = (g().cfg1 >> 6) & 0x3FFu;
  if (pos == 0 || pos > kEccUserBytes) return false;
  idx = pos - 1;
  return true;
}

// A digest of the user octets as parity: any change to data or parity
// shows. (FNV-1a, extended with a running counter for longer parity.)
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;

void parity_out(uint64_t h, uint8_t *out, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    if (i % 8 == 0 && i > 0) h = (h ^ i) * kFnvPrime;
    out[i] = (uint8_t)(h >> (8 * (i % 8)));
  }
}

void parity(const uint8_t *user, uint32_t n, uint8_t *out, uint32_t len) {
  uint64_t h = kFnvBasis;
  for (uint32_t i = 0; i < n; i++) h = (h ^ user[i]) * kFnvPrime;
  parity_out(h, out, len);
}

// The parity of count codewords' user octets (n each, user[k] the k-th),
// four at a time: the digest is one long chain of multiplies per codeword,
// and four chains side by side keep the multiplier busy.
void parities(const uint8_t *const *user, uint32_t count, uint32_t n, uint8_t (*out)[32], uint32_t len) {
  uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const uint8_t *a = user[k], *b = user[k + 1], *c = user[k + 2], *d = user[k + 3];
    uint64_t ha = kFnvBasis, hb = kFnvBasis, hc = kFnvBasis, hd = kFnvBasis;
    for (uint32_t i = 0; i < n; i++) {
      ha = (ha ^ a[i]) * kFnvPrime;
      hb = (hb ^ b[i]) * kFnvPrime;
      hc = (hc ^ c[i]) * kFnvPrime;
      hd = (hd ^ d[i]) * kFnvPrime;
    }
    parity_out(ha, out[k], len);
    parity_out(hb, out[k + 1], len);
    parity_out(hc, out[k + 2], len);
    parity_out(hd, out[k + 3], len);
  }
  for (; k < count; k++) parity(user[k], n, out[k], len);
}

// ---- DMA through the flash BAM ------------------------------------------------------

void dma_error() { nand_internal::count_dma_error(); }

// Moves n octets between the controller and a data pipe: into the read
// pipe's posted buffers, or out of the write data handed over. false: the
// pipe had too few buffers (or too little data) for them.
bool pipe_move(uint32_t which, uint8_t *bytes, uint32_t n) {
  Ctrl &s = g();
  if (n == 0) return true;
  if (which == HW_NAND_PIPE_READ) {
    int raise = 0;
    const uint32_t taken = hw_bam_rx_stream(HW_NAND_BAM_BASE, HW_NAND_PIPE_READ, bytes, n, 0, &raise);
    if (raise) s.raise_irq = true;
    if (taken == n) return true;
    dma_error();
    return false;
  }
  if (s.write_data.size() - s.write_pos < n) {
    dma_error();
    return false;
  }
  std::memcpy(bytes, s.write_data.data() + s.write_pos, n);
  s.write_pos += n;
  if (s.write_pos == s.write_data.size()) {
    s.write_data.clear();
    s.write_pos = 0;
  }
  return true;
}

// ---- codeword execution ----------------------------------------------------------

void load_page_register(uint32_t op) {
  Ctrl &s = g();
  s.parities.valid = false;
  const uint32_t raw = nand_internal::raw_size();
  s.page_reg.assign(raw, HW_NAND_ERASED);
  if (op == HW_NAND_OP_READ_DEV_CMD) {
    const uint32_t opcode = s.dev_cmd[0] & 0xFFu;
    if (opcode == 0xEC) {
      uint8_t pp[HW_NAND_PARAM_COPIES * HW_NAND_PARAM_COPY_BYTES];
      nand_internal::param_page(pp);
      std::memcpy(s.page_reg.data(), pp, sizeof pp < raw ? sizeof pp : raw);
      return;
    }
    if (opcode == 0x90) {
      for (uint32_t i = 0; i < 8; i++) s.page_reg[i] = nand_internal::id_byte(s.addr0 & 0xFFu, i);
      return;
    }
  }
  nand_internal::read_cells(row(), s.page_reg.data());
}

// The raw octets of codeword k in the page register (0xFF past its end).
void raw_codeword_at(uint32_t k, uint8_t *out, uint32_t &start) {
  const uint32_t n = raw_codeword();
  start = column() + k * n;
  const size_t have = g().page_reg.size();
  const uint32_t inside = start >= have ? 0 : (uint32_t)std::min<size_t>(n, have - start);
  if (inside) std::memcpy(out, g().page_reg.data() + start, inside);
  std::memset(out + inside, HW_NAND_ERASED, n - inside);
}

// The parity every codeword of the page register would have, for a read
// whose first codeword runs now: the digests of the page's codewords are
// worked out side by side (parities), not one codeword's at a time as the
// engine takes them. A codeword with remembered flips, or one read after
// the set-up changed, is worked out on its own when it runs.
void check_page_parities() {
  Ctrl &s = g();
  Ctrl::Parities &c = s.parities;
  c.valid = false;
  c.have = 0;
  const uint32_t cws = codewords();
  if (cws > 8) return;
  c.row = row();
  c.column = column();
  c.raw_cw = raw_codeword();
  c.np = parity_bytes();
  c.cfg1 = s.cfg1;
  c.cws = cws;
  uint8_t users[8][kEccUserBytes];
  const uint8_t *ptr[8] = {};
  uint8_t(*outs)[32] = c.want;
  uint32_t index[8], m = 0;
  for (uint32_t k = 0; k < cws; k++) {
    uint8_t raw[kMaxCodewordBytes];
    uint32_t start;
    raw_codeword_at(k, raw, start);
    bool erased = true;
    for (uint32_t i = 0; i < c.raw_cw && erased; i++) erased = raw[i] == HW_NAND_ERASED;
    if (erased) continue;  // the engine reports it erased, with no parity
    std::memcpy(users[m], raw, kEccUserBytes);
    uint32_t mi;
    if (k + 1 >= cws && marker_index(mi)) users[m][mi] = raw[kSwapOffset];
    ptr[m] = users[m];
    index[m++] = k;
  }
  uint8_t want[8][32];
  parities(ptr, m, kEccUserBytes, want, c.np);
  for (uint32_t i = 0; i < m; i++) {
    std::memcpy(outs[index[i]], want[i], c.np);
    c.have |= 1u << index[i];
  }
  c.valid = true;
}

// Runs the ECC engine over codeword k; fills the codeword buffer with the
// user octets. Returns the status bits to add.
uint32_t decode_codeword(uint32_t k, bool last) {
  Ctrl &s = g();
  uint8_t raw[kMaxCodewordBytes];
  uint32_t start;
  raw_codeword_at(k, raw, start);
  const uint32_t n = raw_codeword();
  s.buffer_status = 0;
  bool erased = true;
  for (uint32_t i = 0; i < n && erased; i++) erased = raw[i] == HW_NAND_ERASED;
  if (erased) {
    std::memset(s.cw_buf, HW_NAND_ERASED, kEccUserBytes);
    s.erased_status = HW_NAND_ERASED_CW;
    return HW_NAND_ST_ECC_FAIL;
  }
  uint32_t bits[kMaxCorrections];
  const uint32_t flips = nand_internal::flips_in(row(), start, n, bits, kMaxCorrections);
  uint8_t fixed[kMaxCodewordBytes];
  std::memcpy(fixed, raw, n);
  for (uint32_t i = 0; i < flips; i++) fixed[bits[i] / 8 - start] ^= (uint8_t)(1u << (bits[i] % 8));
  uint8_t user[kEccUserBytes];
  std::memcpy(user, fixed, kEccUserBytes);
  uint32_t mi;
  if (last && marker_index(mi)) user[mi] = fixed[kSwapOffset];
  uint8_t want[32];
  const uint32_t np = parity_bytes();
  if (k == 0) check_page_parities();
  const Ctrl::Parities &c = s.parities;
  if (flips == 0 && c.valid && k < 8 && (c.have >> k & 1u) && c.row == row() && c.column == column() &&
      c.raw_cw == n && c.np == np && c.cfg1 == s.cfg1 && c.cws == codewords())
    std::memcpy(want, c.want[k], np);
  else
    parity(user, kEccUserBytes, want, np);
  const bool parity_ok = std::memcmp(want, fixed + kParityOffset, np) == 0;
  if (flips > strength_bits() || !parity_ok) {
    // Uncorrectable: the buffer holds what the cells say.
    std::memcpy(s.cw_buf, raw, kEccUserBytes);
    if (last && marker_index(mi)) s.cw_buf[mi] = raw[kSwapOffset];
    nand_internal::count_uncorrectable();
    return HW_NAND_ST_ECC_FAIL;
  }
  std::memcpy(s.cw_buf, user, kEccUserBytes);
  s.buffer_status = flips;
  nand_internal::count_corrected(flips);
  return 0;
}

uint32_t run_read(uint32_t op, uint32_t k, bool last) {
  Ctrl &s = g();
  if (k == 0) {
    if (op != HW_NAND_OP_READ_DEV_CMD && row() >= page_count()) return HW_NAND_ST_CTRL_ERROR;
    load_page_register(op);
  }
  s.erased_status = 0;
  uint32_t st = 0;
  if (ecc_on()) {
    st = decode_codeword(k, last);
    s.cw_len = kEccUserBytes;
  } else {
    uint32_t start;
    raw_codeword_at(k, s.cw_buf, start);
    s.cw_len = raw_codeword();
    s.buffer_status = 0;
  }
  const uint32_t loc = last ? s.read_loc_last : s.read_loc;
  const uint32_t off = loc & 0x3FFu, size = (loc >> 16) & 0x3FFu;
  if (off + size > s.cw_len) return st | HW_NAND_ST_CTRL_ERROR;
  if (!pipe_move(HW_NAND_PIPE_READ, s.cw_buf + off, size)) st |= HW_NAND_ST_CTRL_ERROR;
  return st;
}

// Writes the parity of the programmed page's pending codewords into the
// page register, four digests side by side; each codeword's user octets are
// taken back from the register (the marker's octet from the swap octet).
void write_pending_parities() {
  Ctrl &s = g();
  uint8_t users[8][kEccUserBytes];
  const uint8_t *ptr[8] = {};
  const size_t have = s.page_reg.size();
  for (uint32_t i = 0; i < s.pending_count; i++) {
    const Ctrl::Pending &p = s.pending[i];
    std::memset(users[i], HW_NAND_ERASED, kEccUserBytes);
    if (p.start < have) std::memcpy(users[i], s.page_reg.data() + p.start, std::min<size_t>(kEccUserBytes, have - p.start));
    if (p.swap && p.start + kSwapOffset < have) users[i][p.marker] = s.page_reg[p.start + kSwapOffset];
    ptr[i] = users[i];
  }
  // The parity's length is the same for every codeword of one set-up;
  // one that differs (the set-up changed within the page) is worked out
  // on its own.
  uint8_t want[8][32];
  const uint32_t np = s.pending_count ? s.pending[0].np : 0;
  bool same = true;
  for (uint32_t i = 0; i < s.pending_count; i++) same = same && s.pending[i].np == np;
  if (same) {
    parities(ptr, s.pending_count, kEccUserBytes, want, np);
  } else {
    for (uint32_t i = 0; i < s.pending_count; i++) parity(ptr[i], kEccUserBytes, want[i], s.pending[i].np);
  }
  for (uint32_t i = 0; i < s.pending_count; i++) {
    const Ctrl::Pending &p = s.pending[i];
    const size_t at = (size_t)p.start + kParityOffset;
    if (at < have) std::memcpy(s.page_reg.data() + at, want[i], std::min<size_t>(p.np, have - at));
  }
  s.pending_count = 0;
}

uint32_t run_program(uint32_t k, bool last) {
  Ctrl &s = g();
  if (row() >= page_count()) return HW_NAND_ST_CTRL_ERROR;
  if (k == 0) {
    s.page_reg.assign(nand_internal::raw_size(), HW_NAND_ERASED);
    s.pending_count = 0;
  }
  s.parities.valid = false;
  uint8_t raw[kMaxCodewordBytes];
  const uint32_t n = raw_codeword();
  const uint32_t start = column() + k * n;
  std::memset(raw, HW_NAND_ERASED, n);
  if (ecc_on()) {
    if (!pipe_move(HW_NAND_PIPE_WRITE, raw, kEccUserBytes)) return HW_NAND_ST_CTRL_ERROR;
    Ctrl::Pending p{start, parity_bytes()};
    if (last && marker_index(p.marker)) {
      p.swap = true;
      raw[kSwapOffset] = raw[p.marker];
      raw[p.marker] = HW_NAND_ERASED;
    }
    // The parity octets stay erased until the page's last codeword; a
    // page of more codewords than the record holds is worked out now.
    if (s.pending_count == std::size(s.pending)) write_pending_parities();
    s.pending[s.pending_count++] = p;
  } else if (!pipe_move(HW_NAND_PIPE_WRITE, raw, n)) {
    return HW_NAND_ST_CTRL_ERROR;
  }
  if (start < s.page_reg.size()) std::memcpy(s.page_reg.data() + start, raw, std::min<size_t>(n, s.page_reg.size() - start));
  s.dev_status = HW_NAND_DEV_READY;
  if (last) {
    write_pending_parities();
    if (!nand_internal::program(row(), s.page_reg.data())) s.dev_status |= HW_NAND_DEV_PROGRAM_FAIL;
  }
  return 0;
}

void execute() {
  Ctrl &s = g();
  const uint32_t op = s.cmd & 0xFFu;
  const uint32_t cws = codewords();
  const uint32_t k = s.cw_index;
  const bool last = k + 1 >= cws;
  const uint32_t expected = ((cws - 1 - (k < cws ? k : cws - 1)) & 0xFu) << 12 | HW_NAND_ST_DONE;
  if (!nand_internal::is_open()) {
    s.status = expected | HW_NAND_ST_CTRL_ERROR;
    return;
  }
  uint32_t st = 0;
  switch (op) {
    case HW_NAND_OP_PAGE_READ:
    case HW_NAND_OP_PAGE_READ_ALL:
    case HW_NAND_OP_PAGE_READ_ECC:
    case HW_NAND_OP_READ_DEV_CMD:
      st = run_read(op, k, last);
      s.cw_index = last ? 0 : k + 1;
      break;
    case HW_NAND_OP_PROGRAM:
    case HW_NAND_OP_PROGRAM_ALT:
      st = run_program(k, last);
      s.cw_index = last ? 0 : k + 1;
      break;
    case HW_NAND_OP_ERASE: {
      const hw_nand_chip &c = nand_internal::chip();
      if (row() >= page_count()) {
        st = HW_NAND_ST_CTRL_ERROR;
        break;
      }
      s.dev_status = HW_NAND_DEV_READY;
      if (!nand_internal::erase(row() / c.pages_per_block)) s.dev_status |= HW_NAND_DEV_ERASE_FAIL;
      break;
    }
    case HW_NAND_OP_FETCH_ID: {
      uint8_t b[4];
      for (uint32_t i = 0; i < 4; i++) b[i] = nand_internal::id_byte(s.addr0 & 0xFFu, i);
      s.id = le32(b);
      break;
    }
    case HW_NAND_OP_RESET:
      s.dev_status = HW_NAND_DEV_READY;
      s.cw_index = 0;
      break;
    default:
      st = HW_NAND_ST_CTRL_ERROR;
      break;
  }
  s.status = expected | st;
}

// ---- registers --------------------------------------------------------------------

uint32_t reg_read(uint32_t off);
void reg_write(uint32_t off, uint32_t v);

// Runs one command descriptor's register command elements.
void run_command(const uint8_t *el, uint32_t size, uint32_t word1) {
  Ctrl &s = g();
  if (word1 & kWordCmd) {
    if (!el || size % kElementBytes != 0) {
      dma_error();
    } else {
      for (uint32_t i = 0; i < size / kElementBytes; i++) {
        const uint8_t *e = el + i * kElementBytes;
        const uint32_t w0 = le32(e), w1 = le32(e + 4);
        const uint32_t reg = w0 & 0xFFFFFFu;
        if ((w0 >> 24) == HW_NAND_CE_READ) {
          auto *dst = static_cast<uint8_t *>(hw_phys_ptr(w1, 4));
          if (!dst) {
            dma_error();
            continue;
          }
          put32(dst, reg_read(reg));
        } else {
          reg_write(reg, w1 & le32(e + 8));
        }
      }
    }
  }
  // The operation ends: write data it did not use does not carry over.
  if ((word1 & kWordUnlock) && s.write_pos < s.write_data.size()) dma_error();
  if (word1 & kWordUnlock) {
    s.write_data.clear();
    s.write_pos = 0;
  }
}

// The far end of the flash BAM's pipes. The BAM model calls these with its
// lock released, from the thread that rang the doorbell.
int cmd_pipe_desc(void *, uint32_t, const uint8_t *data, uint32_t len, uint32_t word1) {
  bool irq;
  {
    std::lock_guard<std::mutex> lk(nand_internal::lock());
    run_command(data, len, word1);
    irq = g().raise_irq;
    g().raise_irq = false;
  }
  if (irq) hw_intc_raise(HW_NAND_IRQ);
  nand_internal::run_cut_handler_if_due();
  return 1;
}

int write_pipe_data(void *, uint32_t, const uint8_t *data, uint32_t len) {
  std::lock_guard<std::mutex> lk(nand_internal::lock());
  if (len == 0) return 1;
  if (!data) {
    dma_error();
    return 1;
  }
  Ctrl &s = g();
  s.write_data.insert(s.write_data.end(), data, data + len);
  return 1;
}

uint32_t reg_read(uint32_t off) {
  Ctrl &s = g();
  if (off >= HW_NAND_REG_CW_BUFFER && off < HW_NAND_REG_CW_BUFFER + kMaxCodewordBytes)
    return le32(s.cw_buf + ((off - HW_NAND_REG_CW_BUFFER) & ~3u));
  switch (off) {
    case HW_NAND_REG_CMD: return s.cmd;
    case HW_NAND_REG_ADDR0: return s.addr0;
    case HW_NAND_REG_ADDR1: return s.addr1;
    case HW_NAND_REG_CHIP_SELECT: return s.chip_select;
    case HW_NAND_REG_STATUS: return s.status;
    case HW_NAND_REG_BUFFER_STATUS: return s.buffer_status;
    case HW_NAND_REG_CFG0: return s.cfg0;
    case HW_NAND_REG_CFG1: return s.cfg1;
    case HW_NAND_REG_ECC_CFG: return s.ecc_cfg;
    case HW_NAND_REG_ID: return s.id;
    case HW_NAND_REG_DEV_STATUS: return s.dev_status;
    case HW_NAND_REG_ERASED_CW_CFG: return s.erased_cfg;
    case HW_NAND_REG_ERASED_CW_STATUS: return s.erased_status;
    case HW_NAND_REG_ECC_BUF_CFG: return s.ecc_buf_cfg;
    case HW_NAND_REG_READ_LOC: return s.read_loc;
    case HW_NAND_REG_READ_LOC_LAST: return s.read_loc_last;
    case HW_NAND_REG_VERSION: return HW_NAND_VERSION_VALUE;
    case HW_NAND_REG_DEV_CMD_VLD: return s.dev_cmd_vld;
    case HW_NAND_REG_DEV_CMD0: return s.dev_cmd[0];
    case HW_NAND_REG_DEV_CMD1: return s.dev_cmd[1];
    case HW_NAND_REG_DEV_CMD2: return s.dev_cmd[2];
    default: return 0;
  }
}

void reg_write(uint32_t off, uint32_t v) {
  Ctrl &s = g();
  switch (off) {
    case HW_NAND_REG_CMD: s.cmd = v; break;
    // A new address or configuration starts a new operation.
    case HW_NAND_REG_ADDR0: s.addr0 = v; s.cw_index = 0; break;
    case HW_NAND_REG_ADDR1: s.addr1 = v; break;
    case HW_NAND_REG_CHIP_SELECT: s.chip_select = v; break;
    case HW_NAND_REG_EXEC: if (v & 1u) execute(); break;
    case HW_NAND_REG_CFG0: s.cfg0 = v; s.cw_index = 0; break;
    case HW_NAND_REG_CFG1: s.cfg1 = v; break;
    case HW_NAND_REG_ECC_CFG: s.ecc_cfg = v; break;
    case HW_NAND_REG_ERASED_CW_CFG: s.erased_cfg = v; break;
    case HW_NAND_REG_ECC_BUF_CFG: s.ecc_buf_cfg = v; break;
    case HW_NAND_REG_READ_LOC: s.read_loc = v; break;
    case HW_NAND_REG_READ_LOC_LAST: s.read_loc_last = v; break;
    case HW_NAND_REG_DEV_CMD_VLD: s.dev_cmd_vld = v; break;
    case HW_NAND_REG_DEV_CMD0: s.dev_cmd[0] = v; break;
    case HW_NAND_REG_DEV_CMD1: s.dev_cmd[1] = v; break;
    case HW_NAND_REG_DEV_CMD2: s.dev_cmd[2] = v; break;
    default: break;
  }
}

void reset_locked() {
  Ctrl &s = g();
  const bool attached = s.attached;
  s = Ctrl{};
  s.attached = attached;
  s.dev_status = HW_NAND_DEV_READY;
}

uint32_t mmio_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> lk(nand_internal::lock());
  return reg_read(off + HW_NAND_CTRL_REGS);
}

void mmio_write(void *, uint32_t off, uint32_t v) {
  bool irq;
  {
    std::lock_guard<std::mutex> lk(nand_internal::lock());
    reg_write(off + HW_NAND_CTRL_REGS, v);
    irq = g().raise_irq;
    g().raise_irq = false;
  }
  if (irq) hw_intc_raise(HW_NAND_IRQ);
  nand_internal::run_cut_handler_if_due();
}

void power_on() { nand_internal::ctrl_reset(); }

}  // namespace

namespace nand_internal {

void ctrl_attach() {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_NAND_CTRL_BASE + HW_NAND_CTRL_REGS, HW_NAND_CTRL_REGS_SIZE, mmio_read, mmio_write, nullptr);
    // The boot chain brings the flash BAM up before the image runs.
    hw_bam_add(HW_NAND_BAM_BASE, HW_NAND_BAM_SIZE, HW_NAND_IRQ, HW_NAND_PIPES);
    hw_bam_set_enabled_at_power_on(HW_NAND_BAM_BASE, 1);
    static const hw_bam_far_end kCmd = {nullptr, nullptr, nullptr, cmd_pipe_desc};
    static const hw_bam_far_end kWrite = {write_pipe_data, nullptr, nullptr, nullptr};
    hw_bam_set_pipe_far_end(HW_NAND_BAM_BASE, HW_NAND_PIPE_CMD, &kCmd);
    hw_bam_set_pipe_far_end(HW_NAND_BAM_BASE, HW_NAND_PIPE_WRITE, &kWrite);
    hw_power_on_hook_add(power_on);
    std::lock_guard<std::mutex> lk(lock());
    g().attached = true;
  });
}

void ctrl_reset() {
  std::lock_guard<std::mutex> lk(lock());
  reset_locked();
}

}  // namespace nand_internal

namespace {

// The raw octets of a page programmed under the driver's ECC set-up:
// page_size / 512 codewords of kEccUserBytes user octets (the last one's
// tail is the spare's user octets, left 0xFF), the octet under the
// bad-block marker moved to kSwapOffset, the parity after it. false for a
// chip this layout does not fit.
bool encode_ecc_page(const hw_nand_chip *chip, const void *main, uint32_t len, std::vector<uint8_t> &raw) {
  if (!chip || !main || len > chip->page_size) return false;
  const uint32_t strength = chip->ecc_bits <= 4 ? 4 : chip->ecc_bits <= 8 ? 8 : 16;
  const uint32_t cw_raw = strength == 16 ? 544 : strength == 8 ? 532 : 528;
  const uint32_t np = strength == 16 ? 26 : strength == 8 ? 13 : 7;
  const uint32_t cws = chip->page_size / 512;
  const uint32_t raw_bytes = chip->page_size + chip->spare_size;
  if (cws == 0 || cws * cw_raw > raw_bytes) return false;
  std::vector<uint8_t> data(cws * kEccUserBytes, HW_NAND_ERASED);
  std::memcpy(data.data(), main, len);
  raw.assign(raw_bytes, HW_NAND_ERASED);
  const uint32_t marker = chip->page_size - (cws - 1) * cw_raw;  // within the last codeword
  for (uint32_t k = 0; k < cws; k++) {
    const uint8_t *user = data.data() + k * kEccUserBytes;
    uint8_t *cw = raw.data() + k * cw_raw;
    std::memcpy(cw, user, kEccUserBytes);
    if (k + 1 == cws && marker < kEccUserBytes) {
      cw[kSwapOffset] = user[marker];
      cw[marker] = HW_NAND_ERASED;
    }
    parity(user, kEccUserBytes, cw + kParityOffset, np);
  }
  return true;
}

}  // namespace

extern "C" int hw_nand_program_ecc_page(uint32_t page, const void *main, uint32_t len) {
  std::vector<uint8_t> raw;
  if (!encode_ecc_page(hw_nand_chip_info(), main, len, raw)) return -1;
  return hw_nand_raw_program(page, raw.data());
}

// A production programmer's page: the cells set directly.
extern "C" int hw_nand_production_program_ecc_page(uint32_t page, const void *main, uint32_t len) {
  std::vector<uint8_t> raw;
  if (!encode_ecc_page(hw_nand_chip_info(), main, len, raw)) return -1;
  std::lock_guard<std::mutex> lock(nand_internal::lock());
  if (!nand_internal::is_open() || page >= page_count()) return -1;
  return nand_internal::program_production(page, raw.data()) ? 0 : -1;
}

extern "C" int hw_nand_production_erase(uint32_t block) {
  std::lock_guard<std::mutex> lock(nand_internal::lock());
  if (!nand_internal::is_open() || block >= nand_internal::chip().blocks) return -1;
  return nand_internal::erase_production(block) ? 0 : -1;
}

// The inverse of hw_nand_program_ecc_page: each codeword's user octets
// checked against its parity, the chip's remembered flips corrected as the
// ECC engine would (up to the strength), the octet under the bad-block
// marker taken back from the swap octet.

namespace {

// The ECC layout of the driver's set-up for the chip; false when the chip's
// geometry does not fit it.
struct EccLayout {
  uint32_t strength, cw_raw, np, cws, raw_bytes, marker;
};

bool ecc_layout(const hw_nand_chip &chip, EccLayout &l) {
  l.strength = chip.ecc_bits <= 4 ? 4 : chip.ecc_bits <= 8 ? 8 : 16;
  l.cw_raw = l.strength == 16 ? 544 : l.strength == 8 ? 532 : 528;
  l.np = l.strength == 16 ? 26 : l.strength == 8 ? 13 : 7;
  l.cws = chip.page_size / 512;
  l.raw_bytes = chip.page_size + chip.spare_size;
  l.marker = chip.page_size - (l.cws - 1) * l.cw_raw;
  return l.cws != 0 && l.cws * l.cw_raw <= l.raw_bytes;
}

// One page's cells (raw, corrected in place) into its codewords' user
// octets (data: cws * kEccUserBytes, erased codewords left as they are).
// Caller holds the chip's lock. -> 0 data, 1 erased, -1 uncorrectable.
int ecc_page(const EccLayout &l, uint32_t page, uint8_t *raw, uint8_t *data) {
  const uint8_t *users[16] = {};
  uint8_t *want_of[16] = {};
  uint32_t n = 0;
  uint8_t want[16][32];
  for (uint32_t k = 0; k < l.cws && k < 16; k++) {
    uint8_t *cw = raw + k * l.cw_raw;
    bool blank = true;
    for (uint32_t i = 0; i < l.cw_raw && blank; i++) blank = cw[i] == HW_NAND_ERASED;
    if (blank) continue;
    uint32_t bits[kMaxCorrections];
    const uint32_t flips = nand_internal::flips_in(page, k * l.cw_raw, l.cw_raw, bits, kMaxCorrections);
    if (flips > l.strength) return -1;
    for (uint32_t i = 0; i < flips; i++) cw[bits[i] / 8 - k * l.cw_raw] ^= (uint8_t)(1u << (bits[i] % 8));
    uint8_t *user = data + k * kEccUserBytes;
    std::memcpy(user, cw, kEccUserBytes);
    if (k + 1 == l.cws && l.marker < kEccUserBytes) user[l.marker] = cw[kSwapOffset];
    users[n] = user;
    want_of[n] = cw + kParityOffset;
    n++;
  }
  parities(users, n, kEccUserBytes, want, l.np);
  for (uint32_t i = 0; i < n; i++)
    if (std::memcmp(want[i], want_of[i], l.np) != 0) return -1;
  return n == 0 ? 1 : 0;
}

}  // namespace

extern "C" int hw_nand_read_ecc_page(uint32_t page, void *out, uint32_t len) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  EccLayout l{};
  if (!chip || !out || len > chip->page_size || !ecc_layout(*chip, l) || l.cws > 16) return -1;
  std::vector<uint8_t> raw(l.raw_bytes);
  std::vector<uint8_t> data(l.cws * kEccUserBytes, HW_NAND_ERASED);
  int rc;
  {
    std::lock_guard<std::mutex> lock(nand_internal::lock());
    if (!nand_internal::is_open() || page >= page_count()) return -1;
    nand_internal::read_cells(page, raw.data());
    rc = ecc_page(l, page, raw.data(), data.data());
  }
  if (rc < 0) return -1;
  std::memcpy(out, data.data(), len);
  return rc;
}

extern "C" int hw_nand_read_ecc_pages(uint32_t page, uint32_t count, void *out) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  EccLayout l{};
  if (!chip || (!out && count) || !ecc_layout(*chip, l) || l.cws > 16) return -1;
  if (count == 0) return 0;
  auto *dst = static_cast<uint8_t *>(out);
  std::lock_guard<std::mutex> lock(nand_internal::lock());
  if (!nand_internal::is_open() || page >= page_count() || count > page_count() - page) return -1;
  // In runs of a few pages: a buffer the heap keeps, where a whole block's
  // would be a fresh mapping whose pages fault in on every call.
  constexpr uint32_t kRunPages = 16;
  std::vector<uint8_t> raw((size_t)l.raw_bytes * std::min(count, kRunPages));
  std::vector<uint8_t> data(l.cws * kEccUserBytes);
  for (uint32_t at = 0; at < count; at += kRunPages) {
    const uint32_t run = std::min(count - at, kRunPages);
    nand_internal::read_cells_run(page + at, run, raw.data());
    for (uint32_t k = 0; k < run; k++) {
      std::memset(data.data(), HW_NAND_ERASED, data.size());
      if (ecc_page(l, page + at + k, raw.data() + (size_t)k * l.raw_bytes, data.data()) < 0) return -1;
      std::memcpy(dst + (size_t)(at + k) * chip->page_size, data.data(), chip->page_size);
    }
  }
  return 0;
}
