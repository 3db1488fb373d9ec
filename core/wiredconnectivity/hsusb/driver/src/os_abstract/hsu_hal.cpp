// The wrapper access layer (hsu_hal.h). The table is built from layers, one
// per hardware version, each a list of rows that fill or replace slots;
// most rows are a field of a register and its kind of access, so the
// layers below read as the register map they describe.
//
// State: three core records and the table, written once by hsu_hal_init
// (at stack start, before any caller) and read-only afterwards except for
// the status bytes.
#include "hsu_hal.h"

#include <array>

#include "hw/hw.h"
#include "rtos/rtos.h"
#include "rtos/rtos_irq_mask.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

enum class Kind : uint8_t {
  none,       // not supported: status 1, answers the row's default
  read,       // the field, shifted down
  set_clear,  // one bit: a non-zero flag sets it, zero clears it
  modify,     // register = (register AND NOT field) OR (value << shift), the value not masked
  or_field,   // OR the value, masked to the field, into it
  reset,      // write 2 into 0x140
  ulpi_read,
  ulpi_write,
  read_9c_low,    // bits 3-0 of 0x9C with bit 14 as bit 4
  modify_9c_low,  // value bits 3-0 into bits 3-0, value bit 4 into bit 14
  pipe_read,      // endpoint n 1-15: bits 4-0 (or 20-16 with the direction) of 0x1FC + 4n
  pipe_write,
  ep_bit_read,    // bit shift + n of the register, n 0-15
  ep_bit_set_clear,
  write_zero,
  latency_read,   // bits 12-9 of 0x25C as 50 + field
  latency_write,  // 50-65: OR (value - 50) into bits 12-9
};

struct Row {
  uint8_t slot;
  Kind kind;
  uint16_t reg;
  uint8_t shift, width;
  uint32_t deflt;  // the answer of an unsupported row
};

constexpr uint32_t kUlpiViewport = 0x170;
constexpr uint32_t kUlpiBusy = 1u << 30, kUlpiRead = 0x40000000u, kUlpiWrite = 0x60000000u;
constexpr uint32_t kUlpiPolls = 10000;

