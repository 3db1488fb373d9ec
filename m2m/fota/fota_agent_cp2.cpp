// The compressed-image agents (types 8 to 14): a configure agent expands the
// modem image its partition holds into RAM of the FOTA pool, runs the delta
// agent on the expanded image through the pool's window, compresses the
// result again and stages it in logical partition 35; an update agent moves
// the staged image into the image's partition, a partly covered block at a
// time through a copy in the last block of "scrub" (progress word D says
// which block is in flight).
//
// Ownership: the areas A, B, C and the block buffer are FOTA-pool regions
// the agent maps and deletes before it returns, whatever the outcome; the
// codec pool "MyPoolClade" lives over area A (expansion) or the front of
// area C (compression) and is deleted with it.
//
// Payloads: the configure header (76 bytes: word 0 the compressed length L
// of the new image, word 2 for variant 1; 28 the size of area A and offset
// of B; 32 the size of B; 68 and 72 the distance to the delta: payload +
// 76 + word 68 + word 72), then the image descriptor, then the delta
// agent's payload. The update header (44 bytes): the move's length and
// destination at words 0/4 (variants 0, 3), 8/12 (1), 16/24 with the
// source at 20 (2); word 40 the size of the block buffer.
#include <cstring>

#include "fota_api.h"
#include "fota_clade.h"
#include "fota_common_priv.h"
#include "fota_cp2.h"
#include "fota_main.h"
#include "rtos/rtos.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kConfigureHeader = 76, kUpdateHeader = 44;
constexpr uint32_t kWindowEnd = YMRA_FOTA_WINDOW_BYTES; // areas end there at most
constexpr uint16_t kStaging = 35, kScrub = YMRA_FOTA_PART_SCRUB;
constexpr uint16_t kProgressIdle = 0xFFFF, kProgressStart = 0xFFFE, kProgressEnd = 0xFFFD;
constexpr uint32_t kEntryPartition = 16, kEntryPayloadOffset = 222;
constexpr uint16_t kWindowId = 20; // 0x80000000 + offset
constexpr uint32_t kCp2Step = 16 * 1024;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

rtos_byte_pool g_clade_pool;
bool g_clade_pool_made = false;

void *pool_take(uint32_t n) {
  void *p = nullptr;
  return g_clade_pool_made && rtos_byte_allocate(&g_clade_pool, &p, n, 0) == RTOS_SUCCESS ? p : nullptr;
}
void pool_give(void *p) {
  if (p) rtos_byte_release(p);
}

int32_t read_partition(void *ctx, uint32_t offset, uint8_t *buf, uint32_t n) {
  const uint16_t id = (uint16_t)(uintptr_t)ctx;
  return ymra_fota_base_partition_data_read(id, offset, buf, n) == 1 ? 0 : -1;
}

// The configure agent's areas, deleted whatever the outcome.
struct Areas {
  fota_region a = nullptr, b = nullptr, c = nullptr;
  ~Areas() {
    clade_pool_release();
    fota_pool_free(a);
    fota_pool_free(b);
    fota_pool_free(c);
  }
};

uint16_t g_image_id = 0; // fota_cp2_partition_select: 0 the variants' own partitions

uint16_t target_of(int variant) { return g_image_id ? g_image_id : variant == 2 ? 31 : variant == 3 ? 30 : 16; }

int32_t progress_d_get(uint16_t *out) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return 0;
  *out = r.word_d;
  return 1;
}
int32_t progress_d_set(uint16_t v) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return 0;
  r.word_d = v;
  return ymra_fota_state_record_write(&r);
}

bool read_descriptor(uint32_t payload_offset, uint8_t *out, uint32_t n) {
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, payload_offset + kConfigureHeader, out, n) == 1;
}

uint32_t clade_desc_bytes(int mode) { return 4 * (mode == 0 ? FOTA_CLADE_DESC_WORDS_0 : FOTA_CLADE_DESC_WORDS_3); }

