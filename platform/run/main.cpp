// appsimage: boots the firmware image on the simulated board.
//
//   appsimage [--state DIR] [--control PATH] [--virtual-time] [--verbose]
//             [--uartN pty|ptyfd:M,S|tcp:PORT|stdio] [--diag tcp:PORT|pty] [--debug tcp:PORT|pty]
//             [--rmnetN slirp|slirp,restrict|tun:IFNAME|none] [--ecm tap:IFNAME|none]
//             [--tether tap:IFNAME|none]
//             [--program PARTITION[@OFFSET]=FILE]... [--nand-cut OPS[,TORN[,NOISE]]]
//
// The state folder (default ./state) is created when missing and holds the
// board's persistent state and the debug console log. The control socket
// (default DIR/control.sock) takes one command per line and answers JSON;
// "help" lists the commands. SIGINT and SIGTERM press the power key, which
// shuts the image down in order. The host side of UART1 exists from the
// start and its address is printed; those of the diagnostic port and the
// debugger's port (USB DIAG and SER6) when the USB host model has found
// their functions.
//
// The power cycle: when the image powers the board off with the power
// chip's alarm set, or hibernates with the power processor's timer, the
// board stays off until that time, or until the host wakes it earlier
// (`power key`, or DTR raised on UART1 with `uart 1 dtr 1`), and then
// boots again: the program runs itself anew in the same process, handing
// on its ptys and its control socket, so the host's paths stay. In
// virtual time the clock jumps to the wake-up. `shutdown`, SIGINT and
// SIGTERM end the run, off or on.
#include <malloc.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "ULogFront.h"
#include "at_port.h"
#include "board/board.h"
#include "dsm.h"
#include "boot/apps_image.h"
#include "boot/boot.h"
#include "efs.h"
#include "hw/bus_qos.h"
#include "hw/clock_ctrl.h"
#include "hw/host_tun.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw/power.h"
#include "hw/power_model.h"
#include "hw/serial_engine.h"
#include "hw/tsens.h"
#include "hw/uart.h"
#include "hw/usb_dcd.h"
#include "run/usb_control.h"
#include "usbhost/usb_host.h"
#include "image.h"
#include "pools_control.h"
#include "modem/modem_at.h"
#include "modem/modem_control.h"
#include "modem/modem_a2.h"
#include "modem/modem_net.h"
#include "psm.h"
#include "plix_ssl.h"
#include "rcinit.h"
#include "rpm/rpm_standin.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "run/control.h"
#include "run/state_folder.h"
#include "file_seam.h"
#include "fota_api.h"
#include "tee_control.h"
#include "ymra_fota.h"
#include "zelt_boot.h"

