// NAND flash driver: device-access entry, configuration, probe and
// identification, partitions from the boot partition table, page and block
// operations with ECC, erased-page recognition and bad-block marks.
//
// Ownership: the device state is one static record, probed once by the
// first init and shared by every handle; each handle (allocated by
// flash_dal_attach from the firmware heap, freed by flash_dal_detach) holds
// one open partition. The command and data regions are uncached regions
// created once at the first open.
//
// Lock: the device mutex serialises every operation of every handle; the
// controller layer below runs only under it. Multi-page and multi-block
// work gives the mutex back between units.

#include <cctype>
#include <cstring>

#include "err.h"
#include "flash.h"
#include "flash_bam.h"
#include "flash_hal.h"
#include "flash_nand_internal.h"
#include "memheap.h"
#include "msg.h"
#include "smem.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_boot.h"

namespace {

// flash_nand_identify passes this interface number to the static match, so it decides which rows
// of kStaticParts can be recognised during the probe.
constexpr uint32_t kProbeIface = 3, kChipSelect = 0;
constexpr uint32_t kProbePageSize = 2048;
// le32 puts the first octet lowest, so the id octets 4F 4E 46 49 ('O', 'N', 'F', 'I') compare
// equal to 0x49464E4F.
constexpr uint32_t kOnfiAddress = 0x20, kOnfiSignature = 0x49464E4Fu;  // "ONFI"
constexpr uint32_t kParamPageBytes = 2048, kParamOpcode = 0xEC;
constexpr uint32_t kIdAttempts = 9;
// Seven doublings lead from the first wait to the largest: 0x1000 << 7 is 0x80000. With nine
// attempts the first runs at the wait already set, the second at 0x1000 and the ninth at 0x80000,
// so these three constants belong together.
constexpr uint32_t kIdWaitFirst = 0x1000, kIdWaitMax = 0x80000;
// The header is four little-endian words: two magics, the version and the entry count at octet 12.
// An entry is 16 name octets, the start block at 16, the length in blocks at 20 and three
// attribute octets from 24.
constexpr uint32_t kPtableHeader = 16, kPtableEntry = 28, kPtableName = 16;
constexpr uint32_t kLengthToEnd = 0xFFFFFFFFu;
constexpr uint32_t kNoAttribute = 0xFF;
constexpr uint64_t kTwoRowCycleLimit = 256ull << 20;
constexpr uint32_t kAlign = 32;
constexpr uint32_t kDataSlack = 64;
constexpr uint32_t kMakerToshiba = 0x98;
constexpr uint32_t kMaxHandles = 8;
constexpr uint8_t kErased = 0xFF;

// write_one and erase_one end in this macro with no return statement after it, so the code depends
// on ERR_FATAL_AT not coming back.
#define NAND_FATAL(line, a, b, c) ERR_FATAL_AT("flash_nand_core", line, a, b, c)

// Parts known by their id bytes, by the controller interface they sit on.
struct StaticPart {
  uint32_t iface;
  flash_nand_params p;
};
// Each row states how many id octets must agree. The two rows for interface 3 share 0xEF 0xBA and
// differ in the third octet, 0x20 or 0x21, so all three have to be compared to tell a 512-block
// part from a 1024-block one.
const StaticPart kStaticParts[] = {
    {2, {8, 1, {{0, 4096, 4}, {1, 4096, 4}}, "TC58NYG2S0HBAI4", {0x98, 0xAC}, 2, 2048, 64, 4096, 256, 100, 8}},
    {3, {8, 1, {{0, 2048, 4}, {1, 2048, 4}}, "W25N512GW", {0xEF, 0xBA, 0x20}, 3, 512, 64, 2048, 64, 416, 4}},
    {3, {8, 1, {{0, 2048, 4}, {1, 2048, 4}}, "SIMNAND1G", {0xEF, 0xBA, 0x21}, 3, 1024, 64, 2048, 64, 416, 4}},
};

// One uncached region seen from both sides: the processor works through va while the controller is
// given pa. An offset into the region must be added to both to stay in step, as carve_data does.
struct Region {
  zelt_mem_region_t r = nullptr;
  uint8_t *va = nullptr;
  uint32_t pa = 0;
  uint32_t size = 0;
};

struct Device {
  bool regions_made = false;
  // Set by the first flash_dal_attach. flash_nand_open locks mu without looking at this flag, so a
  // handle has to be attached before anything is opened.
  bool mutex_made = false;
  bool probed = false;
  zelt_mutex_t mu;
  flash_nand_params params{};
  // Address cycles sent for the page and the column. The row count is replaced in the probe once
  // the capacity is known; apply_geometry hands both to the controller.
  uint32_t row_cycles = 3, col_cycles = 2;
  flash_hal_dev *hal = nullptr;
  Region cmd, data;
  // One page buffer serves every handle, so its contents hold good only while the mutex is held.
  // Callers' data is copied in or out before the lock is released.
  uint8_t *page_buf = nullptr;  // page + spare raw octets
  uint32_t page_pa = 0;
  uint8_t *spare_buf = nullptr;
  uint32_t spare_pa = 0;
  uint8_t ptable[FLASH_PTABLE_MAX_BYTES] = {};
  // Tells whether the copy in ptable has a valid header. It is kept apart from the result of
  // flash_nand_read_partition_table, which reports just that a table item was found.
  bool ptable_ok = false;
  uint32_t maker_id = 0, device_id = 0, version_id = 0;
  // Shared by all handles, so it reflects whichever operation finished last. Calls refused early
  // with a plain -1 do not pass through finish and leave it as it was.
  int last_result = 0;
  uint32_t handles = 0;
};

Device g_dev;
// The device's regions, buffers and mutex are one boot's; the next boot
// probes the part again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_dev = Device{}; });

struct Partition {
  char name[FLASH_NAME_BYTES] = {};
  // Counted in blocks of the whole device, with end exclusive: start 10 and end 14 cover blocks 10
  // to 13 and give length 4.
  uint32_t start = 0, end = 0, length = 0;
  uint32_t ecc_state = FLASH_ECC_MAIN_SPARE;
  uint32_t ppb = 0, page_size = 0, total_page = 0, spare_user = 0, log2_ppb = 0;
  uint8_t attr[3] = {kNoAttribute, kNoAttribute, kNoAttribute};
};

}  // namespace

// The record comes zeroed from zelt_calloc, so Partition's default member values are not applied
// here. part means something only after flash_nand_open_partition has assigned it whole and set
// part_open.
struct flash_handle {
  uint32_t device_id;
  bool initialised;
  bool part_open;
  Partition part;
};

