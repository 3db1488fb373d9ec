// Version, build and reset commands: the version information 0x00, the
// extended build id 0x7C, the download-mode restart 0x3A and the chip
// identification of subsystem 50 (code 6). Handlers run in the diagnostic
// task.
//
// Decisions:
// - The chip's identity comes from the chip-information driver (device
//   0x0200006F): the chip identifier and its hardware version word, which
//   is also the "second chip value" of subsystem 50 code 6. Without the
//   driver both are 0, and so are the hardware fields of 0x00 and 0x7C.
// - 0x7C answers its 14 listed bytes and two zero bytes after them, 16
//   bytes in all: the build-id and model strings stay empty.
// - 0x00 and 0x7C are answered here, not forwarded to the modem: the tool
//   asks the modem for its own identity through the modem's subsystems.
// - The download-mode restart pets the watchdog through its one-second wait
//   (a bark would end the run before the boot-mode register is written).
#include <cstring>

#include "DalChipInfo.h"
#include "diag.h"
#include "diag_internal.h"
#include "err_action.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kVersionCmd = 0x00, kDloadCmd = 0x3A, kBuildIdCmd = 0x7C;
constexpr uint8_t kChipSubsys = 50;
constexpr uint16_t kChipCmd = 6;
constexpr uint32_t kVersionBytes = 55, kBuildIdBytes = 16, kChipBytes = 16;
constexpr uint8_t kBuildIdVersion = 1, kChipRspVersion = 2;
constexpr char kBuildVersionId[] = "APPSIMG";
constexpr uint64_t kDloadFlushMs = 400;
constexpr uint32_t kDloadWaitUs = 1000 * 1000;

// The mobile model number by chip identifier; 0 for any other.
constexpr struct {
  uint32_t chip;
  uint32_t model;
} kModels[] = {{18, 4061}, {22, 4064}, {25, 4070}, {26, 4079}, {30, 4081}, {32, 4083}, {34, 4072}};

uint32_t mobile_model(uint32_t chip) {
  for (const auto &m : kModels)
    if (m.chip == chip) return m.model;
  return 0;
}

// The chip identifier and the hardware version word; false (both 0)
// without the chip-information driver.
bool chip_words(uint32_t *chip, uint32_t *hw) {
  *chip = *hw = 0;
  DalDeviceHandle *h = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &h) != 0 || !h) return false;
  const bool ok = DalChipInfo_Get(h, CHIPINFO_SLOT_BOARD_CHIP_ID, chip) == 0 &&
                  DalChipInfo_Get(h, CHIPINFO_SLOT_BOARD_HW_VERSION, hw) == 0;
  DAL_DeviceDetach(h);
  if (!ok) *chip = *hw = 0;
  return ok;
}

// {0x00, compile date and time, release date and time, 8 characters of the
// version identifier, 0, 0, 0xFF, u16 0, 0, u16 hardware identifier (most
// significant byte first)}.
void *version_handler(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kVersionCmd, kVersionBytes));
  if (!r) return nullptr;
  std::memset(r + 1, 0, kVersionBytes - 1);
  std::memcpy(r + 1, __DATE__, 11);
  std::memcpy(r + 12, __TIME__, 8);
  std::memcpy(r + 20, __DATE__, 11);
  std::memcpy(r + 31, __TIME__, 8);
  std::memcpy(r + 39, kBuildVersionId, sizeof kBuildVersionId - 1);
  r[49] = 0xFF;
  diag_hw_info info{};
  (void)diag_get_chip_info(&info);
  r[53] = (uint8_t)(info.hw_id >> 8);
  r[54] = (uint8_t)info.hw_id;
  return r;
}

// {0x7C, 1, u16 0, u32 hardware version, u32 mobile model, "", ""}.
void *build_id_handler(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kBuildIdCmd, kBuildIdBytes));
  if (!r) return nullptr;
  std::memset(r + 1, 0, kBuildIdBytes - 1);
  r[1] = kBuildIdVersion;
  diag_hw_info info{};
  uint32_t chip = 0, hw = 0;
  if (diag_get_chip_info(&info) == 0) zelt_put_le32(r + 4, (uint32_t)info.hw_id * 16u | info.hw_rev);
  if (chip_words(&chip, &hw)) zelt_put_le32(r + 8, mobile_model(chip));
  return r;
}

// The answer leaves first, then the module restarts into download mode.
void *dload_handler(void *, uint16_t) {
  if (void *r = diagpkt_alloc(kDloadCmd, 1)) diagpkt_rsp_commit(r);
  diag_internal::tx_flush_now(kDloadFlushMs);
  err_busywait_pet(kDloadWaitUs);
  dload_reset();
}

// Subsystem 50 code 6 (length 4): {header, u8 2, 3 zero bytes, u32 chip
// identifier, u32 hardware version word}.
void *chip_handler(void *req, uint16_t len) {
  if (len != 4) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kChipSubsys, kChipCmd, kChipBytes));
  if (!r) return nullptr;
  std::memset(r + 4, 0, kChipBytes - 4);
  r[4] = kChipRspVersion;
  uint32_t chip = 0, hw = 0;
  (void)chip_words(&chip, &hw);
  zelt_put_le32(r + 8, chip);
  zelt_put_le32(r + 12, hw);
  return r;
}

const diagpkt_user_table_entry_type kPlainRows[] = {
    {kVersionCmd, kVersionCmd, version_handler, 0},
    {kDloadCmd, kDloadCmd, dload_handler, 0},
    {kBuildIdCmd, kBuildIdCmd, build_id_handler, 0},
};
// Registered with processor 0xFF, which registration turns into 1.
diagpkt_user_table_type g_plain_tbl = {0, 0xFF, DIAGPKT_NO_SUBSYS, sizeof kPlainRows / sizeof kPlainRows[0], 0xFF, -1,
                                       kPlainRows};
const diagpkt_user_table_entry_type kChipRows[] = {{kChipCmd, kChipCmd, chip_handler, 0}};
diagpkt_user_table_type g_chip_tbl = {0, 0xFF, kChipSubsys, 1, 0xFF, -1, kChipRows};

}  // namespace

extern "C" {

int32_t diag_get_chip_info(diag_hw_info *out) {
  uint32_t chip = 0, hw = 0;
  if (!out || !chip_words(&chip, &hw)) return -1;
  out->hw_id = (uint16_t)(hw >> 12);
  out->hw_rev = (uint8_t)(hw >> 28);
  out->raw = (uint32_t)out->hw_rev << 28 | (uint32_t)out->hw_id << 12;
  return 0;
}

void version_tables_register(void) {
  static bool done = false;
  if (done) return;
  done = true;
  diagpkt_tbl_register(&g_plain_tbl);
  diagpkt_tbl_register(&g_chip_tbl);
}

}  // extern "C"
