// The engine frame: the entry points, the RAM scan, the walk over the
// delta's components and their dispatch, progress and the version identity.
#include "kd_engine.h"
#include "kd_fileport.h"
#include "kd_fs.h"
#include "kd_stream.h"

#include <algorithm>

namespace kd {

namespace {

bool is_partition_list(const uint32_t h[12]) { return h[5] & runtype::kPartitionList; }
bool is_fs(const uint32_t h[12]) { return h[5] & runtype::kFs; }
uint64_t component_size(const uint32_t h[12]) { return (uint64_t(h[6]) << 32) | h[1]; }

// The source and target directories of a file-system partition: its mount
// path joined with its source and target sub-paths.
uint32_t join_path(char out[kFsPathBytes], const char *mount, const char *sub) {
  if (!mount) mount = "";
  if (!sub) sub = "";
  size_t m = std::strlen(mount), n = std::strlen(sub);
  bool sep = m && mount[m - 1] != '/' && n && sub[0] != '/';
  if (m && mount[m - 1] == '/' && n && sub[0] == '/') sub++, n--;
  if (m + n + 2 > kFsPathBytes) return fail(KD_ERR_PARAM);
  std::memcpy(out, mount, m);
  if (sep) out[m++] = '/';
  std::memcpy(out + m, sub, n + 1);
  return KD_OK;
}

uint32_t fs_directories(const KD_DeviceData *dev, char src[kFsPathBytes], char tgt[kFsPathBytes]) {
  const KD_PartitionEntry *p = dev->ui32NumPartitions && dev->pPartitions ? &dev->pPartitions[0] : nullptr;
  uint32_t r = join_path(src, p ? p->pMountPath : nullptr, p ? p->pSourcePath : nullptr);
  return r == KD_OK ? join_path(tgt, p ? p->pMountPath : nullptr, p ? p->pTargetPath : nullptr) : r;
}

uint32_t unsupported_partition(const char *type) {
  trace("Sylvane: Error - Partition type %s not supported\n", type);
  return fail(KD_ERR_PARTITION_TYPE);
}

void dump_image_header(const ImageHeader &h) {
  static constexpr struct {
    const char *name;
    int word; // -1..-? not used
    bool hex;
  } kFields[] = {{"delta_sig", 0, true},   {"delta_size", 1, false},   {"ver", 2, true},
                 {"scout_ver", 3, true},   {"flags", 4, true},         {"runtype_flags", 5, true},
                 {"delta_sizeH", 6, false}, {"dwNumOfBufferSectors", 9, false}, {"dwNumOfExcludes", 12, false},
                 {"dwNumOfFrags", 13, false}, {"dwNumOfInnrBufferSectors", 14, false}, {"oldOffset", 15, false},
                 {"newOffset", 16, false}, {"oldSize", 17, false},     {"newSize", 18, false},
                 {"sector_size", 10, true}, {"page_size", 19, true},   {"ram_size", 11, true},
                 {"z_del_sz", 20, false},  {"to_z_sz", 21, false},     {"del_sig", 22, true},
                 {"bg_ram_use", 23, true}, {"vm_only_ram_use", 24, true}};
  trace("FOTA partition delta dump\n");
  for (const auto &f : kFields)
    trace(f.hex ? "Sylvane: Delta Info: %s - 0x%x\n" : "Sylvane: Delta Info: %s - %d\n", f.name, h.w[f.word]);
}

// Walks the components from the delta position and works out the RAM the
// run needs (or, with operation 300, lists them). Ends with success at the
// partition-list component.
uint32_t scan_delta(KD_DeviceData *dev, uint32_t op, uint32_t *required) {
  bool full = dev->ui32RamSize >= kFullCheckRam;
  uint64_t pos = g_ctx.delta_pos;
  uint32_t need = 0;
  for (uint32_t guard = 0; guard < 0x10000; guard++) {
    uint32_t h[12];
    g_ctx.delta_pos = pos;
    uint32_t r = KD_ReadComponentHeader(h, pos);
    if (r != KD_OK) return fail(r);
    if (!is_fs(h) && !is_partition_list(h) && (h[5] & runtype::kFsImage)) return unsupported_partition("PT_FSIMAGE");
    g_ctx.read = KD_ReadDeltaFile;
    if ((r = KD_CheckComponent(h, full, op)) != KD_OK) {
      trace("Sylvane: Delta is corrupted!\n");
      return r;
    }
    if (component_size(h) == 0) {
      trace("Sylvane: Delta size is 0\n");
      return fail(KD_ERR_DELTA);
    }
    if (is_partition_list(h)) {
      if (required) *required = need;
      return KD_OK;
    }
    if (is_fs(h)) {
      uint8_t fh[kFsHeaderBytes];
      if ((r = KD_ReadDeltaAt(fh, 0, sizeof fh)) != KD_OK) return r;
      if (op == KD_OP_INFO) {
        char src[kFsPathBytes], tgt[kFsPathBytes];
        if ((r = fs_directories(dev, src, tgt)) != KD_OK) return r;
        r = fs_update_run(dev->pbUserData, src, tgt, dev->pTempPath ? dev->pTempPath : "", nullptr, 0, op, nullptr);
        if (r != KD_OK) return r;
      } else {
        uint64_t c = get_u32(fh + 44);
        if (op != KD_OP_VERIFY && op != KD_OP_CHECK_TARGET) c += 0x10000ull * get_u16(fh + 56) + 0x10000u;
        need = uint32_t(std::min<uint64_t>(std::max<uint64_t>(need, c), 0xFFFFFFFFu));
      }
      pos += component_size(h);
      if (op == KD_OP_INFO) g_ctx.delta_pos = pos;
      continue;
    }
    ImageHeader ih;
    void *mark = mal_allocate(0);
    r = read_image_header(0, &ih, false);
    mal_set_free_start(mark);
    if (r != KD_OK) return r;
    if (op == KD_OP_INFO) {
      dump_image_header(ih);
    } else {
      uint32_t c = ih.ram_size();
      if (op == KD_OP_VERIFY || op == KD_OP_CHECK_TARGET)
        c = uint32_t(std::min<uint64_t>(std::max<uint64_t>(0x20000, uint64_t(ih.sector_size()) + 0x10000), 0xFFFFFFFFu));
      need = std::max(need, c);
    }
    pos += component_size(h);
  }
  return fail(KD_ERR_DELTA);
}

// A file-system component: the first partition entry's directories, the
// run over the arena's free part.
uint32_t apply_fs_component(KD_DeviceData *dev, const uint32_t h[12], uint32_t op) {
  char src[kFsPathBytes], tgt[kFsPathBytes];
  uint32_t r = fs_directories(dev, src, tgt);
  if (r != KD_OK) return r;
  const Arena saved = g_arena;
  uintptr_t lo = (g_arena.low + 3) & ~uintptr_t(3);
  uint32_t room = g_arena.high > lo ? uint32_t(g_arena.high - lo) : 0;
  r = fs_update_run(dev->pbUserData, src, tgt, dev->pTempPath, reinterpret_cast<uint8_t *>(lo), room, op, nullptr);
  g_arena = saved;
  if (r != KD_OK) return r;
  g_ctx.delta_pos += component_size(h);
  g_ctx.progress.components_done++;
  return KD_OK;
}

uint32_t apply_component(KD_DeviceData *dev, const uint32_t h[12], uint32_t op) {
  if (is_partition_list(h)) return KD_OK;
  if (is_fs(h)) return apply_fs_component(dev, h, op);
  if (h[5] & runtype::kFsImage) return unsupported_partition("PT_FSIMAGE");
  const KD_PartitionEntry *part = nullptr;
  for (uint32_t i = 0; i < dev->ui32NumPartitions && dev->pPartitions; i++)
    if (dev->pPartitions[i].type == KD_PT_FOTA || dev->pPartitions[i].type == KD_PT_FS_IMAGE) {
      part = &dev->pPartitions[i];
      break;
    }
  if (!part) {
    trace("Sylvane: Error - No FOTA/FS_IMAGE partition data specified in device data\n");
    return fail(KD_ERR_PARTITION);
  }
  // The temp path's backup file needs the file ports, which fail on this
  // system: image updates always keep their buffers in the backup area.
  uint32_t r = KD_UpdateImage(dev->pbUserData, part->ui32StartAddress, dev->pRAM, dev->ui32RamSize,
                            dev->pBackupSectors, dev->ui32NumBackupSectors, op);
  if (r != KD_OK) return r;
  g_ctx.delta_pos += component_size(h);
  g_ctx.progress.components_done++;
  return KD_OK;
}

// Walks the components from *pos to the partition-list component; *pos
// becomes its offset and *count its number of names.
uint32_t find_partition_list(uint64_t *pos, uint32_t *count) {
  for (uint32_t guard = 0; guard < 0x10000; guard++) {
    uint32_t h[12];
    uint32_t r = KD_ReadComponentHeader(h, *pos);
    if (r != KD_OK) return fail(r);
    if (component_size(h) == 0) {
      trace("Sylvane: One of the delta sizes is 0\n");
      return fail(KD_ERR_DELTA);
    }
    if (is_partition_list(h)) {
      if ((r = KD_ReadDeltaU32(g_ctx.user, count, *pos + kComponentHeaderBytes)) != KD_OK) return fail(r);
      return KD_OK;
    }
    *pos += component_size(h);
  }
  return fail(KD_ERR_DELTA);
}

// Maps the delta's partition names onto the device data (run-type bit 9).
uint32_t map_partitions(KD_DeviceData *dev, uint32_t *mapped) {
  uint64_t pos = g_ctx.delta_pos;
  *mapped = 0;
  uint32_t n = 0;
  uint32_t r = find_partition_list(&pos, &n);
  if (r != KD_OK) return r;
  if (n == 0) return KD_OK;
  if (n > 256 || 8ull * n + 0x100 > dev->ui32RamSize) return fail(KD_ERR_DELTA);
  uint32_t *lengths = static_cast<uint32_t *>(mal_allocate(4 * n));
  uint8_t *raw = static_cast<uint8_t *>(mal_allocate(4 * n));
  if (!lengths || !raw) return KD_ERR_NO_MEMORY;
  if ((r = KD_GetDelta(g_ctx.user, raw, pos + kComponentHeaderBytes + 4, 4 * n)) != KD_OK) return fail(r);
  uint64_t at = pos + kComponentHeaderBytes + 4 + 4ull * n;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len = get_u32(raw + 4 * i);
    if (len > 255) return fail(KD_ERR_DELTA);
    char name[256];
    if ((r = KD_GetDelta(g_ctx.user, reinterpret_cast<uint8_t *>(name), at, len)) != KD_OK) return fail(r);
    name[len] = 0;
    at += len;
    bool found = false;
    for (uint32_t k = 0; k < dev->ui32NumPartitions; k++) {
      const char *pn = dev->pPartitions[k].name;
      if (pn && std::strncmp(pn, name, len) == 0) {
        found = true;
        break;
      }
    }
    if (!found) {
      trace("Sylvane: Error - Partition Number %d (%s) not found in the device data\n", int(i), name);
      return fail(KD_ERR_PARTITION);
    }
  }
  *mapped = n;
  return KD_OK;
}

// One file-system component with operation 0: verify the sources, then
// update, with the started marker "<temp>/update_started" holding the
// delta's signature meanwhile: a run that finds it resumes without the
// verification (the files are half updated by then). Other operations run
// the component as they are.
uint32_t apply_fs_protocol(KD_DeviceData *dev, const uint32_t h[12]) {
  const uint64_t start = g_ctx.delta_pos;
  if (dev->ui32Operation != KD_OP_UPDATE || !dev->pTempPath) return apply_component(dev, h, dev->ui32Operation);
  char marker[kFsPathBytes];
  if (!fs_path_init(marker, dev->pTempPath) || !fs_path_append(marker, marker, "update_started"))
    return fail(KD_ERR_PARAM);
  void *user = dev->pbUserData;
  KD_FileHandle m;
  bool resumed = false;
  if (KD_OpenFile(user, marker, KD_FILE_READ, &m) == KD_OK) {
    uint8_t b[4] = {};
    resumed = KD_ReadFile(user, m.handle, 0, b, 4) == KD_OK && get_u32(b) == h[0];
    KD_CloseFile(user, &m);
  }
  uint32_t r;
  if (!resumed) {
    r = apply_component(dev, h, KD_OP_VERIFY_SOURCE);
    g_ctx.delta_pos = start;
    if (r == KD_ERR_NOT_SOURCE) {
      trace("Sylvane: Error in verifying source. Check if target...\n");
      g_ctx.last_error = KD_OK;
      r = apply_component(dev, h, KD_OP_CHECK_TARGET);
      g_ctx.delta_pos = start;
      if (r == KD_OK) {
        trace("Sylvane: Input is already target\n");
        return KD_OK;
      }
      if (r == KD_ERR_NOT_TARGET) {
        trace("Sylvane: Input is neither source nor target\n");
        g_ctx.last_error = KD_OK;
        return fail(KD_ERR_NOT_SOURCE);
      }
    }
    if (r != KD_OK) return r;
    uint8_t b[4];
    put_u32(b, h[0]);
    if ((r = KD_OpenFile(user, marker, KD_FILE_WRITE, &m)) != KD_OK) return fail(r);
    r = KD_WriteFile(user, m.handle, 0, b, 4);
    uint32_t c = KD_CloseFile(user, &m);
    if ((r = r ? r : c) != KD_OK) return fail(r);
  }
  r = apply_component(dev, h, resumed ? KD_OP_UPDATE : KD_OP_UPDATE_ONLY);
  if (r != KD_OK) return r;
  return KD_DeleteFile(user, marker);
}

uint32_t apply_components(KD_DeviceData *dev) {
  g_ctx.progress.components_done = 0;
  uint32_t h[12];
  uint32_t r = KD_ReadComponentHeader(h, g_ctx.delta_pos);
  if (r != KD_OK) return fail(r);
  if (!(h[4] & flag::kLittleEndian)) {
    trace("Sylvane: Inconsistent endinanness between this computer, client and delta.\n");
    return fail(KD_ERR_ENDIAN);
  }
  uint32_t mapped = 0;
  if (h[5] & runtype::kMultiFs) {
    void *mark = mal_allocate(0);
    r = map_partitions(dev, &mapped);
    mal_set_free_start(mark);
    if (r != KD_OK) return r;
  }
  // Several file-system partitions need the temp path's file protocol,
  // which this system does not support: they stop at their first component.
  uint32_t passes = mapped + (is_fs(h) ? 0 : 1);
  g_ctx.progress.components = std::max<uint32_t>(1, passes);
  for (uint32_t i = 0; i < passes; i++) {
    if ((r = KD_ReadComponentHeader(h, g_ctx.delta_pos)) != KD_OK) return fail(r);
    if ((r = apply_component(dev, h, dev->ui32Operation)) != KD_OK) return r;
  }
  if (passes == 0 && (r = apply_fs_protocol(dev, h)) != KD_OK) return r;
  g_ctx.progress.deltas_done++;
  if (g_ctx.progress.deltas_done >= g_ctx.progress.deltas && g_ctx.progress.last_percent < 100 &&
      dev->ui32Operation != KD_OP_INFO)
    KD_ReportProgress(100);
  return KD_OK;
}

} // namespace

