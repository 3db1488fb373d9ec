// The calibration partition "ico" as production leaves it, laid by the
// board when its working area is blank: the factory record (version 11,
// signature 0xFEDC, with the serial number and the hardware bytes from
// "<state>/factory.ini"), then the calibration settings record, the slots
// record with five cleared slots and the empty large item. A state folder
// of the board's part made before "ico" moved behind "pevo_paging" keeps
// its factory record in the block "ico" had then (HW_NAND_ICO_BLOCK): that
// record is taken over, so the module keeps its serial number and hardware
// bytes.
//
// Blank means the first page of every block of the working area reads
// erased. The update's calibration agents rewrite those blocks one by one
// from their backup copy; a power cut between the erase of the first block
// and its program leaves the others written, and the agent, not the board,
// puts that block back.
//
// "<state>/factory.ini" holds "key=value" lines ('#' starts a comment,
// blanks around key and value are ignored):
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
#include <vector>

#include "board_internal.h"
#include "hw/nand.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

constexpr uint32_t kRecordBytes = 992;
// The calibration layout after the record (the update's calibration items).
constexpr uint32_t kWorkingBytes = 0x40200;
constexpr uint32_t kSettingsAt = 992, kSlotsAt = 1024, kSlotBytes = 0x7800, kSlots = 5;
constexpr uint32_t kSettingsMagic = 0xDEADBEEF, kSlotsMagic = 0xBACCBEEF;
constexpr uint32_t kSlotHeadBytes = 12;  // a slot's mark, length and third word
constexpr uint32_t kLargeAt = 0x40000, kLargeMagic = 0xCEF5BEEF;  // the large item's magic and length
constexpr uint32_t kLaidBytes = kLargeAt + 8;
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

bool lay_calibration(const char *state_dir) {
  const hw_nand_chip *chip = hw_nand_chip_info();
  if (!chip) return false;
  uint8_t table[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t tlen = hw_nand_boot_ptable(table, sizeof table, 0);
  uint32_t first = 0, blocks = 0;
  if (hw_nand_partition_find(table, tlen, "ico", &first, &blocks) != 0) return false;
  const uint32_t block = chip->page_size * chip->pages_per_block;
  const uint32_t working = (kWorkingBytes + block - 1) / block;
  std::vector<uint8_t> page(chip->page_size);
  for (uint32_t b = 0; b < working && b < blocks; b++) {
    if (hw_nand_partition_read(table, tlen, "ico", (uint64_t)b * block, page.data(), (uint32_t)page.size()) != 0)
      return false;  // a block the driver cannot read: left for the firmware to report
    for (uint8_t x : page)
      if (x != HW_NAND_ERASED) return true;
  }
  std::vector<uint8_t> laid(kLaidBytes, HW_NAND_ERASED);
  uint8_t *rec = laid.data();
  const bool moved = first != HW_NAND_ICO_BLOCK;
  if (!moved || hw_nand_read_ecc_page(HW_NAND_ICO_BLOCK * chip->pages_per_block, rec, kRecordBytes) != 0 ||
      (rec[0] | rec[1] << 8) != kSignature) {
    const Factory f = load(state_dir);
    std::memset(rec, 0, kRecordBytes);
    rec[0] = (uint8_t)kSignature;
    rec[1] = (uint8_t)(kSignature >> 8);
    rec[kVersionAt] = kVersion;
    std::memcpy(rec + kUnitIdAt, f.unit_id, kUnitIdBytes);
    std::memcpy(rec + kHwConfigAt, f.hw_config, kHwConfigBytes);
    std::memcpy(rec + kSerialAt, f.serial.data(), f.serial.size());
  }
  // Settings: the magic, a sequence word that is set, the two slot
  // selectors and the flag cleared; the slots: the magic, a set word and
  // each slot's mark, length and third word cleared (its data left erased).
  std::memset(rec + kSettingsAt, 0, kSlotsAt - kSettingsAt);
  put32(rec + kSettingsAt, kSettingsMagic);
  put32(rec + kSettingsAt + 4, 1);
  put32(rec + kSlotsAt, kSlotsMagic);
  put32(rec + kSlotsAt + 4, 1);
  for (uint32_t s = 0; s < kSlots; s++) std::memset(rec + kSlotsAt + 8 + s * kSlotBytes, 0, kSlotHeadBytes);
  put32(rec + kLargeAt, kLargeMagic);
  put32(rec + kLargeAt + 4, 0);
  if (hw_nand_partition_program(table, tlen, "ico", 0, laid.data(), (uint32_t)laid.size()) != 0) {
    std::fprintf(stderr, "board: cannot write the calibration partition\n");
    return false;
  }
  return true;
}

}  // namespace board_internal