namespace {

struct Options {
  std::string state = "state";
  std::string control;
  bool virtual_time = false;
  bool verbose = false;
  bool tls_debug = false;  // the secure-socket service's debugging aids
  std::vector<std::pair<int, std::string>> uarts;  // host side of each UART
  std::string diag;  // host side of the diagnostic port ("" = APPSIMAGE_DIAG_PORT, else tcp)
  std::string debug;  // host side of the debugger's port ("" = APPSIMAGE_DEBUG_PORT, else tcp)
  std::vector<std::pair<int, std::string>> rmnets;  // backend of each data link
  std::string ecm = "none";  // host side of the USB Ethernet function
  std::string tether = "none";  // the modem's end of the tethered host's frames (channel 8)
  std::string usb = "host";  // what plays the PC on the USB port
  std::vector<std::pair<std::string, std::string>> programs;  // partition, file: written before the boot
  long nand_cut = -1;   // a power cut after this many programs and erases of the run; -1 none
  uint32_t nand_torn = 0;
  uint32_t nand_noise = 0;  // the cut program's noise seed (0: a clean torn prefix)
  std::string tee_images = APPSIMAGE_TEE_IMAGES_DIR;  // signed trusted-environment images, or "none"
};

void usage(FILE *f) {
  std::fprintf(f,
               "usage: appsimage [--state DIR] [--control PATH] [--virtual-time] [--verbose]\n"
               "                 [--uartN SPEC] [--diag SPEC] [--debug SPEC] [--rmnetN SPEC]\n"
               "                 [--ecm SPEC] [--tether SPEC] [--usb SPEC] [--tls-debug] [--tee-images DIR|none]\n"
               "                 [--program P[@O]=F]... [--nand-cut N[,T[,S]]]\n"
               "  --state DIR      state folder (created when missing; default ./state)\n"
               "  --control PATH   control socket (default DIR/control.sock)\n"
               "  --virtual-time   run the clock as virtual time\n"
               "  --verbose        copy the debug console to stderr\n"
               "  --tls-debug      secure sockets: log TLS 1.3 traffic secrets and honour\n"
               "                   /datatx/config_disable_cert_check (off by default)\n"
               "  --uartN SPEC     host side of UART N (1-5; 5 is the debug console): pty (default), ptyfd:M,S (a pty whose\n"
               "                   master and slave descriptors the program was started with: its starter keeps the\n"
               "                   host's end over the run's end), tcp:PORT, stdio or wifi (the Wi-Fi chip model)\n"
               "  --diag SPEC      host side of the diagnostic port: tcp:PORT (tcp:0 or tcp picks a\n"
               "                   free port; the default) or pty\n"
               "  --debug SPEC     host side of the debugger's port (USB SER6, the remote debug\n"
               "                   agent's; compositions with SER6, e.g. item 0x56): tcp:PORT\n"
               "                   (default tcp) or pty\n"
               "  --rmnetN SPEC    host side of data link N (0-3): slirp (user-mode NAT, link 0's\n"
               "                   default), slirp,restrict (the host only), tun:IFNAME or none\n"
               "                   (the others' default)\n"
               "  --ecm SPEC       host side of the USB Ethernet function: tap:IFNAME or none\n"
               "                   (the default)\n"
               "  --tether SPEC    the modem's end of that function's frames in the compositions\n"
               "                   that carry them to the modem (the default item's): tap:IFNAME or\n"
               "                   none (the default: counted and dropped)\n"
               "  --usb SPEC       the PC on the USB port: host (the host model; the default: the\n"
               "                   modem ports on ptys), usbip[:PORT] or none\n"
               "  --tee-images DIR the signed trusted-environment images put into /firmware/image/\n"
               "                   when missing or changed there (default: the build's folder, %s);\n"
               "                   none: leave the folder as it is\n"
               "  --program P[@O]=F  write file F into partition P (its good blocks) from byte\n"
               "                   offset O (a block multiple; default 0) once the board is up,\n"
               "                   before the boot, as production would\n"
               "  --nand-cut N[,T[,S]] a power cut after N programs and erases from the boot on,\n"
               "                   as 'nand cut N T S' arms it: T the octets a cut program leaves\n"
               "                   programmed whole (page, then spare), S a noise seed (not 0: every\n"
               "                   later octet of the page keeps an arbitrary part of its bits, drawn\n"
               "                   from S); ends the run\n",
               APPSIMAGE_TEE_IMAGES_DIR);
}

// "N[,T[,S]]": decimal or 0x numbers, each within 32 bits.
bool parse_nand_cut(const std::string &spec, Options &o) {
  uint32_t v[3] = {0, 0, 0};
  size_t at = 0;
  for (int k = 0; k < 3; k++) {
    const size_t comma = std::min(spec.find(',', at), spec.size());
    const std::string field = spec.substr(at, comma - at);
    if (field.empty() || !std::isdigit((unsigned char)field[0])) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(field.c_str(), &end, 0);
    if (errno || *end || n > 0xFFFFFFFFull) return false;
    v[k] = (uint32_t)n;
    if (comma == spec.size()) {
      o.nand_cut = v[0];
      o.nand_torn = v[1];
      o.nand_noise = v[2];
      return true;
    }
    at = comma + 1;
  }
  return false;
}

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--state") {
      if (!value(o.state)) return false;
    } else if (a == "--control") {
      if (!value(o.control)) return false;
    } else if (a == "--diag") {
      if (!value(o.diag)) return false;
    } else if (a == "--debug") {
      if (!value(o.debug)) return false;
    } else if (a == "--usb") {
      if (!value(o.usb)) return false;
    } else if (a == "--ecm") {
      if (!value(o.ecm)) return false;
    } else if (a == "--tether") {
      if (!value(o.tether)) return false;
    } else if (a == "--nand-cut") {
      std::string spec;
      if (!value(spec)) return false;
      if (!parse_nand_cut(spec, o)) return false;
    } else if (a == "--program") {
      std::string spec;
      if (!value(spec) || spec.find('=') == std::string::npos || spec.find('=') == 0) return false;
      o.programs.emplace_back(spec.substr(0, spec.find('=')), spec.substr(spec.find('=') + 1));
    } else if (a == "--tee-images") {
      if (!value(o.tee_images)) return false;
    } else if (a == "--virtual-time") {
      o.virtual_time = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--tls-debug") {
      o.tls_debug = true;
    } else if (a.size() == 7 && a.rfind("--uart", 0) == 0 && a[6] >= '1' && a[6] <= '0' + (int)HW_UART_COUNT) {
      std::string spec;
      if (!value(spec)) return false;
      o.uarts.emplace_back(a[6] - '0', spec);
    } else if (a.size() == 8 && a.rfind("--rmnet", 0) == 0 && a[7] >= '0' && a[7] <= '3') {
      std::string spec;
      if (!value(spec)) return false;
      o.rmnets.emplace_back(a[7] - '0', spec);
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "appsimage: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

// The shared memory-item pools' free counts and what UART1's AT port
// dropped and holds: a host that floods the port or never reads it shows
// here, and the pools must come back to their starting figures.
std::string memory_status() {
  atport_serial_stat at{};
  atport_serial_stats(AT_PORT_CODE_UART1, &at);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                ",\"dsm_free\":{\"small\":%u,\"large\":%u,\"dup\":%u},"
                "\"uart1_at\":{\"rx_dropped\":%u,\"tx_dropped\":%u,\"tx_pending\":%u}",
                dsm_small_item_pool.free_count, dsm_large_item_pool.free_count, dsm_dup_item_pool.free_count,
                at.rx_dropped, at.tx_dropped, at.tx_pending);
  return buf;
}