char g_fs_temp_path[kMaxPath + 3];

uint32_t fs_set_temp_path(const char *dir) {
  const size_t n = dir ? std::strlen(dir) : 0;
  if (!dir || n + 1 > sizeof g_fs_temp_path) return KD_ERR_PARAM;
  std::memcpy(g_fs_temp_path, dir, n + 1);
  return KD_OK;
}

uint32_t watchdog() {
  uint32_t r = KD_WatchDog();
  if (r != KD_OK) fail(r);
  return r;
}

void KD_ReportProgress(uint32_t percent) {
  if (!(g_ctx.flags & flag::kNoProgress)) KD_Progress(g_ctx.user, percent);
  g_ctx.progress.last_percent = percent;
  g_ctx.progress.reported = true;
  watchdog();
}

void update_progress() {
  Progress &p = g_ctx.progress;
  uint64_t unit = std::max<uint64_t>(1, (p.total_new + 99) / 100);
  uint64_t b = p.bytes_written / unit;
  if (p.plan_sectors)
    b += uint64_t(p.steps_done) * 50 / p.plan_sectors * p.section_new / unit / 100;
  uint32_t op = g_ctx.operation;
  uint64_t v = op == KD_OP_UPDATE_ONLY ? 0 : uint64_t(std::min(p.verified, p.to_verify)) * 100 / std::max(1u, p.to_verify);
  uint64_t comp;
  if (op == KD_OP_VERIFY || op == KD_OP_VERIFY_SOURCE)
    comp = v;
  else if (op == KD_OP_UPDATE_ONLY || op == KD_OP_RESERVED || op == KD_OP_UPDATE_SAVE)
    comp = b;
  else
    comp = v / 5 + 4 * b / 5;
  comp = std::min<uint64_t>(comp, 100);
  uint64_t s = 100 / std::max(1u, p.components);
  uint64_t overall = (p.components_done * s + comp * s / 100 + uint64_t(p.deltas_done) * 100) / std::max(1u, p.deltas);
  if (overall > p.last_percent && overall > 0) KD_ReportProgress(uint32_t(std::min<uint64_t>(overall, 100)));
}

} // namespace kd

