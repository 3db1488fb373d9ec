// The trusted environment's file-system listener, id 10 (tee_listeners.h):
// requests of the trusted side's POSIX-style file calls carried out on the
// flash file system through the platform file API.
//
// One thread ("fs_thread") serves every request in order from a static
// pair of 8040-byte buffers. Directory handles given to the trusted side
// are small numbers of a table of open iterations, never addresses, so a
// forged handle names nothing. The owner and mode request's command lines
// go to the debug host's command interface, which runs none of them; the
// mode is applied to the flash files here.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "hw/semihost.h"
#include "msg.h"
#include "plix_fs.h"
#include "tee_fs_ops.h"
#include "tee_listeners.h"
#include "zelt.h"

#define FS_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define FS_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace tee_fs {
namespace {

constexpr uint32_t kThreadPriority = 175, kThreadStack = 36480;
// Keeps data and framing inside the 8040-byte buffers: a write request takes 8 + 8000 + 4 = 8012
// bytes, a read response 4 + 8000 + 4 = 8008.
constexpr uint32_t kMaxData = 8000;
constexpr uint32_t kDirMode = 0x1FC;
constexpr uint32_t kOpenMode = 7;
constexpr uint32_t kCreateFlags = PLIX_FS_O_WRONLY | PLIX_FS_O_CREAT | PLIX_FS_O_TRUNC;  // 0x2A
constexpr uint32_t kMaxDepth = 64;
constexpr size_t kEntryPathBytes = 512;
constexpr uint32_t kDirHandles = EFS_MAX_DIR_STREAMS;

enum : uint32_t {
  kOpen = 0x202, kOpenAt = 0x203, kUnlinkAt = 0x204, kFcntl = 0x205, kCreate = 0x206, kRead = 0x207,
  kWrite = 0x208, kClose = 0x209, kSeek = 0x20A, kLink = 0x20B, kUnlink = 0x20C, kRmdir = 0x20D,
  kFstat = 0x20E, kLstat = 0x20F, kMkdir = 0x210, kTestDir = 0x211, kTelldir = 0x212, kRemove = 0x213,
  kChown = 0x214, kSync = 0x216, kRename = 0x217, kFreeSize = 0x218, kOpendir = 0x219, kReaddir = 0x21A,
  kClosedir = 0x21B, kErrno = 0x21C, kEnd = 0x21D,
};

// The platform's statuses as the trusted side's error numbers.
struct ErrMap {
  int32_t status, error;
};
constexpr ErrMap kErrors[] = {
    {0, 0},         {-2, 5},        {-3, 6},        {-6, 16},       {-7, 2},        {-9, 1110},   {-12, 17},
    {-150001, 1},   {-150002, 9},   {-150003, 13},  {-150004, 18},  {-150005, 19},  {-150006, 20},
    {-150007, 21},  {-150008, 24},  {-150009, 26},  {-150010, 28},  {-150011, 29},  {-150012, 1036},
    {-150013, 1039}, {-150014, 1040}, {-150015, 4}, {-150016, 1116}, {-150017, 1122}, {-150018, 32768},
};

// Mapped error of the latest failed platform call. A success does not clear it, so it is
// meaningful only right after a failure.
int32_t g_last_error = 0;
VESKCom_listener_handle *g_handle = nullptr;
zelt_thread_t g_thread = nullptr;
// One pair is enough because the next request is received only after the response to the previous
// one has been sent.
uint8_t g_req[TEE_FS_BUFFER_BYTES], g_resp[TEE_FS_BUFFER_BYTES];
EFSDIR *g_dirs[kDirHandles + 1] = {};  // by handle 1..kDirHandles

// POSIX open flags to the platform's.
uint32_t platform_flags(uint32_t f) {
  struct Bit {
    uint32_t from, to;
  };
  // Flags 0x241 give 0x2 | 0x8 | 0x20 = 0x2A, the same value as kCreateFlags. Flags without a row
  // here are dropped.
  constexpr Bit kBits[] = {{0x1, 0x2}, {0x2, 0x4}, {0x40, 0x8}, {0x80, 0x10}, {0x200, 0x20}, {0x400, 0x40}};
  uint32_t p = (f & 0x3) == 0 ? 0x1 : 0;  // read-only: no access bit
  for (const Bit &b : kBits)
    if (f & b.from) p |= b.to;
  return p;
}

// POSIX mode bits to the platform's, bit by bit.
uint32_t platform_mode(uint32_t m) {
  struct Bit {
    uint32_t from, to;
  };
  constexpr Bit kBits[] = {{0x100, 0x1}, {0x80, 0x2}, {0x40, 0x4},  {0x20, 0x8},  {0x10, 0x10},
                           {0x8, 0x4},   {0x4, 0x40}, {0x2, 0x80},  {0x1, 0x100}};
  uint32_t p = 0;
  for (const Bit &b : kBits)
    if (m & b.from) p |= b.to;
  return p;
}

int32_t fail_with(int32_t status) {
  set_last_error_from(status);
  return -1;
}

// Tests by opening an iteration and closing it at once, so no directory stream stays in use. A
// plain file and a missing path both give false.
bool is_dir(const char *path) {
  EFSDIR *it = nullptr;
  if (plix_FS_Iter_Open(path, &it) != 0 || !it) return false;
  plix_FS_Iter_Close(it);
  return true;
}

// Makes every missing directory of the path: each component followed by
// '/' when missing, the last one (not followed by '/') always.
int32_t mkdir_recursive(const char *path) {
  char p[kPathBytes];
  std::snprintf(p, sizeof p, "%s", path);
  size_t i = p[0] == '/' ? 1 : 0;
  const size_t n = std::strlen(p);
  // Cuts the path at each '/' in turn: "/a/b/c" tries "/a", then "/a/b", then "/a/b/c". The start
  // index skips a leading '/', as the root is not to be made.
  for (; i <= n; i++) {
    if (p[i] != '/' && p[i] != 0) continue;
    // Skips empty components. With a final '/', as in "/a/b/", the end of the string is skipped
    // here as well, so no component counts as the last one and only missing directories are made.
    if (i == 0 || p[i - 1] == '/') continue;
    const char keep = p[i];
    p[i] = 0;
    const bool last = keep == 0;
    int32_t rc = 0;
    if (last || !is_dir(p)) rc = plix_FS_Mk_Dir(p, kDirMode);
    // The cut character goes back before the status is looked at, so the next round sees the whole
    // path again.
    p[i] = keep;
    if (rc != 0) return rc;
    if (last) break;
  }
  return 0;
}

// Removes a directory and everything below it: 0, or -1 when the directory
// itself cannot be removed.
int32_t rmdir_recursive(char *dir, size_t cap) {
  // All levels of the recursion share one path buffer: each appends an entry's name at its own end
  // and cuts it off again afterwards. Each level keeps its iteration open while it goes down, so a
  // deep tree uses one directory stream per level.
  EFSDIR *it = nullptr;
  if (plix_FS_Iter_Open(dir, &it) == 0 && it) {
    plix_fs_dirent e{};
    const size_t base = std::strlen(dir);
    while (plix_FS_Iter_Next(it, &e) == 0) {
      const char *name = reinterpret_cast<const char *>(e.bytes);
      if (!name[0]) break;
      // Following ".." would carry the removal out of the tree, and "." would enter the same
      // directory again.
      if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
      const char *sep = base && dir[base - 1] == '/' ? "" : "/";
      // snprintf returns the length it wanted, so a result of cap - base or more means the name
      // was cut. A cut name could belong to another file, so the listing stops and nothing is
      // removed under it.
      if ((size_t)std::snprintf(dir + base, cap - base, "%s%s", sep, name) >= cap - base) {
        dir[base] = 0;
        FS_ERR("remove: path too long below %s", dir);
        break;
      }
      struct efs_stat st {};
      // The top four mode bits are the file type, and 0x4000 is a directory. An entry whose stat
      // fails is treated as a file.
      const bool sub = plix_FS_Stat(dir, &st) == 0 && (st.st_mode & 0xF000) == 0x4000;
      if (sub)
        rmdir_recursive(dir, cap);
      else
        plix_FS_Unlink(dir);
      dir[base] = 0;
    }
    plix_FS_Iter_Close(it);
  }
  const int32_t rc = plix_FS_Rm_Dir(dir);
  if (rc != 0) set_last_error_from(rc);
  return rc == 0 ? 0 : -1;
}

// Rearranges the first 44 bytes of the platform's structure, taken as 11 words, into the fixed
// offsets of the response. Several words hold two values: a word 10 of 0x00120034 puts 0x34 at 28
// and 0x12 at 32. A change in the layout of efs_stat has to be followed here.
void put_stat(uint8_t *resp, const struct efs_stat &st) {
  uint8_t w[44];
  std::memcpy(w, &st, sizeof w);
  auto word = [&](int k) { return rd32(w + 4 * k); };
  wr32(resp + 4, word(0) & 0xFFFF);
  wr32(resp + 20, word(2) & 0xFFFF);
  wr32(resp + 24, (word(2) >> 16) & 0xFF);
  wr32(resp + 28, word(10) & 0xFFFF);
  wr32(resp + 32, word(10) >> 16);
  wr32(resp + 36, word(9));
  wr32(resp + 48, word(3));
  wr32(resp + 56, word(4));
  wr32(resp + 60, word(5));
  wr32(resp + 92, word(1));
}

// The status is at offset 100 and the response is 104 bytes long on success and failure alike. The
// first word is not written and stays zero.
uint32_t do_fstat(int fd, uint8_t *resp) {
  struct efs_stat st {};
  const int32_t rc = plix_FS_Stat_With_Handle(fd, &st);
  if (rc != 0) {
    set_last_error_from(rc);
    wr32(resp + 100, (uint32_t)-1);
  } else {
    put_stat(resp, st);
    wr32(resp + 100, 0);
  }
  return 104;
}

// A value of a command line: one quoted argument, which must not be able
// to end its quotes.
bool quotable(const char *v) {
  for (const char *p = v; *p; p++)
    if (*p == '"' || *p == '\\' || *p == '`' || *p == '$' || !std::isprint(static_cast<unsigned char>(*p)))
      return false;
  return true;
}

int32_t host_command(const char *word, const char *value, const char *pattern) {
  char line[HW_SEMIHOST_LINE_MAX];
  const int n = std::snprintf(line, sizeof line, "%s \"%s\" \"%s\"", word, value, pattern);
  if (n < 0 || (size_t)n >= sizeof line) return -1;
  return hw_semihost_system(line, (size_t)n) == 0 ? 0 : -1;
}

// The mode applied to the flash file itself, at the path and on every
// entry `levels` levels below it.
void apply_mode(char *path, size_t cap, uint32_t levels, uint32_t mode) {
  // Counts down one level per directory: with levels 2 it lists the path, then each directory in
  // it, and changes only the entries found there. Entries in between keep their mode, and a plain
  // file met too early fails to open as a directory and is passed over.
  if (levels == 0) {
    efs_chmod(path, mode);
    return;
  }
  EFSDIR *it = nullptr;
  if (plix_FS_Iter_Open(path, &it) != 0 || !it) return;
  plix_fs_dirent e{};
  const size_t base = std::strlen(path);
  while (plix_FS_Iter_Next(it, &e) == 0) {
    const char *name = reinterpret_cast<const char *>(e.bytes);
    if (!name[0]) break;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    if ((size_t)std::snprintf(path + base, cap - base, "/%s", name) < cap - base) apply_mode(path, cap, levels - 1, mode);
    path[base] = 0;
  }
  plix_FS_Iter_Close(it);
}

int32_t do_chown(const uint8_t *req) {
  char path[kPathBytes], anchor[kPathBytes], owner[kPathBytes], mode[kPathBytes];
  size_t lp, la, lo, lm;
  // The request has four fields of 260 bytes, each 256 of text and a 4-byte length, at 4, 264, 524
  // and 784. The lengths are thus at 260, 520, 780 and 1040, and the depth at 4 + 4 * 260 = 1044.
  const uint32_t depth = rd32(req + 4 + 4 * (256 + 4));
  const uint32_t given[4] = {rd32(req + 4 + 256), rd32(req + 4 + 260 + 256), rd32(req + 4 + 520 + 256),
                             rd32(req + 4 + 780 + 256)};
  if (!path_field(req + 4, path, &lp) || !path_field(req + 264, anchor, &la) || !path_field(req + 524, owner, &lo) ||
      !path_field(req + 784, mode, &lm) || !lp || !la || !lo || !lm) {
    FS_ERR("chown/chmod: a field is missing");
    return -1;
  }
  for (uint32_t g : given)
    if (g == 0 || g > 256) return -1;
  if (depth > kMaxDepth || !quotable(owner) || !quotable(mode) || !quotable(path)) return -1;
  const char *at = std::strstr(path, anchor);
  if (!at) return -1;
  char cut[kPathBytes];
  // Keeps the path up to the end of the anchor's first occurrence: for "/data/app/x" and "app" the
  // precision is 6 + 3 = 9, which gives "/data/app".
  std::snprintf(cut, sizeof cut, "%.*s", (int)(at - path + la), path);
  char *end = nullptr;
  const unsigned long bits = std::strtoul(mode, &end, 8);
  // Only a fully octal mode such as "0755" can be applied to the flash files; a symbolic one stops
  // strtoul early and goes to the host commands alone.
  const bool numeric = end && *end == 0 && bits <= 07777;
  // All host commands come before the first efs_chmod, so a refused one ends the request with the
  // flash files' modes unchanged.
  if (host_command("chown", owner, cut) != 0 || host_command("chmod", mode, cut) != 0) return -1;
  char full[kEntryPathBytes];
  std::snprintf(full, sizeof full, "%s", path);
  size_t fl = std::strlen(full);
  // The patterns add their own '/', so a final one is dropped first; a path of just "/" is kept.
  if (fl > 1 && full[fl - 1] == '/') full[--fl] = 0;
  for (uint32_t i = 1; i <= depth; i++) {
    char pattern[kEntryPathBytes];
    int n = std::snprintf(pattern, sizeof pattern, "%s", full);
    for (uint32_t k = 0; k < i && n > 0 && (size_t)n < sizeof pattern; k++)
      n += std::snprintf(pattern + n, sizeof pattern - n, "/*");
    if (n < 0 || (size_t)n >= sizeof pattern) return -1;
    if (host_command("chown", owner, pattern) != 0 || host_command("chmod", mode, pattern) != 0) return -1;
  }
  if (numeric) {
    char p[kEntryPathBytes];
    std::snprintf(p, sizeof p, "%s", cut);
    // The path cut at the anchor gets the mode itself; the rounds after it work downwards from the
    // full path, one level each.
    apply_mode(p, sizeof p, 0, (uint32_t)bits);
    for (uint32_t i = 1; i <= depth; i++) {
      std::snprintf(p, sizeof p, "%s", full);
      apply_mode(p, sizeof p, i, (uint32_t)bits);
    }
  }
  return 0;
}

// Takes the lowest free slot. 0 means the table is full, and the caller still owns the iteration
// and has to close it.
uint32_t dir_handle(EFSDIR *d) {
  for (uint32_t h = 1; h <= kDirHandles; h++)
    if (!g_dirs[h]) {
      g_dirs[h] = d;
      return h;
    }
  return 0;
}

// The handle comes from the trusted side, so its range is tested before it is used as an index; a
// closed or unused slot gives null as well.
EFSDIR *dir_of(uint32_t h) { return h >= 1 && h <= kDirHandles ? g_dirs[h] : nullptr; }

// Reads or writes at most kMaxData bytes, looping until the count is
// reached or a call moves nothing: the bytes moved, or -1.
int32_t transfer(bool write, int fd, uint8_t *buf, uint32_t count) {
  if (count > kMaxData) count = kMaxData;
  uint32_t done = 0;
  while (done < count) {
    int32_t n = 0;
    const int32_t rc = write ? plix_FS_Write(fd, buf + done, count - done, &n) : plix_FS_Read(fd, buf + done, count - done, &n);
    if (rc != 0) return fail_with(rc);
    // A call that succeeds but moves nothing, as at the end of a file, ends the loop; without this
    // it would never finish.
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return (int32_t)done;
}

// Carries out one request and returns the number of response bytes to send. Offsets are fixed per
// command, and resp must arrive zeroed, because several answers leave words unwritten. *stop is
// only set for kEnd, whose response is still sent.
uint32_t serve(const uint8_t *req, uint8_t *resp, bool *stop) {
  const uint32_t cmd = rd32(req);
  FS_MSG("fs_cmd_id = %d", (int)cmd);
  char path[kPathBytes], path2[kPathBytes];
  size_t len = 0, len2 = 0;
  // The common answer: command at 0, value at 4, 8 bytes. With with_cmd false the first word stays
  // zero.
  auto answer = [&](int32_t v, bool with_cmd = true, uint32_t n = 8) {
    if (with_cmd) wr32(resp, cmd);
    wr32(resp + 4, (uint32_t)v);
    return n;
  };
  switch (cmd) {
    case kOpen:
      if (!path_field(req + 4, path, &len)) return answer(-1);
      return answer(open_path(path, rd32(req + 260)));
    // These commands are recognised but not carried out: they answer -1 and leave the last error
    // as it was.
    case kOpenAt: case kUnlinkAt: case kFcntl: case kTelldir: case kSync:
      return answer(-1, false);
    case kCreate: {
      if (!path_field(req + 4, path, &len)) return answer(-1, false);
      int fd = -1;
      const int32_t rc = plix_FS_Open_With_Mode(path, kCreateFlags, platform_mode(rd32(req + 260)), &fd);
      return answer(rc == 0 ? fd : fail_with(rc), false);
    }
    case kRead: {
      const int32_t n = transfer(false, (int)rd32(req + 4), resp + 4, rd32(req + 8));
      // The count follows the whole data area, at 4 + 8000 = 8004, and the response has its full
      // length however little was read.
      wr32(resp + 4 + kMaxData, (uint32_t)n);
      return 8 + kMaxData;
    }
    case kWrite:
      // The data starts at 8 and its count lies behind the full data area at 8008. The cast is
      // needed because transfer also serves reads; when writing it only reads from the buffer.
      return answer(transfer(true, (int)rd32(req + 4), const_cast<uint8_t *>(req) + 8, rd32(req + 8 + kMaxData)), false);
    case kClose: {
      const int32_t rc = plix_FS_Close((int)rd32(req + 4));
      if (rc != 0) set_last_error_from(rc);
      // A failed close answers with the mapped error itself, whereas commands that go through
      // fail_with answer -1 and leave the number to kErrno.
      return answer(rc == 0 ? 0 : last_error(), false);
    }
    case kSeek: {
      const uint32_t whence = rd32(req + 12);
      // Also keeps the index into kWhence inside its three entries.
      if (whence > 2) return answer(-1, false);
      constexpr uint32_t kWhence[3] = {PLIX_FS_SEEK_SET, PLIX_FS_SEEK_CUR, PLIX_FS_SEEK_END};
      int64_t pos = 0;
      const int32_t rc = plix_FS_Seek((int)rd32(req + 4), (int32_t)rd32(req + 8), kWhence[whence], &pos);
      if (rc != 0) set_last_error_from(rc);
      return answer(rc == 0 ? (int32_t)pos : last_error(), false);
    }
    case kLink:
      // The return value can be ignored here: path_field leaves an empty string on failure, so
      // both names can be logged.
      path_field(req + 4, path, &len);
      path_field(req + 260, path2, &len2);
      FS_ERR("link not supported: %s -> %s", path, path2);
      return answer(-1, false);
    case kUnlink:
      path_field(req + 4, path, &len);
      FS_ERR("unlink not supported: %s", path);
      return answer(-1, false);
    case kRmdir: {
      if (!path_field(req + 4, path, &len) || len > 254) return answer(-1, false);
      char dir[kEntryPathBytes];
      std::snprintf(dir, sizeof dir, "%s", path);
      return answer(rmdir_recursive(dir, sizeof dir), false);
    }
    case kFstat:
      return do_fstat((int)rd32(req + 4), resp);
    case kLstat: {
      if (!path_field(req + 4, path, &len)) {
        wr32(resp + 100, (uint32_t)-1);
        return 104;
      }
      int fd = -1;
      // Opens the path just to have a descriptor for do_fstat, and closes it once the response is
      // filled in.
      const int32_t rc = plix_FS_Open(path, 0, &fd);
      if (rc != 0) {
        set_last_error_from(rc);
        wr32(resp + 100, (uint32_t)last_error());
        return 104;
      }
      const uint32_t n = do_fstat(fd, resp);
      plix_FS_Close(fd);
      return n;
    }
    case kMkdir: {
      if (!path_field(req + 4, path, &len)) return answer(-1);
      const int32_t rc = mkdir_recursive(path);
      if (rc != 0) set_last_error_from(rc);
      return answer(rc);
    }
    case kTestDir:
      if (!path_field(req + 4, path, &len) || len < 1 || len > 127) return answer(-1);
      return answer(is_dir(path) ? 0 : -1);
    case kRemove:
      if (!path_field(req + 4, path, &len) || len < 1) return answer(-1, false);
      return answer(remove_path(path), false);
    case kChown:
      return answer(do_chown(req), false);
    case kRename:
      if (!path_field(req + 4, path, &len) || !path_field(req + 260, path2, &len2)) return answer(-1);
      return answer(rename_path(path, path2));
    case kFreeSize: {
      // The three words are cleared first, so each failure below simply returns and reports 0
      // bytes free.
      wr32(resp + 4, 0);
      wr32(resp + 8, 0);
      wr32(resp + 12, 0);
      if (!path_field(req + 4, path, &len) || len > 253) return 16;
      char vol[kPathBytes + 1];
      // The volume name is sent without its leading '/', for which vol has one byte more than
      // path.
      std::snprintf(vol, sizeof vol, "/%s", path);
      struct efs_statvfs v {};
      const int32_t rc = plix_FS_Statvfs(vol, &v);
      if (rc != 0) {
        set_last_error_from(rc);
        return 16;
      }
      const uint32_t bytes = v.f_bsize * v.f_bavail;  // in 32 bits, as the trusted side reads it
      wr32(resp + 4, bytes);
      return 16;
    }
    case kOpendir: {
      wr32(resp, cmd);
      if (!path_field(req + 4, path, &len) || len >= kPathBytes - 1) {
        wr32(resp + 8, (uint32_t)-4);
        return 12;
      }
      EFSDIR *it = nullptr;
      uint32_t h = 0;
      // If the table has no free slot the iteration is closed again at once; otherwise its stream
      // would stay open with no handle to close it by.
      if (plix_FS_Iter_Open(path, &it) == 0 && it && (h = dir_handle(it)) == 0) plix_FS_Iter_Close(it);
      wr32(resp + 4, h);
      wr32(resp + 8, h ? 0 : (uint32_t)-3);
      return 12;
    }
    case kReaddir: {
      wr32(resp, cmd);
      EFSDIR *it = dir_of(rd32(req + 4));
      if (!it) {
        wr32(resp + 279, (uint32_t)-2);
        return 283;
      }
      plix_fs_dirent e{};
      const int32_t rc = plix_FS_Iter_Next(it, &e);
      const char *name = reinterpret_cast<const char *>(e.bytes);
      // Success with an empty name is the end of the directory: the word at 4 stays 0 and the
      // status at 279 is 0 too.
      if (rc == 0 && name[0]) {
        wr32(resp + 4, 1);
        struct efs_dirent d {};
        std::memcpy(&d, e.bytes, sizeof d < sizeof e.bytes ? sizeof d : sizeof e.bytes);
        uint8_t kind = 0;
        if (d.d_stats_present) {
          uint16_t mode;
          std::memcpy(&mode, d.d_stat_reserved + 8, sizeof mode);
          // Keeps only the file type, the top four bits of the mode: 0x41ED gives 4, a directory,
          // and 0x81A4 gives 8, a regular file.
          kind = (uint8_t)((mode & 0xF000) >> 12);
        }
        resp[22] = kind;
        // At most kPathBytes - 1 characters are copied, which leaves room for the terminator
        // before the status word.
        const size_t n = strnlen(name, kPathBytes - 1);
        std::memcpy(resp + 23, name, n);
        resp[23 + n] = 0;
      }
      if (rc != 0) set_last_error_from(rc);
      wr32(resp + 279, rc == 0 ? 0 : (uint32_t)last_error());
      return 283;
    }
    case kClosedir: {
      const uint32_t h = rd32(req + 4), second = rd32(req + 8);
      if (!h && !second) return answer(-2);
      EFSDIR *it = dir_of(h);
      if (!it) return answer(-2);
      // The slot is emptied before the close and whatever its outcome, so the handle cannot reach
      // an iteration that is gone.
      g_dirs[h] = nullptr;
      const int32_t rc = plix_FS_Iter_Close(it);
      if (rc != 0) set_last_error_from(rc);
      return answer(rc == 0 ? 0 : last_error());
    }
    case kErrno:
      return answer(last_error());
    case kEnd:
      FS_MSG("fs: calling file_end! ");
      *stop = true;
      return answer(0, false);
    default:
      FS_ERR("file command %d is not found!, returning ERROR!\n", (int)cmd);
      return answer(-1, false);
  }
}

void fs_thread_main(void *) {
  static const Loop kTexts = {"Dispatch starts! ", "before calling ioctl to read the next cmd",
                              "fsdispatch::got the next_cmd here! ret=%d", "fs_cmd_id = %d",
                              "fsdispatch::iotcl_continue_command finished! and return %d"};
  serve_requests(&g_handle, g_req, g_resp, TEE_FS_BUFFER_BYTES, kTexts, serve);
  FS_MSG("file_services Dispatch ends! ");
}

}  // namespace

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void set_last_error_from(int32_t status) {
  for (const ErrMap &e : kErrors)
    if (e.status == status) {
      g_last_error = e.error;
      return;
    }
  // A status without a row in kErrors is reported as -1 rather than passed on.
  g_last_error = -1;
}

int32_t last_error() { return g_last_error; }

// out is a terminated string in every case, empty on failure. An empty field is a success with
// length 0, so commands that need a name test the length themselves.
bool path_field(const uint8_t *field, char out[kPathBytes], size_t *len) {
  const size_t n = strnlen(reinterpret_cast<const char *>(field), kPathBytes);
  out[0] = 0;
  *len = 0;
  if (n == kPathBytes) return false;  // not terminated inside its field
  std::memcpy(out, field, n + 1);
  *len = n;
  return true;
}

int32_t open_path(const char *path, uint32_t posix_flags) {
  if (posix_flags & kPosixCreate) {
    // The parent with its final '/': only missing directories are made.
    char parent[kPathBytes];
    std::snprintf(parent, sizeof parent, "%s", path);
    char *slash = std::strrchr(parent, '/');
    // For "/a/b/f" the parent becomes "/a/b/". A file directly below the root, or a name without
    // '/', has no directory to make.
    if (slash && slash != parent) {
      slash[1] = 0;
      if (const int32_t rc = mkdir_recursive(parent); rc != 0) return fail_with(rc);
    }
  }
  int fd = -1;
  const int32_t rc = plix_FS_Open_With_Mode(path, platform_flags(posix_flags), kOpenMode, &fd);
  return rc == 0 ? fd : fail_with(rc);
}

// Directories go with everything below them, all else is unlinked. The path is copied to a larger
// buffer because rmdir_recursive appends entry names in place.
int32_t remove_path(const char *path) {
  if (is_dir(path)) {
    char dir[kEntryPathBytes];
    std::snprintf(dir, sizeof dir, "%s", path);
    return rmdir_recursive(dir, sizeof dir);
  }
  const int32_t rc = plix_FS_Unlink(path);
  return rc == 0 ? 0 : fail_with(rc);
}

// Returns the platform's status itself, not -1, after recording the mapped error.
int32_t rename_path(const char *from, const char *to) {
  const int32_t rc = plix_FS_Rename(from, to);
  if (rc != 0) set_last_error_from(rc);
  return rc;
}

// The service thread and fs_close may both want to unregister the listener. The atomic exchange
// gives the handle to just one of them; the other gets null and leaves it alone.
VESKCom_listener_handle *take_handle(VESKCom_listener_handle **slot) {
  return __atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST);
}

