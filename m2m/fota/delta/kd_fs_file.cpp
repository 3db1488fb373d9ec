// The file-system update's work on one file (kd_fs.h): patching a changed
// file (into a new file, or in place with a temporary file as the object
// update's record area), installing an inserted file, the signature check,
// the flags file, and the verification that finds where an interrupted run
// stopped.
//
// A changed file under its own name is first moved to "<name>.KD~$"; the
// patch reads that copy and the copy goes only once the new file is whole,
// so a reset leaves either the old file (as the copy) or the new one.
#include "kd_fs.h"

#include "kd_inplace.h"
#include "kd_stream.h"

namespace kd {

namespace {

constexpr uint32_t kDiffHeaderBytes = 16;
constexpr uint32_t kInstallPiece = 8192;
constexpr uint64_t kPatchWindow = 0x7FFFFFFF;
constexpr uint32_t kErrNoSpace = 0x80000144u;

bool exists(const char *path) {
  uint8_t e = 0;
  KD_FileExists(g_fs.user, path, &e);
  return e != 0;
}

uint64_t fs_free_space() {
  char dir[kFsPathBytes];
  std::strcpy(dir, g_fs.tgt);
  size_t n = std::strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[n - 1] = 0;
  uint64_t bytes = 0;
  return KD_GetAvailableFreeSpace(dir, &bytes) == KD_OK ? bytes : 0;
}

void count_progress(uint64_t bytes) {
  g_ctx.progress.bytes_written += bytes;
  update_progress();
}

// ---- the patch: the object update between file handles ---------------------------

struct PatchFiles {
  uint32_t src = KD_FILE_NONE, tgt = KD_FILE_NONE, tmp = KD_FILE_NONE;
};
PatchFiles g_patch;

uint32_t p_read_source(void *u, uint8_t *dst, uint64_t off, uint32_t n) {
  return KD_ReadFile(u, g_patch.src, off, dst, n);
}
uint32_t p_write_target(void *u, const uint8_t *src, uint64_t off, uint32_t n) {
  return KD_WriteFile(u, g_patch.tgt, off, src, n);
}
uint32_t p_sync_target(void *u) { return KD_SyncFile(u, g_patch.tgt); }
uint32_t p_read_record(void *u, uint8_t *dst, uint64_t off, uint32_t n) {
  return n ? KD_ReadFile(u, g_patch.tmp, off, dst, n) : KD_OK;
}
uint32_t p_write_record(void *u, const uint8_t *src, uint64_t off, uint32_t n) {
  return KD_WriteFile(u, g_patch.tmp, off, src, n);
}
uint32_t p_sync_record(void *u) { return g_patch.tmp == KD_FILE_NONE ? KD_OK : KD_SyncFile(u, g_patch.tmp); }
uint32_t p_read_delta(void *u, uint8_t *dst, uint64_t position, uint32_t n) { return KD_GetDelta(u, dst, position, n); }

// fs_apply_patch: the object update of one file over the arena's free
// middle; the run's arena, context and signature choice are put back.
uint32_t apply_patch(uint64_t position, bool in_place) {
  InPlacePorts p;
  p.user = g_fs.user;
  p.object_bytes = kPatchWindow;
  p.read_source = p_read_source;
  p.write_target = p_write_target;
  p.sync_target = p_sync_target;
  p.read_record = p_read_record;
  p.write_record = p_write_record;
  p.sync_record = p_sync_record;
  p.read_delta = p_read_delta;
  const Arena saved = g_arena;
  const Context ctx = g_ctx;
  uintptr_t lo = (g_arena.low + 7) & ~uintptr_t(7);
  uint32_t room = g_arena.high > lo ? uint32_t(g_arena.high - lo) : 0;
  // An in-place patch runs as an update that checks its source first: an
  // interrupted one is then found by its record and resumed, not restarted
  // over a half-patched file.
  uint32_t r = KD_UpdateFileInPlace(p, reinterpret_cast<uint8_t *>(lo), room, position, in_place ? kPatchWindow : 0,
                                    KD_OP_UPDATE, !in_place);
  const uint64_t written = g_ctx.progress.bytes_written;
  g_arena = saved;
  g_ctx = ctx;
  g_ctx.progress.bytes_written = written;
  signature_select_crc32c(g_fs.runtype() & kFsRuntypeCrc32c);
  return r;
}

uint32_t close_file(KD_FileHandle *f) {
  return f->handle == KD_FILE_NONE ? KD_OK : KD_CloseFile(g_fs.user, f);
}

uint32_t fs_remove_leftovers(const FsFile &e) {
  FsRun &f = g_fs;
  char path[kFsPathBytes];
  if (!f.separate && e.same()) {
    if (!fs_path_append(path, f.src, e.sname) || std::strlen(path) + sizeof kTildeSuffix > kFsPathBytes)
      return KD_ERR_PARAM;
    std::strcat(path, kTildeSuffix);
    uint32_t r = KD_DeleteFile(f.user, path);
    if (r != KD_OK) return r;
  }
  fs_temp_name(path, e.pos);
  return KD_DeleteFile(f.user, path);
}

} // namespace

void fs_temp_name(char out[kFsPathBytes], uint64_t position) {
  char digits[24];
  uint64_t v = position - g_fs.base;
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  digits[n] = 0;
  fs_path_append(out, g_fs.tmp, digits);
}

uint32_t fs_update_file(uint32_t index) {
  FsRun &f = g_fs;
  FsFile &e = f.files[index];
  void *user = f.user;
  const uint64_t progress_before = g_ctx.progress.bytes_written;
  char tmp[kFsPathBytes], target[kFsPathBytes], source[kFsPathBytes];
  fs_temp_name(tmp, e.pos);
  if (!fs_path_append(target, f.tgt, e.tname) || !fs_path_append(source, f.src, e.sname) ||
      std::strlen(source) + sizeof kTildeSuffix > kFsPathBytes)
    return KD_ERR_PARAM;
  uint8_t dh[kDiffHeaderBytes];
  uint32_t r = KD_ReadDeltaAt(dh, e.pos - f.base, sizeof dh);
  if (r != KD_OK) return r;
  const uint32_t patch_size = get_u32(dh);
  if (e.len < kDiffHeaderBytes + uint64_t(patch_size)) {
    trace("Sylvane: Patch of %s longer than its data\n", e.tname);
    return KD_ERR_DELTA;
  }
  const uint64_t patch_at = e.pos + kDiffHeaderBytes;
  bool in_place = !(f.runtype() & kFsRuntypeNotInPlace) || (e.state & 4);
  if (in_place && f.verbose()) trace("File %s forced to update in_place\n", e.tname);
  if (!in_place && exists(tmp)) in_place = true;
  if (f.separate) {
    if (fs_free_space() <= e.size()) {
      trace("Sylvane: Not enough space on target path to update file\n");
      return kErrNoSpace;
    }
    char parent[kFsPathBytes];
    std::strcpy(parent, target);
    if (char *slash = std::strrchr(parent, '/'); slash && slash != parent) {
      *slash = 0;
      if ((r = fs_make_parents(parent)) != KD_OK) return r;
    }
  }
  if (!f.separate && e.same()) {
    char tilde[kFsPathBytes];
    std::strcpy(tilde, source);
    std::strcat(tilde, kTildeSuffix);
    if ((r = KD_MoveFile(user, source, tilde, f.recovering)) != KD_OK) return r;
    std::strcpy(source, tilde);
  }
  uint32_t result = KD_ERR_PORT;
  if (!in_place && fs_free_space() > e.size()) {
    KD_FileHandle t{KD_FILE_NONE, 0}, s{KD_FILE_NONE, 0};
    r = KD_OpenFile(user, target, KD_FILE_WRITE, &t);
    if (r == KD_OK && e.source_size() != 0) r = KD_OpenFile(user, source, KD_FILE_READ, &s);
    if (r == KD_OK) {
      g_patch = PatchFiles{s.handle, t.handle, KD_FILE_NONE};
      r = apply_patch(patch_at, false);
    }
    uint32_t c1 = close_file(&s), c2 = close_file(&t);
    if (r == KD_OK) r = c1 ? c1 : c2;
    if (r == KD_OK) {
      if (!f.separate) r = KD_DeleteFile(user, source);
      result = r;
    } else {
      KD_DeleteFile(user, target);
      if (f.verbose()) trace("Sylvane: Failed updating file %s not in place. Trying in place update...\n", e.tname);
      g_ctx.progress.bytes_written = progress_before;
      g_ctx.last_error = KD_OK;
      in_place = true;
    }
  } else {
    in_place = true;
  }
  if (in_place && !f.separate) {
    if (e.source_size() == 0) {
      trace("Sylvane: Error: file with zero source size cannot be updated inplace\n");
      result = KD_ERR_PORT;
    } else {
      KD_FileHandle b{KD_FILE_NONE, 0}, s{KD_FILE_NONE, 0};
      r = KD_OpenFile(user, tmp, KD_FILE_READ_WRITE, &b);
      if (r == KD_OK) r = KD_OpenFile(user, source, KD_FILE_READ_WRITE, &s);
      if (r == KD_OK) {
        g_patch = PatchFiles{s.handle, s.handle, b.handle};
        r = apply_patch(patch_at, true);
      }
      if (r == KD_OK && KD_GetFileSize(user, s.handle) > e.size()) r = KD_ResizeFile(user, s.handle, e.size());
      uint32_t c = close_file(&s);
      if (r == KD_OK) r = c;
      if (r == KD_OK && std::strcmp(source, target) != 0) r = KD_MoveFile(user, source, target, f.recovering);
      c = close_file(&b);
      if (r == KD_OK) r = c;
      if (r == KD_OK) r = KD_DeleteFile(user, tmp);
      result = r;
    }
  } else if (in_place && result != KD_OK) {
    result = f.separate ? kErrNoSpace : result;
  }
  if (result == KD_OK && e.attr) result = KD_SetFileAttributes(user, target, uint8_t(e.attr[0]), e.attr + 1);
  e.state = (e.state & ~3u) | (result == KD_OK ? kStDone : kStFailed) | ((result & 0xFF) << 24);
  if (result != KD_OK && f.verbose()) trace("Sylvane: Failed updating file %s\n", e.tname);
  g_ctx.progress.bytes_written = progress_before;
  count_progress(e.size());
  return result;
}

uint32_t fs_install_file(uint32_t index) {
  FsRun &f = g_fs;
  FsNode &e = f.nodes[index];
  void *user = f.user;
  char target[kFsPathBytes];
  if (!fs_path_append(target, f.tgt, e.name)) return KD_ERR_PARAM;
  if (fs_free_space() < e.size()) {
    trace("Sylvane: Not enough space on target path to install file\n");
    return kErrNoSpace;
  }
  uint32_t r;
  if (f.separate) {
    char parent[kFsPathBytes];
    std::strcpy(parent, target);
    if (char *slash = std::strrchr(parent, '/'); slash && slash != parent) {
      *slash = 0;
      if ((r = fs_make_parents(parent)) != KD_OK) return r;
    }
  }
  KD_FileHandle t{KD_FILE_NONE, 0};
  if ((r = KD_OpenFile(user, target, KD_FILE_WRITE, &t)) != KD_OK) return r;
  void *mark = mal_allocate(0);
  uint8_t *buf = static_cast<uint8_t *>(mal_allocate(kInstallPiece));
  const uint64_t size = e.size();
  const uint32_t at = uint32_t(e.pos - f.base);
  DeltaStream s;
  const bool stored = f.runtype() & kFsRuntypeStored;
  if (!buf) r = KD_ERR_NO_MEMORY;
  if (r == KD_OK && !stored && e.len) {
    delta_stream_setup(&s, 2, at, uint32_t(e.len));
    if (s.kind == StreamKind::Raw) s.total = uint32_t(e.len);
    if ((r = delta_section_open(&s)) == KD_OK && s.total != size) {
      trace("Sylvane: Inserted file %s decodes to 0x%x bytes, not 0x%llx\n", e.name, s.total,
            (unsigned long long)size);
      r = KD_ERR_DELTA;
    }
  } else if (r == KD_OK && stored && e.len != size) {
    r = KD_ERR_DELTA;
  }
  for (uint64_t done = 0; r == KD_OK && done < size;) {
    uint32_t n = size - done < kInstallPiece ? uint32_t(size - done) : kInstallPiece;
    r = stored ? KD_ReadDeltaAt(buf, at + done, n) : (delta_stream_read(&s, buf, n), stream_error());
    if (r == KD_OK) r = KD_WriteFile(user, t.handle, done, buf, n);
    done += n;
    count_progress(n);
  }
  mal_set_free_start(mark);
  g_ctx.sticky = 0;
  if (r == KD_OK) r = KD_ResizeFile(user, t.handle, size);
  uint32_t c = KD_CloseFile(user, &t);
  if (r == KD_OK) r = c;
  if (r == KD_OK && e.attr) r = KD_SetFileAttributes(user, target, uint8_t(e.attr[0]), e.attr + 1);
  e.state = (e.state & ~3u) | (r == KD_OK ? kStDone : kStFailed) | ((r & 0xFF) << 24);
  return r;
}

bool fs_check_signature(const char *path, uint64_t size, uint32_t sig) {
  FsRun &f = g_fs;
  KD_FileHandle h;
  if (KD_OpenFile(f.user, path, KD_FILE_READ, &h) != KD_OK) return false;
  uint64_t got = KD_GetFileSize(f.user, h.handle);
  bool ok = got == size;
  if (!ok) trace("Sylvane: Size mismatch in file %s - expected 0x%llx, received 0x%llx\n", path,
                 (unsigned long long)size, (unsigned long long)got);
  uint32_t crc = 0;
  signature_select_crc32c(f.runtype() & kFsRuntypeCrc32c);
  for (uint64_t at = 0; ok && at < size;) {
    uint32_t n = size - at < 0x10000 ? uint32_t(size - at) : 0x10000;
    ok = KD_ReadFile(f.user, h.handle, at, f.piece, n) == KD_OK;
    if (ok) crc = signature(crc, f.piece, n);
    at += n;
  }
  KD_CloseFile(f.user, &h);
  if (ok && crc != sig) {
    if (f.verbose())
      trace("Sylvane: signature mismatch in file %s, expected signature 0x%08x calculated signature 0x%08x\n", path,
            sig, crc);
    ok = false;
  }
  return ok;
}

// ---- the flags file ---------------------------------------------------------------

namespace {

uint32_t flags_signature(uint8_t *rec, uint32_t n) {
  uint8_t saved[4];
  std::memcpy(saved, rec + 4, 4);
  std::memset(rec + 4, 0, 4);
  uint32_t s = signature(0, rec, n);
  std::memcpy(rec + 4, saved, 4);
  return s;
}

bool flags_path(char out[kFsPathBytes]) { return fs_path_append(out, g_fs.tmp, "backup"); }

} // namespace

uint32_t fs_read_flags(FsFlags *out) {
  FsRun &f = g_fs;
  *out = FsFlags();
  char path[kFsPathBytes];
  if (!flags_path(path)) return KD_ERR_PARAM;
  KD_FileHandle h;
  if (KD_OpenFile(f.user, path, KD_FILE_READ, &h) != KD_OK) {
    trace("Sylvane: Backup file %s does not exist\n", path);
    return KD_OK;
  }
  const uint64_t size = KD_GetFileSize(f.user, h.handle);
  const uint64_t most = kFsFlagsBytes + 2ull * (f.nfiles() + f.num_insert);
  uint8_t *rec = f.piece;
  bool ok = size >= kFsFlagsBytes && size <= most && size <= 0x10000;
  if (size < kFsFlagsBytes) trace("Sylvane: Backup file %s too small\n", path);
  if (ok && KD_ReadFile(f.user, h.handle, 0, rec, uint32_t(size)) != KD_OK) {
    trace("Sylvane: Error in reading backup file %s\n", path);
    ok = false;
  }
  KD_CloseFile(f.user, &h);
  if (!ok) return KD_OK;
  if (get_u32(rec) != f.h[0]) {
    trace("Sylvane: Found a backup file %s with an unexpected delta signature\n", path);
    return KD_OK;
  }
  const uint32_t nd = get_u32(rec + 20), ni = get_u32(rec + 24);
  if (nd > f.nfiles() || ni > f.num_insert) return KD_OK;
  if ((nd + ni && size != kFsFlagsBytes + 2ull * (nd + ni)) || get_u32(rec + 4) != flags_signature(rec, uint32_t(size)))
    return KD_OK;
  for (uint32_t i = 0; i < nd + ni; i++)
    if (get_u16(rec + kFsFlagsBytes + 2 * i) >= (i < nd ? f.nfiles() : f.num_insert)) return KD_OK;
  out->valid = true;
  out->verify_source = get_u32(rec + 8);
  out->bgu_state = get_u32(rec + 12);
  out->num_updated = get_u32(rec + 16);
  out->nopt_diff = nd;
  out->nopt_insert = ni;
  f.nopt_diff = nd;
  f.nopt_insert = ni;
  for (uint32_t i = 0; i < nd; i++) f.opt_diff[i] = get_u16(rec + kFsFlagsBytes + 2 * i);
  for (uint32_t i = 0; i < ni; i++) f.opt_insert[i] = get_u16(rec + kFsFlagsBytes + 2 * (nd + i));
  if (f.verbose()) {
    trace("Sylvane: flags file:\n");
    trace("Sylvane:  delta_sig 0x%x\n", get_u32(rec));
    trace("Sylvane:  verify_source 0x%x\n", out->verify_source);
    trace("Sylvane:  bgu_state 0x%x\n", out->bgu_state);
    trace("Sylvane:  num_updated 0x%x\n", out->num_updated);
    trace("Sylvane:  num_optional_diff 0x%x\n", nd);
    trace("Sylvane:  num_optional_insert 0x%x\n", ni);
  }
  return KD_OK;
}

uint32_t fs_write_flags(uint32_t verify_source, uint32_t bgu_state, uint32_t num_updated) {
  FsRun &f = g_fs;
  char path[kFsPathBytes];
  if (!flags_path(path)) return KD_ERR_PARAM;
  uint8_t *rec = f.piece;
  const uint32_t n = kFsFlagsBytes + 2 * (f.nopt_diff + f.nopt_insert);
  put_u32(rec, f.h[0]);
  put_u32(rec + 4, 0);
  put_u32(rec + 8, verify_source);
  put_u32(rec + 12, bgu_state);
  put_u32(rec + 16, num_updated);
  put_u32(rec + 20, f.nopt_diff);
  put_u32(rec + 24, f.nopt_insert);
  for (uint32_t i = 0; i < f.nopt_diff; i++) {
    rec[kFsFlagsBytes + 2 * i] = uint8_t(f.opt_diff[i]);
    rec[kFsFlagsBytes + 2 * i + 1] = uint8_t(f.opt_diff[i] >> 8);
  }
  for (uint32_t i = 0; i < f.nopt_insert; i++) {
    rec[kFsFlagsBytes + 2 * (f.nopt_diff + i)] = uint8_t(f.opt_insert[i]);
    rec[kFsFlagsBytes + 2 * (f.nopt_diff + i) + 1] = uint8_t(f.opt_insert[i] >> 8);
  }
  signature_select_crc32c(false);
  put_u32(rec + 4, flags_signature(rec, n));
  signature_select_crc32c(f.runtype() & kFsRuntypeCrc32c);
  KD_FileHandle h;
  uint32_t r = KD_OpenFile(f.user, path, KD_FILE_WRITE, &h);
  if (r == KD_OK) {
    r = KD_WriteFile(f.user, h.handle, 0, rec, n);
    uint32_t c = KD_CloseFile(f.user, &h);
    if (r == KD_OK) r = c;
  }
  if (r != KD_OK) trace("Sylvane: Error in writing backup file %s\n", path);
  return r;
}

// ---- verification and recovery ------------------------------------------------------

uint32_t fs_verify(uint32_t *first, bool *done) {
  FsRun &f = g_fs;
  *first = 0;
  *done = false;
  FsFlags fl;
  uint32_t r = fs_read_flags(&fl);
  if (r != KD_OK) return r;
  if (f.op == KD_OP_UPDATE_SAVE) {
    if (!fl.valid) return KD_ERR_OPERATION;
    if (fl.bgu_state == 1) return fs_write_flags(fl.verify_source, 2, fl.num_updated);
    if (fl.bgu_state == 2) {
      f.recovering = true;
      return KD_OK;
    }
    trace("Sylvane: Error: Unexpected BGU state - 0x%x\n", fl.bgu_state);
    return KD_ERR_OPERATION;
  }
  if (fl.valid && fl.verify_source == 0) f.recovering = true;
  for (uint32_t i = 0; i < f.nopt_diff; i++) f.files[f.opt_diff[i]].state |= kStSkip;
  for (uint32_t i = 0; i < f.nopt_insert; i++) f.nodes[f.opt_insert[i]].state |= kStSkip;
  if (f.op == KD_OP_UPDATE_ONLY) return fs_write_flags(0, 0, 0);
  int64_t stopped = -1;
  if (f.op != KD_OP_CHECK_TARGET) {
    trace("Sylvane: checking for source files signatures\n");
    for (int64_t i = int64_t(f.nfiles()) - 1; i >= 0; i--) {
      FsFile &e = f.files[i];
      if ((e.state & kStSkip) || e.source_size() == 0) continue;
      char path[kFsPathBytes];
      if (!fs_path_append(path, f.src, e.sname)) return KD_ERR_PARAM;
      if (fs_check_signature(path, e.source_size(), e.ssig)) continue;
      if (f.recovering && uint32_t(i) >= f.num_diff) continue; // a copy already moved
      if (f.verbose()) trace("Sylvane: Failed on signature for file %s %s\n", path, e.optional() ? "(optional)" : "");
      if (e.optional() && !f.recovering) {
        f.opt_diff[f.nopt_diff++] = uint16_t(i);
        e.state |= kStSkip;
        continue;
      }
      stopped = i;
      break;
    }
    if (!f.recovering) {
      trace("Sylvane: checking for optionals in installed files\n");
      for (uint32_t i = 0; i < f.num_insert; i++) {
        FsNode &e = f.nodes[i];
        char path[kFsPathBytes];
        if (!e.optional() || (e.state & kStSkip) || !fs_path_append(path, f.tgt, e.name) || !exists(path)) continue;
        f.opt_insert[f.nopt_insert++] = uint16_t(i);
        e.state |= kStSkip;
      }
      if (f.op != KD_OP_VERIFY && f.op != KD_OP_DRY_RUN &&
          (r = fs_write_flags(f.op == KD_OP_VERIFY_SOURCE ? 1 : 0, 0, 0)) != KD_OK)
        return r;
    }
    if (f.op == KD_OP_VERIFY || f.op == KD_OP_VERIFY_SOURCE || f.op == KD_OP_DRY_RUN) {
      *done = true;
      if (stopped < 0) return KD_OK;
      trace("Sylvane: Error in verifying source of partition\n");
      return KD_ERR_NOT_SOURCE;
    }
  }
  if ((stopped >= 0 && !f.recovering) || f.op == KD_OP_CHECK_TARGET) {
    const bool check = f.op == KD_OP_CHECK_TARGET;
    trace("Sylvane: checking for target files signatures\n");
    for (uint32_t i = 0; i < f.nfiles(); i++) {
      const FsFile &e = f.files[i];
      char path[kFsPathBytes];
      // An optional file may be the device's own: it does not decide.
      if ((e.state & kStSkip) || (e.optional() && !f.recovering)) continue;
      if (!fs_path_append(path, f.tgt, e.tname)) return KD_ERR_PARAM;
      if (!fs_check_signature(path, e.size(), e.tsig)) {
        trace("Sylvane: Error in %s, file signature mismatch in file %s\n", check ? "verify target" : "scout", path);
        return check ? KD_ERR_NOT_TARGET : KD_ERR_NOT_SOURCE;
      }
    }
    trace("Sylvane: checking for installed files signatures\n");
    for (uint32_t i = 0; i < f.num_insert; i++) {
      const FsNode &e = f.nodes[i];
      char path[kFsPathBytes];
      if (e.optional() && !f.recovering) continue;
      if (!fs_path_append(path, f.tgt, e.name)) return KD_ERR_PARAM;
      if (!fs_check_signature(path, e.size(), e.sig)) {
        trace("Sylvane: Error in %s, file signature mismatch in file %s\n", check ? "verify target" : "scout", path);
        return check ? KD_ERR_NOT_TARGET : KD_ERR_NOT_SOURCE;
      }
    }
    *done = true; // every target is already there
    return KD_OK;
  }
  if (stopped >= 0) {
    // A recovery: the file where the previous run stopped (or the one
    // before it, already done) among the changed files.
    f.partial_recovery = true;
    *first = uint32_t(stopped) < f.num_diff ? uint32_t(stopped) : 0;
  }
  return KD_OK;
}

namespace {

// When the old file still lies in its ".KD~$" copy, what stands under the
// target name is a partly written new file: it goes, so that the update of
// the entry starts again from the copy.
uint32_t fs_restore_tilde(const FsFile &e, const char *target) {
  FsRun &f = g_fs;
  if (f.separate || !e.same()) return KD_OK;
  char tilde[kFsPathBytes];
  if (!fs_path_append(tilde, f.src, e.sname) || std::strlen(tilde) + sizeof kTildeSuffix > kFsPathBytes)
    return KD_ERR_PARAM;
  std::strcat(tilde, kTildeSuffix);
  return exists(tilde) ? KD_DeleteFile(f.user, target) : KD_OK;
}

} // namespace

uint32_t fs_recover(uint32_t *first) {
  FsRun &f = g_fs;
  for (uint32_t i = *first; i < f.num_diff; i++) {
    FsFile &e = f.files[i];
    if (e.state & kStSkip) continue;
    char target[kFsPathBytes];
    if (!fs_path_append(target, f.tgt, e.tname)) return KD_ERR_PARAM;
    if (f.retrieve_trace())
      trace("Sylvane: Retrieve caller=%-10s type=%-6s state=%-12s %s %s\n", "INIT-RECOVERY", "UPDATE", "NONE",
            e.tname, "(RECOVERY)");
    if (fs_check_signature(target, e.size(), e.tsig)) {
      uint32_t r = fs_remove_leftovers(e);
      if (r == KD_OK && e.attr) r = KD_SetFileAttributes(f.user, target, uint8_t(e.attr[0]), e.attr + 1);
      if (r != KD_OK) return r;
      e.state = (e.state & ~3u) | kStDone;
      continue;
    }
    if (uint32_t r = fs_restore_tilde(e, target); r != KD_OK) return r;
    *first = i;
    return KD_OK;
  }
  *first = f.num_diff;
  return KD_OK;
}

} // namespace kd
