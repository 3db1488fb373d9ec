// appsimage: boots the firmware image on the simulated board.
//
//   appsimage [--state DIR] [--control PATH] [--virtual-time] [--verbose]
//             [--uartN pty|tcp:PORT|stdio] [--diag tcp:PORT|pty] [--debug tcp:PORT|pty]
//             [--rmnetN slirp|slirp,restrict|tun:IFNAME|none] [--ecm tap:IFNAME|none]
//
// The state folder (default ./state) is created when missing and holds the
// board's persistent state and the debug console log. The control socket
// (default DIR/control.sock) takes one command per line and answers JSON;
// "help" lists the commands. SIGINT and SIGTERM press the power key, which
// shuts the image down in order. The host sides of UART1, of the
// diagnostic port and of the debugger's port exist from the start and
// their addresses are printed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ULogFront.h"
#include "at_port.h"
#include "board/board.h"
#include "dsm.h"
#include "boot/boot.h"
#include "efs.h"
#include "hw/frame_port.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw/power.h"
#include "hw/uart.h"
#include "hw/usb_port.h"
#include "image.h"
#include "modem/modem_at.h"
#include "modem/modem_control.h"
#include "modem/modem_net.h"
#include "rcinit.h"
#include "rpm/rpm_standin.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "run/control.h"
#include "run/state_folder.h"
#include "ymra_fota.h"
#include "zelt_boot.h"

