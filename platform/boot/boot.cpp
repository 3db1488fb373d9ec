// Boot loader stand-in. It wires what the chip's boot ROM and power logic
// do around the image: the power-off line ends the kernel's run, a reset
// ends the process with the reset's code after the crash record is saved
// and the console is flushed, and the secure world's CPU suspend "powers
// the core down" and wakes it at the resume address. At power-on it lays
// out the always-on on-chip memory, sets the dump cookie (this boot loader
// takes dumps) and reports the crash the previous run left.
#include "boot/boot.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "boot/crash_dump.h"
#include "crash_store.h"
#include "hw/hw.h"
#include "hw/power.h"
#include "hw/watchdog.h"
#include "rtos/rtos.h"
#include "run/control.h"
#include "hw/nand.h"
#include "hw/page_store.h"
#include "modem/modem.h"
#include "secure/secure.h"
#include "secure/secure_auth.h"

namespace {

// Geometry of the plain page store the file system falls back to.
constexpr uint32_t kFlashPageBytes = 2048, kFlashPages = 4096;
// Shared-memory item where the boot chain leaves its NAND partition table.
constexpr uint16_t kSmemPartitionTableItem = 9;
// The image's file-system partition runs to the end of the device.
constexpr uint32_t kEfsBlocksToEnd = 0;

void *imem_words() {
  static uint32_t *words = new uint32_t[BOOT_IMEM_SIZE / 4]();
  return words;
}

// The always-on on-chip memory, kept by the boot loader: word access only
// (the firmware reaches it with register reads and writes), and not host
// memory, so nothing that sets up RAM at start-up can clear the cookie.
uint32_t imem_read(void *, uint32_t off) {
  return static_cast<uint32_t *>(imem_words())[off / 4];
}
void imem_write(void *, uint32_t off, uint32_t v) { static_cast<uint32_t *>(imem_words())[off / 4] = v; }

void lay_out_imem() {
  static const bool added = [] {
    if (hw_phys_ptr(BOOT_IMEM_BASE, 4)) return true;  // the board already backs it
    return hw_mmio_add(BOOT_IMEM_BASE, BOOT_IMEM_SIZE, imem_read, imem_write, nullptr) == 0;
  }();
  (void)added;
}

void on_power_off(int code) { rtos_kernel_stop(code); }

// The board's NAND part, its cells in "<state>/nand.img" (unless a chip is
// open already). The boot chain publishes its partition table in shared
// memory before the image starts, so the flash driver finds the file
// system's partition when the file system mounts (shared memory must be
// laid out already).
void open_nand(const std::string &state_dir) {
  if (!hw_nand_is_open() && !state_dir.empty()) {
    const std::string image = state_dir + "/nand.img";
    if (hw_nand_open(image.c_str(), nullptr) != 0) {
      std::fprintf(stderr, "boot: cannot open %s\n", image.c_str());
      return;
    }
  }
  uint8_t table[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(table, sizeof table, kEfsBlocksToEnd);
  void *item = n ? modem_smem_default_alloc(kSmemPartitionTableItem, n) : nullptr;
  if (!item) {
    std::fprintf(stderr, "boot: no room for the NAND partition table in shared memory\n");
    return;
  }
  std::memcpy(item, table, n);
}

// A reset can be asked for from two places at once (the firmware's forced
// bite and the watchdog model's own watch thread seeing the same bite): the
// first one keeps the crash files and ends the process; any other waits
// here, so it cannot end the process while the first is still writing.
void on_reset(int code) {
  static std::mutex once;
  once.lock();  // never released: the process ends below
  boot_crash::on_reset(code);
  std::fflush(nullptr);
  _exit(code);
}

// The core powers down and wakes at once: the boot ROM jumps to the resume
// address, which is the image's reset handler (it takes the warm path).
void on_cpu_suspend(uint64_t resume_addr) {
  auto resume = reinterpret_cast<void (*)(void)>(static_cast<uintptr_t>(resume_addr));
  resume();
}

}  // namespace

extern "C" int boot_run(const boot_options *opt, int (*reset_entry)(void)) {
  lay_out_imem();
  hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_SYDB);
  boot_crash::on_boot(opt && opt->state_dir ? opt->state_dir : "");
  hw_set_power_off_handler(on_power_off);
  hw_set_reset_handler(on_reset);
  secure_set_cpu_suspend_handler(on_cpu_suspend);
  // The secure world checks module images with the state folder's key.
  if (secure_auth_start(opt && opt->state_dir ? opt->state_dir : nullptr) != 0)
    std::fprintf(stderr, "boot: the module key in the state folder is unusable\n");
  // The modem processor boots beside this one and lays shared memory out
  // before the image's shared-memory start-up looks for it.
  // It starts its AT parser and messaging services from the state folder's
  // profile (defaults when absent).
  modem_config mc;
  modem_config_default(&mc);
  mc.state_dir = opt && opt->state_dir && *opt->state_dir ? opt->state_dir : nullptr;
  const bool modem_up = modem_start(&mc) == 0;
  if (!modem_up) std::fprintf(stderr, "boot: modem processor did not start\n");
  // The flash part: the board's NAND, its cells in "<state>/nand.img".
  // Without a state folder there is none (the file system takes a RAM page
  // store of its own) unless the caller opened a chip already, as tests do.
  const bool have_state = opt && opt->state_dir && *opt->state_dir;
  if (modem_up && (have_state || hw_nand_is_open())) open_nand(have_state ? opt->state_dir : "");
  // Without the NAND the file system falls back to the plain page store
  // "<state>/flash.img".
  if (have_state && !hw_nand_is_open() && !hw_page_store_is_open()) {
    const std::string image = std::string(opt->state_dir) + "/flash.img";
    if (hw_page_store_open(image.c_str(), kFlashPageBytes, kFlashPages) != 0)
      std::fprintf(stderr, "boot: cannot open %s\n", image.c_str());
  }
  const int code = reset_entry();
  hw_page_store_close(1);
  hw_nand_close();
  return code;
}

extern "C" void boot_register_control_commands(void) {
  control::register_command("crash", "the last crash record the boot loader kept",
                            [](const std::vector<std::string> &, std::string &) {
                              return boot_crash::last_crash_json();
                            });
  control::register_command(
      "inject", "press a crash button: inject fatal (fatal error) | inject bite (watchdog bite)",
      [](const std::vector<std::string> &args, std::string &err) {
        const std::string what = args.empty() ? "" : args[0];
        if (what == "fatal") {
          hw_crash_button_press(HW_IRQ_CRASH_BUTTON_FATAL);
        } else if (what == "bite") {
          hw_crash_button_press(HW_IRQ_CRASH_BUTTON_BITE);
        } else {
          err = "usage: inject fatal|bite";
          return std::string();
        }
        return "\"injected\":\"" + what + "\"";
      });
}
