// The factory record the module gets at production, written by the board
// into the partition "ico" when it creates the NAND's cells: version 11,
// signature 0xFEDC, with the serial number and the hardware bytes from
// "<state>/factory.ini". That file holds "key=value" lines ('#' starts a
// comment, blanks around key and value are ignored):
//
//   serial     the factory serial number, 1..32 printable characters
//              (default YM0000000001)
//   hw_config  the 4 hardware-configuration bytes, 8 hexadecimal digits
//              (default 00000000)
//   unit_id    8 bytes, 16 hexadecimal digits, not all zero: a record
//              whose unit id is zero carries no hardware configuration
//              (default 0000000000000001)
//
// A line that cannot be used is reported on stderr and skipped, so its
// default stays; a missing file means defaults. Fields this board does not
// know are left zero.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "board_internal.h"
#include "hw/nand.h"

namespace {

std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

constexpr uint32_t kRecordBytes = 992;
constexpr uint16_t kSignature = 0xFEDC;
constexpr uint8_t kVersion = 11;
constexpr uint32_t kVersionAt = 2;
constexpr uint32_t kUnitIdAt = 7, kUnitIdBytes = 8;     // field 3
constexpr uint32_t kHwConfigAt = 36, kHwConfigBytes = 4;  // field 7's first bytes
constexpr uint32_t kSerialAt = 107, kSerialBytes = 32;  // field 12 from version 4

// Hexadecimal digits, exactly two per byte of out.
bool parse_hex(const std::string &v, uint8_t *out, uint32_t n) {
  if (v.size() != 2 * n) return false;
  for (uint32_t i = 0; i < n; i++) {
    unsigned byte = 0;
    for (uint32_t k = 0; k < 2; k++) {
      const char c = v[2 * i + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      byte = byte << 4 | (unsigned)(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    out[i] = (uint8_t)byte;
  }
  return true;
}

struct Factory {
  std::string serial = "YM0000000001";
  uint8_t hw_config[kHwConfigBytes] = {0, 0, 0, 0};
  uint8_t unit_id[kUnitIdBytes] = {0, 0, 0, 0, 0, 0, 0, 1};
};

// Applies one key; returns why the line was not used ("" when it was).
std::string apply(Factory &f, const std::string &k, const std::string &v) {
  if (k == "serial") {
    if (v.empty() || v.size() > kSerialBytes) return "needs 1..32 printable characters";
    for (char c : v)
      if (!std::isprint(static_cast<unsigned char>(c))) return "needs 1..32 printable characters";
    f.serial = v;
    return "";
  }
  if (k == "hw_config") {
    uint8_t b[kHwConfigBytes];
    if (!parse_hex(v, b, kHwConfigBytes)) return "needs 8 hexadecimal digits";
    std::memcpy(f.hw_config, b, sizeof b);
    return "";
  }
  if (k == "unit_id") {
    uint8_t b[kUnitIdBytes];
    if (!parse_hex(v, b, kUnitIdBytes)) return "needs 16 hexadecimal digits";
    bool any = false;
    for (uint8_t x : b) any |= x != 0;
    if (!any) return "must not be all zero";
    std::memcpy(f.unit_id, b, sizeof b);
    return "";
  }
  return "unknown key";
}

Factory load(const char *state_dir) {
  Factory f;
  board_internal::read_ini(state_dir, "factory.ini",
                           [&f](const std::string &k, const std::string &v) { return apply(f, k, v); });
  return f;
}

}  // namespace

namespace board_internal {

void read_ini(const char *state_dir, const char *file,
              const std::function<std::string(const std::string &, const std::string &)> &apply) {
  if (!state_dir) return;
  const std::string p = std::string(state_dir) + "/" + file;
  std::ifstream in(p);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    const std::string why =
        eq == std::string::npos ? "not a key=value line" : apply(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
    if (!why.empty())
      std::fprintf(stderr, "board: %s:%d: %s (\"%s\"); the default stays\n", p.c_str(), n, why.c_str(),
                   t.substr(0, 80).c_str());
  }
}

uint32_t factory_serial_number(const char *state_dir) {
  const Factory f = load(state_dir);
  size_t at = f.serial.size();
  while (at > 0 && std::isdigit(static_cast<unsigned char>(f.serial[at - 1]))) at--;
  uint32_t n = 0;
  for (size_t i = at; i < f.serial.size(); i++) n = n * 10 + (uint32_t)(f.serial[i] - '0');
  return n;
}

bool write_factory_record(const char *state_dir) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  if (!chip) return false;
  const Factory f = load(state_dir);
  uint8_t rec[kRecordBytes] = {};
  rec[0] = (uint8_t)kSignature;
  rec[1] = (uint8_t)(kSignature >> 8);
  rec[kVersionAt] = kVersion;
  std::memcpy(rec + kUnitIdAt, f.unit_id, kUnitIdBytes);
  std::memcpy(rec + kHwConfigAt, f.hw_config, kHwConfigBytes);
  std::memcpy(rec + kSerialAt, f.serial.data(), f.serial.size());
  if (hw_nand_program_ecc_page(HW_NAND_ICO_BLOCK * chip->pages_per_block, rec, sizeof rec) != 0) {
    std::fprintf(stderr, "board: cannot write the factory record\n");
    return false;
  }
  return true;
}

}  // namespace board_internal
