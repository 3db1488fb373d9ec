// The host side of the module's USB port and its control commands.
#include "run/usb_control.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "run/control.h"
#include "usbhost/usb_host.h"
#include "usbhost/usbip_server.h"

namespace run {
namespace {

std::mutex g_mu;
std::unique_ptr<usbhost::Host> g_host;
std::unique_ptr<usbhost::UsbipServer> g_usbip;
UsbSide g_side{UsbSide::none};

}  // namespace

bool usb_side_parse(const std::string &spec, UsbSide &out, std::string &err) {
  out = UsbSide{};
  if (spec == "host") return true;
  if (spec == "none") {
    out.kind = UsbSide::none;
    return true;
  }
  if (spec == "usbip") {
    out.kind = UsbSide::usbip;
    return true;
  }
  if (spec.rfind("usbip:", 0) == 0) {
    const std::string p = spec.substr(6);
    char *end = nullptr;
    const long v = p.empty() || p.size() > 5 ? 0 : std::strtol(p.c_str(), &end, 10);
    if (v < 1 || v > 65535 || end == nullptr || *end != '\0') {
      err = "bad usbip port: " + p;
      return false;
    }
    out.kind = UsbSide::usbip;
    out.port = (uint16_t)v;
    return true;
  }
  err = "bad USB host side: " + spec + " (host, usbip[:PORT] or none)";
  return false;
}

bool usb_side_start(const UsbSide &side, std::string &err) {
  std::lock_guard<std::mutex> g(g_mu);
  if (side.kind == UsbSide::usbip && !g_usbip) {
    usbhost::UsbipServer::Options o;
    o.port = side.port;
    auto s = std::make_unique<usbhost::UsbipServer>(o);
    if (!s->start(err)) return false;
    g_usbip = std::move(s);
  }
  g_side = side;
  if (side.kind == UsbSide::host && !g_host) {
    usbhost::Host::Options o;
    for (usbhost::DataPort &d : o.data_ports)
      for (const auto &[label, spec] : side.data_specs)
        if (d.label == label) d.spec = spec;
    // On the debug console as the tools' tests look for it, and on stdout
    // as what a user gives the tool ("appsimage: diag 127.0.0.1:PORT").
    o.announce_data = [](const std::string &line) {
      hw_console_write(line.c_str());
      const std::string head = "hw: ";
      const size_t at = line.find(" port ");
      if (line.rfind(head, 0) != 0 || at == std::string::npos) return;
      std::string where = line.substr(at + 6);
      for (const char *kind : {"tcp ", "pty "})
        if (where.rfind(kind, 0) == 0) where = where.substr(4);
      std::printf("appsimage: %s %s\n", line.substr(head.size(), at - head.size()).c_str(), where.c_str());
      std::fflush(stdout);
    };
    o.ecm_tap = side.ecm_tap;
    g_host = std::make_unique<usbhost::Host>(o);
    g_host->start();
  }
  return true;
}

void usb_side_stop() {
  std::unique_ptr<usbhost::Host> h;
  std::unique_ptr<usbhost::UsbipServer> s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    h.swap(g_host);
    s.swap(g_usbip);
    g_side = UsbSide{UsbSide::none};
  }
  if (h) h->stop();
  if (s) s->stop();
}

namespace {
std::string (*g_device_info)() = nullptr;
}  // namespace

void usb_set_device_info(std::string (*fn)()) { g_device_info = fn; }