// The bytes the expanded image takes, from the descriptor (all ones when it
// cannot be read).
uint64_t expanded_bytes(uint32_t payload_offset, int variant) {
  uint8_t words[FOTA_CP2_DESC_BYTES > 4 * FOTA_CLADE_DESC_WORDS_0 ? FOTA_CP2_DESC_BYTES : 4 * FOTA_CLADE_DESC_WORDS_0];
  if (variant == 1) {
    fota_cp2_desc d;
    if (!read_descriptor(payload_offset, words, FOTA_CP2_DESC_BYTES)) return ~0ull;
    fota_cp2_desc_read(words, &d);
    return d.image_length;
  }
  const int mode = variant == 0 ? 0 : 1;
  fota_clade_desc d;
  if (!read_descriptor(payload_offset, words, clade_desc_bytes(mode))) return ~0ull;
  fota_clade_desc_read(words, mode, &d);
  return uint64_t(d.head_length) + d.high_length + d.low_length;
}

}  // namespace

extern "C" {

void fota_cp2_partition_select(uint16_t id) { g_image_id = id; }

int clade_pool_create(uintptr_t address, uint32_t size) {
  clade_pool_release();
  if (!address || size == 0) return -1;
  if (rtos_byte_pool_create(&g_clade_pool, "MyPoolClade", reinterpret_cast<void *>(address), size) != RTOS_SUCCESS)
    return -1;
  g_clade_pool_made = true;
  return 0;
}

int clade_pool_release(void) {
  if (!g_clade_pool_made) return 0;
  g_clade_pool_made = false;
  return rtos_byte_pool_delete(&g_clade_pool) == RTOS_SUCCESS ? 0 : -1;
}

int32_t clade_expand(uint32_t payload_offset, uint8_t *output, uint16_t partition, int mode) {
  if (!output) return -1;
  uint8_t words[4 * FOTA_CLADE_DESC_WORDS_0];
  if (!read_descriptor(payload_offset, words, clade_desc_bytes(mode))) return -2;
  fota_clade_desc d;
  fota_clade_desc_read(words, mode, &d);
  const uint64_t work_size = 8192ull + d.exc1_length + d.exc2a_length + d.exc2b_length;
  if (work_size > 0xFFFFFFFFull) return -3;
  auto *work = static_cast<uint8_t *>(pool_take((uint32_t)work_size));
  if (!work) return -3;
  int32_t rc = fota_clade_expand(read_partition, (void *)(uintptr_t)partition, &d, output, work, (uint32_t)work_size);
  pool_give(work);
  return rc == 0 ? 0 : rc < -13 ? -13 : rc > -4 ? rc - 4 : rc; // -4 to -13: reads and decoding
}

int32_t clade_compress(uint32_t payload_offset, const uint8_t *image, uint8_t *output, uint32_t length, int mode) {
  if (!image || !output) return -1;
  uint8_t words[4 * FOTA_CLADE_DESC_WORDS_0];
  if (!read_descriptor(payload_offset, words, clade_desc_bytes(mode))) return -2;
  fota_clade_desc d;
  fota_clade_desc_read(words, mode, &d);
  auto *work = static_cast<uint8_t *>(pool_take(FOTA_CLADE_CODER_WORK));
  if (!work) return -3;
  uint32_t produced = 0;
  std::memset(output, 0, length);
  int32_t rc = fota_clade_compress(image, &d, output, length, &produced, work);
  pool_give(work);
  if (rc != 0) return rc;
  return produced == length ? 0 : -4; // the package's length is the coder's
}

int32_t cp2_expand(uint32_t payload_offset, uint8_t *output) {
  uint8_t desc[FOTA_CP2_DESC_BYTES];
  if (!read_descriptor(payload_offset, desc, sizeof desc)) return -1;
  if (!output) return -2;
  fota_cp2_desc d;
  fota_cp2_desc_read(desc, &d);
  const uint32_t total = d.meta_offset + d.meta_length;
  if (d.image_length == 0 || d.meta_offset < d.data_offset || total < d.meta_offset) return -3;
  auto *in = static_cast<uint8_t *>(pool_take(total));
  if (!in) return -4;
  int32_t rc = ymra_fota_base_partition_data_read(target_of(1), 0, in, total) == 1 ? 0 : -5;
  const uint32_t blocks = d.image_length / FOTA_CP2_BLOCK, step = kCp2Step / FOTA_CP2_BLOCK;
  for (uint32_t b = 0; rc == 0 && b < blocks; b += step) {
    uint32_t n = blocks - b < step ? blocks - b : step;
    if (fota_cp2_expand(in, total, &d, b, n, output + b * FOTA_CP2_BLOCK) != 0) rc = -6;
  }
  pool_give(in);
  return rc;
}

int32_t cp2_compress(uint32_t payload_offset, const uint8_t *image, uint8_t *output, uint32_t length) {
  uint8_t desc[FOTA_CP2_DESC_BYTES];
  if (!read_descriptor(payload_offset, desc, sizeof desc)) return -1;
  if (!image || !output) return -2;
  fota_cp2_desc d;
  fota_cp2_desc_read(desc, &d);
  uint32_t produced = 0;
  if (fota_cp2_compress(image, &d, output, length, &produced) != 0) return -3;
  return produced == length ? 0 : -7;
}

int32_t fota_cp2_write_image(uint32_t length, const uint8_t *data, uint8_t *block_buffer) {
  if (!data) return -1;
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(kStaging, &block, &size) || length > size) return -2;
  uint32_t at = 0;
  for (; at + block <= length; at += block)
    if (ymra_fota_base_partition_block_write(kStaging, at, data + at) != 1) return -3;
  if (at < length) {
    if (!block_buffer) return -4;
    std::memset(block_buffer, 0, block);
    std::memcpy(block_buffer, data + at, length - at);
    if (ymra_fota_base_partition_block_write(kStaging, at, block_buffer) != 1) return -4;
  }
  return 0;
}