namespace {

// Assembling the value octet by octet puts no alignment demand on p, which matters for table
// entries 28 octets apart, and does not depend on the processor's byte order.
uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// ---- locking -------------------------------------------------------------------

int finish(int result) {
  // Operations call this while they hold the device mutex; several take the lock again at their
  // end for this store alone.
  g_dev.last_result = result;
  return result;
}

// ---- memory --------------------------------------------------------------------

bool make_region(Region &out, uint32_t size) {
  zelt_mem_region_t r = nullptr;
  zelt_mem_region_attr_t got;
  if (zelt_mem_region_create_uncached(&r, size, &got) != 0) return false;
  // The size kept is the one reported for the created region, not the one requested, so later fit
  // checks measure what is really there. On a failed creation out is left untouched.
  out = Region{r, reinterpret_cast<uint8_t *>(got.virtaddr), got.physaddr, got.size};
  return true;
}

// An empty region is accepted, so clean-up paths need not know how far set-up came. Resetting the
// record afterwards keeps a second call from deleting the same region twice.
void free_region(Region &r) {
  if (r.r) zelt_mem_region_delete(r.r);
  r = Region{};
}

// 33 becomes 64 and 64 stays 64. Values within 31 of the 32-bit limit would wrap to a small
// result, so this suits sizes and addresses below that.
uint32_t align_up(uint32_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

// Carves the data region: filler first (the controller's), then the page
// and spare buffers, 32-octet aligned.
bool carve_data(uint32_t raw_page, uint32_t spare) {
  // Alignment is worked out on the physical address, because that is what the controller uses.
  // With pa 0x1010, base is 0x10 and the page buffer starts at offset 0x30, physical 0x1040; a raw
  // page of 4352 octets then puts the spare buffer at offset 0x1130.
  const uint32_t base = align_up(g_dev.data.pa) - g_dev.data.pa;
  const uint32_t page_off = base + kAlign;
  const uint32_t spare_off = page_off + align_up(raw_page);
  // Tested before any pointer is stored, so a region that is too small leaves the earlier buffer
  // addresses in place.
  if (spare_off + spare + kDataSlack > g_dev.data.size) return false;
  g_dev.page_buf = g_dev.data.va + page_off;
  g_dev.page_pa = g_dev.data.pa + page_off;
  g_dev.spare_buf = g_dev.data.va + spare_off;
  g_dev.spare_pa = g_dev.data.pa + spare_off;
  std::memset(g_dev.page_buf, kErased, raw_page);
  return true;
}

// ---- clock-free controller set-up ---------------------------------------------------

uint32_t log2u(uint32_t v) {
  // Rounds up: 64 gives 6, 100 would give 7, and 0 or 1 gives 0. Shifting by the result equals
  // multiplying by pages_per_block only for powers of two, and v must not exceed 2^31 for the
  // loop's shift to stay defined.
  uint32_t n = 0;
  while ((1u << n) < v) n++;
  return n;
}

// Geometry step, run at the probe and at each partition open.
void apply_geometry(Partition &part) {
  // Reads the stored device parameters and writes to the shared controller, so g_dev.params and
  // g_dev.hal must both be set first. The caller chooses part.ecc_state beforehand; the rest of
  // the derived fields are filled in here.
  const flash_nand_params &p = g_dev.params;
  part.ppb = p.pages_per_block;
  part.page_size = p.page_size;
  part.total_page = p.page_size + p.spare_size;
  part.log2_ppb = log2u(p.pages_per_block);
  flash_hal_set_address_cycles(g_dev.hal, g_dev.row_cycles, g_dev.col_cycles);
  const uint32_t clock = (uint32_t)flash_dal_config_get(22);
  const uint32_t value = (clock * p.time + 900) / 1000;
  // Rounds value up to even, takes two off and halves it. With clock 100, a time of 100 gives
  // value 10 and wait 4, 200 gives 20 and 9, and 416 gives 42 and 20. A time of 0 would give value
  // 0 and make the unsigned subtraction wrap, so time must be at least 1.
  flash_hal_set_wait(g_dev.hal, (((value + 1) & ~1u) - 2) / 2);
  if (part.ecc_state == FLASH_ECC_OFF) {
    flash_hal_set_ecc_mode(g_dev.hal, kHalEccOff);
    part.spare_user = 0;
  } else if (part.ecc_state == FLASH_ECC_MAIN_SPARE) {
    flash_hal_set_ecc_mode(g_dev.hal, kHalEccMainSpare);
    flash_hal_layout l;
    flash_hal_spare_layout(g_dev.hal, &l);
    part.spare_user = 0;
    // The layout is asked for after the mode is set and lists codewords by shape, so the user
    // spare octets of a page are the sum of count times spare over the shapes.
    for (uint32_t i = 0; i < l.parts; i++) part.spare_user += l.part[i].count * l.part[i].spare;
  } else {
    // FLASH_ECC_MAIN arrives here and is stored as FLASH_ECC_MAIN_SPARE with no user spare octets.
    // Reads and writes with ECC then clamp their spare length to 0, and flash_get_info reports the
    // changed state.
    part.ecc_state = FLASH_ECC_MAIN_SPARE;
    flash_hal_set_ecc_mode(g_dev.hal, kHalEccMainSpare);
    part.spare_user = 0;
  }
}

// The mode lives in the one controller, while each handle may have a partition with a different
// setting. Operations therefore set it at their start instead of relying on what the previous one
// left.
void use_ecc(uint32_t state) {
  flash_hal_set_ecc_mode(g_dev.hal, state == FLASH_ECC_OFF ? kHalEccOff
                                    : state == FLASH_ECC_MAIN ? kHalEccMain
                                                              : kHalEccMainSpare);
}

// The controller runs this when an ECC read ends uncorrectable: the page is
// read again raw and its parity octets tell an erased page from a bad one.
int flash_nand_erased_check(flash_hal_dev *hal, uint32_t page) {
  // This reuses the shared page buffer, so whatever the failed ECC read put there is lost.
  // read_one copes by filling the buffer with 0xFF when the answer is an erased page.
  const uint32_t mode = flash_hal_ecc_mode(hal);
  const uint32_t strength = flash_hal_ecc_strength(hal);
  flash_hal_set_ecc_mode(hal, kHalEccOff);
  const uint32_t raw_spare = g_dev.params.spare_size;
  // The spare octets are placed directly behind the main ones, which makes the raw page
  // contiguous. flash_nand_classify_erased needs that, because it steps through the buffer by raw
  // codeword size across the main and spare boundary.
  const int st = flash_hal_read_page(hal, page, g_dev.page_pa, g_dev.page_pa + g_dev.params.page_size, raw_spare);
  // Restored before the status is looked at, so the failing exit also returns the controller in
  // the mode the interrupted read was using.
  flash_hal_set_ecc_mode(hal, mode);
  if (st != FLASH_HAL_SUCCESS) return FLASH_HAL_FAIL;
  // Parity octets to inspect per codeword: 7 at strength 4, 13 at 8 and 26 at 16, the three
  // strengths the probe can set.
  const uint32_t parity = strength >= 16 ? 26 : strength >= 8 ? 13 : 7;
  return flash_nand_classify_erased(g_dev.page_buf, g_dev.params.page_size / 512, flash_hal_codeword_raw(hal),
                                    parity);
}

// ---- identification ------------------------------------------------------------------

int flash_nand_read_id(uint32_t address, int reset, uint8_t out[4]) {
  // Id octets carry no parity, so ECC is switched off. It is not switched back here; the probe
  // sets the working mode once the part is known.
  flash_hal_set_ecc_mode(g_dev.hal, kHalEccOff);
  uint32_t wait = kIdWaitFirst;
  for (uint32_t attempt = 0; attempt < kIdAttempts; attempt++) {
    uint32_t id = 0;
    const int st = flash_hal_read_id(g_dev.hal, address, reset, &id);
    if (st == FLASH_HAL_SUCCESS) {
      // The first id octet sits in the low bits of the word: 0x0021BAEF is returned as EF BA 21
      // 00.
      for (uint32_t i = 0; i < 4; i++) out[i] = (uint8_t)(id >> (8 * i));
      return 0;
    }
    // Other failures end the search at once, since waiting longer is the remedy for a controller
    // timeout alone.
    if (st != FLASH_HAL_CTRL_ERROR) return -1;
    // A timeout: try again with a longer wait.
    flash_hal_set_wait(g_dev.hal, wait);
    if (wait < kIdWaitMax) wait *= 2;
  }
  return -1;
}

bool flash_nand_onfi_probe(flash_nand_params *out) {
  uint8_t sig[4];
  // The short signature read comes first, so the parameter page command goes just to parts that
  // answer as ONFI. The page then lands in the shared page buffer, which must already have been
  // carved with room for 2048 octets.
  if (flash_nand_read_id(kOnfiAddress, 0, sig) != 0 || le32(sig) != kOnfiSignature) return false;
  if (flash_hal_read_param_page(g_dev.hal, kParamOpcode, g_dev.page_pa, kParamPageBytes) != FLASH_HAL_SUCCESS)
    return false;
  return flash_nand_onfi_parse(g_dev.page_buf, kParamPageBytes, out);
}

bool flash_nand_identify(const uint8_t id[4], flash_nand_params *out) {
  // The exact table is tried before any decoding, so a listed part gets its listed values. For
  // maker 0x98 the decoder's verdict is final: an id it refuses does not go on to the ONFI probe.
  if (const flash_nand_params *p = flash_nand_static_match(kProbeIface, id, 4)) {
    *out = *p;
    return true;
  }
  if (id[0] == kMakerToshiba) return flash_nand_decode_toshiba_id(id, out);
  return flash_nand_onfi_probe(out);
}

bool flash_nand_read_partition_table() {
  uint32_t size = 0;
  const auto *item = static_cast<const uint8_t *>(smem_get_addr(FLASH_PTABLE_ITEM, &size));
  if (!item) return false;
  const uint32_t n = size < FLASH_PTABLE_MAX_BYTES ? size : FLASH_PTABLE_MAX_BYTES;
  // Clearing first leaves zeros behind a table shorter than the buffer, so scanning by the
  // header's entry count meets empty entries there and not those of an earlier read.
  std::memset(g_dev.ptable, 0, sizeof g_dev.ptable);
  std::memcpy(g_dev.ptable, item, n);
  // A bad header still returns true with ptable_ok false. The probe therefore succeeds and the
  // partition \"all\" can be opened, while opening any named partition fails.
  g_dev.ptable_ok = n >= kPtableHeader && le32(g_dev.ptable) == FLASH_PTABLE_MAGIC1 &&
                    le32(g_dev.ptable + 4) == FLASH_PTABLE_MAGIC2 && le32(g_dev.ptable + 8) == FLASH_PTABLE_VERSION;
  return true;
}

// Runs under the device mutex with both regions made. It works in two rounds: provisional buffers
// and a 2048-octet page to get the id out, then buffers, controller settings and descriptors again
// for the real geometry. On failure flash_nand_open undoes the regions and the controller.
int flash_nand_probe() {
  if (!carve_data(kProbePageSize + 256, 256)) return FLASH_DEVICE_NO_MEM;
  // The controller's DMA: its BAM and three pipes, attached once per boot.
  if (flash_bam_init() != 0) return FLASH_DEVICE_FAIL;
  if (flash_hal_open(kProbeIface, kChipSelect, &g_dev.hal) != FLASH_HAL_SUCCESS) return FLASH_DEVICE_FAIL;
  flash_hal_set_erased_check(g_dev.hal, flash_nand_erased_check);
  flash_hal_set_page_size(g_dev.hal, kProbePageSize);
  // The id and parameter page commands already go through the command region, so it has to be
  // prepared before the part is known.
  if (flash_hal_mem_init(g_dev.hal, g_dev.cmd.va, g_dev.cmd.pa, g_dev.cmd.size, g_dev.data.va, g_dev.data.pa,
                         g_dev.data.size) != FLASH_HAL_SUCCESS)
    NAND_FATAL(__LINE__, g_dev.cmd.size, g_dev.data.size, 0);
  uint8_t id[4];
  if (flash_nand_read_id(0, 1, id) != 0) return FLASH_DEVICE_FAIL;
  flash_nand_params p{};
  if (!flash_nand_identify(id, &p)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "flash: unknown NAND id %02x %02x %02x %02x", id[0], id[1], id[2], id[3]);
    return FLASH_DEVICE_FAIL;
  }
  // Checked before the sizes are used for allocation, because an ONFI page size comes straight
  // from the part.
  if (p.page_size != 2048 && p.page_size != 4096 && p.page_size != 8192) return FLASH_DEVICE_FAIL;
  // The data region must hold a raw page, a spare buffer and the filler.
  const uint32_t need = 2 * kAlign + align_up(p.page_size + p.spare_size) + p.spare_size + kDataSlack + kAlign;
  // A page of 4096 with 256 spare needs 64 + 4352 + 256 + 64 + 32 = 4768 octets, more than the
  // 4320 first requested, while 2048 with 64 needs 2336. A replaced region has new addresses,
  // hence the second carve and the second flash_hal_mem_init.
  if (need > g_dev.data.size) {
    free_region(g_dev.data);
    if (!make_region(g_dev.data, need)) NAND_FATAL(__LINE__, need, 0, 0);
  }
  if (!carve_data(p.page_size + p.spare_size, p.spare_size)) return FLASH_DEVICE_NO_MEM;
  g_dev.params = p;
  g_dev.maker_id = id[0];
  g_dev.device_id = id[1];
  g_dev.version_id = id[2];
  // The product is taken in 64 bits because large parts reach 4 GiB. 512 blocks of 64 pages of
  // 2048 octets make 64 MiB and use two row cycles; 2048 blocks of 64 pages of 4096 make 512 MiB
  // and use three.
  g_dev.row_cycles = (uint64_t)p.pages_per_block * p.page_size * p.block_count < kTwoRowCycleLimit ? 2 : 3;
  flash_hal_set_page_size(g_dev.hal, p.page_size);
  flash_hal_set_spare_size(g_dev.hal, p.spare_size);
  flash_hal_set_bus_width(g_dev.hal, p.bus_width);
  flash_hal_set_ecc_mode(g_dev.hal, kHalEccMainSpare);
  if (p.ecc_bits > 16) return FLASH_DEVICE_NOT_SUPPORTED;
  // Rounds the part's requirement up to a strength in use here: 1 becomes 4, 5 becomes 8 and 9
  // becomes 16.
  flash_hal_set_ecc_strength(g_dev.hal, p.ecc_bits <= 4 ? 4 : p.ecc_bits <= 8 ? 8 : 16);
  // A throwaway partition: the call is made for the cycles, wait and ECC mode it sets in the
  // controller. Each partition open repeats it for its own record.
  Partition whole;
  apply_geometry(whole);
  if (flash_hal_mem_init(g_dev.hal, g_dev.cmd.va, g_dev.cmd.pa, g_dev.cmd.size, g_dev.data.va, g_dev.data.pa,
                         g_dev.data.size) != FLASH_HAL_SUCCESS)
    NAND_FATAL(__LINE__, g_dev.cmd.size, g_dev.data.size, 1);
  if (!flash_nand_read_partition_table()) return FLASH_DEVICE_FAIL;
  return FLASH_DEVICE_DONE;
}

// ---- per-operation helpers -------------------------------------------------------------

uint32_t partition_pages(const Partition &p) { return (p.end - p.start) * p.ppb; }
// Does no range check; callers have held page against partition_pages first. With start block 10
// and 64 pages per block, page 5 becomes 645.
uint32_t physical_page(const Partition &p, uint32_t page) { return (p.start << p.log2_ppb) + page; }

bool valid(flash_handle *h) { return h && h->initialised && h->part_open; }

// The caller holds the mutex and has already limited spare_len, which is copied without a further
// bound. A missing buffer, or a kind that excludes an area, turns into address 0, the controller
// layer's sign for an area that is not transferred.
int read_one(const Partition &part, uint32_t kind, uint32_t page, uint8_t *main, uint32_t main_len, uint8_t *spare,
             uint32_t spare_len) {
  use_ecc(kind == FLASH_RAW ? FLASH_ECC_OFF : part.ecc_state);
  const bool want_main = main && kind != FLASH_SPARE;
  const bool want_spare = spare && spare_len > 0 && kind != FLASH_MAIN;
  const int st = flash_hal_read_page(g_dev.hal, physical_page(part, page), want_main ? g_dev.page_pa : 0,
                                     want_spare ? g_dev.spare_pa : 0, want_spare ? spare_len : 0);
  switch (st) {
    case FLASH_HAL_SUCCESS:
      break;
    case FLASH_HAL_ERASED:
    case FLASH_HAL_ERASED_FLIPS:
      // An erased page reads as all ones, whatever its flipped bits say.
      if (want_main) std::memset(g_dev.page_buf, kErased, part.page_size);
      if (want_spare) std::memset(g_dev.spare_buf, kErased, spare_len);
      break;
    // Controller trouble and codewords out of order stop the system, whereas an unreadable page is
    // an ordinary failure the caller can handle.
    case FLASH_HAL_CTRL_ERROR:
    case FLASH_HAL_CW_SEQUENCE:
      NAND_FATAL(__LINE__, page, st, 0);
    default:
      return FLASH_DEVICE_FAIL;
  }
  // The whole page is transferred whatever was asked for; a shorter main_len receives its
  // beginning, and a longer one leaves the end of the caller's buffer untouched.
  if (want_main) std::memcpy(main, g_dev.page_buf, main_len < part.page_size ? main_len : part.page_size);
  if (want_spare) std::memcpy(spare, g_dev.spare_buf, spare_len);
  return st == FLASH_HAL_SUCCESS ? FLASH_DEVICE_DONE : FLASH_DEVICE_FAIL_PAGE_ERASED;
}

int write_one(const Partition &part, uint32_t kind, uint32_t page, const uint8_t *main, uint32_t main_len,
              const uint8_t *spare, uint32_t spare_len) {
  use_ecc(kind == FLASH_RAW ? FLASH_ECC_OFF : part.ecc_state);
  const bool with_main = main && kind != FLASH_SPARE;
  const bool with_spare = spare && spare_len > 0 && kind != FLASH_MAIN;
  if (with_main) {
    const uint32_t n = main_len < part.page_size ? main_len : part.page_size;
    std::memcpy(g_dev.page_buf, main, n);
    // Padding a short page with 0xFF keeps the previous operation's data in the shared buffer from
    // being programmed along with it.
    std::memset(g_dev.page_buf + n, kErased, part.page_size - n);
  }
  if (with_spare) std::memcpy(g_dev.spare_buf, spare, spare_len);
  const int st = flash_hal_write_page(g_dev.hal, physical_page(part, page), with_main ? g_dev.page_pa : 0,
                                      with_spare ? g_dev.spare_pa : 0, with_spare ? spare_len : 0);
  if (st == FLASH_HAL_SUCCESS) return FLASH_DEVICE_DONE;
  if (st == FLASH_HAL_FAIL) return FLASH_DEVICE_FAIL;
  NAND_FATAL(__LINE__, page, st, 0);
}

int erase_one(const Partition &part, uint32_t block) {
  const int st = flash_hal_erase_block(g_dev.hal, (part.start + block) << part.log2_ppb);
  if (st == FLASH_HAL_SUCCESS) return FLASH_DEVICE_DONE;
  if (st == FLASH_HAL_FAIL) return FLASH_DEVICE_FAIL;
  NAND_FATAL(__LINE__, block, st, 0);
}

// A name without its leading "0:", in lower case.
void normalised(const char *in, size_t n, char (&out)[kPtableName + 1]) {
  if (n >= 2 && in[0] == '0' && in[1] == ':') {
    in += 2;
    n -= 2;
  }
  size_t k = 0;
  // Stops after 16 characters, leaving room for the terminator in the 17-octet output. The cast
  // matters because tolower is undefined for negative char values.
  for (; k < n && k < kPtableName && in[k]; k++) out[k] = (char)std::tolower((unsigned char)in[k]);
  out[k] = '\0';
}

// A table entry answers to its name whatever the case and with or without
// the "0:" that the boot chain's names carry ("0:APPS" is "apps").
bool name_matches(const uint8_t *entry, const char *name) {
  char have[kPtableName + 1], want[kPtableName + 1];
  // A name that fills its 16 octets has no terminator, so the length is bounded by the field.
  normalised(reinterpret_cast<const char *>(entry), strnlen(reinterpret_cast<const char *>(entry), kPtableName), have);
  normalised(name, std::strlen(name), want);
  return std::strcmp(have, want) == 0;
}

}  // namespace