namespace {
// The board's side of the trace port's hardware path: the trace BAM's
// producer pipe, the USB BAM's consumer pipe and the DBM endpoint's FIFO.
std::string hw_path_json() {
  auto pipe = [](uint32_t base) {
    hw_bam_pipe_stats st{};
    if (hw_bam_pipe_stats_get(base, 0, &st) != 0) return std::string("null");
    return "{\"enabled\":" + std::string(st.enabled ? "true" : "false") + ",\"bytes\":" + std::to_string(st.bytes) +
           ",\"refused\":" + std::to_string(st.refused) + ",\"resets\":" + std::to_string(st.reset_pulses) + "}";
  };
  return "\"hw_path\":{\"trace_pipe\":" + pipe(HW_BAM_TRACE_BASE) + ",\"usb_pipe\":" + pipe(HW_BAM_USB_BASE) +
         ",\"dbm_pending\":" + std::to_string(hw_usb_dcd_dbm_pending(0)) + "}";
}
}  // namespace
std::string (*g_device_log)() = nullptr;
void usb_set_device_log(std::string (*fn)()) { g_device_log = fn; }

void usb_register_control_commands() {
  control::register_command(
      "usb", "usb info|log|plug|unplug|reset|suspend|resume|wakeup on|off|ethernet release|claim|encap HEX: the PC on the USB "
      "port",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        static const char *const kUsage =
            "usage: usb info|log|plug|unplug|reset|suspend|resume|wakeup on|off|ethernet release|claim|encap HEX";
        const bool wakeup = !args.empty() && args[0] == "wakeup";
        const bool encap = !args.empty() && args[0] == "encap";
        const bool ethernet = !args.empty() && args[0] == "ethernet";
        if (args.size() != (wakeup || encap || ethernet ? 2u : 1u) || (wakeup && args[1] != "on" && args[1] != "off") ||
            (ethernet && args[1] != "release" && args[1] != "claim")) {
          err = kUsage;
          return "";
        }
        std::lock_guard<std::mutex> g(g_mu);
        if (g_usbip) {
          // The USB/IP client is the host: it plugs, resets and suspends.
          if (args[0] == "info")
            return "\"side\":\"usbip\"," + g_usbip->info_json() + (g_device_info ? "," + g_device_info() : "");
          if (args[0] == "log") return "\"log\":" + g_usbip->log_json();
          err = "usb " + args[0] + ": the USB/IP client is the host (--usb usbip)";
          return "";
        }
        if (!g_host) {
          err = "no host on the USB port (--usb none)";
          return "";
        }
        const std::string &a = args[0];
        if (a == "info")
          return "\"side\":\"host\"," + g_host->info_json() + (g_device_info ? "," + g_device_info() : "") +
                 "," + hw_path_json();
        if (a == "log") return "\"log\":" + g_host->log_json() + (g_device_log ? "," + g_device_log() : "");
        if (a == "plug") {
          g_host->plug();
        } else if (a == "unplug") {
          g_host->unplug();
        } else if (ethernet) {
          if (args[1] == "release") g_host->release_ethernet();
          else g_host->claim_ethernet();
        } else if (a == "reset") {
          g_host->reset();
        } else if (a == "suspend") {
          g_host->suspend();
        } else if (a == "resume") {
          g_host->resume();
        } else if (encap) {
          // An encapsulated command from the PC: hex digits, at most 4096 bytes.
          const std::string &hex = args[1];
          std::vector<uint8_t> data;
          for (size_t i = 0; i < hex.size(); i += 2) {
            const std::string byte = hex.substr(i, 2);
            if (byte.size() != 2 || !std::isxdigit((unsigned char)byte[0]) || !std::isxdigit((unsigned char)byte[1])) {
              err = "usb encap: HEX is an even number of hexadecimal digits";
              return "";
            }
            data.push_back((uint8_t)std::stoul(byte, nullptr, 16));
          }
          if (data.empty() || data.size() > 4096) {
            err = "usb encap: 1 to 4096 bytes";
            return "";
          }
          g_host->send_encapsulated(std::move(data));
        } else if (wakeup) {
          // The PC's wake-up policy for the device, as its per-device
          // setting: whether it lets the device wake it from a suspend.
          g_host->set_remote_wakeup(args[1] == "on");
        } else {
          err = kUsage;
        }
        return "";
      });
}

}  // namespace run
