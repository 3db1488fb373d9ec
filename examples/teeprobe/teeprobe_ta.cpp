/*
 * The probe trusted application: a GP TA on Farrow and the framework
 * whose commands exercise what a TA reaches of the normal world and the
 * trusted OS. Its module counterpart (teeprobe.c) loads it through the
 * app loader, opens a GP session through the legacy app object (op 2)
 * and prints one console line per command.
 *
 * Commands (GP invoke-command ids) and their parameters:
 *   0 null: nothing (the cheapest invocation)
 *   1 file: p0 memref in the path, p1 memref in the data; p2 memref out one
 *     line: what the write, read, stat and listing of the path's folder
 *     through the file listener (10) gave
 *   2 utc: p0 value out {seconds, nanoseconds} from the time listener (11);
 *     the command's result is the listener's
 *   3 state: p0 value out the uptime {low, high} in milliseconds; p1
 *     memref out the heap statistics, six words
 *   4 kdf: p0 memref in the label; p1 memref out the derived key (class 11)
 *   5 wait: p0 value in {milliseconds}; p1 value out the milliseconds the
 *     wait listener (0x1100) took, by the uptime clock
 *   6 log: p0 value in {length, fill character}: one log line of that many
 *     characters through the environment
 *   7 read: p0 memref in the path, p1 value in-out {count} -> {what read()
 *     gave for count bytes (at most 16 KiB) from the start of the file, what
 *     one listener request for count bytes gave}
 *   8 listener: p0 value in {listener id}: one 4-byte request to that
 *     listener; the result is what vesk_request_service gave (as a TEE
 *     result: 0, or 0xFFFFFFFF and 0xFFFFFFFE for -1 and -2)
 *   9 peer: p0 memref in another TA's 16-byte identifier; p1 value out
 *     {open result, invoke result}, p2 value out {the peer's UTC seconds,
 *     the login the peer saw}, p3 value out {the first word of the client
 *     UUID the peer saw}:
 *     a GP session with that TA, its utc command, closed again
 *  10 client: p0 value out {login, first word of the UUID} of
 *     gpd.client.identity, the running session's client
 */
#include <stdio.h>
#include <string.h>

#include "farrow_fs.h"
#include "ta_framework.h"

#ifndef TEEPROBE_NAME
#define TEEPROBE_NAME "teeprobe_ta"
#endif
#ifndef TEEPROBE_UUID
#define TEEPROBE_UUID "74656570726f62650000000000000001"
#endif

extern "C" {
const char TA_METADATA[] = "n=" TEEPROBE_NAME ";s=7e7;u=" TEEPROBE_UUID;
const char *const TA_APP_NAME = TEEPROBE_NAME;
TA_STANDARD_PROPERTIES("1.0", 12288, 65536, 1)
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
const TACustomProperty ta_customProperties[1] = {};
}

