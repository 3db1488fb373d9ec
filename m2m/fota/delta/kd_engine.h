// Internals shared by the engine's files: the run context, the arena, the
// signature, delta reads and the header records.
//
// Ownership: everything lives in single static records (one run at a time,
// in the update agent's task). Memory comes from the caller's RAM through
// the arena only; callers take marks and roll back in stack order, so a
// pointer handed out stays valid until an end is rolled back past it.
#pragma once

#include "kd_delta.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace kd {

constexpr uint32_t kProtocolVersion = 0x106101;
constexpr uint32_t kScoutVersion = 0x104000;
constexpr const char *kVersionText = "10.6.2.1";
constexpr uint32_t kMaxBufferSectors = 10000;
constexpr uint32_t kMaxExcludes = 0x1000000 / 12; // a section's excluded ranges fit the 16 MiB list limit
constexpr uint32_t kFullCheckRam = 0x10100; // RAM test and delta signature from here up
constexpr uint32_t kComponentHeaderBytes = 48;
constexpr uint32_t kImageHeaderBytes = 100;
constexpr uint32_t kSectionHeaderBytes = 116;

// Flags word (header word 4).
namespace flag {
constexpr uint32_t kCompressionMask = 0x1F;
constexpr uint32_t kSections = 1u << 6;
constexpr uint32_t kMarker = 1u << 7;
constexpr uint32_t kNoTargetWrite = 1u << 9;
constexpr uint32_t kNoBackupWrite = 1u << 10;
constexpr uint32_t kNoProgress = 1u << 11;
constexpr uint32_t kSkipVerify = 1u << 12; // ignored: the source is always verified
constexpr uint32_t kVerbose = 1u << 13;
constexpr uint32_t kLogDeltaSig = 1u << 14;
constexpr uint32_t kLogSectorSig = 1u << 15;
constexpr uint32_t kLogDeltaReads = 1u << 16;
constexpr uint32_t kLogImageReads = 1u << 17;
constexpr uint32_t kLogBackupReads = 1u << 18;
constexpr uint32_t kLogTargetWrites = 1u << 19;
constexpr uint32_t kLogBackupWrites = 1u << 20;
constexpr uint32_t kLogAllocator = 1u << 23;
constexpr uint32_t kReadBackBackup = 1u << 25;
constexpr uint32_t kStreamPositions = 1u << 27;
constexpr uint32_t kVerifyUnchanged = 1u << 28;
constexpr uint32_t kInPlaceFailSafe = 1u << 29;
constexpr uint32_t kLittleEndian = 1u << 31;
constexpr uint32_t kKeptMask = 0x07FFFF00; // bits 8 to 26 survive between headers
} // namespace flag

// Run-type flags (header word 5).
namespace runtype {
constexpr uint32_t kReverse = 1u << 0;
constexpr uint32_t kFs = 1u << 7;
constexpr uint32_t kPartitionList = 1u << 8;
constexpr uint32_t kMultiFs = 1u << 9;
constexpr uint32_t kWatchdog1 = 1u << 10;
constexpr uint32_t kWatchdog2 = 1u << 11;
constexpr uint32_t kWatchdog3 = 1u << 12;
constexpr uint32_t kDirect = 1u << 17;
constexpr uint32_t kSectorOffsets = 1u << 18;
constexpr uint32_t kFsImage = 1u << 19;
constexpr uint32_t kRelocTables = 1u << 20; // relocation tables close stream 3
constexpr uint32_t kKeptMask = 0x06001F00;  // bits 8 to 12, 25, 26
} // namespace runtype

// The parsed 116-byte section header (100-byte image header + extension).
struct ImageHeader {
  uint32_t w[25];
  uint32_t extOldSize, extNewSize, extOldSig, extNewSig;
  uint32_t length; // bytes the header took in the delta (100, 116 or 28)

  uint32_t delta_sig() const { return w[0]; }
  uint64_t delta_size() const { return (uint64_t(w[6]) << 32) | w[1]; }
  uint32_t ver() const { return w[2]; }
  uint32_t scout_ver() const { return w[3]; }
  uint32_t flags() const { return w[4]; }
  uint32_t runtype_flags() const { return w[5]; }
  uint32_t buffers() const { return w[9]; }
  uint32_t sector_size() const { return w[10]; }
  uint32_t ram_size() const { return w[11]; }
  uint32_t excludes() const { return w[12]; }
  uint32_t frags() const { return w[13]; }
  uint32_t inner_buffers() const { return w[14]; }
  uint32_t old_offset() const { return w[15]; }
  uint32_t new_offset() const { return w[16]; }
  uint32_t old_size() const { return w[17]; }
  uint32_t new_size() const { return w[18]; }
  uint32_t page_size() const { return w[19]; }
};

