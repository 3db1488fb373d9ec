// appsimage booted inside a network namespace (net_namespace.h), with the
// network test service on, for system tests whose peers are Linux.
//
// The state folder is prepared with fsput before the boot: the enable file
// of nettest ("1"), examples/datacall holding a data call on the first link
// with a host side (held_data_call.h; the link's address is the call's)
// and whatever the test adds; with a LAN on the USB Ethernet function
// (--ecm) the composition item selects the standard Ethernet function
// (item 0x83), unless the function's frames go to the modem (--tether:
// the default item's vendor interface). The diagnostic port is TCP
// inside the namespace (its own fresh port space, so a fixed port), and
// nettest() runs tools/diag/diag_tool.py there, returning the decoded
// response as JSON. The test target defines FSPUT_PATH and DIAG_TOOL_PATH.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "fsput_tool.h"
#include "held_data_call.h"
#include "image_process.h"
#include "net_namespace.h"
#include "temp_dir.h"

namespace testsupport {

class NetImage {
 public:
  static constexpr int kDiagPort = 5555;
  static constexpr const char *kCompositionItem = "/nv/item_files/hsusb/device_composition";
  static constexpr uint8_t kStandardEthernetItem = 0x83;

  // Boots with args; files are (path in the module's file system, content),
  // nv the modem's NV items (item number, value) set before the boot.
  // held_call false leaves examples/datacall out: no call holds the first
  // link, for a test whose own call (the access point's) must land there.
  explicit NetImage(const std::vector<std::string> &args,
                    const std::vector<std::pair<std::string, std::string>> &files = {},
                    const std::vector<std::pair<std::string, std::string>> &nv = {}, bool held_call = true)
      : tmp_("net_image_") {
    if (!ns_.ok() || tmp_.path().empty()) return;
    state_ = tmp_.path() + "/state";
    std::vector<std::string> ops = {"--state", state_, "mkdir", "/nv/item_files/test"};
    std::vector<std::pair<std::string, std::string>> all = {{"/nv/item_files/test/nettest", "1"}};
    if (held_call)
      for (auto &f : held_data_call_files(DATACALL_MODULE_SIGNED_IMAGE)) all.push_back(std::move(f));
    all.insert(all.end(), files.begin(), files.end());
    // A LAN on the USB Ethernet function needs a composition with the
    // standard Ethernet function: item 0x83 unless the test lays its own.
    const bool tether = std::find(args.begin(), args.end(), "--tether") != args.end();
    const bool own_item = std::any_of(files.begin(), files.end(), [](const auto &f) { return f.first == kCompositionItem; });
    for (const std::string &a : args)
      if (a == "--ecm" && !tether && !own_item)
        all.push_back({kCompositionItem, std::string(1, static_cast<char>(kStandardEthernetItem))});
    for (size_t i = 0; i < all.size(); i++) {
      const std::string host = tmp_.path() + "/put" + std::to_string(i);
      write_host(host, all[i].second);
      const std::string dir = all[i].first.substr(0, all[i].first.rfind('/'));
      if (!dir.empty()) ops.insert(ops.end(), {"mkdir", dir});
      ops.insert(ops.end(), {"put", host, all[i].first});
    }
    fsput_ = run_fsput(FSPUT_PATH, tmp_.path(), ops);
    if (fsput_.code != 0) return;
    if (!nv.empty()) {
      ::mkdir((state_ + "/modem").c_str(), 0700);
      ::mkdir((state_ + "/modem/nv").c_str(), 0700);
      for (const auto &[item, value] : nv) write_host(state_ + "/modem/nv/" + item, value);
    }
    std::vector<std::string> a = {"--state", state_, "--diag", "tcp:" + std::to_string(kDiagPort)};
    a.insert(a.end(), args.begin(), args.end());
    args_ = a;
    img_ = std::make_unique<ImageProcess>(a, ns_.launcher());
    booted_ = boot_done();
  }

