// The RAM flash's port callbacks (see kd_ram_flash.h).
#include "kd_ram_flash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// Backs the engine's port calls with the vectors of a KdRamFlash, which the calls that take a user
// pointer find through it. Image and backup writes meet in write_block, which checks the range and
// applies an armed cut; reads of both are refused when the flash is dead, the range leaves the
// vector or a torn block is touched. Counters, progress and trace gather in the same struct for a
// test to look at afterwards. KdRamRun fills the device data and starts the engine through
// KD_Update.
KdRamFlash &flash_of(void *user) { return *static_cast<KdRamFlash *>(user); }

bool inside(KdRamFlash &f, const std::vector<uint8_t> &part, uint64_t at, uint64_t n) {
  if (at + n <= part.size()) return true;
  f.bad_accesses++;
  return false;
}

// One block write with the armed cut.
uint32_t write_block(KdRamFlash &f, std::vector<uint8_t> &part, std::set<uint32_t> &torn, uint32_t at,
                     const uint8_t *data) {
  // The dead test comes first, so requests made after a cut do not add to bad_accesses.
  if (f.dead || !inside(f, part, at, f.block_size)) return KD_ERR_PORT;
  uint8_t *blk = part.data() + at;
  torn.erase(at);
  // With cut_at = 2 two writes complete, and the third finds writes == 2 and is cut. The cut write
  // is not counted, so writes stays at 2.
  if (f.cut_at >= 0 && int64_t(f.writes) == f.cut_at) {
    f.dead = true;
    if (f.tear != KdTear::kNone) std::memset(blk, 0xFF, f.block_size);
    if (f.tear == KdTear::kHalf || f.tear == KdTear::kTorn) std::memcpy(blk, data, f.block_size / 2);
    if (f.tear == KdTear::kTorn) torn.insert(at);
    return KD_ERR_PORT;
  }
  f.writes++;
  std::memcpy(blk, data, f.block_size);
  return KD_OK;
}

// Does [at, at + n) touch a block that reads back as a failure?
bool reads_torn(const KdRamFlash &f, const std::set<uint32_t> &torn, uint64_t at, uint64_t n) {
  // With 4096-byte blocks and the block at 4096 torn, reading 200 bytes at 4000 fails, while 96
  // bytes at 4000 end just before it and pass.
  for (uint32_t b : torn)
    if (n && b < at + n && at < uint64_t(b) + f.block_size) return true;
  return false;
}

} // namespace

// dev keeps raw pointers to the flash and into ram, backups and part, so the flash must outlive
// this object, and a copy's dev would still point into the first one.
KdRamRun::KdRamRun(KdRamFlash &flash, uint32_t ram_size, uint32_t backup_sectors, uint32_t op) {
  // Working RAM starts as garbage, as after a reset.
  ram.resize(ram_size);
  std::mt19937 rng(ram_size);
  for (auto &b : ram) b = uint8_t(rng());
  for (uint32_t i = 0; i < backup_sectors; i++) backups.push_back(i * flash.block_size);
  part.name = "apps";
  part.type = KD_PT_FOTA;
  dev.ui32Operation = op;
  dev.pRAM = ram.data();
  dev.ui32RamSize = ram_size;
  dev.ui32NumBackupSectors = backup_sectors;
  dev.pBackupSectors = backups.empty() ? nullptr : backups.data();
  dev.ui32NumPartitions = 1;
  dev.pPartitions = &part;
  dev.bSeparateTarget = 1;
  dev.pbUserData = &flash;
}

uint32_t KdRamRun::run() { return KD_Update(&dev); }

extern "C" {

uint32_t KD_GetDelta(void *user, uint8_t *buffer, uint64_t offset, uint32_t size) {
  KdRamFlash &f = flash_of(user);
  // Reads past the end answer a failure as the update partition would; a
  // truncated delta is outside input, not an engine fault.
  if (f.dead || offset + size > f.delta.size()) return KD_ERR_PORT;
  std::memcpy(buffer, f.delta.data() + offset, size);
  return KD_OK;
}

uint32_t KD_ReadImage(void *user, uint8_t *buffer, uint32_t address, uint32_t size) {
  KdRamFlash &f = flash_of(user);
  if (f.dead || !inside(f, f.image, address, size) || reads_torn(f, f.torn_image, address, size)) return KD_ERR_PORT;
  std::memcpy(buffer, f.image.data() + address, size);
  return KD_OK;
}

uint32_t KD_WriteBlock(void *user, uint32_t address, const uint8_t *buffer) {
  KdRamFlash &f = flash_of(user);
  // An unaligned address is refused before write_block, so it neither uses up an armed cut nor
  // counts in bad_accesses.
  if (address % f.block_size) return KD_ERR_PORT;
  uint32_t r = write_block(f, f.image, f.torn_image, address, buffer);
  if (r == KD_OK) f.image_writes++;
  return r;
}

uint32_t KD_ReadBackupBlock(void *user, uint8_t *buffer, uint32_t offset, uint32_t size) {
  KdRamFlash &f = flash_of(user);
  if (f.dead || !inside(f, f.backup, offset, size) || reads_torn(f, f.torn_backup, offset, size)) return KD_ERR_PORT;
  std::memcpy(buffer, f.backup.data() + offset, size);
  return KD_OK;
}

uint32_t KD_WriteBackupBlock(void *user, uint32_t offset, const uint8_t *buffer) {
  KdRamFlash &f = flash_of(user);
  if (offset % f.block_size) return KD_ERR_PORT;
  uint32_t r = write_block(f, f.backup, f.torn_backup, offset, buffer);
  if (r == KD_OK) f.backup_writes++;
  return r;
}

uint32_t KD_GetBlockSize(void *user) {
  KdRamFlash &f = flash_of(user);
  return f.dead || f.block_size_unknown ? 0 : f.block_size;
}

uint32_t KD_Progress(void *user, uint32_t percent) {
  flash_of(user).progress.push_back(percent);
  return KD_OK;
}

uint32_t KD_Trace(void *user, const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  // Output longer than 511 characters is cut short and still answers KD_OK, because vsnprintf then
  // returns the full length, not a negative number.
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (user) {
    KdRamFlash &f = flash_of(user);
    f.trace += line;
    if (f.trace_to_stderr) std::fputs(line, stderr);
  }
  return n < 0 ? KD_ERR_PORT : KD_OK;
}

uint32_t KD_WatchDog(void) { return KD_OK; }

} // extern "C"