// ---- pure helpers (also used by the tests) ------------------------------------------------

uint16_t flash_onfi_crc16(const uint8_t *p, uint32_t len) {
  // The CRC defined for ONFI parameter pages: start value 0x4F4E, polynomial 0x8005, most
  // significant bit first. The polynomial is applied when the incoming bit differs from the bit
  // shifted out.
  uint16_t crc = 0x4F4E;
  for (uint32_t i = 0; i < len; i++) {
    for (int b = 7; b >= 0; b--) {
      const bool in = ((p[i] >> b) & 1u) != 0;
      const bool top = (crc & 0x8000u) != 0;
      crc = (uint16_t)(crc << 1);
      if (in != top) crc ^= 0x8005u;
    }
  }
  return crc;
}

const flash_nand_params *flash_nand_static_match(uint32_t iface, const uint8_t *id, uint32_t id_len) {
  for (const StaticPart &s : kStaticParts) {
    // Rows with fewer than two id octets are passed over, since a maker octet alone does not
    // identify a part. The pointer returned refers to the static table, so the caller does not
    // free it.
    if (s.iface != iface || s.p.id_count < 2) continue;
    const uint32_t n = s.p.id_count < 8 ? s.p.id_count : 8;
    if (n <= id_len && std::memcmp(s.p.id, id, n) == 0) return &s.p;
  }
  return nullptr;
}

