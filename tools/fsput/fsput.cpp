// fsput: works on the flash file system of a state folder from the host.
//
//   fsput [--state DIR] [--verbose] OPERATION...
//
//   put HOSTFILE PATH   copy a host file into the file system (replacing PATH)
//   get PATH HOSTFILE   copy a file of the file system to the host
//   cat PATH            print a file to standard output
//   ls PATH             list a folder: "<kind> <size> <name>" per entry
//   mkdir PATH          make a folder and any missing parents (an existing one is fine)
//   rm PATH             remove a file or an empty folder
//
// The image boots inside this process on virtual time over the folder's
// NAND image "<state>/nand.img" (folder and image are created when absent,
// as appsimage creates them), the operations run in order on a kernel
// thread, and the image then shuts down in order, which syncs the file
// system. The first failing operation is reported and the rest are not
// run; nothing is written to the host until the image has shut down.
//
// The image boots without its application start-up: the module API's main
// task, which starts the applications listed in "/mod/appcfg.ini", is kept
// from starting, so an application that is broken can still be replaced or
// removed, and nothing runs beside the operations. The operations wait
// until the port map's start-up opens have ended: their end rewrites
// "rdm_config.csv", and would otherwise overwrite a put of it.
//
// Exclusion: the state folder's lock (run/state_folder.h) is held for the
// whole run; appsimage takes the same lock, so fsput refuses a folder an
// appsimage is running on, and appsimage refuses one fsput is working on.
//
// Exit status: 0 every operation done; 1 an operation failed (or the image
// did not run cleanly); 2 bad usage or an unreadable host file (nothing was
// booted); 3 the state folder is in use.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "efs.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "rcinit.h"
#include "rdevmap.h"
#include "zelt.h"
#include "run/state_folder.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitBusy = 3;
constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kReadChunkBytes = 4096;
// Start-up entries that never start here: the module API's main task (it
// starts the applications), and the power-saving daemon with its callback
// task, which would otherwise write its backup from what this boot's modem
// (not the device's, which reads the folder's profile) says.
constexpr const char *kNeverStarted[] = {"m2m_app", "psmd", "psm_client_cb"};
// Suffix of the file a put writes before it replaces the target.
constexpr const char *kPutTempSuffix = ".fsput~";
// How long the operations wait for the port map's start-up opens (kernel
// time, which stands still while a device model on a host thread works).
constexpr uint32_t kPortMapPollMs = 10;
constexpr uint32_t kPortMapWaitMs = 30000;

enum class Kind { put, get, cat, ls, mkdir, rm };

struct Op {
  Kind kind;
  std::string path;       // in the file system
  std::string host;       // host file of put / get
  std::string data;       // put: the host file's content, read before boot
};

struct Run {
  std::vector<Op> ops;
  std::string out;                                          // standard output, in order
  std::vector<std::pair<std::string, std::string>> gets;   // host file, content
  std::string error;                                        // the failed operation, "" when none
};

struct OpSpec {
  const char *name;
  Kind kind;
  int args;
};
constexpr OpSpec kOps[] = {
    {"put", Kind::put, 2}, {"get", Kind::get, 2}, {"cat", Kind::cat, 1},
    {"ls", Kind::ls, 1},   {"mkdir", Kind::mkdir, 1}, {"rm", Kind::rm, 1},
};

void usage(FILE *f) {
  std::fprintf(f,
               "usage: fsput [--state DIR] [--verbose] OPERATION...\n"
               "  --state DIR        state folder (created when missing; default ./state)\n"
               "  --verbose          copy the image's debug console to stderr\n"
               "operations, run in order:\n"
               "  put HOSTFILE PATH  copy a host file into the file system\n"
               "  get PATH HOSTFILE  copy a file of the file system to the host\n"
               "  cat PATH           print a file\n"
               "  ls PATH            list a folder\n"
               "  mkdir PATH         make a folder (and its parents)\n"
               "  rm PATH            remove a file or an empty folder\n");
}

const char *efs_error_text(int e) {
  switch (e) {
    case EFS_ENOENT: return "no such file or folder";
    case EFS_EEXIST: return "exists";
    case EFS_ENOTDIR: return "not a folder";
    case EFS_EISDIR: return "is a folder";
    case EFS_ENOTEMPTY: return "folder not empty";
    case EFS_ENOSPC: return "no space left";
    case EFS_ENAMETOOLONG: return "name too long";
    case EFS_EINVAL: return "invalid path or argument";
    case EFS_EPERM: return "not permitted";
    case EFS_EBUSY_OPEN: return "file is open";
    case EFS_EMFILE: return "too many open files";
    case EFS_EDQUOT: return "quota exceeded";
    case EFS_ELOOP: return "too many symbolic links";
    case EFS_EIO: return "unreadable page (I/O error)";
    case EFS_EACCES: return "protected path";
    default: return "file system error";
  }
}

std::string efs_failure(const char *what, const std::string &path, int e) {
  return std::string(what) + " " + path + ": " + efs_error_text(e) + " (efs error " + std::to_string(e) + ")";
}

