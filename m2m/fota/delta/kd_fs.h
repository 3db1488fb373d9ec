// The file-system update: a file-system section of a delta rebuilds a tree
// of files under a source directory into a target directory (the same one
// for an update in place), file by file, through the KD_ file callbacks
// (kd_fileport.h) and a temporary directory of its own.
//
// Ownership: one run at a time, in the caller's task. The run's record
// (FsRun) is a single static; its tables, the decoded metadata (names) and
// the work buffers live in the run's arena, over the working RAM the frame
// hands over. A per-file patch runs the object update (kd_inplace.h) over
// the arena's free middle and the run's arena is put back afterwards.
//
// What survives a reset: the files themselves, the ".KD~$" copy of a file
// patched under its own name, the temporary file of an in-place patch (the
// object update's record area) and the flags file "<temp>/backup". The next
// run finds where the previous one stopped from the files' signatures.
//
// Processes: this system offers none (KD_GetMaxNumProcess answers 0), so
// every run is single-process; the background build and the post-update
// pass that only a background build feeds are not built. Both are refused
// with 0x8000012D before anything is touched: the build takes each patch's
// RAM from the process RAM callback (none here), so it would record a
// build of nothing as done, and its completion (op 5) needs processes.
//
// Section layout: README.md ("File-system update").
#pragma once

#include "kd_engine.h"
#include "kd_fileport.h"

namespace kd {

constexpr uint32_t kFsHeaderBytes = 100;
constexpr uint32_t kFsPathBytes = 1024;
constexpr uint32_t kFsVerbose = 0x200000; // context flags: the file trace lines
constexpr uint32_t kFsRetrieveTrace = 0x1000000;
constexpr uint32_t kFsRuntypeStored = 1u << 14;   // inserted files stored, not LZMA
constexpr uint32_t kFsRuntypeCrc32c = 1u << 15;   // signature option of the file checks
constexpr uint32_t kFsRuntypeNotInPlace = 1u << 17; // a patch goes in place only when it must
constexpr uint32_t kFsFlagsBytes = 28;
constexpr char kTildeSuffix[] = ".KD~$";

// Entry states (bits 0-1 of the state word), bit 2 in place, bits 24-31 the
// low byte of the last error.
enum : uint32_t { kStNone = 0, kStProgress = 1, kStDone = 2, kStFailed = 3 };
constexpr uint32_t kStSkip = 1u << 3; // skipped as optional (recorded in the flags file)

struct FsFile { // a changed file, or (after them) a copied one
  int64_t diff = 0;   // target size - source size
  uint64_t sizew = 0; // target size << 2 | bit 0 same name | bit 1 optional
  uint64_t pos = 0;   // absolute delta position of its data
  uint64_t len = 0;   // bytes of its data in the delta
  const char *attr = nullptr, *tname = nullptr, *sname = nullptr;
  uint32_t ssig = 0, tsig = 0;
  uint32_t state = 0;
  uint64_t size() const { return sizew >> 2; }
  uint64_t source_size() const { return uint64_t(int64_t(size()) - diff); }
  bool same() const { return sizew & 1; }
  bool optional() const { return sizew & 2; }
};

struct FsNode { // an inserted file, then the directories, then the links
  uint64_t sizew = 0, pos = 0, len = 0;
  const char *attr = nullptr, *name = nullptr, *link = nullptr;
  uint32_t sig = 0, state = 0;
  uint64_t size() const { return sizew >> 2; }
  bool optional() const { return sizew & 2; }
};

struct FsFlags {
  bool valid = false;
  uint32_t verify_source = 0, bgu_state = 0, num_updated = 0;
  uint32_t nopt_diff = 0, nopt_insert = 0;
};

struct FsRun {
  void *user = nullptr;
  char src[kFsPathBytes], tgt[kFsPathBytes], tmp[kFsPathBytes];
  bool separate = false;
  uint32_t op = 0;
  uint32_t h[25] = {};
  uint64_t base = 0;     // absolute delta position of the section
  uint32_t num_copy = 0, num_diff = 0, num_insert = 0, num_delete = 0, num_del_dirs = 0, num_dirs = 0,
           num_del_link = 0, num_link = 0;
  FsFile *files = nullptr; // num_diff changed, then num_copy copied
  FsNode *nodes = nullptr; // num_insert inserted, num_dirs directories, num_link links
  const char **del_links = nullptr, **del_files = nullptr, **del_dirs = nullptr;
  uint8_t *piece = nullptr; // 64 KiB work piece of the signature checks and copies
  bool recovering = false;
  bool partial_recovery = false; // the source scan stopped inside the changed files
  // The optional entries skipped (indexes into files, then into nodes).
  uint16_t *opt_diff = nullptr, *opt_insert = nullptr;
  uint32_t nopt_diff = 0, nopt_insert = 0;
  uint32_t result = 0;
  uint32_t nfiles() const { return num_diff + num_copy; }
  uint32_t runtype() const { return h[5]; }
  bool verbose() const { return g_ctx.flags & kFsVerbose; }
  bool retrieve_trace() const { return g_ctx.flags & kFsRetrieveTrace; }
};

extern FsRun g_fs;

struct FsParams {
  uint8_t mode = 0;            // 3 with op 0 or 3: background build (not built: refused)
  const char *name = nullptr;  // single-file query
  void (*in_update)(void *user) = nullptr;
};

// The run (kd_fs_run.cpp): 0 or an error code, also kept as the run's error.
uint32_t fs_update_run(void *user, const char *source_dir, const char *target_dir, const char *temp_dir,
                       uint8_t *work, uint32_t work_size, uint32_t op, const FsParams *params);

// The processes the run may start (KD_GetMaxNumProcess; 0: single-process
// mode, which this system always answers); -1 for more than 32, or for 0
// when the operation (5) needs processes.
int32_t fs_max_processes(void *user, uint32_t op);

// Paths (kd_fs_run.cpp): `dir` ends with "/" (or is empty); a name that
// begins with "/" goes over that "/". False when the result does not fit.
bool fs_path_init(char out[kFsPathBytes], const char *dir);
bool fs_path_append(char out[kFsPathBytes], const char *dir, const char *name);
uint32_t fs_make_parents(const char *path);

// One file (kd_fs_file.cpp).
uint32_t fs_update_file(uint32_t index);
uint32_t fs_install_file(uint32_t index);
bool fs_check_signature(const char *path, uint64_t size, uint32_t sig);
uint32_t fs_read_flags(FsFlags *out);
uint32_t fs_write_flags(uint32_t verify_source, uint32_t bgu_state, uint32_t num_updated);
// Verification and recovery: *first the first changed file to process;
// *done set when nothing is left to do (every target already there, or a
// verifying op).
uint32_t fs_verify(uint32_t *first, bool *done);
uint32_t fs_recover(uint32_t *first);
void fs_temp_name(char out[kFsPathBytes], uint64_t position);

} // namespace kd