bool flash_nand_decode_toshiba_id(const uint8_t id[4], flash_nand_params *out) {
  if (id[0] != kMakerToshiba) return false;
  uint32_t mbit = 0;
  switch (id[1]) {
    case 0xA0: case 0xB0: case 0xC0: case 0xD0: mbit = 512; break;
    case 0xA1: case 0xB1: case 0xC1: case 0xD1: mbit = 1024; break;
    case 0xAA: case 0xBA: case 0xCA: case 0xDA: mbit = 2048; break;
    case 0xAC: case 0xBC: case 0xCC: case 0xDC: mbit = 4096; break;
    case 0xA3: case 0xB3: case 0xC3: case 0xD3: mbit = 8192; break;
    case 0xA5: case 0xB5: case 0xC5: case 0xD5: mbit = 16384; break;
    // Small-page parts (512-octet pages), which the final check refuses.
    case 0x36: case 0x46: case 0x79: return false;
    default: return false;
  }
  flash_nand_params p{};
  // The fourth octet encodes the geometry. 0x15 means an 8-bit bus, 1024 << 1 = 2048 octets a
  // page, 64 KiB << 1 = 128 KiB a block and so 64 pages, and 4 * 16 = 64 spare octets.
  const uint8_t b3 = id[3];
  p.bus_width = (b3 & 0x40) ? 16 : 8;
  p.page_size = 1024u << (b3 & 3u);
  const uint32_t block_bytes = (64u * 1024u) << ((b3 >> 4) & 3u);
  p.pages_per_block = block_bytes / p.page_size;
  p.spare_size = p.page_size / 512 * (8u << ((b3 >> 2) & 3u));
  const uint32_t spare_code = (b3 >> 2) & 3u;
  p.ecc_bits = spare_code <= 1 ? 1 : spare_code == 2 ? 8 : 0;
  p.vendor_type = (p.page_size == 2048 || p.page_size == 4096) ? 1 : 6;
  // One megabit is 128 KiB, so this divides capacity by block size, both in KiB: 1024 Mbit with
  // 128 KiB blocks gives 1024 * 128 / 128 = 1024 blocks.
  p.block_count = mbit * 128 / (block_bytes / 1024);
  std::strncpy(p.name, "TOSHIBA", sizeof p.name - 1);
  p.time = 200;
  std::memcpy(p.id, id, 4);
  p.id_count = 4;
  // Refuses decoded page sizes of 1024 and 8192 and spare code 3, which left ecc_bits at 0. out is
  // written only after this point.
  if ((p.page_size != 2048 && p.page_size != 4096) || p.ecc_bits == 0) return false;
  const uint32_t n = p.bus_width == 16 ? 2 : 1;
  // The bad-block marks are looked for at the first spare octet of the block's first two pages; a
  // 16-bit bus takes two octets there.
  p.markers[0] = {0, p.page_size, n};
  p.markers[1] = {1, p.page_size, n};
  *out = p;
  return true;
}

