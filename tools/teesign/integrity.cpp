// The integrity record of Farrow's image, filled after linking: the range is
// what the loader maps unchanged (the read-only segments from the ELF header
// on, whose file offsets equal their addresses), the value its HMAC-SHA-256
// under the library's integrity key (farrow_integrity.h).
#include "integrity.h"

#include <cstring>

#include "farrow_integrity.h"
#include "secure/secure_auth.h"

namespace {

// Little-endian read of n octets, at most 8, from the last down: 34 12 gives 0x1234. It checks no
// bounds, so callers must have done so.
uint64_t rd(const std::vector<uint8_t> &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + (size_t)i];
  return v;
}

void wr32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

constexpr uint32_t kPtLoad = 1, kPfWrite = 2;

}  // namespace

int teesign_write_integrity(std::vector<uint8_t> &elf, std::string *why) {
  const char *marker = FARROW_INTEGRITY_MARKER;
  size_t record = std::string::npos;
  // The bound keeps a whole record inside the object, so the writes at the end need no check of
  // their own. Every offset is tried, aligned or not.
  for (size_t i = 0; i + sizeof(FarrowIntegrityRecord) <= elf.size(); i++)
    if (memcmp(&elf[i], marker, FARROW_INTEGRITY_MARKER_BYTES) == 0) {
      if (record != std::string::npos) return *why = "two integrity records", -1;
      record = i;
    }
  // Comes before the ELF checks, so an object without a record returns 1 whatever its format.
  if (record == std::string::npos) return 1;
  // ELF64, little-endian: the program headers.
  if (elf.size() < 64 || memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 2 || elf[5] != 1)
    return *why = "not a little-endian ELF64 object", -1;
  const uint64_t phoff = rd(elf, 32, 8), phentsize = rd(elf, 54, 2), phnum = rd(elf, 56, 2);
  // The loop reads up to octet 40 of each header, within the 56 required here. Testing phoff first
  // keeps the subtraction from wrapping.
  if (phentsize < 56 || phoff > elf.size() || phnum * phentsize > elf.size() - phoff)
    return *why = "program headers outside the file", -1;
  uint64_t covered_end = 0;
  bool first = true;
  for (uint64_t i = 0; i < phnum; i++) {
    const size_t h = (size_t)(phoff + i * phentsize);
    if (rd(elf, h, 4) != kPtLoad) continue;
    const uint64_t flags = rd(elf, h + 4, 4), offset = rd(elf, h + 8, 8), vaddr = rd(elf, h + 16, 8),
                   filesz = rd(elf, h + 32, 8);
    if (flags & kPfWrite) break;
    // With offset equal to address and the first segment at 0, file octets and mapped octets line
    // up, so one range describes both.
    if (offset != vaddr || (first && offset != 0) || offset + filesz > elf.size())
      return *why = "a read-only segment not mapped at its file offset", -1;
    first = false;
    covered_end = offset + filesz;
  }
  // The record must lie past the range, or storing the value would change the octets it was
  // computed over. The end must also fit wr32's 32 bits.
  if (covered_end == 0 || covered_end > record || covered_end > 0xFFFFFFFFu)
    return *why = "no read-only range ahead of the integrity record", -1;
  wr32(elf, record + FARROW_INTEGRITY_OFF_COVERED_START, 0);
  wr32(elf, record + FARROW_INTEGRITY_OFF_COVERED_END, (uint32_t)covered_end);
  // Counted from the record's start, whereas the covered range counts from the image's start.
  wr32(elf, record + FARROW_INTEGRITY_OFF_VALUE_START, FARROW_INTEGRITY_OFF_VALUE);
  wr32(elf, record + FARROW_INTEGRITY_OFF_VALUE_END, FARROW_INTEGRITY_OFF_VALUE + FARROW_INTEGRITY_VALUE_BYTES);
  secure_auth_hmac(kFarrowIntegrityKey, sizeof kFarrowIntegrityKey, elf.data(), (size_t)covered_end, nullptr, 0,
                   &elf[record + FARROW_INTEGRITY_OFF_VALUE]);
  return 0;
}
