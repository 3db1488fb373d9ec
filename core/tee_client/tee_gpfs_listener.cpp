// The trusted environment's GP persistent-storage listener, id 0x7000
// (tee_listeners.h): whole-request reads and writes of the GP storage's
// object files (open, position, transfer and close in one request), with a
// ".bak" copy of a file before it is overwritten when asked, and removes
// and renames, through the file service's own operations (tee_fs_ops.h).
// One thread ("gpfs_thread") and one static pair of 12288-byte buffers.
#include <cstdio>
#include <cstring>

#include "msg.h"
#include "plix_fs.h"
#include "tee_fs_ops.h"
#include "tee_listeners.h"
#include "zelt.h"

// Answers storage requests in a loop run by its own thread: gpfs_start registers the listener and
// starts the thread, which hands each request to serve. Reads and writes go on to rw_helper, which
// opens and closes the file within the call, so no descriptor outlives a request. Removes and
// renames go straight to the file service, whose last error number also supplies the error word
// for reads, removes and renames. gpfs_close takes the handle back, unregisters and then joins the
// thread.
#define GP_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define GP_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

using namespace tee_fs;

constexpr uint32_t kThreadPriority = 175, kThreadStack = 10240;
constexpr uint32_t kMaxTransfer = 8192, kBackupChunk = 4096;
constexpr uint32_t kReadFlags = 0, kWriteFlags = 0x1042 & ~0x1000u;  // create and read-write; 0x1000 has no platform bit
constexpr uint32_t kBackupFlags = 0x2C;
// A read answer has its data after three words, and 12 + 8192 stays inside the 12288-byte buffer.
// A write request has its data after the name (4 to 259), the offset (260), the count (264) and
// the backup flag (268).
constexpr uint32_t kDataAt = 12, kWriteDataAt = 272;
enum : uint32_t { kRead = 0, kWrite = 1, kRemove = 2, kRename = 3 };

VESKCom_listener_handle *g_handle = nullptr;
zelt_thread_t g_thread = nullptr;
uint8_t g_req[TEE_GP_BUFFER_BYTES], g_resp[TEE_GP_BUFFER_BYTES];

// Copies the whole file to "<name>.bak", chunk by chunk: true when done.
bool backup(int fd, const char *name) {
  struct efs_stat st {};
  if (plix_FS_Stat_With_Handle(fd, &st) != 0) return false;
  // An empty file has nothing to save: no ".bak" is made, and one left from earlier stays as it
  // was.
  if (st.st_size == 0) return true;
  // The longest name is 255 characters, so with ".bak" and the terminator it needs 260 of these
  // 264 bytes.
  char bak[kPathBytes + 8];
  std::snprintf(bak, sizeof bak, "%s.bak", name);
  int out = -1;
  if (plix_FS_Open(bak, kBackupFlags, &out) != 0) return false;
  int64_t pos = 0;
  bool ok = plix_FS_Seek(fd, 0, PLIX_FS_SEEK_SET, &pos) == 0;
  uint8_t chunk[kBackupChunk];
  while (ok) {
    int32_t n = 0;
    if (plix_FS_Read(fd, chunk, sizeof chunk, &n) != 0) ok = false;
    if (!ok || n <= 0) break;
    for (int32_t done = 0; ok && done < n;) {
      int32_t w = 0;
      // A write that succeeds but moves nothing counts as a failure, since otherwise this loop
      // would never end.
      ok = plix_FS_Write(out, chunk + done, (uint32_t)(n - done), &w) == 0 && w > 0;
      done += w;
    }
  }
  plix_FS_Close(out);
  return ok;
}