int32_t fota_cp2_move(uint32_t src, uint32_t dst, uint32_t length, uint8_t *buf, int variant) {
  const uint16_t target = target_of(variant);
  uint32_t block = 0, size = 0, sblock = 0, ssize = 0, tsize = 0;
  if (!ymra_fota_base_partition_info_get(kStaging, &sblock, &ssize)) return -2;
  if (!ymra_fota_base_partition_info_get(kScrub, &block, &size)) return -3;
  if (!ymra_fota_base_partition_info_get(target, &block, &tsize) || !buf) return -3;
  if (uint64_t(src) + length > ssize || uint64_t(dst) + length > tsize) return -2;
  const uint32_t save_at = size - block; // the last block of "scrub"
  uint16_t word = 0;
  if (!progress_d_get(&word)) return -4;
  if (word == kProgressStart || word == kProgressEnd) {
    // A reset while a partly covered block was in flight: its old bytes
    // go back first; the move then runs again from the start.
    const uint32_t first = dst - dst % block, last = (dst + length - 1) - (dst + length - 1) % block;
    const uint32_t at = word == kProgressStart ? first : last;
    if (!ymra_fota_base_partition_data_read(kScrub, save_at, buf, block) ||
        !ymra_fota_base_partition_block_write(target, at, buf) || !progress_d_set(kProgressIdle))
      return -4;
  }
  for (uint32_t done = 0; done < length;) {
    const uint32_t at = dst + done, base = at - at % block, within = at - base;
    const uint32_t n = block - within < length - done ? block - within : length - done;
    if (within == 0 && n == block) {
      if (!ymra_fota_base_partition_data_read(kStaging, src + done, buf, block) ||
          !ymra_fota_base_partition_block_write(target, base, buf))
        return -3;
    } else {
      const uint16_t mark = done == 0 ? kProgressStart : kProgressEnd;
      if (!ymra_fota_base_partition_data_read(target, base, buf, block) ||
          !ymra_fota_base_partition_block_write(kScrub, save_at, buf) || !progress_d_set(mark) ||
          !ymra_fota_base_partition_data_read(kStaging, src + done, buf + within, n) ||
          !ymra_fota_base_partition_block_write(target, base, buf) || !progress_d_set(kProgressIdle))
        return -3;
    }
    done += n;
  }
  return 0;
}