// Version 1: the defaults and the three basic operations.
constexpr Row kV1[] = {
    {1, Kind::reset, 0x140, 0, 0, 0},
    {2, Kind::ulpi_read, 0, 0, 0, 0},
    {3, Kind::ulpi_write, 0, 0, 0, 0},
};
// Version 2: the basic field accessors.
constexpr Row kV2[] = {
    {4, Kind::read, 0x90, 0, 3, 0},        {5, Kind::modify, 0x90, 0, 3, 0},
    {6, Kind::read, 0x140, 28, 1, 0},      {7, Kind::set_clear, 0x140, 28, 1, 0},
    {8, Kind::read, 0x140, 27, 1, 0},      {9, Kind::set_clear, 0x140, 27, 1, 0},
    {10, Kind::read, 0x98, 0, 1, 0},       {11, Kind::set_clear, 0x98, 0, 1, 0},
    {14, Kind::read, 0x94, 1, 1, 0},       {15, Kind::set_clear, 0x98, 1, 1, 0},
    {16, Kind::read, 0x98, 2, 2, 0},       {17, Kind::modify, 0x98, 2, 2, 0},
    {24, Kind::read, 0x9C, 0, 4, 0},       {25, Kind::modify, 0x9C, 0, 4, 0},
};
// Versions 3 and 4.
constexpr Row kV3[] = {{26, Kind::read, 0x9C, 5, 1, 0}};
constexpr Row kV4[] = {{27, Kind::set_clear, 0x9C, 5, 1, 0}};
// Version 5.
constexpr Row kV5[] = {
    {18, Kind::read, 0x98, 4, 1, 0},  {19, Kind::set_clear, 0x98, 4, 1, 0},
    {20, Kind::read, 0x98, 31, 1, 0}, {21, Kind::set_clear, 0x98, 31, 1, 0},
    {22, Kind::read, 0x9C, 4, 1, 0},  {23, Kind::set_clear, 0x9C, 4, 1, 0},
    {28, Kind::read, 0x9C, 6, 1, 0},  {29, Kind::set_clear, 0x9C, 6, 1, 0},
    {30, Kind::read, 0x9C, 7, 1, 0},  {31, Kind::set_clear, 0x9C, 7, 1, 0},
    {32, Kind::read, 0x9C, 8, 1, 0},  {33, Kind::set_clear, 0x9C, 8, 1, 0},
    {34, Kind::read, 0x9C, 9, 1, 0},  {35, Kind::set_clear, 0x9C, 9, 1, 0},
    {36, Kind::read, 0x9C, 10, 1, 0}, {37, Kind::set_clear, 0x9C, 10, 1, 0},
    {38, Kind::read, 0x9C, 11, 1, 0}, {39, Kind::set_clear, 0x9C, 11, 1, 0},
};
// Version 6.
constexpr Row kV6[] = {
    {24, Kind::read_9c_low, 0x9C, 0, 0, 0}, {25, Kind::modify_9c_low, 0x9C, 0, 0, 0},
    {40, Kind::read, 0x9C, 12, 1, 0},       {41, Kind::set_clear, 0x9C, 12, 1, 0},
    {42, Kind::read, 0x9C, 13, 1, 0},       {43, Kind::set_clear, 0x9C, 13, 1, 0},
    {44, Kind::pipe_read, 0x1FC, 0, 0, 0x1F}, {45, Kind::pipe_write, 0x1FC, 0, 0, 0},
};
// Version 8.
constexpr Row kV8[] = {
    {72, Kind::ep_bit_read, 0x250, 16, 1, 0},  {73, Kind::ep_bit_set_clear, 0x250, 16, 1, 0},
    {74, Kind::ep_bit_read, 0x250, 0, 1, 0},   {75, Kind::ep_bit_set_clear, 0x250, 0, 1, 0},
    {76, Kind::read, 0x254, 11, 1, 0},         {77, Kind::set_clear, 0x254, 11, 1, 0},
    {78, Kind::read, 0x254, 10, 1, 0},         {79, Kind::set_clear, 0x254, 10, 1, 0},
    {80, Kind::read, 0x254, 9, 1, 0},          {81, Kind::set_clear, 0x254, 9, 1, 0},
    {82, Kind::read, 0x254, 8, 1, 0},          {83, Kind::set_clear, 0x254, 8, 1, 0},
    {84, Kind::read, 0x254, 7, 1, 0},          {85, Kind::set_clear, 0x254, 7, 1, 0},
    {86, Kind::read, 0x254, 6, 1, 0},          {87, Kind::set_clear, 0x254, 6, 1, 0},
    {88, Kind::read, 0x254, 5, 1, 0},          {89, Kind::set_clear, 0x254, 5, 1, 0},
    {90, Kind::read, 0x254, 4, 1, 0},          {91, Kind::set_clear, 0x254, 4, 1, 0},
    {92, Kind::read, 0x254, 0, 4, 0},          {93, Kind::or_field, 0x254, 0, 4, 0},
    {94, Kind::read, 0x258, 16, 16, 0},        {95, Kind::read, 0x258, 0, 16, 0},
    {96, Kind::write_zero, 0x258, 0, 0, 0},    {97, Kind::latency_read, 0x25C, 9, 4, 0},
    {98, Kind::latency_write, 0x25C, 9, 4, 0}, {99, Kind::read, 0x25C, 8, 1, 0},
    {100, Kind::set_clear, 0x25C, 8, 1, 0},    {101, Kind::read, 0x25C, 7, 1, 0},
    {102, Kind::read, 0x25C, 6, 1, 0},         {103, Kind::read, 0x25C, 5, 1, 0},
    {104, Kind::read, 0x25C, 3, 1, 0},         {105, Kind::read, 0x25C, 2, 1, 0},
    {106, Kind::read, 0x25C, 1, 1, 0},         {107, Kind::read, 0x25C, 0, 1, 0},
    {108, Kind::set_clear, 0x25C, 0, 1, 0},    {109, Kind::read, 0x260, 4, 1, 0},
    {110, Kind::set_clear, 0x260, 4, 1, 0},    {111, Kind::read, 0x260, 0, 4, 0},
    {112, Kind::or_field, 0x260, 0, 4, 0},
};

struct CoreRec {
  uint32_t base = 0;
  uint8_t status = HSU_HAL_NOT_SUPPORTED;
  uint8_t ports = 0;
  std::array<uint8_t, 2> port_types{};  // 0 and 3 are ULPI ports
};