// ---- operations (on the scenario's kernel thread) -------------------------

bool read_file(const std::string &path, std::string &data, std::string &err) {
  struct efs_stat st {};
  if (efs_stat(path.c_str(), &st) != 0) {
    err = efs_failure("read", path, efs_errno);
    return false;
  }
  if (EFS_S_ISDIR(st.st_mode)) {
    err = efs_failure("read", path, EFS_EISDIR);
    return false;
  }
  const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
  if (fd < 0) {
    err = efs_failure("open", path, efs_errno);
    return false;
  }
  data.clear();
  char buf[kReadChunkBytes];
  for (;;) {
    const int32_t n = efs_read(fd, buf, sizeof buf);
    if (n < 0) {
      err = efs_failure("read", path, efs_errno);
      efs_close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, (size_t)n);
  }
  efs_close(fd);
  return true;
}

// Writes the whole content to a file beside the target and renames it over
// the target, so a put that fails (no space left) keeps the old file whole.
bool put_file(const std::string &path, const std::string &data, std::string &err) {
  struct efs_stat st {};
  if (efs_stat(path.c_str(), &st) == 0 && EFS_S_ISDIR(st.st_mode)) {
    err = efs_failure("put", path, EFS_EISDIR);
    return false;
  }
  const std::string tmp = path + kPutTempSuffix;
  const int fd = efs_open(tmp.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, kFileMode);
  if (fd < 0) {
    err = efs_failure("put", path, efs_errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const int32_t n = efs_write(fd, data.data() + done, (uint32_t)(data.size() - done));
    if (n <= 0) {
      err = efs_failure("put", path, n < 0 ? efs_errno : EFS_ENOSPC);
      efs_close(fd);
      efs_unlink(tmp.c_str());
      return false;
    }
    done += (size_t)n;
  }
  if (efs_close(fd) != 0) {
    err = efs_failure("put", path, efs_errno);
    efs_unlink(tmp.c_str());
    return false;
  }
  if (efs_rename(tmp.c_str(), path.c_str()) != 0) {
    err = efs_failure("put", path, efs_errno);
    efs_unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool list_folder(const std::string &path, std::string &out, std::string &err) {
  EFSDIR *d = efs_opendir(path.c_str());
  if (!d) {
    err = efs_failure("ls", path, efs_errno);
    return false;
  }
  std::string base = path;
  if (base.empty() || base.back() != '/') base += '/';
  while (struct efs_dirent *e = efs_readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct efs_stat st {};
    char kind = '?';
    if (efs_lstat((base + name).c_str(), &st) == 0) {
      kind = EFS_S_ISDIR(st.st_mode) ? 'd' : EFS_S_ISLNK(st.st_mode) ? 'l' : EFS_S_ISITM(st.st_mode) ? 'i' : '-';
    }
    char line[64];
    std::snprintf(line, sizeof line, "%c %10u ", kind, (unsigned)st.st_size);
    out += line + name + "\n";
  }
  efs_closedir(d);
  return true;
}

bool make_folder(const std::string &path, std::string &err) {
  if (efs_is_directory(path.c_str()) == 1) return true;
  // The trailing '/' makes the last component one of the parents to make.
  if (efs_mkdir_parents((path + "/").c_str()) != 0) {
    err = efs_failure("mkdir", path, efs_errno);
    return false;
  }
  if (efs_is_directory(path.c_str()) == 1) return true;
  err = efs_failure("mkdir", path, EFS_EEXIST);  // a file of that name
  return false;
}

bool remove_path(const std::string &path, std::string &err) {
  struct efs_stat st {};
  if (efs_lstat(path.c_str(), &st) != 0) {
    err = efs_failure("rm", path, efs_errno);
    return false;
  }
  const int rc = EFS_S_ISDIR(st.st_mode) ? efs_rmdir(path.c_str()) : efs_unlink(path.c_str());
  if (rc != 0) {
    err = efs_failure("rm", path, efs_errno);
    return false;
  }
  return true;
}

// The port map's start-up opens end in a rewrite of "rdm_config.csv" from
// the map it read at start-up; they may still be running when the start-up
// groups are done (a loaded host, a slow modem answer). The operations wait
// for that rewrite, or a put of the file would be overwritten after it.
void wait_for_port_map() {
  for (uint32_t waited = 0; rdm_startup_opens_running(); waited += kPortMapPollMs) {
    if (waited >= kPortMapWaitMs) {
      std::fprintf(stderr, "fsput: warning: the port map's start-up opens have not ended; "
                           "a put of /%s may be overwritten\n", RDM_CONFIG_FILE);
      return;
    }
    zelt_sleep(kPortMapPollMs / hw::kKernelTickMs);
  }
}

void run_ops(Run &r) {
  wait_for_port_map();
  for (const Op &op : r.ops) {
    std::string err, data;
    bool ok = false;
    switch (op.kind) {
      case Kind::put: ok = put_file(op.path, op.data, err); break;
      case Kind::get:
        ok = read_file(op.path, data, err);
        if (ok) r.gets.emplace_back(op.host, std::move(data));
        break;
      case Kind::cat:
        ok = read_file(op.path, data, err);
        if (ok) r.out += data;
        break;
      case Kind::ls: ok = list_folder(op.path, r.out, err); break;
      case Kind::mkdir: ok = make_folder(op.path, err); break;
      case Kind::rm: ok = remove_path(op.path, err); break;
    }
    if (!ok) {
      r.error = err;
      return;
    }
  }
  // The orderly shutdown syncs too; a sync here reports a failure as ours.
  if (efs_sync("/") != 0) r.error = efs_failure("sync", "/", efs_errno);
}

// ---- host side -----------------------------------------------------------

bool read_host_file(const std::string &path, std::string &data) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool write_host_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), (std::streamsize)data.size());
  f.close();
  return !f.fail();
}

