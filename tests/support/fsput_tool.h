// Host files and the fsput tool, for tests that prepare or inspect a state
// folder from outside between boots of appsimage.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The whole file, read through its buffer in blocks (a byte-wise iterator
// took seconds for a NAND image in a sanitizer build).
inline std::string read_host(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  if (f) s << f.rdbuf();
  return std::move(s).str();
}

inline void write_host(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

struct FsputResult {
  int code;
  std::string out, err;
};

// Runs the fsput at `tool` with args; its output goes through files in dir.
inline FsputResult run_fsput(const std::string &tool, const std::string &dir, const std::vector<std::string> &args) {
  std::string cmd = tool;
  for (const std::string &a : args) cmd += " '" + a + "'";
  const std::string out = dir + "/fsput.out", err = dir + "/fsput.err";
  cmd += " >'" + out + "' 2>'" + err + "'";
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_host(out), read_host(err)};
}

// Lays the USB composition item (one byte, e.g. 0x56) into a state folder
// before the image boots: the host then sees that composition's functions.
inline FsputResult lay_in_usb_composition(const std::string &tool, const std::string &dir, const std::string &state,
                                          uint8_t item) {
  const std::string host = dir + "/usb_composition_item";
  write_host(host, std::string(1, static_cast<char>(item)));
  return run_fsput(tool, dir,
                   {"--state", state, "mkdir", "/nv/item_files/hsusb", "put", host,
                    "/nv/item_files/hsusb/device_composition"});
}

}  // namespace testsupport