bool flash_nand_onfi_parse(const uint8_t *page, uint32_t len, flash_nand_params *out) {
  constexpr uint32_t kCopy = 256;
  // The parameter page is repeated every 256 octets and the first copy with a matching CRC is
  // used, so a damaged copy costs nothing while a later one is intact. 2048 octets hold eight
  // copies.
  for (uint32_t k = 0; k + kCopy <= len && k / kCopy < 8; k += kCopy) {
    const uint8_t *c = page + k;
    // The CRC covers octets 0 to 253 and is stored behind them, low octet first.
    if (flash_onfi_crc16(c, 254) != (uint16_t)(c[254] | c[255] << 8)) continue;
    flash_nand_params p{};
    const uint16_t features = (uint16_t)(c[6] | c[7] << 8);
    const uint16_t opt = (uint16_t)(c[8] | c[9] << 8);
    p.bus_width = (features & 1u) ? 16 : 8;
    std::memcpy(p.name, c + 44, 20);
    p.name[20] = '\0';
    // The model name is padded with spaces to 20 octets; blanks are cut from the end, so those
    // inside the name remain.
    for (int i = 19; i >= 0 && (p.name[i] == ' ' || p.name[i] == '\0'); i--) p.name[i] = '\0';
    const uint8_t maker = c[64];
    p.page_size = le32(c + 80);
    p.spare_size = (uint32_t)(c[84] | c[85] << 8);
    p.pages_per_block = le32(c + 92);
    // Blocks per logical unit times the number of logical units gives the blocks of the whole
    // device.
    p.block_count = le32(c + 96) * c[100];
    p.ecc_bits = c[112];
    p.vendor_type = (opt & 0x20u) ? 4 : maker == 0x2C ? 2 : 6;
    p.time = 100;
    p.id[0] = maker;
    p.id_count = 1;
    const uint32_t n = p.bus_width == 16 ? 2 : 1;
    p.markers[0] = {0, p.page_size, n};
    p.markers[1] = {1, p.page_size, n};
    *out = p;
    return true;
  }
  return false;
}

uint32_t flash_nand_uuid_validate(const uint8_t *buf, uint32_t buf_len, uint8_t *out, uint32_t out_len) {
  constexpr uint32_t kId = 16;
  bool all_ones = true;
  // An area that is entirely 0xFF holds no id and yields 0. An empty buffer ends the same way,
  // because the flag starts out true.
  for (uint32_t i = 0; i < buf_len && all_ones; i++) all_ones = buf[i] == kErased;
  if (all_ones) return 0;
  const uint32_t give = out_len < kId ? out_len : kId;
  // 8-bit bus: 16 id octets then their complement, every 32 octets.
  for (uint32_t off = 0; off + 2 * kId <= buf_len; off += 2 * kId) {
    bool ok = true;
    // An id octet 0x3C must be matched by 0xC3 sixteen octets later. The cast is needed because ~
    // works on int and would otherwise set the upper bits. The first intact copy wins, cut to
    // out_len if that is shorter.
    for (uint32_t i = 0; i < kId && ok; i++) ok = (uint8_t)~buf[off + i] == buf[off + kId + i];
    if (ok) {
      std::memcpy(out, buf + off, give);
      return give;
    }
  }
  // 16-bit bus: each octet doubled, so a copy spans 64 octets.
  for (uint32_t off = 0; off + 4 * kId <= buf_len; off += 4 * kId) {
    bool ok = true;
    // With doubled octets the id occupies even offsets 0 to 30 and its complement even offsets 32
    // to 62, so both are stepped by two.
    for (uint32_t i = 0; i < kId && ok; i++) ok = (uint8_t)~buf[off + 2 * i] == buf[off + 2 * kId + 2 * i];
    if (ok) {
      for (uint32_t i = 0; i < give; i++) out[i] = buf[off + 2 * i];
      return give;
    }
  }
  return 0;
}

int flash_nand_check_range(uint32_t total, uint32_t log2_ppb, uint32_t start, uint32_t count) {
  if (count == 0) return FLASH_DEVICE_INVALID_PARAMETER;
  if (count == 1) return start < total ? FLASH_DEVICE_DONE : FLASH_DEVICE_INVALID_PARAMETER;
  // start is tested first so that total - start cannot wrap; comparing count with the remainder
  // also avoids overflow in start + count.
  if (start >= total || count > total - start) return FLASH_DEVICE_INVALID_PARAMETER;
  // A run must stay inside one erase block. With 64 pages per block, start 62 and count 2 end at
  // page 63 and pass, while count 3 reaches page 64 in the next block and is refused.
  if ((start >> log2_ppb) != ((start + count - 1) >> log2_ppb)) return FLASH_DEVICE_INVALID_PARAMETER;
  return FLASH_DEVICE_DONE;
}

