// The image update's run record and what its two files share:
// kd_image.cpp (set-up, the sections, pass 0 and the resume step, the final
// wipe) and kd_sector.cpp (the buffers, the sector writes and pass 1).
//
// Buffers of a section: plan buffer b < sec_B is backup sector b (its block
// addresses in `table`), b >= sec_B is internal buffer sector b - sec_B of
// the section's own list, a sector of the image outside every new image.
// The last plan buffer carries the "KDLT" marker when the delta asks for it.
#pragma once

#include "kd_plan.h"

#include <algorithm>

namespace kd {

constexpr uint32_t kNone = 0xFFFFFFFF;

struct ImageRun {
  void *user = nullptr;
  uint32_t start_address = 0;
  uint32_t bs = 0, bps = 0; // block size, blocks per sector
  uint32_t op = 0;
  bool writing = false, check_target = false;
  uint32_t B = 0, I = 0; // of the component
  const uint32_t *backups = nullptr;
  uint32_t nbackups = 0;
  uint32_t *table = nullptr; // block addresses of the B backup buffers
  uint32_t nsections = 1;
  uint32_t marker_section = 0;
  bool marker_found = false;
  uint32_t half_written = kNone; // absolute sector index
  bool first_write = true;
  uint8_t *ram_copy = nullptr; // all buffers of the section, or null
  uint8_t *lost = nullptr;     // per buffer of the RAM copy: 1 while it holds nothing (it did not read back)
  uint8_t *sector = nullptr;   // the sector being computed
  uint8_t *scratch = nullptr;  // reads for signatures, piece staging
  uint32_t ss = 0;
  // Buffers of the section being worked on.
  uint32_t sec_B = 0, sec_I = 0, sec_start = 0;
  const uint16_t *sec_inner = nullptr;
};
extern ImageRun g_run;

inline bool marker_on() { return (g_ctx.flags & flag::kMarker) != 0; }
inline uint32_t image_address(const Section &sec, uint32_t off) { return sec.start_sector * sec.ss + off; }
// Bytes of sector k inside an image of `size` bytes.
inline uint32_t sector_len(uint32_t k, uint32_t size) {
  uint64_t s = uint64_t(k) * g_run.ss;
  return s >= size ? 0 : uint32_t(std::min<uint64_t>(g_run.ss, size - s));
}

uint32_t read_image(const Section &sec, uint32_t off, uint8_t *dst, uint32_t n, const char *which);
// Continues a signature over bytes lying at section offset `a` of the old
// or new image, leaving out the excluded ranges.
uint32_t signature_excluding(uint32_t crc, const Section &sec, const uint8_t *data, uint32_t n, uint32_t a,
                             bool is_new);

void use_section_buffers(const Section &sec);
uint32_t read_backup(uint32_t b, uint32_t off, uint8_t *dst, uint32_t n);
uint32_t write_backup(uint32_t b, uint8_t *data, uint32_t length, uint32_t section);
// The marker in the last 6 bytes of a buffer: the section being updated
// when that buffer was last written.
bool find_marker(uint32_t *section);

// Pass 1 of one section, from step t.
uint32_t update_section(const Section &sec, Plan &p, uint32_t t, uint32_t section);

} // namespace kd