struct Table {
  uint16_t version = 0;
  std::array<Row, HSU_HAL_SLOTS + 1> rows{};
};

constexpr uint32_t kBases[HSU_HAL_CORES] = {HSU_HAL_CORE0_BASE, 0, 0};

std::array<CoreRec, HSU_HAL_CORES> g_cores;
Table g_table;
bool g_ready = false;
// The table is built once a boot: the next boot builds it afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_ready = false; });

template <size_t N>
void apply(const Row (&layer)[N]) {
  for (const Row &r : layer) g_table.rows[r.slot] = r;
}

uint32_t mask_of(const Row &r) { return (r.width >= 32 ? ~0u : ((1u << r.width) - 1)) << r.shift; }

using IrqMasked = RtosIrqMask;

uint32_t rd(const CoreRec &c, uint32_t off) { return hw_read32(c.base + off); }
void modify(const CoreRec &c, uint32_t off, uint32_t clear, uint32_t set) {
  IrqMasked m;
  hw_write32(c.base + off, (hw_read32(c.base + off) & ~clear) | set);
}

uint32_t fail(CoreRec &c, uint8_t code, uint32_t answer = 0) {
  c.status = code;
  return answer;
}

// Both ULPI operations write the viewport and poll its busy bit.
uint32_t ulpi(CoreRec &c, uint32_t port, uint32_t reg, uint32_t word, uint8_t *out) {
  if (port >= c.ports) return fail(c, HSU_HAL_BAD_PORT, HSU_HAL_BAD_PORT);
  if (c.port_types[port] != 0 && c.port_types[port] != 3) return fail(c, HSU_HAL_NOT_ULPI, HSU_HAL_NOT_ULPI);
  hw_write32(c.base + kUlpiViewport, word | port << 24 | (reg & 0xFF) << 16);
  for (uint32_t i = 0; i < kUlpiPolls; i++) {
    const uint32_t v = rd(c, kUlpiViewport);
    if (!(v & kUlpiBusy)) {
      if (out) *out = (uint8_t)(v >> 8);
      return HSU_HAL_OK;
    }
    busywait_us(1);
  }
  return fail(c, HSU_HAL_TIMEOUT, HSU_HAL_TIMEOUT);
}

uint32_t run(const Row &r, CoreRec &c, uintptr_t a, uintptr_t b, uintptr_t cc) {
  const uint32_t m = mask_of(r);
  switch (r.kind) {
    case Kind::none:
      return fail(c, HSU_HAL_NOT_SUPPORTED, r.deflt);
    case Kind::read:
      return (rd(c, r.reg) & m) >> r.shift;
    case Kind::set_clear:
      modify(c, r.reg, a ? 0 : m, a ? m : 0);
      return 0;
    case Kind::modify:
      modify(c, r.reg, m, (uint32_t)a << r.shift);
      return 0;
    case Kind::or_field:
      modify(c, r.reg, 0, ((uint32_t)a << r.shift) & m);
      return 0;
    case Kind::reset:
      hw_write32(c.base + r.reg, 2);
      return 0;
    case Kind::ulpi_read:
      return ulpi(c, (uint32_t)a, (uint32_t)b, kUlpiRead, reinterpret_cast<uint8_t *>(cc));
    case Kind::ulpi_write:
      return ulpi(c, (uint32_t)a, (uint32_t)b, kUlpiWrite | (uint32_t)cc, nullptr);
    case Kind::read_9c_low: {
      const uint32_t v = rd(c, r.reg);
      return (v & 0xF) | ((v >> 14) & 1) << 4;
    }
    case Kind::modify_9c_low:
      modify(c, r.reg, 0xFu | 1u << 14, ((uint32_t)a & 0xF) | (((uint32_t)a >> 4) & 1) << 14);
      return 0;
    case Kind::pipe_read:
    case Kind::pipe_write: {
      if (a < 1 || a > 15) return fail(c, HSU_HAL_NOT_SUPPORTED, r.deflt);
      const uint32_t off = r.reg + 4 * (uint32_t)a;
      const uint32_t shift = (r.kind == Kind::pipe_read ? b : cc) ? 16 : 0;
      if (r.kind == Kind::pipe_read) return (rd(c, off) >> shift) & 0x1F;
      modify(c, off, 0x1Fu << shift, ((uint32_t)b & 0x1F) << shift);
      return 0;
    }
    case Kind::ep_bit_read:
    case Kind::ep_bit_set_clear: {
      if (a > 15) return fail(c, HSU_HAL_NOT_SUPPORTED);
      const uint32_t bit = 1u << (r.shift + a);
      if (r.kind == Kind::ep_bit_read) return (rd(c, r.reg) & bit) ? 1 : 0;
      modify(c, r.reg, b ? 0 : bit, b ? bit : 0);
      return 0;
    }
    case Kind::write_zero:
      hw_write32(c.base + r.reg, 0);
      return 0;
    case Kind::latency_read:
      return 50 + ((rd(c, r.reg) & m) >> r.shift);
    case Kind::latency_write:
      if (a < 50 || a > 65) return fail(c, HSU_HAL_NOT_SUPPORTED);
      modify(c, r.reg, 0, ((uint32_t)a - 50) << r.shift);
      return 0;
  }
  return fail(c, HSU_HAL_NOT_SUPPORTED);
}

