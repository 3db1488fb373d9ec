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
  // The compressed image of the section being updated (null: a plain one).
  struct CompressedImage *comp = nullptr;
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
// Checks sector k's bytes in flash form (`buf`, one sector) against its new
// signature and writes them up to the end of the new image.
uint32_t write_sector(const Section &sec, const Plan &p, uint32_t k, const uint8_t *buf);

// Compressed images (flags bits 0-4 non-zero, kd_compressed.cpp). The delta
// works on the decoded ("virtual") image; in flash, decoded sector k is one
// block whose encoded bytes lie at the start of image sector k, the rest of
// the sector erased. Signatures cover the flash bytes.
struct CodecOps;
struct ImageDescriptor {
  const CodecOps *ops = nullptr; // installed by KD_SelectCompression
  bool encodes = false;          // the type has encoding operations
  uint16_t param = 0;            // encoder parameter word: level bits 8-11, zlib-wrapped bit 12
  uint8_t compression = 0;       // what the decoder is opened with
  uint32_t nsectors = 0;
  uint32_t *sector_enc = nullptr; // per sector: encoded bytes, kSectorStored when stored as it is
};
constexpr uint32_t kSectorStored = 1u << 31;
// Installs the operations of a compression type into `descriptor` (null:
// only checks the type); `whole_block` tells whether the type keeps whole
// blocks (region starts rounded up to 4).
uint32_t KD_SelectCompression(uint32_t type, bool *whole_block, ImageDescriptor *descriptor);
// Pass 0: builds the section's plan and reads its image descriptors (the
// caller then finds the resume step as for any section). Pass 1: runs the
// update from step `status`.
uint32_t KD_UpdateCompressedSection(const Section &sec, uint32_t index, uint32_t type, uint32_t pass, uint32_t status,
                                    Plan *plan);
// Decoded bytes [off, off + n) of the old image.
uint32_t compressed_read_old(const Section &sec, uint32_t off, uint8_t *dst, uint32_t n);
// Encodes new sector k (decoded in g_run.sector) and writes it.
uint32_t compressed_write_sector(const Section &sec, const Plan &p, uint32_t k);

} // namespace kd
