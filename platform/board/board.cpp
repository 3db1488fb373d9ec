// The simulated board's set-up: the other processors' stand-ins, the NAND
// and the boot chain's partition table, and the profiles and keys of the
// state folder (board/board.h gives the order). The boot-loader stand-in
// only boots; this is what a real board has done by the time it runs.
#include "board/board.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/hw.h"
#include "hw/nand.h"
#include "modem/modem.h"
#include "secure/secure_auth.h"

namespace {

// Shared-memory item where the boot chain leaves its NAND partition table.
constexpr uint16_t kSmemPartitionTableItem = 9;
// The image's file-system partition runs to the end of the device.
constexpr uint32_t kEfsBlocksToEnd = 0;

// Opens the board's NAND part (unless a chip is open already): its cells in
// `image`, or in RAM when there is no image file; then publishes the boot
// chain's partition table in shared memory, which must be laid out already.
// An image file the NAND model refuses (damaged: the model says why) is
// left as it is for analysis; the part then comes up erased in RAM, so the
// image still finds a NAND, and nothing this run writes is kept. The board
// reports the part as not come up.
bool open_nand(const char *image) {
  bool ok = true;
  if (!hw_nand_is_open() && hw_nand_open(image, nullptr) != 0) {
    ok = false;
    if (!image || hw_nand_open(nullptr, nullptr) != 0) {
      std::fprintf(stderr, "board: cannot open %s\n", image ? image : "the NAND in RAM");
      return false;
    }
    const std::string line = std::string("board: NAND image ") + image +
                             " did not come up; running on an erased NAND in RAM, nothing written is kept";
    std::fprintf(stderr, "%s\n", line.c_str());
    hw_console_write(line.c_str());
  }
  uint8_t table[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(table, sizeof table, kEfsBlocksToEnd);
  void *item = n ? modem_smem_default_alloc(kSmemPartitionTableItem, n) : nullptr;
  if (!item) {
    std::fprintf(stderr, "board: no room for the NAND partition table in shared memory\n");
    return false;
  }
  std::memcpy(item, table, n);
  return ok;
}

}  // namespace

extern "C" int board_power_on(const board_options *opt) {
  const char *state = opt && opt->state_dir && *opt->state_dir ? opt->state_dir : nullptr;
  int rc = 0;
  // The secure world checks module images with the state folder's key.
  if (secure_auth_start(state) != 0) {
    std::fprintf(stderr, "board: the module key in the state folder is unusable\n");
    rc = -1;
  }
  // The modem processor boots beside this one and lays shared memory out
  // before the image's shared-memory start-up looks for it; its AT parser
  // and messaging services answer from the state folder's profile
  // (defaults when absent).
  modem_config mc;
  modem_config_default(&mc);
  mc.state_dir = state;
  const bool modem_up = modem_start(&mc) == 0;
  if (!modem_up) {
    std::fprintf(stderr, "board: modem processor did not start\n");
    rc = -1;
  }
  // The flash part, after shared memory is laid out.
  std::string image;
  if (opt && opt->nand_image && *opt->nand_image)
    image = opt->nand_image;
  else if (state)
    image = std::string(state) + "/nand.img";
  if (modem_up && !open_nand(image.empty() ? nullptr : image.c_str())) rc = -1;
  return rc;
}

extern "C" void board_power_off(void) { hw_nand_close(); }
