// The simulated board's set-up: the other processors' stand-ins, the NAND
// and the boot chain's partition table, and the profiles and keys of the
// state folder (board/board.h gives the order). The boot-loader stand-in
// only boots; this is what a real board has done by the time it runs.
#include "board/board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "board_internal.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw/trace.h"
#include "modem/modem.h"
#include "rpm/rpm_standin.h"
#include "secure/secure_auth.h"
#include "secure/secure_cred.h"
#include "secure/secure_pkgsig.h"
#include "secure/secure_hwkey.h"
#include "secure/secure_tee.h"

namespace {

// Shared-memory item where the boot chain leaves its NAND partition table.
constexpr uint16_t kSmemPartitionTableItem = 9;
// The image's file-system partition runs to the end of the device.
constexpr uint32_t kEfsBlocksToEnd = 0;

// Opens the board's NAND part (unless a chip is open already): its cells in
// `image` (a new chip's file laid from the prepared factory image by the
// caller), or in RAM when there is no image file; then publishes the boot
// chain's partition table in shared memory, which must be laid out already.
// An image file the NAND model refuses (damaged: the model says why) is
// left as it is for analysis; the part then comes up erased in RAM, so the
// image still finds a NAND, and nothing this run writes is kept. The board
// reports the part as not come up.
// A blank calibration partition gets the factory record and the
// calibration records, as production leaves them, from the factory file
// in factory_dir (null: defaults).
bool open_nand(const char *image, const char *factory_dir) {
  bool ok = true;
  const bool opened_here = !hw_nand_is_open();
  if (opened_here && hw_nand_open(image, nullptr) != 0) {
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
  if (opened_here) board_internal::lay_calibration(factory_dir);
  uint8_t table[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(table, sizeof table, kEfsBlocksToEnd);
  void *item = n ? modem_smem_default_alloc(kSmemPartitionTableItem, n) : nullptr;
  if (!item) {
    std::fprintf(stderr, "board: no room for the NAND partition table in shared memory\n");
    return false;
  }
  std::memcpy(item, table, n);
  board_internal::program_factory_apps();
  return ok;
}

// The cell file this board opened ("" when the NAND is in RAM or the
// caller opened the chip), and whether this power-on's file system was
// formatted because it was damaged.
std::string g_nand_path;
std::atomic<bool> g_formatted_after_damage{false};

}  // namespace

// Runs as the file system's damage hook, on the mounting thread, before
// the file system erases anything, so the copy still holds the damaged log.
// The first copy is kept: a later damaged boot does not replace it.
extern "C" void board_keep_damaged_nand(const char *what) {
  g_formatted_after_damage = true;
  if (g_nand_path.empty()) {
    std::fprintf(stderr, "board: file system damaged (%s); the NAND has no cell file, nothing kept\n", what);
    return;
  }
  const std::string dst = g_nand_path + ".damaged";
  const int e = board_internal::copy_sparse(g_nand_path, dst, true);
  if (e == 0)
    std::fprintf(stderr, "board: file system damaged (%s); the damaged image is kept as %s\n", what, dst.c_str());
  else if (e == EEXIST)
    std::fprintf(stderr, "board: file system damaged (%s); %s from an earlier damage is kept, not replaced\n", what,
                 dst.c_str());
  else
    std::fprintf(stderr, "board: file system damaged (%s); cannot keep %s: %s\n", what, dst.c_str(),
                 std::strerror(e));
}

extern "C" int board_power_on(const board_options *opt) {
  const char *state = opt && opt->state_dir && *opt->state_dir ? opt->state_dir : nullptr;
  int rc = 0;
  // The flash part's cell file: a new chip's is laid from the prepared
  // factory image (a copy of a few megabytes) on a host thread of its own
  // while the other parts come up; nothing else here touches the NAND, and
  // the chip opens only once the copy is done.
  std::string image;
  if (opt && opt->nand_image && *opt->nand_image)
    image = opt->nand_image;
  else if (state)
    image = std::string(state) + "/nand.img";
  const bool open_here = !hw_nand_is_open();
  std::thread lay;
  if (open_here && !image.empty()) lay = std::thread([image] { board_internal::lay_prepared_factory_image(image.c_str()); });
  // The power chip: its real-time clock and power-on status word.
  board_internal::pmic_power_on(state);
  // The secure world checks module images with the state folder's key.
  if (secure_auth_start(state) != 0) {
    std::fprintf(stderr, "board: the module key in the state folder is unusable\n");
    rc = -1;
  }
  // Its device-bound keys come from the state folder's hardware key.
  if (secure_hwkey_start(state) != 0) {
    std::fprintf(stderr, "board: the hardware key in the state folder is unusable\n");
    rc = -1;
  }
  // It checks update packages' signatures with the maker's public key.
  if (secure_pkgsig_start(state) != 0) {
    std::fprintf(stderr, "board: the update-package key in the state folder is unusable\n");
    rc = -1;
  }
  // Its credential manager keeps the LWM2M personalisation record there.
  if (secure_cred_start(state) != 0) {
    std::fprintf(stderr, "board: the credential manager did not start\n");
    rc = -1;
  }
  // Its trusted OS checks trusted-environment images with the state
  // folder's TA key and gives TAs the factory serial number.
  if (secure_tee_start(state) != 0) {
    std::fprintf(stderr, "board: the trusted-application key in the state folder is unusable\n");
    rc = -1;
  }
  secure_tee_set_serial(board_internal::factory_serial_number(state));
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
  // The boot chain's platform record, in the shared memory the modem laid out.
  if (modem_up) board_internal::lay_platform_record(state);
  // The power processor publishes its message RAM (table of contents and
  // G-Link FIFOs) before the image's transport looks for it.
  if (rpm_standin_start() != 0) {
    std::fprintf(stderr, "board: power processor did not start\n");
    rc = -1;
  }
  // The SD card on the trace path: a file of stream records, appended.
  if (state) (void)hw_trace_sd_attach((std::string(state) + "/" + BOARD_TRACE_SD_FILE).c_str());
  // The flash part, after shared memory is laid out.
  if (lay.joinable()) lay.join();
  g_nand_path.clear();
  g_formatted_after_damage = false;
  if (open_here) g_nand_path = image;
  // The factory file lies in the state folder; a caller that names only the
  // image (the file tool) has it beside the image.
  std::string factory_dir = state ? state : "";
  if (!state && !image.empty() && image.find('/') != std::string::npos)
    factory_dir = image.substr(0, image.rfind('/'));
  if (modem_up && !open_nand(image.empty() ? nullptr : image.c_str(),
                             factory_dir.empty() ? nullptr : factory_dir.c_str()))
    rc = -1;
  return rc;
}

extern "C" int board_fs_formatted_after_damage(void) { return g_formatted_after_damage ? 1 : 0; }

// The clock controller's and the bus QoS registers' return to power-on
// state (platform/hw).
extern "C" void hw_clock_ctrl_power_off(void);
extern "C" void hw_bus_qos_power_off(void);

extern "C" void board_power_off(void) {
  hw_nand_close();
  hw_trace_sd_detach();
  board_internal::pmic_power_off();
  // The clock settings and bus QoS registers go with the power: the next
  // power-on in the process found the last run's (a clock domain set to a
  // rate outside its plan had no active setting, and a port kept its field).
  hw_clock_ctrl_power_off();
  hw_bus_qos_power_off();
  // The modem processor goes down with the board, as it came up with it:
  // its end of the data path serves one boot of this processor (the
  // multiplexer's channels kept open and acknowledged from the last boot
  // never opened for the next one, and the data links kept the backends the
  // last run configured). The next power-on starts it again.
  modem_stop();
  // The BAM's pipes go with the power too: a later boot found the last
  // one's offsets and enables, and its data path came up only by chance.
  hw_bam_power_off();
}

extern "C" int board_wake_alarm(uint32_t *at, uint32_t *now, uint32_t *set_at) {
  uint32_t a = 0, n = 0, w = 0;
  const bool on = board_internal::pmic_alarm(&a, &n, &w);
  if (at) *at = a;
  if (now) *now = n;
  if (set_at) *set_at = w;
  return on ? 1 : 0;
}

extern "C" uint32_t board_pon_ctrl(void) { return board_internal::pmic_pon_ctrl(); }

extern "C" void board_rtc_keep(uint32_t secs) { board_internal::pmic_keep_time(secs); }