// The whole request: open, backup, seek, transfer, close. The bytes moved,
// or -1 (*count 0).
int32_t rw_helper(uint32_t op, const char *name, uint32_t offset, uint8_t *buf, uint32_t *count, bool backup_first) {
  const int32_t fd = open_path(name, op == kWrite ? kWriteFlags : kReadFlags);
  if (fd < 0) {
    *count = 0;
    return -1;
  }
  // From here on a failure only clears ok, so that every path reaches the close below.
  bool ok = true;
  if (op == kWrite && backup_first && !backup(fd, name)) {
    GP_ERR("gpfile_rw_helper: write backup failed errno=%d", (int)last_error());
    ok = false;
  }
  int64_t pos = 0;
  // The backup leaves the position at the end of the file, so this seek has to come after it.
  if (ok && (plix_FS_Seek(fd, offset, PLIX_FS_SEEK_SET, &pos) != 0 || pos != offset)) {
    GP_ERR("gpfile_rw_helper: lseek failed errno=%d", (int)last_error());
    ok = false;
  }
  const uint32_t want = *count < kMaxTransfer ? *count : kMaxTransfer;
  uint32_t done = 0;
  // One call may move fewer bytes than asked. With 8192 wanted and 5000 left in the file, the
  // first read gives 5000, the next gives 0 and ends the loop, and the result is a success with
  // count 5000.
  while (ok && done < want) {
    int32_t n = 0;
    const int32_t rc = op == kRead ? plix_FS_Read(fd, buf + done, want - done, &n)
                                   : plix_FS_Write(fd, buf + done, want - done, &n);
    if (rc != 0) {
      set_last_error_from(rc);
      ok = false;
      break;
    }
    GP_MSG(op == kRead ? "gpfile_readwrite_helper: %d bytes actually read"
                       : "gpfile_readwrite_helper: %d bytes actually written",
           (int)n);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  // A failed close turns the whole request into -1 with count 0, even when the bytes had been
  // moved.
  if (plix_FS_Close(fd) != 0) ok = false;
  *count = ok ? done : 0;
  return ok ? (int32_t)done : -1;
}

// Returns the length of the answer to send. The word at resp + 0 is not written here and stays
// zero from the loop's clearing; the status goes to resp + 4. The stop flag is left alone, so no
// command ends the service.
uint32_t serve(const uint8_t *req, uint8_t *resp, bool *) {
  const uint32_t cmd = rd32(req);
  GP_MSG("gpfs_cmd_id = %d", (int)cmd);
  char name[kPathBytes], name2[kPathBytes];
  size_t len = 0, len2 = 0;
  switch (cmd) {
    case kRead: {
      GP_MSG("gpfile_read starts! ");
      uint32_t count = rd32(req + 264);
      int32_t r = -1;
      if (path_field(req + 4, name, &len)) {
        GP_MSG("calling gpfile_read! file: %s", name);
        r = rw_helper(kRead, name, rd32(req + 260), resp + kDataAt, &count, false);
      } else {
        count = 0;
      }
      const int32_t err = r < 0 ? last_error() : 0;
      GP_MSG("gpfile_read returns as err:%d, num_bytes_read:%d, retVal:%d", (int)err, (int)count, (int)r);
      wr32(resp + 4, (uint32_t)err);
      wr32(resp + 8, count);
      // The whole buffer is sent whatever was read; the count at resp + 8 tells how much of the
      // data is valid.
      return TEE_GP_BUFFER_BYTES;
    }
    case kWrite: {
      GP_MSG("gpfile_write starts! ");
      uint32_t count = rd32(req + 264);
      // Keeps the source inside the request buffer: 12288 - 272 = 12016 bytes at most. rw_helper
      // then lowers this to 8192, and the count in the answer shows what was really written.
      if (count > TEE_GP_BUFFER_BYTES - kWriteDataAt) count = TEE_GP_BUFFER_BYTES - kWriteDataAt;
      int32_t r = -1;
      if (path_field(req + 4, name, &len)) {
        GP_MSG("calling gpfile_write! file:%s", name);
        r = rw_helper(kWrite, name, rd32(req + 260), const_cast<uint8_t *>(req) + kWriteDataAt, &count,
                      rd32(req + 268) != 0);
      } else {
        count = 0;
      }
      GP_MSG("gpfile_write returns as err:%d, num_bytes_written:%d, retVal:%d", r < 0 ? -1 : 0, (int)count, (int)r);
      // Unlike the other commands, a failed write reports plain -1 and not the last error number.
      wr32(resp + 4, r < 0 ? (uint32_t)-1 : 0);
      wr32(resp + 8, count);
      return 12;
    }
    case kRemove: {
      GP_MSG("gpfile_remove starts! ");
      int32_t r = -1;
      // An empty name is refused here, before it can reach a remove that works recursively.
      if (path_field(req + 4, name, &len) && len) {
        GP_MSG("calling gpfile_remove! file:%s", name);
        r = remove_path(name);
      }
      const int32_t err = r < 0 ? last_error() : 0;
      GP_MSG("gpfile_remove returns as err:%d, retVal:%d", (int)err, (int)r);
      wr32(resp + 4, (uint32_t)err);
      return 8;
    }
    case kRename: {
      GP_MSG("gpfile_rename starts! ");
      int32_t r = -1;
      if (path_field(req + 4, name, &len) && path_field(req + 260, name2, &len2)) {
        GP_MSG("calling gpfile_rename! oldfile:%s, newfile:%s", name, name2);
        r = rename_path(name, name2);
      }
      // rename_path hands back the platform's own result, so anything but 0 is a failure, not just
      // negative values.
      const int32_t err = r != 0 ? last_error() : 0;
      GP_MSG("gpfile_rename returns as err:%d, retVal:%d", (int)err, (int)r);
      wr32(resp + 4, (uint32_t)err);
      return 8;
    }
    default:
      GP_ERR("gp file command %d is not found!, returning ERROR!\n", (int)cmd);
      GP_ERR("%s", "gpfile_error");
      wr32(resp + 4, (uint32_t)-1);
      return 8;
  }
}

void gpfs_thread_main(void *) {
  static const Loop kTexts = {"GPDispatch starts!", "before calling ioctl to read the next gp cmd",
                              "gpdispatch::got the next_cmd here! ret=%d", "gpfs_cmd_id = %d",
                              "gpdispatch::iotcl_continue_command finished! and return %d"};
  serve_requests(&g_handle, g_req, g_resp, TEE_GP_BUFFER_BYTES, kTexts, serve);
  GP_MSG("file_services Dispatch ends! ");
}

}  // namespace