// ---- the power cycle ----------------------------------------------------------

// What a power cycle hands on to the next power-on through the
// environment: the descriptors kept open and the last cycle's figures.
constexpr const char *kKeepEnv = "APPSIMAGE_KEEP";
constexpr const char *kCycleEnv = "APPSIMAGE_CYCLE";

struct Cycle {
  uint32_t cycles = 0;         // power-ons after a sleep
  uint64_t last_sleep_ms = 0;  // the last time spent off
  std::string wake = "none";   // what woke it: rtc, hibernation, host
  // The last power-on's daemon figures (psm_cycle_info) and its alarm.
  int32_t t = -1, hibernate = -1, modem_flag = -1, active_sent = -1, psm_time_sent = -1;
  int64_t alarm_ahead = -1;
};
Cycle g_cycle;

std::atomic<bool> g_run_ends{false};  // `shutdown` or a signal: no wake-up
std::atomic<bool> g_board_off{false};
std::atomic<bool> g_host_wake{false};
std::mutex g_wake_m;
std::condition_variable g_wake_cv;

// Under g_wake_m: a `shutdown` either comes before the decision to power on
// again and ends the run there, or waits until the exec has closed its
// connection and is asked anew of the program that powered on.
void end_run() {
  {
    std::lock_guard<std::mutex> l(g_wake_m);
    g_run_ends = true;
  }
  g_wake_cv.notify_all();
  hw_power_key_press();
}

void read_cycle_env() {
  if (const char *c = std::getenv(kCycleEnv)) {
    char wake[16] = {};
    unsigned long long sleep_ms = 0;
    long long ahead = -1;
    if (std::sscanf(c, "%u,%llu,%15[a-z],%d,%d,%d,%d,%d,%lld", &g_cycle.cycles, &sleep_ms, wake, &g_cycle.t,
                    &g_cycle.hibernate, &g_cycle.modem_flag, &g_cycle.active_sent, &g_cycle.psm_time_sent,
                    &ahead) == 9) {
      g_cycle.last_sleep_ms = sleep_ms;
      g_cycle.wake = wake;
      g_cycle.alarm_ahead = ahead;
    }
  }
  unsetenv(kCycleEnv);
}

std::string psm_json() {
  psm_cycle_info i{};
  psm_cycle_info_get(&i);
  uint32_t alarm = 0, now = 0, set_at = 0;
  const bool armed = board_wake_alarm(&alarm, &now, &set_at) != 0;
  char buf[768];
  std::snprintf(buf, sizeof buf,
                "\"power\":\"%s\",\"status\":%d,\"votes\":%d,\"active_sent\":%d,\"psm_time_sent\":%d,\"t\":%d,"
                "\"down\":\"%s\",\"modem_flag\":%d,\"alarm\":%u,\"alarm_ahead\":%lld,\"cycles\":%u,"
                "\"last_sleep_ms\":%llu,\"wake\":\"%s\",\"pon_suppress\":%u,\"last\":{\"t\":%d,\"down\":\"%s\",\"modem_flag\":%d,"
                "\"active_sent\":%d,\"psm_time_sent\":%d,\"alarm_ahead\":%lld}",
                g_board_off ? "off" : "on", i.status, i.votes, i.active_sent, i.psm_time_sent, i.t,
                i.t < 0 ? "none" : i.hibernate == 1 ? "hibernation" : "shutdown", i.modem_flag, armed ? alarm : 0,
                armed ? (long long)alarm - (long long)set_at : -1LL, g_cycle.cycles,
                (unsigned long long)g_cycle.last_sleep_ms, g_cycle.wake.c_str(), (board_pon_ctrl() >> 5) & 1u, g_cycle.t,
                g_cycle.t < 0 ? "none" : g_cycle.hibernate == 1 ? "hibernation" : "shutdown", g_cycle.modem_flag,
                g_cycle.active_sent, g_cycle.psm_time_sent, (long long)g_cycle.alarm_ahead);
  return buf;
}

