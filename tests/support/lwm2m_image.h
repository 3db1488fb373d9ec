// appsimage with the LWM2M client's test service on (lwm2mtest.h), booted
// on a state folder that fsput prepared, for system tests that drive the
// client through tools/diag/diag_tool.py and look at its files from
// outside between boots. The target defines FSPUT_PATH and DIAG_TOOL_PATH.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fsput_tool.h"
#include "image_process.h"
#include "lwm2mtest_answer.h"
#include "temp_dir.h"

namespace testsupport {

class Lwm2mImage {
 public:
  static constexpr int kBootMs = 30000;

  // Boots with files: (path in the module's file system, content).
  explicit Lwm2mImage(const std::vector<std::pair<std::string, std::string>> &files) : tmp_("lwm2m_image_") {
    if (tmp_.path().empty()) return;
    state_ = tmp_.path() + "/state";
    std::vector<std::pair<std::string, std::string>> all = {{"/nv/item_files/test/lwm2mtest", "1"}};
    all.insert(all.end(), files.begin(), files.end());
    std::vector<std::string> ops;
    for (size_t i = 0; i < all.size(); i++) {
      const std::string host = tmp_.path() + "/put" + std::to_string(i);
      write_host(host, all[i].second);
      const std::string dir = all[i].first.substr(0, all[i].first.rfind('/'));
      if (!dir.empty()) ops.insert(ops.end(), {"mkdir", dir});
      ops.insert(ops.end(), {"put", host, all[i].first});
    }
    if (fsput(ops).code == 0) boot();
  }

  bool ok() const { return booted_; }
  const std::string &dir() const { return tmp_.path(); }

  // fsput on the state folder (the image must be down).
  FsputResult fsput(std::vector<std::string> ops) {
    ops.insert(ops.begin(), {"--state", state_});
    fsput_ = run_fsput(FSPUT_PATH, tmp_.path(), ops);
    return fsput_;
  }
  // The text of a file through fsput's cat, the image shut down around it
  // and booted again after.
  std::string cat(const std::string &path) {
    down();
    const std::string out = fsput({"cat", path}).out;
    boot();
    return out;
  }

  // Shuts the image down in order (for fsput on its folder), and boots it
  // again on the same folder.
  void shut_down() { down(); }
  bool boot_again() { return boot(); }
  // One control-socket command ("" when the image is gone), and the wait
  // for a run that ends by itself (a power cut): its exit status.
  std::string control(const std::string &line) { return img_ ? img_->command(line) : ""; }
  int wait_gone(int timeout_ms) { return img_ ? img_->wait_exit(timeout_ms) : -1; }

  // Shuts the image down in order and boots it again on the same folder.
  bool restart() {
    down();
    return boot();
  }

  // The tool's output for one command (one JSON object a line).
  std::string tool(const std::string &args, int timeout_s = 10) const {
    std::string out;
    const std::string cmd = "/usr/bin/python3 " DIAG_TOOL_PATH " --port " + pty_ + " --json --timeout " +
                            std::to_string(timeout_s) + " " + args + " 2>&1";
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // The lwm2mtest answer line of one command ("" when none came).
  std::string lwm2mtest(const std::string &args) const {
    return testsupport::lwm2mtest_answer([this](const std::string &a) { return tool("lwm2mtest " + a); }, args, true);
  }

  // A number of a JSON line ("key": value), -999 when absent.
  static long field(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\": ";
    const size_t p = json.find(k);
    return p == std::string::npos ? -999 : std::strtol(json.c_str() + p + k.size(), nullptr, 10);
  }
  // A text of a JSON line, "" when absent.
  static std::string text(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\": \"";
    const size_t p = json.find(k);
    if (p == std::string::npos) return "";
    return json.substr(p + k.size(), json.find('"', p + k.size()) - p - k.size());
  }

  std::string console() const { return read_console_log(state_); }
  // The diagnostic pty, for tools that keep one connection for many requests.
  const std::string &diag_port() const { return pty_; }

 private:
  // The console keeps the lines of earlier boots: this boot's port is the
  // line that comes after them, once the host has enumerated the device.
  bool boot() {
    const std::string key = "hw: diag port pty ";
    const auto lines = [&] {
      size_t n = 0;
      const std::string log = console();
      for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) n++;
      return n;
    };
    const size_t before = lines();
    img_ = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state_, "--diag", "pty"});
    booted_ = img_->wait_status("\"all_groups_done\":true", kBootMs);
    for (int i = 0; i < 200 && lines() <= before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = console();
    const size_t at = lines() > before ? log.rfind(key) : std::string::npos;
    pty_ = at == std::string::npos ? "" : log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    return booted_ && !pty_.empty();
  }
  void down() {
    if (!img_) return;
    img_->command("shutdown");
    img_->wait_exit(kBootMs);
    img_.reset();
  }

  TempDir tmp_;
  std::string state_, pty_;
  FsputResult fsput_{-1, "", ""};
  std::unique_ptr<ImageProcess> img_;
  bool booted_ = false;
};

}  // namespace testsupport