extern "C" {

// Overwrites both the handle and the thread, so it must not be called while the service is
// running.
int gpfs_start(uint32_t listener_id) {
  g_handle = nullptr;
  g_thread = nullptr;
  const int rc = VESKCom_register_listener(&g_handle, listener_id, TEE_GP_BUFFER_BYTES);
  // This result counts as success, but no thread is started.
  if (rc == -2) return 0;
  if (rc != 0) {
    GP_ERR("Error: gpfile service listener registration failed with ret = %d", rc);
    return -1;
  }
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "gpfs_thread");
  zelt_thread_attr_set_priority(&a, kThreadPriority);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  const int t = zelt_thread_create(&g_thread, &a, gpfs_thread_main, nullptr);
  if (t != 0) {
    GP_ERR("Error: Creating a pthread in gpfs_start failed!");
    // The handle stays in g_handle; listener_services_start answers the failure with gpfs_close,
    // which unregisters it.
    return -1;
  }
  GP_MSG("Creating a pthread in gpfs_start is done! return %d", t);
  return 0;
}

int gpfs_close(void) {
  // Without a handle the service has ended and unregistered on its own.
  VESKCom_listener_handle *h = take_handle(&g_handle);
  if (!h) return 0;
  // Has to come before the join: the thread sits in its receive loop, and the join would wait for
  // as long as that loop runs.
  if (VESKCom_unregister_listener(h) != 0) {
    GP_ERR("Error: gpfs_close ioctl failed!");
    // Put back so that a later close can try again.
    g_handle = h;
    return -1;
  }
  GP_MSG("unregistering gpfs service to VESKCom is done!");
  if (!g_thread) return 0;
  GP_MSG("begin to call pthread_join!");
  int status = 0;
  const int j = zelt_thread_join(g_thread, &status);
  g_thread = nullptr;
  GP_MSG("pthread_join call is done! return %d", j);
  return j;
}

}  // extern "C"