namespace {

enum : uint32_t { kNull, kFile, kUtc, kState, kKdf, kWait, kLog, kRead, kListener, kPeer, kClient };
constexpr uint32_t kPosixRdwr = 0x2, kPosixCreat = 0x40, kPosixTrunc = 0x200, kPosixRdonly = 0;
constexpr uint32_t kMaxRead = 16 * 1024;
constexpr uint32_t kListenerRead = 0x207, kReadResponseBytes = 8008;
constexpr uint32_t kMaxLog = 1024;

uint32_t types(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) { return TEE_PARAM_TYPES(a, b, c, d); }

/* A path parameter as a C string in the TA's own memory. */
bool path_of(const TEE_Param &p, char out[FARROW_FS_PATH_BYTES]) {
  if (!p.memref.buffer || p.memref.size == 0 || p.memref.size >= FARROW_FS_PATH_BYTES) return false;
  memcpy(out, p.memref.buffer, p.memref.size);
  out[p.memref.size] = 0;
  out[strlen(out)] = 0;
  return out[0] == '/';
}

/* The entries of the folder that holds path, as "name name ...". */
int list_folder(const char *path, char *out, size_t size) {
  char dir[FARROW_FS_PATH_BYTES];
  memscpy(dir, sizeof dir, path, (uint32_t)strlen(path) + 1);
  char *slash = strrchr(dir, '/');
  if (slash == dir) slash[1] = 0;
  else *slash = 0;
  const farrow_dir d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  size_t used = 0;
  farrow_dirent e;
  while (readdir(d, &e)) {
    const char *name = (const char *)e.bytes + 19;
    const int w = snprintf(out + used, size - used, "%s%s", n ? " " : "", name);
    if (w > 0 && (size_t)w < size - used) used += (size_t)w;
    n++;
  }
  closedir(d);
  return n;
}

TEE_Result file(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT))
    return TEE_ERROR_BAD_PARAMETERS;
  char path[FARROW_FS_PATH_BYTES];
  if (!path_of(p[0], path) || !p[2].memref.buffer) return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t len = p[1].memref.size;
  const int fd = open(path, kPosixRdwr | kPosixCreat | kPosixTrunc);
  int wrote = -1, got = -1, same = 0;
  uint32_t size = 0;
  if (fd >= 0) {
    wrote = write(fd, p[1].memref.buffer, len);
    uint8_t *back = (uint8_t *)TEE_Malloc(len ? len : 1, 0);
    if (back && lseek(fd, 0, 0) == 0) {
      got = read(fd, back, len);
      same = got == (int)len && TEE_MemCompare(back, p[1].memref.buffer, len) == 0;
    }
    TEE_Free(back);
    farrow_stat st;
    if (fstat(fd, &st) >= 0) size = farrow_rd32(st.bytes + 44);
    close(fd);
  }
  char names[160] = "";
  const int entries = list_folder(path, names, sizeof names);
  const int n = snprintf((char *)p[2].memref.buffer, p[2].memref.size,
                         "file %s: open %d, wrote %d, read %d %s, size %u, folder %d entries: %s", path, fd, wrote, got,
                         same ? "same" : "different", (unsigned)size, entries, names);
  p[2].memref.size = n < 0 ? 0 : (uint32_t)n < p[2].memref.size ? (uint32_t)n : p[2].memref.size;
  return fd >= 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result read_file(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_VALUE_INOUT)) return TEE_ERROR_BAD_PARAMETERS;
  char path[FARROW_FS_PATH_BYTES];
  const uint32_t want = p[1].value.a;
  if (!path_of(p[0], path) || want > kMaxRead) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t *buf = (uint8_t *)TEE_Malloc(want ? want : 1, 0);
  /* One read request of the whole count, as the listener's protocol
   * carries it: {0x207, fd, count} -> {0x207, data[8000], result}. */
  uint8_t *rsp = (uint8_t *)TEE_Malloc(kReadResponseBytes, 0);
  if (!buf || !rsp) {
    TEE_Free(buf);
    TEE_Free(rsp);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  int fd = open(path, kPosixRdonly);
  const int got = fd >= 0 ? read(fd, buf, want) : -1;
  int one = -1;
  if (fd >= 0 && lseek(fd, 0, 0) == 0) {
    uint8_t req[12];
    farrow_wr32(req, kListenerRead);
    farrow_wr32(req + 4, (uint32_t)fd);
    farrow_wr32(req + 8, want);
    if (vesk_request_service(FARROW_LISTENER_FS, req, sizeof req, rsp, kReadResponseBytes) == 0)
      one = (int)farrow_rd32(rsp + kReadResponseBytes - 4);
  }
  if (fd >= 0) close(fd);
  TEE_Free(buf);
  TEE_Free(rsp);
  p[1].value.a = (uint32_t)got;
  p[1].value.b = (uint32_t)one;
  return got >= 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result utc(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t now[2] = {};
  const int32_t r = time_getutcsec(now);
  p[0].value.a = now[0];
  p[0].value.b = now[1];
  return (TEE_Result)r;
}

TEE_Result state(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_OUTPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT) || p[1].memref.size < 24)
    return TEE_ERROR_BAD_PARAMETERS;
  const uint64_t up = vesk_get_uptime();
  p[0].value.a = (uint32_t)up;
  p[0].value.b = (uint32_t)(up >> 32);
  uint32_t info[6];
  if (vesk_query_heap_info(info) != 0) return TEE_ERROR_GENERIC;
  for (unsigned i = 0; i < 6; i++) farrow_wr32((uint8_t *)p[1].memref.buffer + 4 * i, info[i]);
  p[1].memref.size = 24;
  return TEE_SUCCESS;
}