// The wake-up the image left when it powered off: the power processor's
// hibernation timer, else the power chip's alarm. -> false when nothing
// wakes the board (the run ends as before).
bool wake_time(uint32_t *at, const char **why, int64_t *alarm_ahead) {
  uint32_t alarm = 0, now = 0, set_at = 0;
  const bool armed = board_wake_alarm(&alarm, &now, &set_at) != 0;
  *alarm_ahead = armed ? (int64_t)alarm - (int64_t)set_at : -1;
  uint64_t ticks = 0;
  if (rpm_standin_value(RPM_FOURCC('p', 'c', 'm', 0), 0, RPM_ACTIVE_SET, RPM_FOURCC('t', 'i', 'm', 'e'), &ticks,
                        sizeof ticks) == (int)sizeof ticks &&
      ticks != 0) {
    *at = now + (uint32_t)(hw::ticks_to_ms(ticks) / 1000);
    *why = "hibernation";
    return true;
  }
  if (!armed) return false;
  *at = alarm > now ? alarm : now;
  *why = "rtc";
  return true;
}

// The board is off until `at` (the power chip's clock) or a wake-up from
// the host. -> what woke it, or null when the run ends. Virtual time jumps
// to the wake-up at once.
const char *sleep_until(uint32_t at, const char *why, bool virtual_time, uint64_t *slept_ms) {
  uint32_t now = 0;
  board_wake_alarm(nullptr, &now, nullptr);
  const uint64_t ahead_ms = at > now ? uint64_t(at - now) * 1000 : 0;
  if (virtual_time) {
    *slept_ms = ahead_ms;
    board_rtc_keep(at > now ? at : now);
    return why;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto until = t0 + std::chrono::milliseconds(ahead_ms);
  const char *woke = why;
  std::unique_lock<std::mutex> l(g_wake_m);
  for (;;) {
    if (g_run_ends) return nullptr;
    hw_uart_info u{};
    if (g_host_wake || (hw_uart_get_info(1, &u) == 0 && u.dtr)) {
      woke = "host";
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    g_wake_cv.wait_for(l, std::chrono::milliseconds(20));
  }
  *slept_ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                  .count();
  // The clock ran on while the board was off; it is kept for the next power-on.
  board_rtc_keep(now + (uint32_t)(*slept_ms / 1000));
  return woke;
}

// Runs the program anew in this process, handing on the ptys of the UARTs
// and the control socket.
[[noreturn]] void power_on_again(char **argv) {
  std::string keep = "ctl=" + std::to_string(control::keep_listener());
  for (int port = 1; port <= (int)HW_UART_COUNT; port++) {
    int m = -1, sl = -1;
    if (hw_uart_keep_pty(port, &m, &sl) == 0)
      keep += ";uart" + std::to_string(port) + "=" + std::to_string(m) + "," + std::to_string(sl);
  }
  setenv(kKeepEnv, keep.c_str(), 1);
  char cycle[256];
  std::snprintf(cycle, sizeof cycle, "%u,%llu,%s,%d,%d,%d,%d,%d,%lld", g_cycle.cycles,
                (unsigned long long)g_cycle.last_sleep_ms, g_cycle.wake.c_str(), g_cycle.t, g_cycle.hibernate,
                g_cycle.modem_flag, g_cycle.active_sent, g_cycle.psm_time_sent, (long long)g_cycle.alarm_ahead);
  setenv(kCycleEnv, cycle, 1);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "appsimage: cannot power on again: %s\n", std::strerror(errno));
  std::_Exit(1);
}

// What the program that ran before kept open: the control socket's
// listener and the UARTs' ptys, as "ctl=<fd>;uart<n>=<master>,<slave>".
struct Kept {
  int control = -1;
  std::vector<std::pair<int, std::string>> uarts;
};

Kept take_kept() {
  Kept k;
  const char *e = std::getenv(kKeepEnv);
  if (!e) return k;
  std::string s = e;
  unsetenv(kKeepEnv);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(pos, end - pos);
    int port = 0;
    if (item.rfind("ctl=", 0) == 0) k.control = std::atoi(item.c_str() + 4);
    else if (std::sscanf(item.c_str(), "uart%d=", &port) == 1 && item.find('=') != std::string::npos)
      k.uarts.emplace_back(port, "ptyfd:" + item.substr(item.find('=') + 1));
    pos = end + 1;
  }
  return k;
}

