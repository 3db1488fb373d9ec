// The file-system update's run (kd_fs.h): the section's header and tables,
// the single-file query, the phases (deletions, directories, copies and
// moves, patches, installs) and the clean-up of the temporary directory.
#include "kd_fs.h"

#include "kd_stream.h"

#include <algorithm>

namespace kd {

FsRun g_fs;

namespace {

constexpr uint32_t kMaxEntries = 0xFFFF; // indexes of the flags file are u16
constexpr uint32_t kPieceBytes = 0x10000;
constexpr uint32_t kMaxProcesses = 32;
constexpr uint32_t kContextFlag = 0x10000000;
constexpr uint8_t kFsStreamMode = 15; // metadata and inserted files: LZMA sections

uint32_t stop(uint32_t code) {
  if (!g_fs.result) g_fs.result = code;
  return fail(code);
}

// A u32; 0xFFFFFFFF is followed by the u64 value itself; any
// other v stands for v / 2, negative when bit 0 is set.
int64_t fs_read_num(MemCursor *c) {
  uint32_t v = mem_u32(c);
  if (v == 0xFFFFFFFFu) {
    uint32_t lo = mem_u32(c), hi = mem_u32(c);
    return int64_t(uint64_t(hi) << 32 | lo);
  }
  return (v & 1) ? -int64_t(v >> 1) : int64_t(v >> 1);
}

// The next zero-terminated text of the names part.
const char *next_name(const uint8_t *names, uint32_t size, uint32_t *at) {
  if (*at >= size) return nullptr;
  const char *s = reinterpret_cast<const char *>(names + *at);
  const void *nul = std::memchr(s, 0, size - *at);
  if (!nul) return nullptr;
  *at = uint32_t(static_cast<const uint8_t *>(nul) - names) + 1;
  return s;
}

const char *attr_text(const uint8_t *names, uint32_t size, uint32_t ref, bool *ok) {
  if (ref == 0) return nullptr;
  if (ref >= size || !std::memchr(names + ref, 0, size - ref)) *ok = false;
  return *ok ? reinterpret_cast<const char *>(names + ref) : nullptr;
}

void fs_dump_header() {
  static constexpr struct {
    const char *name;
    uint32_t offset;
    bool u16, dec;
  } kFields[] = {{"delta_sig", 0, false, false},         {"delta_size", 4, false, true},
                 {"ver", 8, false, false},               {"scout_ver", 12, false, false},
                 {"flags", 16, false, false},            {"runtype_flags", 20, false, false},
                 {"sector_size", 40, false, false},      {"ram_size", 44, false, false},
                 {"dic_sz", 48, false, false},           {"compress_sz", 52, false, false},
                 {"min_alloc_ram_use", 56, true, false}, {"ext_info_sz", 58, true, true},
                 {"num_copy", 60, false, true},          {"num_diff", 64, false, true},
                 {"num_insert", 68, false, true},        {"num_delete", 72, false, true},
                 {"num_del_dirs", 76, false, true},      {"num_dirs", 80, false, true},
                 {"num_del_link", 84, false, true},      {"num_link", 88, false, true},
                 {"num_critical_update", 92, false, true}, {"num_critical_insert", 96, false, true}};
  trace("FS partition delta dump\n");
  for (const auto &f : kFields) {
    uint32_t w = g_fs.h[f.offset / 4];
    uint32_t v = f.u16 ? (f.offset % 4 ? w >> 16 : w & 0xFFFF) : w;
    trace(f.dec ? "Sylvane: Delta Info: %s - %d\n" : "Sylvane: Delta Info: %s - 0x%x\n", f.name, v);
  }
}

// The signature table, the metadata (names and numbers)
// decoded whole, the entries with their data positions.
uint32_t fs_parse_tables() {
  FsRun &f = g_fs;
  const uint32_t *h = f.h;
  f.num_copy = h[15];
  f.num_diff = h[16];
  f.num_insert = h[17];
  f.num_delete = h[18];
  f.num_del_dirs = h[19];
  f.num_dirs = h[20];
  f.num_del_link = h[21];
  f.num_link = h[22];
  const uint32_t dic_sz = h[12], compress_sz = h[13], ext_info_sz = h[14] >> 16;
  const uint64_t delta_size = (uint64_t(h[6]) << 32) | h[1];
  for (uint32_t n : {f.num_copy, f.num_diff, f.num_insert, f.num_delete, f.num_del_dirs, f.num_dirs,
                     f.num_del_link, f.num_link})
    if (n > kMaxEntries) return stop(KD_ERR_DELTA);
  const uint64_t sig_bytes = 4ull * (f.num_copy + f.num_insert + 2ull * f.num_diff);
  const uint64_t data_at = kFsHeaderBytes + sig_bytes + compress_sz;
  if (data_at + ext_info_sz > delta_size) {
    trace("Sylvane: File-system section shorter than its tables\n");
    return stop(KD_ERR_DELTA);
  }
  const uint32_t nfiles = f.nfiles(), nnodes = f.num_insert + f.num_dirs + f.num_link;
  auto *sigs = static_cast<uint8_t *>(mal_allocate(sig_bytes + 4));
  f.files = static_cast<FsFile *>(mal_allocate(sizeof(FsFile) * (nfiles + 1ull)));
  f.nodes = static_cast<FsNode *>(mal_allocate(sizeof(FsNode) * (nnodes + 1ull)));
  f.del_links = static_cast<const char **>(
      mal_allocate(8ull * (uint64_t(f.num_del_link) + f.num_delete + f.num_del_dirs + 1)));
  f.opt_diff = static_cast<uint16_t *>(mal_allocate(2ull * (nfiles + 1ull)));
  f.opt_insert = static_cast<uint16_t *>(mal_allocate(2ull * (f.num_insert + 1ull)));
  f.piece = static_cast<uint8_t *>(mal_allocate(kPieceBytes));
  if (!sigs || !f.files || !f.nodes || !f.del_links || !f.opt_diff || !f.opt_insert || !f.piece)
    return stop(KD_ERR_NO_MEMORY);
  f.del_files = f.del_links + f.num_del_link;
  f.del_dirs = f.del_files + f.num_delete;
  for (uint32_t i = 0; i < nfiles; i++) f.files[i] = FsFile();
  for (uint32_t i = 0; i < nnodes; i++) f.nodes[i] = FsNode();
  if (KD_ReadDeltaAt(sigs, kFsHeaderBytes, uint32_t(sig_bytes)) != KD_OK) return stop(g_ctx.last_error);
  const uint8_t *p = sigs;
  for (uint32_t i = 0; i < f.num_diff; i++, p += 8) {
    f.files[i].ssig = get_u32(p);
    f.files[i].tsig = get_u32(p + 4);
  }
  for (uint32_t i = f.num_diff; i < nfiles; i++, p += 4) f.files[i].ssig = f.files[i].tsig = get_u32(p);
  for (uint32_t i = 0; i < f.num_insert; i++, p += 4) f.nodes[i].sig = get_u32(p);

  DeltaStream s;
  delta_stream_setup(&s, 2, uint32_t(kFsHeaderBytes + sig_bytes), compress_sz);
  const uint8_t *meta = compress_sz ? delta_section_ram(&s) : nullptr;
  if ((compress_sz && !meta) || stream_error()) return stop(stream_error() ? stream_error() : KD_ERR_STREAM);
  if (s.total < dic_sz) {
    trace("Sylvane: File-system metadata decodes to 0x%x bytes, its names alone take 0x%x\n", s.total, dic_sz);
    return stop(KD_ERR_STREAM);
  }
  MemCursor c{meta + dic_sz, s.total - dic_sz, 0};
  for (uint32_t i = 0; i < nfiles; i++) f.files[i].sizew = uint64_t(fs_read_num(&c));
  for (uint32_t i = 0; i < f.num_insert; i++) f.nodes[i].sizew = uint64_t(fs_read_num(&c));
  for (uint32_t i = 0; i < f.num_diff; i++) f.files[i].diff = fs_read_num(&c);
  bool ok = true;
  for (uint32_t i = 0; i < nfiles; i++) f.files[i].attr = attr_text(meta, dic_sz, mem_u32(&c), &ok);
  for (uint32_t i = 0; i < nnodes; i++) f.nodes[i].attr = attr_text(meta, dic_sz, mem_u32(&c), &ok);
  // Each data length must fit what is left of the section before the sum
  // is taken, so that no length can wrap the position back inside it.
  uint64_t pos = data_at;
  const uint64_t data_end = delta_size - ext_info_sz;
  for (uint32_t i = 0; i < f.num_diff; i++) {
    f.files[i].len = uint64_t(fs_read_num(&c));
    f.files[i].pos = f.base + pos;
    if (f.files[i].len > data_end - pos) ok = false;
    else pos += f.files[i].len;
  }
  for (uint32_t i = 0; i < f.num_insert; i++) {
    f.nodes[i].len = uint64_t(fs_read_num(&c));
    f.nodes[i].pos = f.base + pos;
    if (f.nodes[i].len > data_end - pos) ok = false;
    else pos += f.nodes[i].len;
  }
  if (stream_error() || !ok || pos > data_end) {
    trace("Sylvane: File-system metadata does not describe the section\n");
    return stop(KD_ERR_STREAM);
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < nfiles && ok; i++) {
    FsFile &e = f.files[i];
    e.tname = next_name(meta, dic_sz, &at);
    e.sname = e.same() ? e.tname : next_name(meta, dic_sz, &at);
    ok = e.tname && e.sname && (i < f.num_diff || e.diff == 0);
    if (e.source_size() > (uint64_t(1) << 62)) ok = false; // a diff larger than the file
  }
  for (uint32_t i = 0; i < nnodes && ok; i++) {
    f.nodes[i].name = next_name(meta, dic_sz, &at);
    if (i >= f.num_insert + f.num_dirs) f.nodes[i].link = next_name(meta, dic_sz, &at);
    ok = f.nodes[i].name && (i < f.num_insert + f.num_dirs || f.nodes[i].link);
  }
  for (uint32_t i = 0; i < f.num_del_link + f.num_delete + f.num_del_dirs && ok; i++)
    ok = (f.del_links[i] = next_name(meta, dic_sz, &at)) != nullptr;
  if (!ok) {
    trace("Sylvane: File-system names do not match the tables\n");
    return stop(KD_ERR_STREAM);
  }
  return KD_OK;
}

// Names compared with runs of "/" or "\" counted as one.
bool same_path(const char *a, const char *b) {
  auto sep = [](char ch) { return ch == '/' || ch == '\\'; };
  while (*a && *b) {
    if (sep(*a) && sep(*b)) {
      while (sep(*a)) a++;
      while (sep(*b)) b++;
      continue;
    }
    if (*a++ != *b++) return false;
  }
  while (sep(*a)) a++;
  while (sep(*b)) b++;
  return *a == *b;
}

// The single-file query: every table narrowed to the one entry.
uint32_t fs_find_file(const char *name) {
  FsRun &f = g_fs;
  for (uint32_t i = 0; i < f.nfiles(); i++)
    if (same_path(f.files[i].tname, name)) {
      bool changed = i < f.num_diff;
      f.files[0] = f.files[i];
      f.num_diff = changed ? 1 : 0;
      f.num_copy = changed ? 0 : 1;
      f.num_insert = f.num_dirs = f.num_link = f.num_delete = f.num_del_dirs = f.num_del_link = 0;
      return KD_ERR_VERIFY;
    }
  for (uint32_t i = 0; i < f.num_insert; i++)
    if (same_path(f.nodes[i].name, name)) {
      f.nodes[0] = f.nodes[i];
      f.num_insert = 1;
      f.num_diff = f.num_copy = f.num_dirs = f.num_link = f.num_delete = f.num_del_dirs = f.num_del_link = 0;
      return KD_ERR_VERIFY;
    }
  trace("Sylvane: %s not found in delta\n", name);
  return KD_OK;
}

// A directory path without its trailing "/".
void dir_only(char out[kFsPathBytes], const char *path) {
  size_t n = std::strlen(path);
  std::memcpy(out, path, n + 1);
  if (n > 1 && out[n - 1] == '/') out[n - 1] = 0;
}

uint32_t set_attr(const char *path, const char *attr) {
  if (!attr) return KD_OK;
  return KD_SetFileAttributes(g_fs.user, path, uint8_t(attr[0]), attr + 1);
}

void count_progress(uint64_t bytes) {
  g_ctx.progress.bytes_written += bytes;
  update_progress();
}

uint32_t entry_path(char out[kFsPathBytes], const char *dir, const char *name) {
  if (!fs_path_append(out, dir, name)) {
    trace("Sylvane: Path too long: %s%s\n", dir, name);
    return stop(KD_ERR_PARAM);
  }
  return KD_OK;
}

// One phase over names under a directory: the port call of each.
template <typename Fn>
uint32_t name_phase(const char *title, const char *list_fmt, const char *const *names, uint32_t n, const char *dir,
                    Fn call) {
  FsRun &f = g_fs;
  if (f.verbose() || f.op == KD_OP_INFO) trace("%s", title);
  for (uint32_t i = 0; i < n; i++) {
    if (f.op == KD_OP_INFO) {
      trace(list_fmt, names[i]);
      continue;
    }
    char path[kFsPathBytes];
    if (entry_path(path, dir, names[i]) != KD_OK) return f.result;
    uint32_t r = call(path);
    if (r != KD_OK) return stop(r);
  }
  return KD_OK;
}

uint32_t phase_dirs() {
  FsRun &f = g_fs;
  if (f.verbose() || f.op == KD_OP_INFO) trace("Sylvane: Install directories\n");
  for (uint32_t i = 0; i < f.num_dirs; i++) {
    const FsNode &d = f.nodes[f.num_insert + i];
    if (f.op == KD_OP_INFO) {
      trace("mkdir: %s attr %s\n", d.name, d.attr ? d.attr + 1 : "Unchanged");
      continue;
    }
    char path[kFsPathBytes], dir[kFsPathBytes];
    if (entry_path(path, f.tgt, d.name) != KD_OK) return f.result;
    dir_only(dir, path);
    uint32_t r = fs_make_parents(dir);
    if (r == KD_OK) r = set_attr(dir, d.attr);
    if (r != KD_OK) return stop(r);
  }
  return KD_OK;
}

uint32_t phase_copies() {
  FsRun &f = g_fs;
  if (f.verbose() || f.op == KD_OP_INFO) trace("Sylvane: Copy files\n");
  for (uint32_t i = f.num_diff; i < f.nfiles(); i++) {
    FsFile &e = f.files[i];
    if (e.state & kStSkip) continue;
    if (f.op == KD_OP_INFO) {
      trace("copy %s -> %s, attr %s\n", e.sname, e.tname, e.attr ? e.attr + 1 : "unchanged");
      continue;
    }
    char from[kFsPathBytes], to[kFsPathBytes];
    if (entry_path(from, f.src, e.sname) != KD_OK || entry_path(to, f.tgt, e.tname) != KD_OK) return f.result;
    uint32_t r = KD_OK;
    if (f.separate) {
      r = fs_make_parents(to);
      if (r == KD_OK) r = KD_CopyFile(f.user, from, to);
    } else if (std::strcmp(from, to) != 0) {
      r = KD_MoveFile(f.user, from, to, f.recovering);
    }
    if (r == KD_OK) r = set_attr(to, e.attr);
    e.state = (e.state & ~3u) | (r == KD_OK ? kStDone : kStFailed) | ((r & 0xFF) << 24);
    if (r != KD_OK) return stop(r);
    count_progress(e.size());
  }
  return KD_OK;
}

uint32_t phase_updates(uint32_t first, uint32_t callback_after, const FsParams *params) {
  FsRun &f = g_fs;
  if (f.verbose() || f.op == KD_OP_INFO) trace("Sylvane: Update files\n");
  for (uint32_t i = first; i < f.num_diff; i++) {
    FsFile &e = f.files[i];
    if (f.op == KD_OP_INFO) {
      trace("update %s -> %s, attr %s size %llu lzmaRAMsize %llu delta_pos %x sig %x:%x\n", e.sname, e.tname,
            e.attr ? e.attr + 1 : "unchanged", (unsigned long long)e.size(), 0ull, unsigned(e.pos - f.base),
            e.ssig, e.tsig);
      continue;
    }
    if (!(e.state & kStSkip) && (e.state & 3u) != kStDone) {
      uint32_t r = fs_update_file(i);
      if (r != KD_OK) return stop(r);
    }
    if (i == callback_after && params && params->in_update) {
      if (f.verbose()) trace("Calling In-Update callback\n");
      trace("Waiting for all processes to exit...\n");
      params->in_update(f.user);
    }
  }
  return KD_OK;
}

uint32_t phase_installs() {
  FsRun &f = g_fs;
  if (f.verbose() || f.op == KD_OP_INFO) trace("Sylvane: Install files\n");
  for (uint32_t i = 0; i < f.num_insert; i++) {
    FsNode &e = f.nodes[i];
    if (f.op == KD_OP_INFO) {
      trace("install %s attr %s size %d lzmaRam %d\n", e.name, e.attr ? e.attr + 1 : "None", int(e.size()), 0);
      continue;
    }
    if (e.state & kStSkip) continue;
    uint32_t r = fs_install_file(i);
    if (r != KD_OK) return stop(r);
  }
  return KD_OK;
}

uint32_t run_phases(uint32_t first, const FsParams *params) {
  FsRun &f = g_fs;
  uint16_t callback_after = 0xFFFF;
  const uint32_t ext_info_sz = f.h[14] >> 16;
  if (ext_info_sz >= 2 && f.op != KD_OP_INFO) {
    uint8_t b[2];
    const uint64_t delta_size = (uint64_t(f.h[6]) << 32) | f.h[1];
    if (KD_ReadDeltaAt(b, delta_size - ext_info_sz, 2) != KD_OK) return stop(g_ctx.last_error);
    callback_after = get_u16(b);
  }
  const bool deletes = !f.separate && !f.partial_recovery;
  auto unlink = [&](const char *p) { return KD_Unlink(f.user, p); };
  auto remove = [&](const char *p) { return KD_DeleteFile(f.user, p); };
  auto rmdir = [&](const char *p) {
    char d[kFsPathBytes];
    dir_only(d, p);
    return KD_DeleteFolder(f.user, d);
  };
  uint32_t r = KD_OK;
  if (deletes || f.op == KD_OP_INFO) {
    if ((r = name_phase("Sylvane: Delete links\n", "del link: %s\n", f.del_links, f.num_del_link, f.src, unlink)) !=
            KD_OK ||
        (r = name_phase("Sylvane: Delete files\n", "del file: %s\n", f.del_files, f.num_delete, f.src, remove)) !=
            KD_OK)
      return r;
  }
  if ((r = phase_dirs()) != KD_OK || (r = phase_copies()) != KD_OK) return r;
  // Patches go in place only when they must (no room for a second copy).
  f.h[5] |= kFsRuntypeNotInPlace;
  if ((r = phase_updates(first, callback_after, params)) != KD_OK) return r;
  if ((!f.separate && f.op != KD_OP_UPDATE_SAVE) || f.op == KD_OP_INFO) {
    if ((r = name_phase("Sylvane: Delete folders\n", "rmdir %s\n", f.del_dirs, f.num_del_dirs, f.src, rmdir)) !=
        KD_OK)
      return r;
  }
  if (f.verbose() || f.op == KD_OP_INFO) trace("Sylvane: Install links\n");
  for (uint32_t i = 0; i < f.num_link; i++) {
    const FsNode &l = f.nodes[f.num_insert + f.num_dirs + i];
    if (f.op == KD_OP_INFO) {
      trace("symlink %s -> %s attr %s\n", l.name, l.link, l.attr ? l.attr + 1 : "None");
      continue;
    }
    char path[kFsPathBytes];
    if (entry_path(path, f.tgt, l.name) != KD_OK) return f.result;
    if (f.separate && (r = fs_make_parents(path)) != KD_OK) return stop(r);
    if ((r = KD_Link(f.user, path, l.link)) != KD_OK || (r = set_attr(path, l.attr)) != KD_OK) return stop(r);
  }
  return phase_installs();
}

} // namespace

bool fs_path_init(char out[kFsPathBytes], const char *dir) {
  size_t n = dir ? std::strlen(dir) : 0;
  if (n + 2 > kFsPathBytes) return false;
  if (n) std::memcpy(out, dir, n);
  out[n] = 0;
  if (n && out[n - 1] != '/') {
    out[n] = '/';
    out[n + 1] = 0;
  }
  return true;
}

bool fs_path_append(char out[kFsPathBytes], const char *dir, const char *name) {
  size_t d = std::strlen(dir), n = std::strlen(name);
  if (d && dir[d - 1] == '/' && name[0] == '/') d--;
  if (d + n + 1 > kFsPathBytes) return false;
  std::memmove(out, dir, d);
  std::memcpy(out + d, name, n + 1);
  return true;
}

// Every directory along `path` (and the path itself) that is missing.
uint32_t fs_make_parents(const char *path) {
  char part[kFsPathBytes];
  size_t n = std::strlen(path);
  if (n >= kFsPathBytes) return KD_ERR_PARAM;
  for (size_t i = 1; i <= n; i++) {
    if (path[i] != '/' && path[i] != 0) continue;
    if (path[i - 1] == '/') continue; // empty component
    std::memcpy(part, path, i);
    part[i] = 0;
    uint32_t r = KD_CreateFolder(g_fs.user, part);
    if (r != KD_OK) return r;
  }
  return KD_OK;
}

namespace {
uint32_t run(void *user, const char *source_dir, const char *target_dir, const char *temp_dir, uint8_t *work,
             uint32_t work_size, uint32_t op, const FsParams *params);
}

// The file checks may select CRC-32C; the rest of the engine signs with
// CRC-32, so the run puts it back whatever its end.
int32_t fs_max_processes(void *user, uint32_t op) {
  const uint32_t n = KD_GetMaxNumProcess(user);
  if (g_fs.verbose()) trace("Sylvane: KD_GetMaxNumProcess returned %d\n", int(n));
  if (n > kMaxProcesses || (n == 0 && op == KD_OP_UPDATE_SAVE)) {
    trace("Sylvane: Error: Maximum number of processes must be between %d and %d for this run\n",
          op == KD_OP_UPDATE_SAVE ? 1 : 0, int(kMaxProcesses));
    return -1;
  }
  return int32_t(n);
}

uint32_t fs_update_run(void *user, const char *source_dir, const char *target_dir, const char *temp_dir,
                       uint8_t *work, uint32_t work_size, uint32_t op, const FsParams *params) {
  uint32_t r = run(user, source_dir, target_dir, temp_dir, work, work_size, op, params);
  signature_select_crc32c(false);
  return r;
}

namespace {

uint32_t run(void *user, const char *source_dir, const char *target_dir, const char *temp_dir, uint8_t *work,
             uint32_t work_size, uint32_t op, const FsParams *params) {
  FsRun &f = g_fs;
  f = FsRun();
  f.user = user;
  f.op = op;
  f.base = g_ctx.delta_pos;
  if (!temp_dir) {
    trace("Sylvane: Error: Temp path is NULL\n");
    return stop(KD_ERR_PARAM);
  }
  if (!fs_path_init(f.src, source_dir) || !fs_path_init(f.tgt, target_dir) || !fs_path_init(f.tmp, temp_dir))
    return stop(KD_ERR_PARAM);
  f.separate = std::strcmp(f.src, f.tgt) != 0;
  // The background build and the post-update pass that moves what it
  // built: refused before anything is read or written (kd_fs.h).
  if ((params && params->mode == 3 && (op == KD_OP_UPDATE || op == KD_OP_UPDATE_ONLY)) || op == KD_OP_RESERVED) {
    trace("Sylvane: Error: Background update is not supported\n");
    return stop(KD_ERR_OPERATION);
  }
  if (work) mal_create(work, work_size);
  g_ctx.read = KD_ReadDeltaFile;
  uint8_t head[kFsHeaderBytes];
  if (KD_ReadDeltaAt(head, 0, sizeof head) != KD_OK) return stop(g_ctx.last_error);
  for (int i = 0; i < 25; i++) f.h[i] = get_u32(head + 4 * i);
  const bool query = params && params->name;
  if (op != KD_OP_INFO && !query && fs_max_processes(user, op) < 0) return stop(KD_ERR_STREAM);
  g_ctx.operation = op;
  g_ctx.flags = f.h[4] | kContextFlag;
  g_ctx.stream_mode = int8_t(kFsStreamMode);
  g_ctx.sticky = 0;
  f.h[5] &= ~2u;
  g_ctx.runtype = f.h[5];
  if (f.h[10] == 0 || (f.h[10] & (f.h[10] - 1))) return stop(KD_ERR_BLOCK_SIZE);
  if (fs_parse_tables() != KD_OK) return f.result;
  if (f.verbose() || op == KD_OP_INFO) fs_dump_header();
  if (query) return fs_find_file(params->name) == KD_OK ? KD_OK : stop(KD_ERR_VERIFY);
  Progress &p = g_ctx.progress;
  p.total_new = 0;
  for (uint32_t i = 0; i < f.nfiles(); i++) p.total_new += f.files[i].size();
  for (uint32_t i = 0; i < f.num_insert; i++) p.total_new += f.nodes[i].size();
  p.bytes_written = 0;
  p.plan_sectors = 0;

  char dir[kFsPathBytes];
  dir_only(dir, f.tmp);
  uint32_t r;
  if (op != KD_OP_INFO && op != KD_OP_DRY_RUN && (r = fs_make_parents(dir)) != KD_OK) return stop(r);
  uint32_t first = 0;
  bool done = false;
  if (op != KD_OP_INFO) {
    if ((r = fs_verify(&first, &done)) != KD_OK) return stop(r);
    if (!done && f.recovering && (r = fs_recover(&first)) != KD_OK) return stop(r);
  }
  const bool verified_only = done && !f.recovering;
  if (!done) {
    if (KD_GetMaxNumProcess(user) != 0 && (f.separate || f.nopt_diff || f.nopt_insert))
      trace("Sylvane: Cannot run in multiprocess mode, changing to single process mode\n");
    if (f.verbose()) trace("Sylvane: Run info: Maximum number of simultaneous processes - %d\n", 0);
    if ((r = run_phases(first, params)) != KD_OK) return r;
  }
  if (op == KD_OP_INFO) return KD_OK;
  char tgt_dir[kFsPathBytes];
  dir_only(tgt_dir, f.tgt);
  if ((r = KD_SyncAll(user, tgt_dir)) != KD_OK) return stop(r);
  if (op == KD_OP_DRY_RUN || op == KD_OP_UPDATE_SAVE || op == KD_OP_VERIFY_SOURCE) return KD_OK;
  if (!(verified_only && op != KD_OP_VERIFY)) {
    char flags_path[kFsPathBytes];
    if (entry_path(flags_path, f.tmp, "backup") != KD_OK) return f.result;
    if ((r = KD_DeleteFile(user, flags_path)) != KD_OK) return stop(r);
    // The temporary directory goes unless the target lies inside it (a
    // marker of the frame may still be in it: then it stays).
    if (std::strncmp(f.tgt, f.tmp, std::strlen(f.tmp)) != 0) KD_DeleteFolder(user, dir);
  }
  KD_SyncAll(user, dir);
  return KD_OK;
}

} // namespace

} // namespace kd