// A path in the file system: absolute, and short enough for the file system.
bool good_fs_path(const std::string &p) { return !p.empty() && p[0] == '/' && p.size() <= EFS_PATH_MAX; }

int parse(int argc, char **argv, std::string &state, bool &verbose, std::vector<Op> &ops) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const std::string a = argv[i];
    if (a == "--state" && i + 1 < argc) {
      state = argv[++i];
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(kExitOk);
    } else {
      std::fprintf(stderr, "fsput: bad option %s\n", a.c_str());
      return kExitUsage;
    }
  }
  if (state.empty()) {
    std::fprintf(stderr, "fsput: empty state folder\n");
    return kExitUsage;
  }
  if (i == argc) {
    std::fprintf(stderr, "fsput: no operation\n");
    return kExitUsage;
  }
  while (i < argc) {
    const std::string name = argv[i++];
    const OpSpec *spec = nullptr;
    for (const OpSpec &s : kOps)
      if (name == s.name) spec = &s;
    if (!spec) {
      std::fprintf(stderr, "fsput: unknown operation %s\n", name.c_str());
      return kExitUsage;
    }
    if (argc - i < spec->args) {
      std::fprintf(stderr, "fsput: %s needs %d argument%s\n", spec->name, spec->args, spec->args > 1 ? "s" : "");
      return kExitUsage;
    }
    Op op{spec->kind, {}, {}, {}};
    if (spec->kind == Kind::put) {
      op.host = argv[i++];
      op.path = argv[i++];
    } else {
      op.path = argv[i++];
      if (spec->kind == Kind::get) op.host = argv[i++];
    }
    if (!good_fs_path(op.path)) {
      std::fprintf(stderr, "fsput: %s: %s is not an absolute path of the file system\n", spec->name,
                   op.path.c_str());
      return kExitUsage;
    }
    if (op.kind == Kind::put && !read_host_file(op.host, op.data)) {
      std::fprintf(stderr, "fsput: put: cannot read %s: %s\n", op.host.c_str(), std::strerror(errno));
      return kExitUsage;
    }
    if (op.kind == Kind::put && op.data.size() > UINT32_MAX / 2) {
      std::fprintf(stderr, "fsput: put: %s is too large\n", op.host.c_str());
      return kExitUsage;
    }
    ops.push_back(std::move(op));
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::string state = "state";
  bool verbose = false;
  Run r;
  if (const int rc = parse(argc, argv, state, verbose, r.ops); rc != kExitOk) {
    if (rc == kExitUsage) usage(stderr);
    return rc;
  }
  run::state_files_private();
  if (!run::state_folder_make(state)) {
    std::fprintf(stderr, "fsput: cannot create state folder %s: %s\n", state.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  if (run::state_lock_take(state) < 0) {
    if (errno == EWOULDBLOCK)
      std::fprintf(stderr, "fsput: state folder %s is in use (is an appsimage running on it?)\n", state.c_str());
    else
      std::fprintf(stderr, "fsput: cannot lock state folder %s: %s\n", state.c_str(), std::strerror(errno));
    return kExitBusy;
  }

  hw_console_set_echo(verbose ? 1 : 0);
  for (const char *name : kNeverStarted)
    if (rcinit_tcb_t *tb = rcinit_task_block(name)) tb->entry = RCINIT_ENTRY_NONE;

  // The board opens the folder's NAND image; the rest of the folder (crash
  // files, module key, modem profile) stays as the last appsimage left it.
  const std::string nand = state + "/nand.img";
  testsupport::InProcessImageOptions image;
  image.nand_image = nand.c_str();
  const int code = testsupport::run_in_process_image([&r] { run_ops(r); }, image);

  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fflush(stdout);
  int status = kExitOk;
  if (!r.error.empty()) {
    std::fprintf(stderr, "fsput: %s\n", r.error.c_str());
    status = kExitFailed;
  }
  for (const auto &[host, data] : r.gets) {
    if (!write_host_file(host, data)) {
      std::fprintf(stderr, "fsput: get: cannot write %s: %s\n", host.c_str(), std::strerror(errno));
      status = kExitFailed;
    }
  }
  if (code != 0) {
    std::fprintf(stderr, "fsput: the image ended with code %d\n", code);
    status = kExitFailed;
  }
  return status;
}