// Puts the board's trusted-environment images through the file seam, on
// the file system's task right after its mount.
void put_tee_images() {
  static const board_file_ops ops{file_seam_open, file_seam_read, file_seam_close, file_seam_mem_put};
  board_tee_images_put(&ops);
}

// The update state as it is now: the record as the firmware last read or
// wrote it, or before its first access the boot loader's reading.
int update_state_now() {
  const int seen = ymra_fota_state_seen();
  return seen == YMRA_FOTA_STATE_UNSEEN ? boot_update_state() : seen;
}

void register_commands() {
  pools_control_register();
  control::register_command("status", "start-up group reached, whether all groups completed, the boot and the update state now",
                            [](const std::vector<std::string> &, std::string &) {
                              rcinit_status st = rcinit_status_get();
                              char buf[384];
                              std::snprintf(buf, sizeof buf,
                                            "\"group\":%u,\"state\":%u,\"all_groups_done\":%s,"
                                            "\"shutting_down\":%s,\"uptime_ms\":%llu,"
                                            "\"fs_formatted_after_damage\":%s,\"tls_debug\":%s,"
                                            "\"boot\":\"%s\",\"update_state\":%d",
                                            st.group, st.state,
                                            st.all_groups_done ? "true" : "false",
                                            hw_power_off_requested() || st.state >= 11 ? "true" : "false",
                                            (unsigned long long)hw::ticks_to_ms(hw_clock_now()),
                                            board_fs_formatted_after_damage() ? "true" : "false",
                                            plix_ssl_debug() ? "true" : "false",
                                            control::json_escape(boot_image_status()).c_str(),
                                            update_state_now());
                              char power[384];
                              hw_power_status_json(power, sizeof power);
                              return std::string(buf) + ",\"power\":" + power + memory_status();
                            });
  control::register_command("fota", "the update partition as the firmware last wrote it: fota info",
                            [](const std::vector<std::string> &args, std::string &err) {
                              ymra_fota_status st{};
                              if (args.size() != 1 || args[0] != "info") {
                                err = "usage: fota info";
                                return std::string();
                              }
                              if (ymra_fota_status_get(&st) != 1) {
                                err = "the status kept changing; try again";
                                return std::string();
                              }
                              char hex[65] = {};
                              for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", st.sha256[i]);
                              char buf[320];
                              std::snprintf(buf, sizeof buf,
                                            "\"partition_bytes\":%u,\"block_bytes\":%u,\"committed_blocks\":%u,"
                                            "\"written_bytes\":%u,\"sha256\":\"%s\",\"resume_offset\":%d",
                                            st.partition_bytes, st.block_bytes, st.committed_blocks, st.written_bytes,
                                            st.written_bytes ? hex : "", (int)st.resume_offset);
                              return std::string(buf);
                            });
  control::register_command("ulog", "a named ring-buffer log, oldest line first: ulog <name> (no name: the names)",
                            [](const std::vector<std::string> &args, std::string &err) {
                              std::string out(256 * 1024, '\0');  // the NPA log of a whole start-up
                              if (args.empty()) {
                                out.resize(ulog_names(out.data(), out.size()));
                                return "\"logs\":\"" + control::json_escape(out) + "\"";
                              }
                              std::string name;
                              for (const auto &a : args) name += (name.empty() ? "" : " ") + a;
                              ULogHandle h = ULogCore_FindLog(name.c_str());
                              if (h == nullptr) {
                                err = "no log named " + name;
                                return std::string();
                              }
                              out.resize(ulog_text_snapshot(h, out.data(), out.size()));
                              return "\"lines\":\"" + control::json_escape(out) + "\"";
                            });
  control::register_command("module", "loaded application modules: module list (instance and addresses, for a debugger)",
                            [](const std::vector<std::string> &args, std::string &err) {
                              if (args.size() != 1 || args[0] != "list") {
                                err = "usage: module list";
                                return std::string();
                              }
                              rtos_module_summary mods[16];
                              const uint32_t n = rtos_module_loaded_snapshot(mods, 16);
                              std::string out = "\"modules\":[";
                              for (uint32_t i = 0; i < n && i < 16; i++) {
                                const rtos_module_summary &m = mods[i];
                                char buf[512];
                                std::snprintf(buf, sizeof buf,
                                              "%s{\"name\":\"%s\",\"instance\":\"0x%lx\",\"state\":%u,"
                                              "\"module_id\":\"0x%08x\",\"code_start\":\"0x%lx\","
                                              "\"code_end\":\"0x%lx\",\"data_start\":\"0x%lx\","
                                              "\"data_end\":\"0x%lx\",\"entry\":\"0x%lx\"}",
                                              i ? "," : "", control::json_escape(m.name).c_str(),
                                              (unsigned long)m.instance, m.state, m.module_id,
                                              (unsigned long)m.code_start, (unsigned long)m.code_end,
                                              (unsigned long)m.data_start, (unsigned long)m.data_end,
                                              (unsigned long)m.entry);
                                out += buf;
                              }
                              return out + "]";
                            });
  control::register_command("shutdown", "orderly shutdown: termination groups in reverse order, then exit 0",
                            [](const std::vector<std::string> &, std::string &) {
                              end_run();
                              return std::string("\"shutdown\":\"requested\"");
                            });
  control::register_command("psm",
                            "the power-saving cycle: status, votes, times sent, the T, how the module went down, "
                            "the alarm, cycles, the last sleep and what woke it",
                            [](const std::vector<std::string> &, std::string &) { return psm_json(); });
  control::register_command("key", "press the power key: powers the module off, or on again while it sleeps",
                            [](const std::vector<std::string> &, std::string &) {
                              if (g_board_off) {
                                g_host_wake = true;
                                g_wake_cv.notify_all();
                              } else {
                                hw_power_key_press();
                              }
                              return std::string("\"key\":\"pressed\"");
                            });
  control::register_command("console", "last lines of the debug console: console [N]",
                            [](const std::vector<std::string> &args, std::string &err) {
                              size_t n = 50;
                              if (!args.empty()) {
                                char *end = nullptr;
                                unsigned long v = std::strtoul(args[0].c_str(), &end, 10);
                                if (!end || *end || v == 0 || v > 4000) {
                                  err = "bad line count";
                                  return std::string();
                                }
                                n = v;
                              }
                              std::string all(1 << 20, '\0');
                              all.resize(hw_console_snapshot(all.data(), all.size()));
                              size_t pos = all.size();
                              for (size_t k = 0; k <= n && pos > 0;) {
                                pos--;
                                if (all[pos] == '\n' && ++k > n) { pos++; break; }
                              }
                              return "\"lines\":\"" + control::json_escape(all.substr(pos)) + "\"";
                            });
}

}  // namespace