  // Ends the image and boots it again on the same state folder; fsput
  // runs the operations between the two (none: nothing).
  bool restart(const std::vector<std::string> &fsput_between = {}) {
    if (!img_ && !stopped_) return false;
    img_.reset();
    stopped_ = false;
    if (!fsput_between.empty()) {
      std::vector<std::string> ops = {"--state", state_};
      ops.insert(ops.end(), fsput_between.begin(), fsput_between.end());
      fsput_ = run_fsput(FSPUT_PATH, tmp_.path(), ops);
      if (fsput_.code != 0) return booted_ = false;
    }
    img_ = std::make_unique<ImageProcess>(args_, ns_.launcher());
    booted_ = boot_done();
    return booted_;
  }

  // Ends the image without booting it again (restart then boots it): the
  // module is gone while a peer does what it does with a silent module.
  void stop() {
    img_.reset();
    stopped_ = true;
  }

  // The namespace works and the image booted.
  bool ok() const { return booted_; }

  // The start-up groups are done and, with a LAN on the USB Ethernet
  // function, the PC on the USB port has put the function on its TAP (until
  // then the module's first frames would wait for the host).
  bool boot_done() {
    if (!img_->wait_status("\"all_groups_done\":true", 30000)) return false;
    if (std::find(args_.begin(), args_.end(), "--ecm") == args_.end()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (img_->command("usb info").find("\"ethernet\":{\"bound\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Why not, for the failure message.
  std::string why() const {
    if (!ns_.ok()) return "no network namespace (unshare -rn refused)";
    if (fsput_.code != 0) return "fsput failed: " + fsput_.err;
    if (!lan_why_.empty()) return lan_why_;
    // The console's last lines say where a boot stopped.
    std::string console = img_ ? img_->console_log() : std::string();
    size_t from = console.size();
    for (int lines = 0; from > 0 && lines < 40; lines += console[--from] == '\n') {
    }
    return "the image did not boot; its console ends:\n" + console.substr(from);
  }
  // The last fsput run's result (the boot's preparation or a restart's).
  const FsputResult &last_fsput() const { return fsput_; }
  NetNamespace &ns() { return ns_; }

  // The LAN host: the namespace that gets the image's TAP "tap0", as
  // 192.168.225.2/24 (link_options: further `ip link set tap0` words), once
  // "ecm5" has its address; null on failure, with why() saying where.
  NetNamespace *lan_on_tap0(const std::string &link_options = "") {
    NetNamespace *lan = ns_.lan();
    if (lan == nullptr) return fail_lan("no LAN namespace");
    if (ns_.run("ip link set tap0 netns " + std::to_string(lan->pid())) != 0) return fail_lan("tap0 not moved");
    const std::string opts = link_options.empty() ? "" : " && ip link set tap0 " + link_options;
    if (lan->run("ip addr add 192.168.225.2/24 dev tap0" + opts + " && ip link set tap0 up") != 0)
      return fail_lan("tap0 not configured");
    if (!wait_address(5, "192.168.225.1")) return fail_lan("ecm5 without its address: " + nettest("interface 5"));
    return lan;
  }
  ImageProcess &img() { return *img_; }
  const std::string &dir() const { return tmp_.path(); }
  const std::string &state() const { return state_; }

  // How long the tool waits for an answer unless told otherwise: an answer
  // comes in milliseconds, but on a loaded host the tool's own start and the
  // image's diagnostic task can take seconds, and the wait costs nothing when
  // the answer comes.
  static constexpr int kDiagTimeoutS = 20;
  // One nettest command through the diagnostic tool; the JSON line of its
  // response ("" when none came).
  std::string nettest(const std::string &args, int timeout_s = kDiagTimeoutS) {
    return diag("nettest " + args, timeout_s);
  }
  // Any diagnostic tool command; the JSON line of a nettest response or an
  // error response (not a late answer to an earlier command, which the tool
  // marks stale).
  std::string diag(const std::string &args, int timeout_s = kDiagTimeoutS) {
    const std::string out = diag_output(args, timeout_s);
    for (size_t p = 0; p < out.size();) {
      const size_t e = out.find('\n', p);
      const std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
      const bool answer =
          line.find("\"kind\": \"nettest\"") != std::string::npos || line.find("\"kind\": \"error\"") != std::string::npos;
      if (answer && line.find("\"stale\": true") == std::string::npos) return line;
      if (e == std::string::npos) break;
      p = e + 1;
    }
    return "";
  }
  // Everything the tool printed (one JSON object per line), for several
  // requests in one connection (--pre).
  std::string diag_output(const std::string &args, int timeout_s = kDiagTimeoutS) {
    std::string out;
    ns_.run("/usr/bin/python3 " DIAG_TOOL_PATH " --port 127.0.0.1:" + std::to_string(kDiagPort) + " --json --timeout " +
                std::to_string(timeout_s) + " " + args,
            &out, (timeout_s + 10) * 1000);
    return out;
  }

  // A number of a nettest JSON line ("key": value), -1 when absent.
  static long field(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\": ";
    const size_t p = json.find(k);
    return p == std::string::npos ? -1 : std::strtol(json.c_str() + p + k.size(), nullptr, 10);
  }

  // A text of a nettest JSON line ("key": "value", still JSON-escaped),
  // "" when absent.
  // A number of the device side's "ethernet" record of `usb info` (the USB
  // network function's state and counters); -1 when it has none.
  long usb_ethernet_stat(const std::string &name) {
    const std::string info = img_->command("usb info");
    const size_t dev = info.find("\"device\":");
    const size_t eth = info.find("\"ethernet\":", dev == std::string::npos ? 0 : dev);
    const size_t at = info.find("\"" + name + "\":", eth);
    if (dev == std::string::npos || eth == std::string::npos || at == std::string::npos) return -1;
    return std::stol(info.substr(at + name.size() + 3));
  }

  static std::string text(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\": \"";
    const size_t p = json.find(k);
    if (p == std::string::npos) return "";
    return json.substr(p + k.size(), json.find('"', p + k.size()) - p - k.size());
  }

  // Moves tap0 (the LAN's TAP) into the LAN namespace and runs `setup`
  // there (e.g. "ip link set tap0 up"); the LAN namespace, or null.
  NetNamespace *tap_to_lan(const std::string &setup) {
    NetNamespace *lan = ns_.lan();
    if (!lan || ns_.run("ip link set tap0 netns " + std::to_string(lan->pid())) != 0 || lan->run(setup) != 0)
      return nullptr;
    return lan;
  }

  // One of the mobile access point's client requests through nettest
  // ("ap dmz 192.168.225.20", "ap dhcp 0", ...): the decoded answer.
  std::string ap(const std::string &request) { return nettest("ap " + request, 10); }
  // The access point has loaded its settings (the LAN's address and DHCP
  // pool are its) and enabled itself, which the host's DTR on the USB
  // Ethernet function starts: it then answers a client's request.
  bool wait_access_point(int timeout_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string r = ap("get autoconnect");
      if (field(r, "result") == 0 && field(r, "ap_result") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits (host time) until the stack has the address on the interface of
  // slot, as the link's status reached it.
  bool wait_address(int slot, const std::string &address, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string r = nettest("interface " + std::to_string(slot));
      if (r.find("\"address\": \"" + address + "\"") != std::string::npos && field(r, "oper") == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  NetNamespace ns_;
  TempDir tmp_;
  std::string state_;
  std::vector<std::string> args_;
  FsputResult fsput_{-1, "", ""};
  std::unique_ptr<ImageProcess> img_;
  NetNamespace *fail_lan(const std::string &why) {
    lan_why_ = why;
    return nullptr;
  }
  std::string lan_why_;
  bool booted_ = false;
  bool stopped_ = false;
};

}  // namespace testsupport