TEE_Result kdf(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  const char context[] = "teeprobe";
  const int r = vesk_kdf(nullptr, 0, p[0].memref.buffer, p[0].memref.size, context, sizeof context - 1,
                         p[1].memref.buffer, p[1].memref.size);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result wait(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_VALUE_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t req[9], rsp[8] = {};
  farrow_wr32(req, 0);
  farrow_wr32(req + 4, p[0].value.a);
  req[8] = 1;
  const uint64_t start = vesk_get_uptime();
  const int r = vesk_request_service(FARROW_LISTENER_WAIT, req, sizeof req, rsp, sizeof rsp);
  p[1].value.a = (uint32_t)(vesk_get_uptime() - start);
  p[1].value.b = 0;
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result log_line(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_INPUT) || p[0].value.a == 0 || p[0].value.a > kMaxLog)
    return TEE_ERROR_BAD_PARAMETERS;
  char *text = (char *)TEE_Malloc(p[0].value.a, 0);
  if (!text) return TEE_ERROR_OUT_OF_MEMORY;
  TEE_MemFill(text, p[0].value.b ? p[0].value.b : 'x', p[0].value.a);
  vesk_log_write(text, p[0].value.a);
  TEE_Free(text);
  return TEE_SUCCESS;
}

TEE_Result listener(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_INPUT)) return TEE_ERROR_BAD_PARAMETERS;
  uint8_t req[4] = {1, 2, 3, 4}, rsp[8] = {};
  return (TEE_Result)vesk_request_service(p[0].value.a, req, sizeof req, rsp, sizeof rsp);
}

TEE_Result peer(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_VALUE_OUTPUT, TEE_PARAM_TYPE_VALUE_OUTPUT,
                 TEE_PARAM_TYPE_VALUE_OUTPUT) ||
      p[0].memref.size != sizeof(TEE_UUID))
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_UUID id;
  memcpy(&id, p[0].memref.buffer, sizeof id);
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  const TEE_Result opened = TEE_OpenTASession(&id, TEE_TIMEOUT_INFINITE, 0, nullptr, &s, &origin);
  TEE_Result invoked = TEE_ERROR_GENERIC;
  TEE_Param q[4] = {};
  if (opened == TEE_SUCCESS) {
    invoked = TEE_InvokeTACommand(s, TEE_TIMEOUT_INFINITE, kUtc, types(TEE_PARAM_TYPE_VALUE_OUTPUT), q, &origin);
    TEE_CloseTASession(s);
  }
  TEE_Param who[4] = {};
  if (opened == TEE_SUCCESS && invoked == TEE_SUCCESS)
    (void)TEE_OpenTASession(&id, TEE_TIMEOUT_INFINITE, 0, nullptr, &s, &origin);
  if (s) {
    (void)TEE_InvokeTACommand(s, TEE_TIMEOUT_INFINITE, kClient, types(TEE_PARAM_TYPE_VALUE_OUTPUT), who, &origin);
    TEE_CloseTASession(s);
  }
  p[1].value.a = opened;
  p[1].value.b = invoked;
  p[2].value.a = q[0].value.a;
  p[2].value.b = who[0].value.a;
  p[3].value.a = who[0].value.b;
  return TEE_SUCCESS;
}

TEE_Result client(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_VALUE_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  TEE_Identity who = {};
  const TEE_Result r = TEE_GetPropertyAsIdentity(TEE_PROPSET_CURRENT_CLIENT, "gpd.client.identity", &who);
  p[0].value.a = who.login;
  p[0].value.b = who.uuid.timeLow;
  return r;
}

}  // namespace

extern "C" {

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **session) {
  *session = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t command, uint32_t t, TEE_Param p[4]) {
  switch (command) {
    case kNull: return TEE_SUCCESS;
    case kFile: return file(t, p);
    case kUtc: return utc(t, p);
    case kState: return state(t, p);
    case kKdf: return kdf(t, p);
    case kWait: return wait(t, p);
    case kLog: return log_line(t, p);
    case kRead: return read_file(t, p);
    case kListener: return listener(t, p);
    case kPeer: return peer(t, p);
    case kClient: return client(t, p);
    default: return TEE_ERROR_BAD_PARAMETERS;
  }
}

void tz_app_init(void) {}
void tz_app_shutdown(void) {}
int32_t tz_module_open(uint32_t, BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}
void tz_app_cmd_handler(void *, uint32_t, void *) {}
int32_t app_getAppObject(BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}

}  // extern "C"
