// The storage-partition listener 0x2001 (tee_listeners.h): block devices
// for the trusted side's partition client, each a fixed-size file
// "/persist/stor/dev<id>.img" of 512-byte sectors, made (zero-filled) at
// the first device information request. Protocol version 2 is served (a
// version-1 request is answered as version 1); the partition list is
// empty, so a new device starts with no partitions.
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "msg.h"
#include "plix_fs.h"
#include "tee_fs_ops.h"
#include "tee_listeners.h"

#define ST_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

using tee_fs::rd32;
using tee_fs::wr32;

constexpr uint32_t kInfo = 0x401, kRead = 0x402, kWrite = 0x403, kList = 0x404;
constexpr uint32_t kReadHead = 20, kWriteHead = 24, kInfoBytes = 44, kListBytes = 616;
constexpr int32_t kBadRequest = -2, kIoError = -3;

void device_path(uint32_t id, char *out, size_t n) { std::snprintf(out, n, "/persist/stor/dev%u.img", (unsigned)id); }

// The device's file, made full size when missing or short: its descriptor, or -1.
int open_device(uint32_t id) {
  char path[64];
  device_path(id, path, sizeof path);
  const int32_t fd = tee_fs::open_path(path, 0x42);  // read-write, create, parents made
  if (fd < 0) return -1;
  struct efs_stat st {};
  if (plix_FS_Stat_With_Handle(fd, &st) != 0) {
    plix_FS_Close(fd);
    return -1;
  }
  static const uint8_t kZeros[TEE_STOR_SECTOR_BYTES] = {};
  int64_t pos = 0;
  bool ok = plix_FS_Seek(fd, st.st_size, PLIX_FS_SEEK_SET, &pos) == 0;
  for (uint32_t size = st.st_size; ok && size < TEE_STOR_DEVICE_SECTORS * TEE_STOR_SECTOR_BYTES;) {
    int32_t n = 0;
    const uint32_t want = TEE_STOR_SECTOR_BYTES - size % TEE_STOR_SECTOR_BYTES;
    ok = plix_FS_Write(fd, kZeros, want, &n) == 0 && n > 0;
    size += (uint32_t)n;
  }
  if (!ok) {
    plix_FS_Close(fd);
    return -1;
  }
  return fd;
}

// Moves count whole sectors at first between the file and buf: 0 or -3.
int32_t transfer(uint32_t id, bool write, uint32_t first, uint32_t count, uint8_t *buf) {
  const int fd = open_device(id);
  if (fd < 0) return kIoError;
  int64_t pos = 0;
  const uint32_t bytes = count * TEE_STOR_SECTOR_BYTES;
  bool ok = plix_FS_Seek(fd, (int64_t)first * TEE_STOR_SECTOR_BYTES, PLIX_FS_SEEK_SET, &pos) == 0;
  for (uint32_t done = 0; ok && done < bytes;) {
    int32_t n = 0;
    ok = (write ? plix_FS_Write(fd, buf + done, bytes - done, &n) : plix_FS_Read(fd, buf + done, bytes - done, &n)) ==
             0 &&
         n > 0;
    done += ok ? (uint32_t)n : 0;
  }
  if (plix_FS_Close(fd) != 0) ok = false;
  return ok ? 0 : kIoError;
}

bool in_device(uint32_t first, uint32_t count) {
  return count > 0 && first < TEE_STOR_DEVICE_SECTORS && count <= TEE_STOR_DEVICE_SECTORS - first;
}

}  // namespace

extern "C" uint32_t tee_stor_serve(const uint8_t *req, uint8_t *resp, bool *) {
  const uint32_t cmd = rd32(req);
  wr32(resp, cmd);
  switch (cmd) {
    case kInfo: {
      const uint32_t version = rd32(req + 4) == 1 ? 1 : 2;
      wr32(resp + 4, version);
      const int fd = open_device(rd32(req + 8));
      if (fd < 0) {
        wr32(resp + 8, (uint32_t)kIoError);
        return kInfoBytes;
      }
      plix_FS_Close(fd);
      wr32(resp + 12, TEE_STOR_DEVICE_SECTORS);
      wr32(resp + 16, TEE_SMALL_SHARED_BYTES);
      wr32(resp + 20, rd32(req + 8));  // the device's handle is its id
      if (version == 2) wr32(resp + 24, TEE_STOR_SECTOR_BYTES);
      return kInfoBytes;
    }
    case kRead: {
      const uint32_t first = rd32(req + 8), count = rd32(req + 12);
      int32_t status = kBadRequest;
      if (in_device(first, count) && kReadHead + count * TEE_STOR_SECTOR_BYTES <= TEE_SMALL_SHARED_BYTES)
        status = transfer(rd32(req + 4), false, first, count, resp + kReadHead);
      wr32(resp + 8, (uint32_t)status);
      wr32(resp + 12, status == 0 ? count * TEE_STOR_SECTOR_BYTES : 0);
      wr32(resp + 16, kReadHead);
      return status == 0 ? kReadHead + count * TEE_STOR_SECTOR_BYTES : kReadHead;
    }
    case kWrite: {
      const uint32_t first = rd32(req + 8), count = rd32(req + 12), len = rd32(req + 16), at = rd32(req + 20);
      int32_t status = kBadRequest;
      if (in_device(first, count) && len == count * TEE_STOR_SECTOR_BYTES && at >= kWriteHead &&
          at <= TEE_SMALL_SHARED_BYTES && len <= TEE_SMALL_SHARED_BYTES - at)
        status = transfer(rd32(req + 4), true, first, count, const_cast<uint8_t *>(req) + at);
      wr32(resp + 8, (uint32_t)status);
      return kReadHead;
    }
    case kList:
      wr32(resp + 4, 0);
      wr32(resp + 8, 0);
      wr32(resp + 12, 16);
      return kListBytes;
    default:
      ST_ERR("storage partition command 0x%x is not served", (unsigned)cmd);
      wr32(resp + 4, (uint32_t)kBadRequest);
      return 8;
  }
}