// The receive, serve and send loop of a listener thread. It ends on a receive error or when serve
// sets stop. The handle is read once at the start, so *slot must be filled before the thread runs.
void serve_requests(VESKCom_listener_handle **slot, uint8_t *req, uint8_t *resp, uint32_t size, const Loop &t,
                    uint32_t (*serve)(const uint8_t *req, uint8_t *resp, bool *stop)) {
  VESKCom_listener_handle *h = __atomic_load_n(slot, __ATOMIC_SEQ_CST);
  FS_MSG("%s", t.start_text);
  for (;;) {
    // Clearing both buffers keeps bytes of an earlier request out of short requests and of
    // response words that serve does not write.
    std::memset(req, 0, size);
    std::memset(resp, 0, size);
    FS_MSG("%s", t.before_text);
    int rc = VESKCom_rcv_req(h, req, size);
    if (rc == VESKCOM_E_RESTARTSYS) {
      FS_MSG(" VESKCom_rcv_req got restartsys, resending the request\n");
      continue;
    }
    if (rc != 0) {
      FS_ERR("ioctl failed with ret value: %d\n", rc);
      break;
    }
    FS_MSG(t.got_text, rc);
    bool stop = false;
    const uint32_t n = serve(req, resp, &stop);
    // A failed send is only logged, and the loop goes on to the next request.
    rc = VESKCom_send_resp(h, resp, n);
    FS_MSG(t.sent_text, rc);
    // Tested after the send, so the trusted side still gets its answer to the ending request.
    if (stop) break;
  }
  // Unregistered by the service's close (the receive ended with -812): the
  // close holds the handle. Else nobody serves the listener any more.
  if (VESKCom_listener_handle *mine = take_handle(slot)) {
    FS_ERR("listener %d has no service now: unregistered", (int)mine->listener_id);
    VESKCom_unregister_listener(mine);
  }
}

}  // namespace tee_fs

