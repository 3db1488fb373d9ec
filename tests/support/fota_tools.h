// The firmware update's host tools (tools/fota) for tests: application
// images (appsimg.py) and update packages (fotapkg.py), run with the
// Python that has Debian's python3-lzo. The tools' folder comes from the
// environment's FOTA_TOOLS (the test's CMake sets it). A test that uses
// fota_sha256_hex links mbedcrypto.
#pragma once

#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_bytes.h"

namespace testsupport {

inline std::string fota_tools_dir() {
  const char *d = std::getenv("FOTA_TOOLS");
  return d ? d : "";
}

// Runs `tool` (a script of tools/fota) with the arguments; true on exit 0.
inline bool fota_tool(const std::string &tool, const std::string &args) {
  if (fota_tools_dir().empty()) return false;
  const std::string cmd = "/usr/bin/python3 " + fota_tools_dir() + "/" + tool + " " + args;
  return std::system(cmd.c_str()) == 0;
}

// The board's factory image, as appsimg.py makes it.
inline std::vector<uint8_t> fota_factory_image(const std::string &dir) {
  const std::string out = dir + "/factory.bin";
  return fota_tool("appsimg.py", "-o " + out + " --factory") ? read_file_bytes(out) : std::vector<uint8_t>{};
}

// An image with the version text over the body.
inline std::vector<uint8_t> fota_app_image(const std::string &dir, const std::string &version,
                                           const std::vector<uint8_t> &body) {
  const std::string in = dir + "/body.bin", out = dir + "/" + version + ".bin";
  if (!write_file_bytes(in, body)) return {};
  return fota_tool("appsimg.py", "-o " + out + " --version " + version + " --body " + in) ? read_file_bytes(out)
                                                                                           : std::vector<uint8_t>{};
}

// A target for the factory image's body with a few sectors' worth of
// changes (bytes of one sector) and moved code (8 KiB cut out and put back
// further on), of the same size.
inline std::vector<uint8_t> fota_changed_target(const std::string &dir, const std::string &version,
                                                const std::vector<uint8_t> &factory) {
  if (factory.size() < 64 + 0x200000 - 64) return {};
  std::vector<uint8_t> body(factory.begin() + 64, factory.end());
  for (uint32_t i = 0; i < 200; i++) body[5 * 0x20000 + (i * 2654435761u) % 0x20000] ^= 0xFF;
  std::vector<uint8_t> moved(body.begin() + 0x90000, body.begin() + 0x92000);
  body.erase(body.begin() + 0x90000, body.begin() + 0x92000);
  body.insert(body.begin() + 0x150000, moved.begin(), moved.end());
  return fota_app_image(dir, version, body);
}

inline std::string fota_sha256_hex(const std::vector<uint8_t> &b) {
  uint8_t d[32];
  mbedtls_sha256_ret(b.data(), b.size(), d, 0);
  char hex[65] = {};
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// A package of the entries (fotapkg.py's ENTRY arguments and options).
inline std::vector<uint8_t> fota_package(const std::string &dir, const std::string &name, const std::string &args) {
  const std::string out = dir + "/" + name;
  return fota_tool("fotapkg.py", "-o " + out + " " + args) ? read_file_bytes(out) : std::vector<uint8_t>{};
}

}  // namespace testsupport