// Eight octets at a time with a bit-parallel count: the host compiler's
// popcount without the processor's instruction is a library call per octet,
// and every read of an erased page counts its whole parity area.
uint32_t flash_nand_zero_bits(const uint8_t *raw, uint32_t n) {
  uint32_t zeros = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    // Copying avoids an unaligned load, as parity starts at odd offsets. Byte order has no
    // influence, since only the number of bits counts.
    std::memcpy(&x, raw + i, sizeof x);
    x = ~x;
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    // The multiplication adds the eight per-octet counts into the top octet. Their sum is at most
    // 64, so it fits. For 13 parity octets this loop handles eight and the one below the other
    // five.
    zeros += (uint32_t)((x * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; i++) zeros += (uint32_t)__builtin_popcount((uint8_t)~raw[i]);
  return zeros;
}

int flash_nand_classify_erased(const uint8_t *raw, uint32_t cws, uint32_t cw_raw, uint32_t parity) {
  constexpr uint32_t kParityStart = 517;
  int cls = FLASH_HAL_ERASED;
  for (uint32_t k = 0; k < cws; k++) {
    // Parity of an erased codeword is expected to be all ones, so zero bits there measure how far
    // it is from erased. The stride is the raw codeword size, with parity starting 517 octets into
    // each.
    const uint32_t zeros = flash_nand_zero_bits(raw + k * cw_raw + kParityStart, parity);
    // A single codeword over the limit decides for the whole page: it holds data, and the read
    // stays a failure.
    if (zeros > kFlashNandErasedMaxZeroBits) return FLASH_HAL_FAIL;
    cls = zeros == 0 ? FLASH_HAL_ERASED : FLASH_HAL_ERASED_FLIPS;
  }
  return cls;
}

// ---- configuration ------------------------------------------------------------------------

intptr_t flash_dal_config_get(uint32_t item) {
  // Items 1 and 2 are the sizes flash_nand_open requests for the command and data regions; item 22
  // is the clock factor in apply_geometry's wait calculation.
  switch (item) {
    case 0: return 1;
    case 1: return 3072;
    case 2: return 4320;
    case 3: return 1;
    case 10: return 7;
    case 12: return 0;
    case 22: return 100;
    default: return -1;
  }
}

uint32_t flash_boot_ptable_state(void) {
  uint32_t size = 0;
  // Reads the boot table in place, without the driver's copy or the mutex, because
  // flash_dal_device_init asks for this state before the device has been probed.
  const auto *t = static_cast<const uint8_t *>(smem_get_addr(FLASH_PTABLE_ITEM, &size));
  // A missing table and one without the entry give the same state, while a damaged header gives 0,
  // so a caller can tell these cases apart.
  if (!t) return FLASH_PTABLE_STATE_NO_EFS2;
  if (size < kPtableHeader || le32(t) != FLASH_PTABLE_MAGIC1 || le32(t + 4) != FLASH_PTABLE_MAGIC2 ||
      le32(t + 8) != FLASH_PTABLE_VERSION)
    return 0;
  uint32_t n = le32(t + 12);
  if (n > FLASH_PTABLE_MAX_ENTRIES) n = FLASH_PTABLE_MAX_ENTRIES;
  // An entry is read only if it lies wholly inside the item: with 16 header octets, the second
  // needs a size of at least 72. Limiting n first also keeps the multiplication small.
  for (uint32_t i = 0; i < n && kPtableHeader + (i + 1) * kPtableEntry <= size; i++) {
    const uint8_t *e = t + kPtableHeader + i * kPtableEntry;
    if (name_matches(e, "0:EFS2") || name_matches(e, "efs2")) return FLASH_PTABLE_STATE_EFS2;
  }
  return FLASH_PTABLE_STATE_NO_EFS2;
}

// ---- the init entry --------------------------------------------------------------------------

extern "C" int flash_nand_open(flash_handle *h) {
  if (!g_dev.regions_made) {
    if (!make_region(g_dev.cmd, (uint32_t)flash_dal_config_get(1)) ||
        !make_region(g_dev.data, (uint32_t)flash_dal_config_get(2)))
      NAND_FATAL(__LINE__, 0, 0, 0);
    g_dev.regions_made = true;
  }
  zelt_pimutex_guard lock(&g_dev.mu);
  if (!g_dev.probed) {
    const int rc = flash_nand_probe();
    if (rc != FLASH_DEVICE_DONE) {
      // A failed probe is undone completely, so the next open creates the regions and tries again
      // from the beginning. The handle stays uninitialised and later operations on it are refused.
      if (g_dev.hal) flash_hal_close(g_dev.hal);
      g_dev.hal = nullptr;
      free_region(g_dev.cmd);
      free_region(g_dev.data);
      g_dev.regions_made = false;
      return finish(rc);
    }
    g_dev.probed = true;
  }
  h->initialised = true;
  return finish(FLASH_DEVICE_DONE);
}

int flash_dal_attach(uint32_t device_id, flash_handle **out) {
  if (!out || (device_id != FLASH_DEVICE_ID && device_id != FLASH_DEVICE_ID_2)) return -1;
  if (!g_dev.mutex_made) {
    if (zelt_pimutex_init(&g_dev.mu) != 0) NAND_FATAL(__LINE__, 0, 0, 0);
    g_dev.mutex_made = true;
  }
  if (g_dev.handles >= kMaxHandles) return -1;
  // Zeroed memory makes both state flags false, so valid() rejects the handle until it has been
  // initialised and has a partition open.
  auto *h = static_cast<flash_handle *>(zelt_calloc(1, sizeof(flash_handle)));
  if (!h) return -1;
  h->device_id = device_id;
  g_dev.handles++;
  *out = h;
  return 0;
}

int flash_dal_device_init(flash_handle *h) {
  if (!h) return -1;
  // The init list: the NAND open for the flash device while the boot
  // partition table has the file-system entries; nothing otherwise.
  if (h->device_id != FLASH_DEVICE_ID || flash_boot_ptable_state() != FLASH_PTABLE_STATE_EFS2) return -1;
  return flash_nand_open(h) == FLASH_DEVICE_DONE ? 0 : -1;
}

int flash_dal_detach(flash_handle *h) {
  if (!h) return -1;
  zelt_free(h);
  // The last handle closes the controller and clears probed. The regions and the mutex stay, so a
  // later open runs the probe again on the same memory.
  if (g_dev.handles > 0 && --g_dev.handles == 0 && g_dev.probed) {
    zelt_pimutex_guard lock(&g_dev.mu);
    flash_hal_close(g_dev.hal);
    g_dev.hal = nullptr;
    g_dev.probed = false;
  }
  return 0;
}

// ---- operations ------------------------------------------------------------------------------

int flash_nand_open_partition(flash_handle *h, const char *name) {
  if (!h || !h->initialised || !name) return -1;
  zelt_pimutex_guard lock(&g_dev.mu);
  // Built in a local and copied into the handle at the end, so a failed open leaves an earlier
  // partition of this handle usable.
  Partition p;
  std::strncpy(p.name, name, sizeof p.name - 1);
  const uint32_t blocks = g_dev.params.block_count;
  if (std::strcmp(name, "all") == 0) {
    p.start = 0;
    p.end = blocks;
  } else {
    // The table is fetched again at every named open, so the lookup uses the item's present
    // contents and not the copy from the probe.
    if (!flash_nand_read_partition_table() || !g_dev.ptable_ok) return finish(FLASH_DEVICE_FAIL);
    uint32_t n = le32(g_dev.ptable + 12);
    if (n > FLASH_PTABLE_MAX_ENTRIES) n = FLASH_PTABLE_MAX_ENTRIES;
    const uint8_t *found = nullptr;
    for (uint32_t i = 0; i < n && !found; i++) {
      const uint8_t *e = g_dev.ptable + kPtableHeader + i * kPtableEntry;
      if (name_matches(e, name)) found = e;
    }
    if (!found) return finish(FLASH_DEVICE_FAIL);
    p.start = le32(found + 16);
    const uint32_t len = le32(found + 20);
    if (p.start >= blocks) return finish(FLASH_DEVICE_FAIL);
    if (len == kLengthToEnd) {
      p.end = blocks;
    } else {
      // Comparing with the remaining blocks avoids overflow in start + len. On a 512-block part,
      // start 100 allows a length of up to 412.
      if (len > blocks - p.start) return finish(FLASH_DEVICE_FAIL);
      p.end = p.start + len;
    }
    p.attr[0] = found[24];
    p.attr[1] = found[25];
    p.attr[2] = found[26];
    // With both octets at 0xFF the default state stands. This has to be settled before
    // apply_geometry, which derives the controller mode and the user spare octets from it.
    if (p.attr[0] != kNoAttribute || p.attr[1] != kNoAttribute) {
      if (p.attr[1] == 1) p.ecc_state = FLASH_ECC_MAIN_SPARE;
      if (p.attr[1] == 0) p.ecc_state = FLASH_ECC_MAIN;
    }
  }
  p.length = p.end - p.start;
  apply_geometry(p);
  h->part = p;
  h->part_open = true;
  return finish(FLASH_DEVICE_DONE);
}

int flash_get_info(flash_handle *h, flash_info *info) {
  if (!valid(h) || !info) return -1;
  zelt_pimutex_guard lock(&g_dev.mu);
  const Partition &p = h->part;
  *info = flash_info{};
  info->type = FLASH_TYPE_NAND;
  info->width = g_dev.params.bus_width;
  info->write_mode = 1;
  std::strncpy(info->device_name, g_dev.params.name, FLASH_NAME_BYTES - 1);
  info->maker_id = g_dev.maker_id;
  info->device_id = g_dev.device_id;
  info->version_id = g_dev.version_id;
  info->block_count = g_dev.params.block_count;
  info->ecc_state = p.ecc_state;
  info->partition_block_count = p.length;
  info->pages_per_block = p.ppb;
  info->page_size_bytes = p.page_size;
  info->total_page_size_bytes = p.total_page;
  info->max_spare_udata_bytes = p.spare_user;
  info->partition_start_block = p.start;
  // The first attribute octet goes lowest: 0xFF, 0x01, 0x00 become 0x0001FF.
  info->partition_attributes = p.attr[0] | (uint32_t)p.attr[1] << 8 | (uint32_t)p.attr[2] << 16;
  info->ecc_flags = g_dev.params.ecc_bits;
  return finish(FLASH_DEVICE_DONE);
}

int flash_read_pages(flash_handle *h, uint32_t kind, flash_mem_desc_buf *buf, flash_page_iovec *iov) {
  if (!valid(h) || !buf || !iov || kind > FLASH_RAW) return -1;
  const Partition &part = h->part;
  {
    zelt_pimutex_guard lock(&g_dev.mu);
    if (flash_nand_check_range(partition_pages(part), part.log2_ppb, iov->start_page, iov->total_page_count) != 0)
      return finish(FLASH_DEVICE_INVALID_PARAMETER);
  }
  bool any_erased = false;
  for (uint32_t i = 0; i < iov->total_page_count; i++) {
    // Locking per page lets other handles in between two pages of a long read. That works because
    // read_one sets the ECC mode anew and copies its data out before the lock is dropped.
    zelt_pimutex_guard lock(&g_dev.mu);
    auto *main = buf->main_buf ? static_cast<uint8_t *>(buf->main_buf) + (size_t)i * iov->main_size_bytes : nullptr;
    auto *spare =
        buf->spare_buf ? static_cast<uint8_t *>(buf->spare_buf) + (size_t)i * iov->spare_size_bytes : nullptr;
    // A raw read may take the full spare area, parity included; the other kinds are limited to the
    // user octets, which can be 0 and then drop the spare transfer. A caller's larger stride still
    // applies between pages.
    const uint32_t spare_max = kind == FLASH_RAW ? g_dev.params.spare_size : part.spare_user;
    const uint32_t spare_len = iov->spare_size_bytes < spare_max ? iov->spare_size_bytes : spare_max;
    const int rc = read_one(part, kind, iov->start_page + i, main, iov->main_size_bytes, spare, spare_len);
    if (rc == FLASH_DEVICE_FAIL_PAGE_ERASED) {
      // An erased page does not end the read: its buffer holds 0xFF and the rest follow. The final
      // result says that at least one page was erased, not which one. A real failure stops at
      // once, with earlier pages already delivered.
      any_erased = true;
    } else if (rc != FLASH_DEVICE_DONE) {
      return finish(FLASH_DEVICE_FAIL);
    }
  }
  zelt_pimutex_guard lock(&g_dev.mu);
  return finish(any_erased ? FLASH_DEVICE_FAIL_PAGE_ERASED : FLASH_DEVICE_DONE);
}

int flash_write_pages(flash_handle *h, uint32_t kind, flash_mem_desc_buf *buf, flash_page_iovec *iov) {
  if (!valid(h) || !buf || !iov || kind > FLASH_RAW) return -1;
  const Partition &part = h->part;
  {
    zelt_pimutex_guard lock(&g_dev.mu);
    if (flash_nand_check_range(partition_pages(part), part.log2_ppb, iov->start_page, iov->total_page_count) != 0)
      return finish(FLASH_DEVICE_INVALID_PARAMETER);
  }
  for (uint32_t i = 0; i < iov->total_page_count; i++) {
    zelt_pimutex_guard lock(&g_dev.mu);
    const auto *main =
        buf->main_buf ? static_cast<const uint8_t *>(buf->main_buf) + (size_t)i * iov->main_size_bytes : nullptr;
    const auto *spare =
        buf->spare_buf ? static_cast<const uint8_t *>(buf->spare_buf) + (size_t)i * iov->spare_size_bytes : nullptr;
    const uint32_t spare_max = kind == FLASH_RAW ? g_dev.params.spare_size : part.spare_user;
    const uint32_t spare_len = iov->spare_size_bytes < spare_max ? iov->spare_size_bytes : spare_max;
    // Stops at the first page that fails; the pages before it remain programmed, and the caller is
    // not told how many there were.
    if (write_one(part, kind, iov->start_page + i, main, iov->main_size_bytes, spare, spare_len) != 0)
      return finish(FLASH_DEVICE_FAIL);
  }
  zelt_pimutex_guard lock(&g_dev.mu);
  return finish(FLASH_DEVICE_DONE);
}

int flash_nand_erase_blocks(flash_handle *h, flash_block_vector *blocks, uint32_t count) {
  if (!valid(h) || (!blocks && count)) return -1;
  const Partition &part = h->part;
  // All ranges are checked before the first erase, so one bad entry in the list leaves every block
  // untouched. Block numbers are relative to the partition.
  for (uint32_t i = 0; i < count; i++) {
    const flash_block_vector &v = blocks[i];
    if (v.block_count == 0 || v.start_block >= part.length || v.block_count > part.length - v.start_block) {
      zelt_pimutex_guard lock(&g_dev.mu);
      return finish(FLASH_DEVICE_INVALID_PARAMETER);
    }
  }
  int overall = FLASH_DEVICE_DONE;
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t b = 0; b < blocks[i].block_count; b++) {
      zelt_pimutex_guard lock(&g_dev.mu);
      const int rc = erase_one(part, blocks[i].start_block + b);
      if (blocks[i].result_vector) blocks[i].result_vector[b] = rc;
      // A failed block does not stop the rest. The overall result becomes a failure, and
      // result_vector, where given, shows which blocks were affected.
      if (rc != FLASH_DEVICE_DONE) overall = FLASH_DEVICE_FAIL;
    }
  }
  zelt_pimutex_guard lock(&g_dev.mu);
  return finish(overall);
}