namespace {

struct Options {
  std::string state = "state";
  std::string control;
  bool virtual_time = false;
  bool verbose = false;
  std::vector<std::pair<int, std::string>> uarts;  // host side of each UART
  std::string diag;  // host side of the diagnostic port ("" = APPSIMAGE_DIAG_PORT, else tcp)
  std::string debug;  // host side of the debugger's port ("" = APPSIMAGE_DEBUG_PORT, else tcp)
  std::vector<std::pair<int, std::string>> rmnets;  // backend of each data link
  std::string ecm = "none";  // host side of the USB Ethernet function
};

void usage(FILE *f) {
  std::fprintf(f,
               "usage: appsimage [--state DIR] [--control PATH] [--virtual-time] [--verbose]\n"
               "                 [--uartN SPEC] [--diag SPEC] [--debug SPEC] [--rmnetN SPEC]\n"
               "                 [--ecm SPEC]\n"
               "  --state DIR      state folder (created when missing; default ./state)\n"
               "  --control PATH   control socket (default DIR/control.sock)\n"
               "  --virtual-time   run the clock as virtual time\n"
               "  --verbose        copy the debug console to stderr\n"
               "  --uartN SPEC     host side of UART N (1-5; 5 is the debug console): pty (default), tcp:PORT or stdio\n"
               "  --diag SPEC      host side of the diagnostic port: tcp:PORT (tcp:0 or tcp picks a\n"
               "                   free port; the default) or pty\n"
               "  --debug SPEC     host side of the debugger's port (USB SER6, the remote debug\n"
               "                   agent's): tcp:PORT (default tcp) or pty\n"
               "  --rmnetN SPEC    host side of data link N (0-3): slirp (user-mode NAT, link 0's\n"
               "                   default), slirp,restrict (the host only), tun:IFNAME or none\n"
               "                   (the others' default)\n"
               "  --ecm SPEC       host side of the USB Ethernet function: tap:IFNAME or none\n"
               "                   (the default)\n");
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
    } else if (a == "--ecm") {
      if (!value(o.ecm)) return false;
    } else if (a == "--virtual-time") {
      o.virtual_time = true;
    } else if (a == "--verbose") {
      o.verbose = true;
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

void register_commands() {
  control::register_command("status", "start-up group reached and whether all groups completed",
                            [](const std::vector<std::string> &, std::string &) {
                              rcinit_status st = rcinit_status_get();
                              char buf[256];
                              std::snprintf(buf, sizeof buf,
                                            "\"group\":%u,\"state\":%u,\"all_groups_done\":%s,"
                                            "\"shutting_down\":%s,\"uptime_ms\":%llu,"
                                            "\"fs_formatted_after_damage\":%s",
                                            st.group, st.state,
                                            st.all_groups_done ? "true" : "false",
                                            hw_power_off_requested() || st.state >= 11 ? "true" : "false",
                                            (unsigned long long)hw::ticks_to_ms(hw_clock_now()),
                                            board_fs_formatted_after_damage() ? "true" : "false");
                              return std::string(buf) + memory_status();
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
                              std::string out(64 * 1024, '\0');
                              if (args.empty()) {
                                out.resize(ulog_names(out.data(), out.size()));
                                return "\"logs\":\"" + control::json_escape(out) + "\"";
                              }
                              std::string name;
                              for (const auto &a : args) name += (name.empty() ? "" : " ") + a;
                              ULogHandle h = ulog_find(name.c_str());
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
                              hw_power_key_press();
                              return std::string("\"shutdown\":\"requested\"");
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
  Options o;
  if (!parse(argc, argv, o)) {
    usage(stderr);
    return 2;
  }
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
    while (sigwait(&set, &sig) == 0) hw_power_key_press();
  }).detach();

  hw_console_set_file((o.state + "/console.log").c_str());
  hw_console_set_echo(o.verbose);
  hw_board_init();
  hw_clock_set_virtual(o.virtual_time);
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

  // The diagnostic port's host side, too, so a tool can be pointed at it
  // before the firmware opens the port (what it sends waits in the FIFO).
  // Likewise the debugger's port: a debugger attached before the agent
  // opens it waits for its answer.
  const std::pair<hw_usb_fn, const std::string *> usb_ports[] = {{HW_USB_FN_DIAG, &o.diag},
                                                                  {HW_USB_FN_SER6, &o.debug}};
  for (const auto &[fn, spec] : usb_ports) {
    const char *what = fn == HW_USB_FN_DIAG ? "diagnostic port" : "debugger's port";
    if (!spec->empty() && hw_usb_port_configure_host(fn, spec->c_str()) != 0) {
      std::fprintf(stderr, "appsimage: bad host side for the %s: %s\n", what, spec->c_str());
      return 2;
    }
    if (hw_usb_port_enable(fn) != 0) {
      std::fprintf(stderr, "appsimage: cannot open the %s's host side\n", what);
      return 1;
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

  if (hw_frame_port_configure_host(o.ecm.c_str()) != 0) {
    std::fprintf(stderr, "appsimage: bad host side for the USB Ethernet function: %s\n", o.ecm.c_str());
    return 2;
  }

  register_commands();
  hw_uart_register_control_commands();
  hw_nand_register_control_commands();  // "nand ...": arm a power cut, inject faults
  boot_register_control_commands();
  rpm_register_control_commands();
  board_register_control_commands();  // "rtc", "power pon"
  modem_register_control_commands();
  modem_net::register_control_commands();
  hw_frame_port_register_control_commands();
  if (!control::start(o.control)) {
    std::fprintf(stderr, "appsimage: cannot open control socket %s\n", o.control.c_str());
    return 1;
  }
  std::printf("appsimage: state folder %s\nappsimage: control socket %s\n", o.state.c_str(),
              o.control.c_str());
  for (int port = 1; port <= (int)HW_UART_COUNT; port++)
    if (*hw_uart_host_path(port)) std::printf("appsimage: UART%d %s\n", port, hw_uart_host_path(port));
  // What diag_tool.py takes as --port, and gdb as its remote target.
  for (const auto &[fn, name] : {std::pair{HW_USB_FN_DIAG, "diag"}, std::pair{HW_USB_FN_SER6, "debug"}}) {
    if (*hw_usb_port_pty_path(fn))
      std::printf("appsimage: %s %s\n", name, hw_usb_port_pty_path(fn));
    else
      std::printf("appsimage: %s 127.0.0.1:%u\n", name, (unsigned)hw_usb_port_tcp_port(fn));
  }
  std::fflush(stdout);

  board_options board{};
  board.state_dir = o.state.c_str();
  board_power_on(&board);  // a part that did not come up is reported; the image boots regardless
  efs_set_damage_hook(board_keep_damaged_nand);
  boot_options bo{o.state.c_str()};
  image_compose();
  int code = boot_run(&bo, zelt_reset_entry);
  efs_set_damage_hook(nullptr);
  board_power_off();
  control::stop();
  hw_uart_shutdown();
  std::printf("appsimage: stopped (%d)\n", code);
  return code;
}
