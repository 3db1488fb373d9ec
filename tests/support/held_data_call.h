// examples/datacall set to bring one data call up at boot and hold it: the
// files to put into the module's file system before the boot, for tests
// whose peers need a data link up (the link's address comes from the
// modem's call, as on the module). The target defines
// DATACALL_MODULE_SIGNED_IMAGE.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fsput_tool.h"

namespace testsupport {

constexpr const char *kHeldCallAppConfig =
    "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n";
constexpr int kHeldCallSeconds = 1000000;

// The example's argument file for one held call on apn of IP version 4, 6
// or 10 (both); given after held_data_call_files, it replaces theirs.
inline std::pair<std::string, std::string> held_call_config(const std::string &apn, int version) {
  return {"/mod/datacall.cfg", apn + " " + std::to_string(version) + " 1 " + std::to_string(kHeldCallSeconds) + "\n"};
}

inline std::vector<std::pair<std::string, std::string>> held_data_call_files(const std::string &module_image,
                                                                             const std::string &apn = "internet",
                                                                             int version = 4) {
  return {{"/mod/datacall.bin", read_host(module_image)},
          {"/mod/appcfg.ini", kHeldCallAppConfig},
          held_call_config(apn, version)};
}

// Puts those files into the state folder's file system with the file tool
// (host copies in work_dir); the tool's result.
inline FsputResult put_held_data_call(const std::string &fsput, const std::string &work_dir, const std::string &state,
                                      const std::string &module_image) {
  std::vector<std::string> ops = {"--state", state, "mkdir", "/mod"};
  int n = 0;
  for (const auto &f : held_data_call_files(module_image)) {
    const std::string host = work_dir + "/held_call" + std::to_string(n++);
    write_host(host, f.second);
    for (const std::string &op : {std::string("put"), host, f.first}) ops.push_back(op);
  }
  return run_fsput(fsput, work_dir, ops);
}

}  // namespace testsupport