int flash_nand_get_block_state(flash_handle *h, uint32_t block, uint32_t *state) {
  if (!valid(h) || !state) return -1;
  zelt_pimutex_guard lock(&g_dev.mu);
  const Partition &part = h->part;
  if (block >= part.length) return finish(FLASH_DEVICE_FAIL);
  use_ecc(FLASH_ECC_OFF);
  *state = FLASH_BLOCK_OK;
  for (const flash_nand_bb_marker &m : g_dev.params.markers) {
    // A 16-bit part addresses columns in words, so offset 2048 becomes column 1024.
    const uint32_t column = g_dev.params.bus_width == 16 ? m.offset / 2 : m.offset;
    const uint32_t len = m.length ? m.length : 1;
    // Clearing first ensures that a 0xFF found afterwards came from this read and was not left
    // over from an earlier one.
    std::memset(g_dev.spare_buf, 0, 4);
    const int st = flash_hal_read_bytes(g_dev.hal, ((part.start + block) << part.log2_ppb) + m.page, column,
                                        g_dev.spare_pa, len);
    // A read that fails counts as a bad mark, and one bad mark among the two pages is enough to
    // call the block bad.
    const bool good = st == FLASH_HAL_SUCCESS &&
                      (g_dev.params.bus_width == 16 ? (g_dev.spare_buf[0] == kErased && g_dev.spare_buf[1] == kErased)
                                                    : g_dev.spare_buf[0] == kErased);
    if (!good) {
      *state = FLASH_BLOCK_BAD;
      break;
    }
  }
  use_ecc(part.ecc_state);
  return finish(FLASH_DEVICE_DONE);
}