// The delta-read function of the context: offsets relative to the delta
// position.
using DeltaRead = uint32_t (*)(uint8_t *buffer, uint64_t offset, uint32_t size);

struct Arena {
  uintptr_t base = 0, top = 0, low = 0, high = 0;
  uint32_t created = 0;
};

struct Progress {
  uint64_t total_new = 0;    // new bytes of the component
  uint64_t bytes_written = 0;
  uint32_t plan_sectors = 0; // positions of the current section's order
  uint32_t steps_done = 0;
  uint32_t section_new = 0;
  uint32_t verified = 0, to_verify = 0;
  uint32_t components = 1, components_done = 0;
  uint32_t deltas = 1, deltas_done = 0;
  uint32_t last_percent = 0;
  bool reported = false;
};

struct Context {
  uint32_t last_error = 0;
  uint32_t sticky = 0; // first delta-read failure; later reads return it
  void *user = nullptr;
  uint64_t delta_pos = 0;
  uint32_t flags = 0, runtype = 0;
  uint32_t operation = 0;
  DeltaRead read = nullptr;
  int8_t stream_mode = 0;
  Progress progress;
};

extern Context g_ctx;
extern Arena g_arena;

// The temporary directory of the update of several file-system partitions
// (KD_SetFsTempPath: the path followed by "/a"); empty until set. That
// update is not built, so nothing reads it (one partition's update takes
// KD_DeviceData::pTempPath).
constexpr size_t kMaxPath = 256;
extern char g_fs_temp_path[kMaxPath + 3];
// The temporary directory of the file-system update, kept whole or refused.
uint32_t fs_set_temp_path(const char *dir);

// Keeps the first error of the run; returns `code`.
uint32_t fail(uint32_t code);
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Arena (two ends, stack order).
void mal_create(uint8_t *base, uint32_t size);
// Sizes are 64-bit so that a product of counts read from a delta cannot
// wrap into a small request; one the arena cannot hold is refused.
void *mal_allocate(uint64_t n);
void *mal_allocate_from_end(uint64_t n);
void *mal_allocate_list(uint64_t n);
void mal_free_all();
void mal_free_to_start();
void mal_free_to_finish();
void mal_free_start(void *mark);
int mal_set_free_start(void *mark);
void mal_set_free_finish(void *mark);
uint32_t mal_free_bytes();

// CRC-32 (IEEE) continued across calls; start with 0. CRC-32C while selected.
uint32_t signature(uint32_t crc, const uint8_t *data, size_t n);
void signature_select_crc32c(bool on);

// Delta reads relative to the current delta position.
uint32_t KD_ReadDeltaFile(uint8_t *buffer, uint64_t offset, uint32_t size);
uint32_t KD_ReadDeltaAt(uint8_t *buffer, uint64_t offset, uint32_t size);
// One u32 at an absolute delta offset, through the delta port.
uint32_t KD_ReadDeltaU32(void *user, uint32_t *value, uint64_t offset);

inline uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t get_u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t align8(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

// Headers (kd_format.cpp).
uint32_t KD_ReadComponentHeader(uint32_t header[12], uint64_t offset);
bool KD_ParseImageHeader(const uint8_t *bytes, uint32_t available, ImageHeader *out);
uint32_t read_image_header(uint64_t offset, ImageHeader *out, bool with_extension);
uint32_t KD_CheckComponent(const uint32_t header[12], bool full_check, uint32_t operation);

// Progress (kd_frame.cpp).
void KD_ReportProgress(uint32_t percent);
void update_progress();
uint32_t watchdog();

// The image update of one image component at the delta position (kd_image.cpp).
uint32_t KD_UpdateImage(void *user, uint32_t start_address, uint8_t *ram, uint32_t ram_size,
                      const uint32_t *backup_sectors, uint32_t num_backup_sectors, uint32_t operation);

} // namespace kd