CoreRec *core_rec(uint32_t core) {
  if (core >= HSU_HAL_CORES) return nullptr;
  return &g_cores[core];
}

}  // namespace

extern "C" {

void hsu_hal_init(void) {
  if (g_ready) return;
  for (uint32_t s = 0; s <= HSU_HAL_SLOTS; s++) g_table.rows[s] = Row{(uint8_t)s, Kind::none, 0, 0, 0, 0};
  g_table.rows[44].deflt = 0x1F;
  apply(kV1);
  apply(kV2);
  apply(kV3);
  apply(kV4);
  apply(kV5);
  apply(kV6);
  apply(kV8);
  g_table.version = HSU_HAL_VERSION;
  for (uint32_t i = 0; i < HSU_HAL_CORES; i++) {
    g_cores[i] = CoreRec{};
    g_cores[i].base = kBases[i];
    g_cores[i].status = kBases[i] ? HSU_HAL_OK : HSU_HAL_NOT_SUPPORTED;
  }
  g_cores[0].ports = 1;
  g_cores[0].port_types[0] = 0;
  g_ready = true;
}

uint16_t hsu_hal_version(void) { return g_table.version; }

uint32_t hsu_hal_op(uint32_t slot, uint32_t core, uintptr_t a, uintptr_t b, uintptr_t c) {
  CoreRec *rec = core_rec(core);
  if (!rec) return 0;
  if (!g_ready || slot == 0 || slot > HSU_HAL_SLOTS || rec->base == 0) return fail(*rec, HSU_HAL_NOT_SUPPORTED);
  return run(g_table.rows[slot], *rec, a, b, c);
}

uint8_t hsu_hal_status(uint32_t core) {
  const CoreRec *rec = core_rec(core);
  return rec ? rec->status : (uint8_t)HSU_HAL_NOT_SUPPORTED;
}

uint32_t hsu_hal_reg_read(uint32_t core, uint32_t offset, uint32_t mask) {
  const CoreRec *rec = core_rec(core);
  return rec && rec->base ? rd(*rec, offset) & mask : 0;
}

void hsu_hal_reg_set_bits(uint32_t core, uint32_t offset, uint32_t bits) {
  if (const CoreRec *rec = core_rec(core); rec && rec->base) modify(*rec, offset, 0, bits);
}

void hsu_hal_reg_clear_bits(uint32_t core, uint32_t offset, uint32_t bits) {
  if (const CoreRec *rec = core_rec(core); rec && rec->base) modify(*rec, offset, bits, 0);
}

void hsu_hal_reg_modify(uint32_t core, uint32_t offset, uint32_t mask, uint32_t value) {
  if (const CoreRec *rec = core_rec(core); rec && rec->base) modify(*rec, offset, mask, value);
}

void hsu_hal_reg_write(uint32_t core, uint32_t offset, uint32_t value) {
  if (const CoreRec *rec = core_rec(core); rec && rec->base) hw_write32(rec->base + offset, value);
}

uint32_t hsu_hal_reg_read_whole(uint32_t core, uint32_t offset) {
  const CoreRec *rec = core_rec(core);
  return rec && rec->base ? rd(*rec, offset) : 0;
}

}  // extern "C"
