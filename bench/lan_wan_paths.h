// The two set-ups the LAN-to-WAN benchmarks compare, with the same
// addresses on both:
//  - the module: appsimage in a WAN namespace with "rmnet_data0" on a TUN
//    whose host end (10.64.0.1) is that namespace, and "ecm5" (the USB
//    Ethernet function of the standard-Ethernet composition, item 0x83) on
//    a TAP moved into a LAN namespace;
//  - a Linux router namespace between a LAN and a WAN namespace, joined by
//    veth pairs: the router holds 192.168.225.1/24 and 10.64.0.2/30, the
//    WAN end 10.64.0.1/30; the LAN end is left to the benchmark.
// Nothing leaves the machine.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "image_process.h"
#include "net_namespace.h"

namespace benchpath {

using testsupport::NetNamespace;

// Runs each command in `ns`; on the first failure prints it with its output
// (prefixed by `who`) and answers false.
inline bool all_ok(const NetNamespace &ns, const std::vector<std::string> &cmds, const char *who) {
  for (const auto &c : cmds) {
    std::string out;
    if (ns.run(c, &out, 30000) != 0) {
      std::fprintf(stderr, "%s: failed: %s\n%s", who, c.c_str(), out.c_str());
      return false;
    }
  }
  return true;
}

// The module's side. `ok()` once the image has started every group and the
// TAP sits in the LAN namespace, down and unaddressed.
class ModuleLanWan {
 public:
  // `dir` is a scratch folder, `state` the image's state folder (items the
  // caller laid in before stay); `who` prefixes failures.
  ModuleLanWan(const std::string &fsput, const std::string &dir, const std::string &state, const char *who) {
    if (!wan_.ok()) return;
    if (testsupport::lay_in_usb_composition(fsput, dir, state, 0x83).code != 0) return;
    img_ = std::make_unique<testsupport::ImageProcess>(
        std::vector<std::string>{"--state", state, "--rmnet0", "tun:tun0", "--ecm", "tap:tap0"}, wan_.launcher());
    lan_ = wan_.lan();
    if (!lan_ || !img_->wait_status("\"all_groups_done\":true", 60000)) return;
    ok_ = all_ok(wan_, {"ip link set tap0 netns " + std::to_string(lan_->pid())}, who);
  }
  bool ok() const { return ok_; }
  NetNamespace &lan() { return *lan_; }
  NetNamespace &wan() { return wan_; }
  testsupport::ImageProcess &image() { return *img_; }

 private:
  NetNamespace wan_;
  NetNamespace *lan_ = nullptr;
  std::unique_ptr<testsupport::ImageProcess> img_;
  bool ok_ = false;
};

// The Linux router's side; the LAN end of the first veth pair is `lan_if`.
class LinuxLanWan {
 public:
  LinuxLanWan(const std::string &lan_if, const char *who) {
    lan_ = router_.child(0);
    wan_ = router_.child(1);
    if (!lan_ || !wan_) return;
    ok_ = all_ok(router_,
                 {"sysctl -qw net.ipv4.ip_forward=1", "ip link add vr0 type veth peer name " + lan_if,
                  "ip link add vr1 type veth peer name vw0", "ip link set " + lan_if + " netns " + std::to_string(lan_->pid()),
                  "ip link set vw0 netns " + std::to_string(wan_->pid()), "ip addr add 192.168.225.1/24 dev vr0",
                  "ip addr add 10.64.0.2/30 dev vr1", "ip link set vr0 up", "ip link set vr1 up"},
                 who) &&
          all_ok(*lan_, {"ip link set " + lan_if + " up"}, who) &&
          all_ok(*wan_, {"ip addr add 10.64.0.1/30 dev vw0", "ip link set vw0 up"}, who);
  }
  bool ok() const { return ok_; }
  NetNamespace &router() { return router_; }
  NetNamespace &lan() { return *lan_; }
  NetNamespace &wan() { return *wan_; }

 private:
  NetNamespace router_;
  NetNamespace *lan_ = nullptr, *wan_ = nullptr;
  bool ok_ = false;
};

}  // namespace benchpath