int main(int argc, char **argv) {
  // One heap arena for the whole process, before any host thread starts:
  // the device models' and the control socket's threads would each get an
  // arena of their own (pages of its own) before the kernel's run sets the
  // same limit for its threads.
  mallopt(M_ARENA_MAX, 1);
  // The host's crypto library (the boot loader's hash, the secure world's
  // keys and signatures) without the host's configuration file, which the
  // simulated chip has no business reading, and without its error texts,
  // which nothing here prints: both are loaded on first use otherwise, and
  // their tables stay in every image's memory.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  Options o;
  if (!parse(argc, argv, o)) {
    usage(stderr);
    return 2;
  }
  run::state_files_private();
  if (!run::state_folder_make(o.state)) {
    std::fprintf(stderr, "appsimage: cannot create state folder %s: %s\n", o.state.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // One program at a time works on a state folder's flash (fsput honours
  // the same lock).
  if (run::state_lock_take(o.state) < 0) {
    std::fprintf(stderr, "appsimage: state folder %s is in use: %s\n", o.state.c_str(),
                 errno == EWOULDBLOCK ? "another program holds its lock" : std::strerror(errno));
    return 1;
  }
  if (o.control.empty()) o.control = o.state + "/control.sock";

  // SIGINT and SIGTERM are taken by one host thread, which presses the power key.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a host peer that hangs up costs its answer, never the image
  std::thread([set] {
    int sig;
    while (sigwait(&set, &sig) == 0) end_run();
  }).detach();

  read_cycle_env();
  const Kept kept = take_kept();
  for (const auto &u : kept.uarts) o.uarts.emplace_back(u);  // the last setting for a port wins
  hw_console_set_file((o.state + "/console.log").c_str());
  hw_console_set_echo(o.verbose);
  hw_board_init();
  hw_clock_set_virtual(o.virtual_time);
  plix_ssl_debug_set(o.tls_debug);
  rtos_config cfg{};
  cfg.virtual_time = o.virtual_time;
  zelt_boot_set_kernel_config(&cfg);

  // The main UART's and the debug console's host sides exist from the
  // start, so their paths can be printed (a console reader can be attached
  // before the firmware prints); the others appear when the firmware
  // enables their cores.
  for (const int early : {1, (int)HW_UART_COUNT}) {
    bool set = false;
    for (const auto &u : o.uarts) set = set || u.first == early;
    if (!set) o.uarts.emplace_back(early, "pty");
  }
  for (const auto &[port, spec] : o.uarts) {
    if (hw_uart_configure_host(port, spec.c_str()) != 0) {
      std::fprintf(stderr, "appsimage: bad host side for UART%d: %s\n", port, spec.c_str());
      return 2;
    }
  }

  // The diagnostic and debugger's ports' host sides are the USB host
  // model's, made when the device enumerates with their functions.
  {
    bool pty = false;
    uint16_t port = 0;
    if (!o.diag.empty() && !usbhost::parse_data_port_spec(o.diag, pty, port)) {
      std::fprintf(stderr, "appsimage: bad host side for the diagnostic port: %s\n", o.diag.c_str());
      return 2;
    }
    if (!o.debug.empty() && !usbhost::parse_data_port_spec(o.debug, pty, port)) {
      std::fprintf(stderr, "appsimage: bad host side for the debugger's port: %s\n", o.debug.c_str());
      return 2;
    }
  }

  // Data link 0 reaches the host through user-mode NAT unless told otherwise.
  bool link0_set = false;
  for (const auto &r : o.rmnets) link0_set = link0_set || r.first == 0;
  if (!link0_set) o.rmnets.emplace(o.rmnets.begin(), 0, "slirp");
  for (const auto &[link, spec] : o.rmnets) {
    std::string why;
    if (!modem_net::configure(link, spec, why)) {
      std::fprintf(stderr, "appsimage: bad host side for data link %d: %s\n", link, why.c_str());
      return 2;
    }
  }

  run::UsbSide usb_side;
  {
    std::string err;
    if (!run::usb_side_parse(o.usb, usb_side, err)) {
      std::fprintf(stderr, "appsimage: --usb %s: %s\n", o.usb.c_str(), err.c_str());
      return 2;
    }
    // The USB Ethernet function's frames reach the TAP through the PC on
    // the USB port.
    if (o.ecm != "none") {
      char why[160];
      if (o.ecm.rfind("tap:", 0) != 0 || usb_side.kind != run::UsbSide::host) {
        std::fprintf(stderr, "appsimage: --ecm is tap:IFNAME or none, with the PC on the USB port (--usb host)\n");
        return 2;
      }
      usb_side.ecm_tap = hw_host_tun_open(o.ecm.c_str() + 4, 1, 0, why, sizeof why);
      if (usb_side.ecm_tap < 0) {
        std::fprintf(stderr, "appsimage: --ecm %s: %s\n", o.ecm.c_str(), why);
        return 2;
      }
    }
    // The modem's end of the frames the vendor Ethernet interface carries
    // over the multiplexer: the TAP stays open for the run.
    if (o.tether != "none") {
      char why[160];
      if (o.tether.rfind("tap:", 0) != 0) {
        std::fprintf(stderr, "appsimage: --tether is tap:IFNAME or none\n");
        return 2;
      }
      const int fd = hw_host_tun_open(o.tether.c_str() + 4, 1, 0, why, sizeof why);
      if (fd < 0) {
        std::fprintf(stderr, "appsimage: --tether %s: %s\n", o.tether.c_str(), why);
        return 2;
      }
      modem_a2_set_tether(fd);
    }
    usb_side.data_specs = {{"diag", o.diag}, {"debug", o.debug}};
    if (!run::usb_side_start(usb_side, err)) {
      std::fprintf(stderr, "appsimage: --usb %s: %s\n", o.usb.c_str(), err.c_str());
      return 2;
    }
  }

  register_commands();
  run::tee_control_register();
  hw_uart_register_control_commands();
  hw_nand_register_control_commands();  // "nand ...": arm a power cut, inject faults
  boot_register_control_commands();
  rpm_register_control_commands();
  board_register_control_commands();  // "rtc", "power pon"
  modem_register_control_commands();
  modem_net::register_control_commands();
  hw_clock_register_control_commands();  // "clock [<name>|cpu]", "clock fault ..."
  hw_power_register_control_commands();  // "power stats"
  hw_bus_qos_register_control_commands();  // "bus qos"
  hw_tsens_register_control_commands();    // "thermal", "thermal tsens <n> <milli-C>"
  hw_serial_engine_register_control_commands();  // "i2c log", "i2c add ...", "spi log"
  hw_usb_dcd_register_control_commands();        // "usbdcd"
  run::usb_register_control_commands();          // "usb info|log|plug|unplug|reset|suspend|resume"
  run::usb_set_device_info(image_usb_device_json);
  run::usb_set_device_log(image_usb_device_log_json);
  hw_usb_dcd_set_serial_file((o.state + "/usb_serial").c_str());  // the chip serial, kept across runs
  if (kept.control >= 0 ? !control::start_on(kept.control, o.control) : !control::start(o.control)) {
    std::fprintf(stderr, "appsimage: cannot open control socket %s\n", o.control.c_str());
    return 1;
  }
  // A power-on after a sleep keeps the paths the host has; only the
  // ports made anew are printed again.
  if (g_cycle.cycles == 0) {
    std::printf("appsimage: state folder %s\nappsimage: control socket %s\n", o.state.c_str(),
                o.control.c_str());
    for (int port = 1; port <= (int)HW_UART_COUNT; port++)
      if (*hw_uart_host_path(port)) std::printf("appsimage: UART%d %s\n", port, hw_uart_host_path(port));
  }
  std::fflush(stdout);

  board_options board{};
  board.state_dir = o.state.c_str();
  board_power_on(&board);  // a part that did not come up is reported; the image boots regardless
  // A power-on after a sleep keeps what the last run wrote.
  for (const auto &[part, file] : g_cycle.cycles == 0 ? o.programs : decltype(o.programs){}) {
    std::string bytes;
    FILE *f = std::fopen(file.c_str(), "rb");
    if (f) {
      char buf[1 << 16];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      std::fclose(f);
    }
    // "<partition>@<offset>": from that byte offset (a block multiple).
    const size_t at = part.find('@');
    const std::string name = part.substr(0, at);
    const uint64_t offset = at == std::string::npos ? 0 : std::strtoull(part.c_str() + at + 1, nullptr, 0);
    if (!f || board_program_partition(name.c_str(), offset, bytes.data(), (uint32_t)bytes.size()) != 0) {
      std::fprintf(stderr, "appsimage: cannot program %s into %s\n", file.c_str(), part.c_str());
      board_power_off();
      return 1;
    }
  }
  if (o.nand_cut >= 0 && g_cycle.cycles == 0) hw_nand_arm_power_cut_exit((uint32_t)o.nand_cut, o.nand_torn, o.nand_noise);
  // The build's folder is there once Farrow is built; a folder named on the
  // command line must be.
  if (board_tee_images_load(o.tee_images.c_str()) < 0 && o.tee_images != APPSIMAGE_TEE_IMAGES_DIR)
    std::fprintf(stderr, "appsimage: cannot read the trusted-environment images in %s\n", o.tee_images.c_str());
  file_seam_on_backend(put_tee_images);
  efs_set_damage_hook(board_keep_damaged_nand);
  boot_options bo{o.state.c_str()};
  image_compose();
  // A `shutdown` served before the board came on (the first command of a
  // power-on after a sleep) pressed a key that the power-on cleared: the
  // run ends here.
  int code = g_run_ends ? 0 : boot_run(&bo, zelt_reset_entry);
  efs_set_damage_hook(nullptr);
  uint32_t wake_at = 0;
  const char *why = nullptr;
  int64_t alarm_ahead = -1;
  const bool sleeps = code == 0 && !g_run_ends && wake_time(&wake_at, &why, &alarm_ahead);
  g_board_off = true;
  run::usb_side_stop();  // the PC lets go of the port before the board goes down
  board_power_off();
  // What the power-saving daemon took the module down for, on the board's
  // console, whether anything wakes it again or the run ends.
  psm_cycle_info down{};
  psm_cycle_info_get(&down);
  if (down.t >= 0) {
    char line[200];
    std::snprintf(line, sizeof line, "appsimage: PSM %s for %d s, active time sent %d, PSM time sent %d, modem flag %d",
                  down.hibernate == 1 ? "hibernation" : "shutdown", (int)down.t, (int)down.active_sent,
                  (int)down.psm_time_sent, (int)down.modem_flag);
    hw_console_write(line);
  }
  if (sleeps) {
    psm_cycle_info i{};
    psm_cycle_info_get(&i);
    std::printf("appsimage: off until %u (%s)\n", wake_at, why);
    std::fflush(stdout);
    uint64_t slept_ms = 0;
    const char *woke = sleep_until(wake_at, why, o.virtual_time, &slept_ms);
    std::unique_lock<std::mutex> decided(g_wake_m);  // held into the exec (end_run)
    if (woke && !g_run_ends) {
      g_cycle = Cycle{g_cycle.cycles + 1, slept_ms, woke, i.t, i.hibernate, i.modem_flag, i.active_sent,
                      i.psm_time_sent, alarm_ahead};
      std::printf("appsimage: on again after %llu ms (%s)\n", (unsigned long long)slept_ms, woke);
      power_on_again(argv);
    }
  }
  control::stop();
  hw_uart_shutdown();
  std::printf("appsimage: stopped (%d)\n", code);
  return code;
}