int flash_block_set_state(flash_handle *h, uint32_t block, uint32_t state) {
  if (!valid(h)) return -1;
  zelt_pimutex_guard lock(&g_dev.mu);
  const Partition &part = h->part;
  if (block >= part.length) return finish(FLASH_DEVICE_FAIL);
  // Making a block good means erasing it, which removes the marks together with everything else
  // stored in the block.
  if (state == FLASH_BLOCK_OK) return finish(erase_one(part, block) == 0 ? FLASH_DEVICE_DONE : FLASH_DEVICE_FAIL);
  if (state != FLASH_BLOCK_BAD) return finish(FLASH_DEVICE_FAIL);
  // Zeros over both marker pages, main and spare, without ECC.
  use_ecc(FLASH_ECC_OFF);
  int rc = FLASH_DEVICE_DONE;
  for (const flash_nand_bb_marker &m : g_dev.params.markers) {
    std::memset(g_dev.page_buf, 0, part.page_size);
    std::memset(g_dev.spare_buf, 0, g_dev.params.spare_size);
    const int st = flash_hal_write_page(g_dev.hal, ((part.start + block) << part.log2_ppb) + m.page, g_dev.page_pa,
                                        g_dev.spare_pa, g_dev.params.spare_size);
    if (st != FLASH_HAL_SUCCESS) {
      rc = FLASH_DEVICE_FAIL;
      break;
    }
  }
  // Reached after a failed write as well, so the controller goes back to the partition's ECC mode
  // on both outcomes.
  use_ecc(part.ecc_state);
  return finish(rc);
}

int flash_nand_copy_pages(flash_handle *h, flash_copy_iovec *copies, uint32_t count) {
  if (!valid(h) || (!copies && count)) return -1;
  const Partition &part = h->part;
  const uint32_t total = partition_pages(part);
  // Every source and destination run is checked before anything is copied, and each must stay
  // inside one erase block.
  for (uint32_t i = 0; i < count; i++) {
    if (flash_nand_check_range(total, part.log2_ppb, copies[i].src_page, copies[i].copy_count) != 0 ||
        flash_nand_check_range(total, part.log2_ppb, copies[i].dest_page, copies[i].copy_count) != 0) {
      zelt_pimutex_guard lock(&g_dev.mu);
      return finish(FLASH_DEVICE_INVALID_PARAMETER);
    }
  }
  int rc = FLASH_DEVICE_DONE;
  const uint32_t spare = g_dev.params.spare_size;
  for (uint32_t i = 0; i < count && rc == FLASH_DEVICE_DONE; i++) {
    for (uint32_t k = 0; k < copies[i].copy_count && rc == FLASH_DEVICE_DONE; k++) {
      zelt_pimutex_guard lock(&g_dev.mu);
      // Raw both ways: the spare area and the parity move unchanged.
      use_ecc(FLASH_ECC_OFF);
      // Uses the controller layer directly and not read_one, so both halves of the copy share the
      // page and spare buffers under one lock. The two error codes tell which side failed, and the
      // loops end there with earlier pages already copied.
      if (flash_hal_read_page(g_dev.hal, physical_page(part, copies[i].src_page + k), g_dev.page_pa, g_dev.spare_pa,
                              spare) != FLASH_HAL_SUCCESS)
        rc = FLASH_DEVICE_CP_READ_FAIL;
      else if (flash_hal_write_page(g_dev.hal, physical_page(part, copies[i].dest_page + k), g_dev.page_pa,
                                    g_dev.spare_pa, spare) != FLASH_HAL_SUCCESS)
        rc = FLASH_DEVICE_CP_WRITE_FAIL;
      use_ecc(part.ecc_state);
    }
  }
  zelt_pimutex_guard lock(&g_dev.mu);
  return finish(rc);
}

int flash_nand_get_uuid(flash_handle *h, void *buf, uint32_t len, uint32_t *out_len) {
  if (!valid(h) || !buf || !out_len || len == 0) return -1;
  zelt_pimutex_guard lock(&g_dev.mu);
  *out_len = 0;
  // The vendor sequences need the controller's direct command path, which
  // this controller does not offer: the unique id reads as absent.
  return finish(FLASH_DEVICE_FAIL);
}

// Read without the mutex; with several handles in use, the value may belong to another caller's
// operation.
int flash_last_result(void) { return g_dev.last_result; }