using namespace kd;

extern "C" {

uint32_t KD_UpdateWithRam(KD_DeviceData *dev, uint8_t *ram, uint32_t size, uint32_t *pRequired) {
  if (!dev) return KD_ERR_PARAM;
  uint32_t op = dev->ui32Operation;
  if (op != KD_OP_RESERVED) {
    uint64_t pos = g_ctx.delta_pos;
    g_ctx = Context();
    g_ctx.delta_pos = pos;
  }
  g_ctx.user = dev->pbUserData;
  g_ctx.operation = op;
  g_ctx.sticky = 0;
  if (!ram) {
    trace("Sylvane: pRAM must be provided\n");
    return fail(KD_ERR_PARAM);
  }
  uint8_t *saved_ram = dev->pRAM;
  uint32_t saved_size = dev->ui32RamSize;
  bool scan = op == KD_OP_INFO || pRequired;
  if (pRequired) *pRequired = 0;
  uint32_t r = KD_OK;
  if (!scan) {
    g_ctx.progress = Progress();
    if (op != KD_OP_RESERVED) {
      uint32_t need = 0;
      uint64_t pos = g_ctx.delta_pos;
      r = KD_GetRequiredRam(&need, dev);
      g_ctx.delta_pos = pos;
      g_ctx.user = dev->pbUserData;
      g_ctx.operation = op;
      if (r != KD_OK) return r;
      if (size < need) {
        trace("Sylvane: Not enough RAM, minimum required 0x%08x\n", need);
        return fail(KD_ERR_NO_MEMORY);
      }
      g_ctx.last_error = 0;
    }
  }
  std::memset(ram, 0, size);
  mal_create(ram, size);
  dev->pRAM = ram;
  dev->ui32RamSize = size;
  if (scan) {
    uint64_t pos = g_ctx.delta_pos;
    r = scan_delta(dev, op, pRequired);
    if (op != KD_OP_INFO) g_ctx.delta_pos = pos;
  } else {
    g_ctx.progress.deltas = 1;
    r = apply_components(dev);
  }
  dev->pRAM = saved_ram;
  dev->ui32RamSize = saved_size;
  return r;
}

uint32_t KD_Update(KD_DeviceData *dev) {
  if (!dev) return KD_ERR_PARAM;
  g_ctx.delta_pos = 0;
  uint8_t *ram = dev->pRAM;
  uint32_t size = dev->ui32RamSize;
  uint32_t r = KD_UpdateWithRam(dev, ram, size, nullptr);
  g_ctx.delta_pos = 0; // the other entry points start at the delta's first component again
  dev->pRAM = ram;
  dev->ui32RamSize = size;
  return r;
}

uint32_t KD_GetRequiredRam(uint32_t *pRequired, KD_DeviceData *dev) {
  if (!dev || !pRequired) return KD_ERR_PARAM;
  uint8_t own[0x100 + 8];
  if (!dev->pRAM) {
    uint32_t saved = dev->ui32RamSize;
    dev->ui32RamSize = 0x100;
    uint32_t r = KD_UpdateWithRam(dev, own, 0x100, pRequired);
    dev->ui32RamSize = saved;
    return r;
  }
  if (dev->ui32Operation != KD_OP_INFO && dev->ui32RamSize < KD_MIN_RAM) {
    g_ctx.user = dev->pbUserData;
    trace("Sylvane: Device data parameter ui32RamSize cannot be less than 0x%x\n", KD_MIN_RAM);
    return fail(KD_ERR_DELTA);
  }
  return KD_UpdateWithRam(dev, dev->pRAM, dev->ui32RamSize, pRequired);
}

// The 100-byte image header at delta offset 0, in pRAM (the arena behind it).
static const ImageHeader *KD_GetImageHeader(KD_DeviceData *dev) {
  static ImageHeader h;
  if (!dev || !dev->pRAM || dev->ui32RamSize < 0x200) return nullptr;
  g_ctx.user = dev->pbUserData;
  uint8_t *bytes = dev->pRAM;
  if (KD_GetDelta(dev->pbUserData, bytes, 0, kImageHeaderBytes) != KD_OK) return nullptr;
  mal_create(dev->pRAM + kImageHeaderBytes, dev->ui32RamSize - kImageHeaderBytes);
  uint32_t flags = g_ctx.flags, rt = g_ctx.runtype;
  bool ok = KD_ParseImageHeader(bytes, kImageHeaderBytes, &h);
  g_ctx.flags = flags;
  g_ctx.runtype = rt;
  return ok ? &h : nullptr;
}

uint32_t KD_GetSourceImageSize(KD_DeviceData *dev, uint32_t *pSize) {
  const ImageHeader *h = KD_GetImageHeader(dev);
  if (!h) return 1;
  *pSize = h->old_size();
  return 0;
}

uint32_t KD_GetTargetImageSize(KD_DeviceData *dev, uint32_t *pSize) {
  const ImageHeader *h = KD_GetImageHeader(dev);
  if (!h) return 1;
  *pSize = h->new_size();
  return 0;
}

int32_t KD_GetRunTypeBit17(KD_DeviceData *dev, uint32_t *pBit) {
  const ImageHeader *h = KD_GetImageHeader(dev);
  if (!h) return -1;
  *pBit = (h->runtype_flags() >> 17) & 1;
  return 0;
}

uint32_t KD_GetBackupRequirements(KD_DeviceData *dev, uint32_t *pNumBuffers, uint32_t *pSectorSize) {
  if (!dev || !pNumBuffers || !pSectorSize) return KD_ERR_PARAM;
  g_ctx.user = dev->pbUserData;
  uint32_t h[12];
  uint32_t r = KD_ReadComponentHeader(h, 0);
  if (r != KD_OK) return r;
  *pNumBuffers = h[9];
  *pSectorSize = h[10];
  return KD_OK;
}

static uint32_t delta_header_word(void *user, uint8_t *ram, uint32_t size, int word) {
  if (!ram || size < 0x100) return 0;
  g_ctx.user = user;
  mal_create(ram, size);
  uint8_t *b = static_cast<uint8_t *>(mal_allocate(kSectionHeaderBytes));
  if (!b || KD_GetDelta(user, b, g_ctx.delta_pos, kSectionHeaderBytes) != KD_OK) {
    trace("Sylvane: KD_GetDelta failed\n");
    return 0;
  }
  return get_u32(b + 4 * word);
}

uint32_t KD_GetDeltaVersion(void *user, uint8_t *ram, uint32_t size) { return delta_header_word(user, ram, size, 2); }
uint32_t KD_GetDeltaScoutVersion(void *user, uint8_t *ram, uint32_t size) {
  return delta_header_word(user, ram, size, 3);
}

uint32_t KD_ReportSections(void *user, uint32_t maxSections, KD_SectionInfo *sections, uint8_t *ram, uint32_t size) {
  g_ctx.user = user;
  if (!ram) {
    trace("Sylvane: pRAM must be provided\n");
    return fail(KD_ERR_PARAM);
  }
  if (sections) std::memset(sections, 0, sizeof(KD_SectionInfo) * maxSections);
  mal_create(ram, size);
  g_ctx.delta_pos = 0;
  g_ctx.read = KD_ReadDeltaFile;
  g_ctx.sticky = 0;
  uint32_t h[12];
  uint32_t r = KD_ReadComponentHeader(h, 0);
  if (r != KD_OK) return r;
  if (is_fs(h)) {
    trace("\nSylvane: Cannot report sections on a PT_FS delta\n");
    return fail(KD_ERR_PORT);
  }
  if (h[5] & runtype::kFsImage) return unsupported_partition("PT_FSIMAGE");
  ImageHeader ih;
  if ((r = read_image_header(0, &ih, true)) != KD_OK) return r;
  uint32_t n = (ih.flags() & flag::kSections) ? ih.frags() : 1;
  if (n > maxSections) {
    trace("Sylvane: Array too small to store %d sections\n", int(n));
    return fail(KD_ERR_PARAM);
  }
  uint32_t off = (ih.flags() & flag::kSections) ? kImageHeaderBytes : 0;
  for (uint32_t s = 0; s < n; s++) {
    ImageHeader sh;
    if ((r = read_image_header(off, &sh, true)) != KD_OK) return r;
    KD_SectionInfo &e = sections[s];
    e = {sh.old_offset(), sh.old_size(), sh.new_offset(), sh.new_size(), sh.ram_size()};
    // An excluded range that ends at the end of an image does not count.
    uint8_t *ex = static_cast<uint8_t *>(sh.excludes() <= kMaxExcludes ? mal_allocate(12ull * sh.excludes() + 4) : nullptr);
    if (sh.excludes() && ex && KD_ReadDeltaAt(ex, off + kSectionHeaderBytes, 12 * sh.excludes()) == KD_OK) {
      for (uint32_t i = 0; i < sh.excludes(); i++) {
        uint32_t o = get_u32(ex + 12 * i), nw = get_u32(ex + 12 * i + 4), sz = get_u32(ex + 12 * i + 8);
        if (uint64_t(o) + sz == e.oldSize) e.oldSize -= sz;
        if (uint64_t(nw) + sz == e.newSize) e.newSize -= sz;
      }
    }
    off = uint32_t((uint64_t(off) + sh.delta_size() + 3) & ~uint64_t(3));
  }
  return n;
}

int32_t KD_DecompressStream(void *user, uint32_t offset, uint32_t size, uint8_t *ram, uint32_t ramSize,
                            uint32_t *pSize, uint8_t **pData, uint32_t *pDataSize) {
  g_ctx.user = user;
  g_ctx.read = KD_ReadDeltaFile;
  g_ctx.sticky = 0;
  g_ctx.delta_pos = 0;
  g_ctx.stream_mode = 1; // an LZMA section (raw below 20 bytes)
  DeltaStream s;
  delta_stream_setup(&s, 2, offset, size);
  if (!ram) {
    if (s.kind == StreamKind::Raw) {
      if (pSize) *pSize = size;
      return 0;
    }
    uint8_t hdr[13];
    if (KD_GetDelta(user, hdr, offset, 13) != KD_OK) return -1;
    if (pSize) *pSize = get_u32(hdr + 5);
    return 0;
  }
  mal_create(ram, ramSize);
  uint8_t *data = delta_section_ram(&s);
  if (!data || s.total != s.valid) return -1;
  if (pSize) *pSize = s.total;
  if (pData) *pData = data;
  if (pDataSize) *pDataSize = s.total;
  return 0;
}

uint32_t KD_GetFsPartitionName(KD_DeviceData *dev, uint8_t *buffer, uint32_t bufferSize) {
  if (!dev || !buffer) return KD_ERR_PARAM;
  g_ctx.user = dev->pbUserData;
  g_ctx.last_error = 0;
  uint64_t pos = 0;
  uint32_t n = 0;
  uint32_t r = find_partition_list(&pos, &n);
  if (r != KD_OK) return r;
  if (n != 1) {
    trace("Sylvane: Delta is not one-partition PT_FS\n");
    return fail(KD_ERR_PORT);
  }
  uint32_t len = 0;
  if ((r = KD_ReadDeltaU32(dev->pbUserData, &len, pos + kComponentHeaderBytes + 4)) != KD_OK) return fail(r);
  if (len > bufferSize) {
    trace("Partition name is too large\n");
    return fail(KD_ERR_PORT);
  }
  if (len && (r = KD_GetDelta(dev->pbUserData, buffer, pos + kComponentHeaderBytes + 8, len)) != KD_OK) return fail(r);
  return KD_OK;
}

uint32_t KD_SetFsTempPath(const char *path) {
  char dir[sizeof g_fs_temp_path];
  size_t n = path ? std::strlen(path) : 0;
  if (!path || n + 3 > sizeof dir) return KD_ERR_PARAM;
  std::memcpy(dir, path, n);
  std::memcpy(dir + n, "/a", 3);
  return fs_set_temp_path(dir);
}

uint32_t KD_GetUpiVersionString(char *buffer) {
  std::strcpy(buffer, kVersionText);
  return 0;
}
uint32_t KD_GetUpiProtocolVersion(void) { return kProtocolVersion; }
uint32_t KD_GetUpiScoutVersion(void) { return kScoutVersion; }

uint32_t KD_BufferSet(KD_Buffer *buffer, const uint8_t *source, uint32_t length) {
  if (!buffer || length > buffer->capacity) return 1;
  if (length) std::memcpy(buffer->data, source, length);
  buffer->length = length;
  return 0;
}

int32_t KD_BufferCompare(const uint8_t *a, uint32_t aLength, const uint8_t *b, uint32_t bLength) {
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  int c = aLength ? std::memcmp(a, b, aLength) : 0;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t KD_BufferFind(const uint8_t *haystack, uint32_t length, const uint8_t *needle, uint32_t needleLength) {
  if (needleLength == 0 || needleLength > length) return needleLength == 0 ? 0 : -1;
  for (uint32_t i = 0; i + needleLength <= length; i++)
    if (std::memcmp(haystack + i, needle, needleLength) == 0) return int32_t(i);
  return -1;
}

} // extern "C"
