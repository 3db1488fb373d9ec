// Boot loader stand-in. It wires what the chip's boot ROM and power logic
// do around the image: the power-off line ends the kernel's run, a reset
// ends the process with the reset's code after the crash record is saved
// and the console is flushed, and the secure world's CPU suspend "powers
// the core down" and wakes it at the resume address. At power-on it lays
// out the always-on on-chip memory, sets the dump cookie (this boot loader
// takes dumps) and reports the crash the previous run left. It only boots:
// the board (platform/board) has started the other processors and opened
// the flash before it runs.
#include "boot/boot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "boot/apps_image.h"
#include "crash_dump.h"
#include "crash_store.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw/power.h"
#include "hw/watchdog.h"
#include "rtos/rtos.h"
#include "run/control.h"
#include "secure/secure.h"

namespace {

// Zero pages from the host: only those the firmware writes become resident
// (a zero-filled array would make the whole memory resident at once).
void *imem_words() {
  static void *words = [] {
    void *m = mmap(nullptr, BOOT_IMEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m != MAP_FAILED ? m : static_cast<void *>(new uint32_t[BOOT_IMEM_SIZE / 4]());
  }();
  return words;
}

// The always-on on-chip memory, kept by the boot loader: word access only
// (the firmware reaches it with register reads and writes), and not host
// memory, so nothing that sets up RAM at start-up can clear the cookie.
uint32_t imem_read(void *, uint32_t off) { return static_cast<uint32_t *>(imem_words())[off / 4]; }
void imem_write(void *, uint32_t off, uint32_t v) { static_cast<uint32_t *>(imem_words())[off / 4] = v; }

// The always-on memory's window; the USB BAM's pipe memory, which lies in
// it, is RAM of the board's where the BAM model backs it, and shadows it.
void lay_out_imem() {
  static const bool added = [] {
    if (hw_phys_ptr(BOOT_IMEM_BASE, 4)) return true;  // the board already backs it
    return hw_mmio_add(BOOT_IMEM_BASE, BOOT_IMEM_SIZE, imem_read, imem_write, nullptr) == 0;
  }();
  (void)added;
}

// The file-programming boot: "<state>/boot_xfp" holds the mode byte (in
// hex) that `boot xfp <mode>` chose; while it is there every boot leaves
// the programming flag in the always-on memory, else the flag is cleared.
std::string g_state_dir;

std::string xfp_flag_file() { return g_state_dir.empty() ? "" : g_state_dir + "/boot_xfp"; }

void imem_put_byte(uint32_t pa, uint8_t b) {
  const uint32_t word = pa & ~3u, shift = (pa & 3u) * 8;
  hw_write32(word, (hw_read32(word) & ~(0xFFu << shift)) | ((uint32_t)b << shift));
}

void lay_down_xfp_flag() {
  int mode = -1;
  const std::string f = xfp_flag_file();
  if (!f.empty()) {
    std::ifstream in(f);
    unsigned v = 0;
    if (in >> std::hex >> v && v <= 0xFF) mode = (int)v;
  }
  const uint8_t flag[BOOT_XFP_FLAG_BYTES] = {0x04, 0x06, 0x24, 0x19, (uint8_t)(mode < 0 ? 0 : mode)};
  for (uint32_t i = 0; i < BOOT_XFP_FLAG_BYTES; i++) imem_put_byte(BOOT_XFP_FLAG_PA + i, mode < 0 ? 0 : flag[i]);
}

// The boot-mode register (a register of the chip's control block): its
// value at a reset is kept for the next boot, a power-off clears it.
// The chip loses power: its watchdog stops with it (nothing pets it from
// here on, and the rest of the process's end must not be bitten).
void on_power_off(int code) {
  hw_write32(HW_WDOG_BASE + HW_WDOG_ENABLE, 0);
  boot_crash::keep_boot_mode(BOOT_MODE_NORMAL);
  rtos_kernel_stop(code);
}

// A reset can be asked for from two places at once (the firmware's forced
// bite and the watchdog model's own watch thread seeing the same bite): the
// first one keeps the crash files and ends the process; any other waits
// here, so it cannot end the process while the first is still writing.
void on_reset(int code) {
  static std::mutex once;
  once.lock();  // never released: the process ends below
  boot_crash::keep_boot_mode(hw_read32(BOOT_MODE_REG_PA));
  boot_crash::on_reset(code);
  // What the run did to the flash, for a bench that spreads power cuts
  // over the runs of an update.
  hw_nand_stats st{};
  hw_nand_get_stats(&st);
  char line[128];
  std::snprintf(line, sizeof line, "boot: reset %d after %u programs and %u erases", code, st.programs, st.erases);
  hw_console_write(line);
  std::fflush(nullptr);
  _exit(code);
}

// The core powers down and wakes at once: the boot ROM jumps to the resume
// address, which is the image's reset handler (it takes the warm path).
void on_cpu_suspend(uint64_t resume_addr) {
  auto resume = reinterpret_cast<void (*)(void)>(static_cast<uintptr_t>(resume_addr));
  resume();
}

// ---- the bootable image ------------------------------------------------------
//
// The application image in "apps" verifies by its header; while the update
// state record says an update is in progress, its backup copy in "scrub"
// may stand in (boot/apps_image.h).

constexpr uint32_t kRecordBytes = 248;
constexpr uint32_t kStateAt = 0, kCheckAt = 2, kBackupOffsetAt = 20, kSequenceAt = 42, kMagicAt = 244;
constexpr uint16_t kInProgressMax = 0xF000;
constexpr uint32_t kRecordCopies = 2;

std::string g_image_status;
std::mutex g_image_status_m;

struct Part {
  std::vector<uint8_t> table;
  const char *name;
  uint64_t base;
};

int read_part(void *ctx, uint64_t offset, void *out, uint32_t len) {
  const Part *p = static_cast<const Part *>(ctx);
  return hw_nand_partition_read(p->table.data(), (uint32_t)p->table.size(), p->name, p->base + offset, out, len);
}

uint32_t le(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The update state record's newer valid copy: true and the in-progress
// flag and the backup copy's offset; false when no copy is valid (idle).
int g_update_state = -1;

bool update_record(const std::vector<uint8_t> &table, bool &in_progress, uint32_t &backup_offset) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  const uint32_t block_bytes = chip->pages_per_block * chip->page_size;
  Part stat{table, HW_NAND_FOTA_STAT_PARTITION, 0};
  bool have = false;
  uint32_t best_seq = 0;
  for (uint32_t k = 0; k < kRecordCopies; k++) {
    uint8_t r[kRecordBytes];
    if (read_part(&stat, (uint64_t)k * block_bytes, r, sizeof r) != 0) continue;
    const uint16_t state = (uint16_t)le(r + kStateAt, 2);
    if (std::memcmp(r + kMagicAt, "higi", 4) != 0 || (uint16_t)le(r + kCheckAt, 2) != (uint16_t)~state) continue;
    const uint32_t seq = le(r + kSequenceAt, 4);
    if (have && (int32_t)(seq - best_seq) <= 0) continue;
    have = true;
    best_seq = seq;
    in_progress = state <= kInProgressMax;
    backup_offset = le(r + kBackupOffsetAt, 4);
    g_update_state = state;
  }
  return have;
}

// Finds what the module boots: the status line, and true when it has one.
bool check_bootable(std::string &line) {
  line = "no bootable image";
  g_update_state = -1;
  if (!hw_nand_chip_info()) return false;
  std::vector<uint8_t> table(HW_NAND_PTABLE_MAX_BYTES);
  table.resize(hw_nand_boot_ptable(table.data(), (uint32_t)table.size(), 0));
  bool in_progress = false;
  uint32_t offset = 0;
  const bool have_record = update_record(table, in_progress, offset);
  char version[BOOT_APPS_VERSION_BYTES + 1] = {};
  uint64_t size = 0;
  Part apps{table, "apps", 0};
  if (hw_nand_partition_size(table.data(), (uint32_t)table.size(), apps.name, &size) == 0 &&
      boot_apps_image_verify(read_part, &apps, size, version)) {
    line = std::string("apps ") + version + " from apps";
    return true;
  }
  Part backup{table, HW_NAND_SCRUB_PARTITION, 0};
  if (have_record && in_progress &&
      hw_nand_partition_size(table.data(), (uint32_t)table.size(), backup.name, &size) == 0 && offset < size) {
    backup.base = offset;
    if (boot_apps_image_verify(read_part, &backup, size - offset, version)) {
      line = std::string("apps ") + version + " from backup";
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int boot_update_state(void) {
  std::lock_guard<std::mutex> g(g_image_status_m);
  return g_update_state;
}

extern "C" const char *boot_image_status(void) {
  static std::string copy;
  std::lock_guard<std::mutex> g(g_image_status_m);
  copy = g_image_status;
  return copy.c_str();
}

extern "C" int boot_run(const boot_options *opt, int (*reset_entry)(void)) {
  lay_out_imem();
  g_state_dir = opt && opt->state_dir ? opt->state_dir : "";
  lay_down_xfp_flag();
  hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_SYDB);
  hw_write32(BOOT_MODE_REG_PA, BOOT_MODE_NORMAL);
  boot_crash::on_boot(opt && opt->state_dir ? opt->state_dir : "");
  // A download mode the last run asked for: the boot loader waits for a
  // host's programming tool instead of starting the image, which here ends
  // the run with its own code.
  const uint32_t mode = boot_crash::take_boot_mode();
  if (mode == BOOT_MODE_DOWNLOAD || mode == BOOT_MODE_EMERGENCY_DOWNLOAD) return BOOT_DOWNLOAD_EXIT_CODE;
  // Only a module with an image it can start boots.
  std::string line;
  std::unique_lock<std::mutex> lk(g_image_status_m);
  const bool bootable = check_bootable(line);
  g_image_status = line;
  lk.unlock();
  hw_console_write(("boot: " + line).c_str());
  if (!bootable) return BOOT_NO_IMAGE_EXIT_CODE;
  hw_set_power_off_handler(on_power_off);
  hw_set_reset_handler(on_reset);
  secure_set_cpu_suspend_handler(on_cpu_suspend);
  return reset_entry();
}

extern "C" void boot_register_control_commands(void) {
  control::register_command(
      "boot", "boot xfp <mode>|off: the file-programming boot (mode byte in hex) from the next boot on",
      [](const std::vector<std::string> &args, std::string &err) {
        const std::string f = xfp_flag_file();
        if (args.size() != 2 || args[0] != "xfp" || f.empty()) {
          err = f.empty() ? "no state folder" : "usage: boot xfp <mode>|off";
          return std::string();
        }
        if (args[1] == "off") {
          std::remove(f.c_str());
          return std::string("\"xfp\":\"off\"");
        }
        unsigned long v = 0;
        try {
          v = std::stoul(args[1], nullptr, 16);
        } catch (...) {
          v = 0x100;
        }
        if (v > 0xFF) {
          err = "usage: boot xfp <mode>|off";
          return std::string();
        }
        std::ofstream(f) << std::hex << v << "\n";
        char buf[48];
        std::snprintf(buf, sizeof buf, "\"xfp\":\"0x%02lx\"", v);
        return std::string(buf);
      });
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