int fota_agent_cp2_configure(uint8_t *entry, int variant) {
  ymra_fota_printf(0, 0, "Starting agent clade configure %d", variant);
  const uint32_t payload = le32(entry + kEntryPayloadOffset);
  uint8_t h[kConfigureHeader];
  if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, payload, h, sizeof h)) return -1;
  const uint32_t length = le32(h + (variant == 1 ? 8 : 0)), size_a = le32(h + 28);
  uint32_t size_b = le32(h + 32);
  Areas areas;
  void *a = nullptr, *b = nullptr, *c = nullptr;
  // Area A is worked in whole (codec pool, the delta's RAM, area C): one
  // the window would cut is refused.
  if (size_a > kWindowEnd || fota_pool_map(&areas.a, 0, 0, size_a, &a) != 0) return -2;
  if (clade_pool_create(reinterpret_cast<uintptr_t>(a), size_a) != 0) return -3;
  if (uint64_t(size_a) + size_b > kWindowEnd) size_b = size_a < kWindowEnd ? kWindowEnd - size_a : 0;
  if (fota_pool_map(&areas.b, 0, size_a, size_b, &b) != 0) return -4;
  auto *image = static_cast<uint8_t *>(b);
  if (expanded_bytes(payload, variant) > size_b) return -5; // the descriptor's image does not fit area B
  int32_t rc = variant == 1 ? cp2_expand(payload, image) : clade_expand(payload, image, target_of(variant), variant == 0 ? 0 : 1);
  if (rc != 0) return -5;
  clade_pool_release();
  fota_pool_free(areas.a);
  areas.a = nullptr;
  // The delta agent on the expanded image: its entry names the pool's
  // window, and the image starts at area B's offset in it.
  uint8_t delta_entry[256];
  std::memcpy(delta_entry, entry, sizeof delta_entry);
  put_le32(delta_entry + kEntryPayloadOffset, payload + kConfigureHeader + le32(h + 68) + le32(h + 72));
  delta_entry[kEntryPartition] = (uint8_t)kWindowId;
  delta_entry[kEntryPartition + 1] = 0;
  fota_delta_image_base_set(size_a);
  rc = fota_agent_delta(delta_entry);
  fota_delta_image_base_set(0);
  if (rc != 0) return -6;
  if (length == 0 || length > size_a) return -7;
  if (fota_pool_map(&areas.c, 0, 0, size_a, &c) != 0) return -7;
  if (clade_pool_create(reinterpret_cast<uintptr_t>(c), size_a - length) != 0) return -8;
  uint8_t *out = static_cast<uint8_t *>(c) + size_a - length;
  rc = variant == 1 ? cp2_compress(payload, image, out, length) : clade_compress(payload, image, out, length, variant == 0 ? 0 : 1);
  if (rc != 0) return -9;
  clade_pool_release();
  fota_pool_free(areas.b);
  areas.b = nullptr;
  // The last partial block goes through a buffer at the front of area C.
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(kStaging, &block, &size) || size_a - length < block) return -10;
  if (fota_cp2_write_image(length, out, static_cast<uint8_t *>(c)) != 0) return -10;
  return 0;
}

int fota_agent_cp2_update(uint8_t *entry, int variant) {
  ymra_fota_printf(0, 0, "Starting agent compressor2 update, type %d", variant);
  const uint32_t payload = le32(entry + kEntryPayloadOffset);
  uint8_t h[kUpdateHeader];
  if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, payload, h, sizeof h)) return -1;
  fota_region region = nullptr;
  void *buf = nullptr;
  if (fota_pool_map(&region, 0, 0, le32(h + 40), &buf) != 0) return -2;
  int rc = 0;
  uint32_t len = 0, dst = 0, src = 0;
  switch (variant) {
    case 0:
    case 3: len = le32(h), dst = le32(h + 4); break;
    case 1: len = le32(h + 8), dst = le32(h + 12); break;
    case 2: len = le32(h + 16), dst = le32(h + 24), src = le32(h + 20); break;
    default: rc = -3;
  }
  uint32_t block = 0, size = 0;
  if (rc == 0 && (!ymra_fota_base_partition_info_get(target_of(variant), &block, &size) || le32(h + 40) < block))
    rc = -2;
  if (rc == 0 && len && fota_cp2_move(src, dst, len, static_cast<uint8_t *>(buf), variant) != 0) rc = -4;
  fota_pool_free(region);
  return rc;
}

}  // extern "C"