using namespace tee_fs;

extern "C" {

int fs_start(uint32_t listener_id) {
  // A boot starts afresh: what an earlier boot of this process held is gone.
  g_handle = nullptr;
  g_thread = nullptr;
  for (EFSDIR *&d : g_dirs) d = nullptr;
  g_last_error = 0;
  // Registration comes before the thread is created, because the thread loads g_handle as its
  // first step.
  const int rc = VESKCom_register_listener(&g_handle, listener_id, TEE_FS_SHARED_BYTES);
  // Status -2 counts as success, and no thread is started for it.
  if (rc == -2) return 0;
  if (rc != 0) {
    FS_ERR("Error: file service listener registration failed with ret = %d", rc);
    return -1;
  }
  FS_MSG("registering fs service to VESKCom is done!");
  FS_MSG("begin to create a thread!");
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "fs_thread");
  zelt_thread_attr_set_priority(&a, kThreadPriority);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  const int t = zelt_thread_create(&g_thread, &a, fs_thread_main, nullptr);
  if (t != 0) {
    FS_ERR("Error: Creating a pthread in fs_start failed!");
    return -1;
  }
  FS_MSG("Creating a pthread in fs_start is done! return %d", t);
  return 0;
}

int fs_close(void) {
  // Without a handle the service has ended and unregistered on its own.
  VESKCom_listener_handle *h = take_handle(&g_handle);
  if (!h) return 0;
  // Unregistering has to come before the join: it makes the thread's pending receive fail, which
  // ends its loop. A join first would wait for a thread that is still receiving.
  const int rc = VESKCom_unregister_listener(h);
  FS_MSG("filesystem_close returns %d", rc);
  if (rc == -1) {
    FS_ERR("Error: fs_close ioctl failed!");
    // The handle goes back into its slot so that a later fs_close can try again; the thread is not
    // joined in this case.
    g_handle = h;
    return -1;
  }
  FS_MSG("unregistering fs service to VESKCom is done!");
  if (!g_thread) return 0;
  FS_MSG("begin to call pthread_join!");
  int status = 0;
  const int j = zelt_thread_join(g_thread, &status);
  g_thread = nullptr;
  FS_MSG("pthread_join call is done! return %d", j);
  return j;
}

}  // extern "C"
