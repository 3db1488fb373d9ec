/* Probe of the trusted environment: an application module that loads the
 * probe trusted application ("/mod/teeprobe_ta.mbn", teeprobe_ta.cpp)
 * through the app loader of the object-invocation requests (0x1047A open,
 * 0x1047B invoke, 0x1047C release), opens a GP session through its legacy
 * app object (op 2) and runs each of its commands, printing one console
 * line per command: "teeprobe: <what> ...". It then tries what a module
 * must not get: an invoke record with 4-byte entries, a handle id it does
 * not own, an image with one byte changed
 * ("/mod/teeprobe_bad.mbn", when present), a request to a listener nobody
 * registered and a 9,000-byte read. A second
 * probe under another name and identifier ("/mod/teeprobe2_ta.mbn", when
 * present) gives its key derivation beside the first's, and the first opens
 * a GP session with it. Last line: "teeprobe: done".
 */
#include "ymra_fs_api.h"
#include "zelt_module.h"

#define LORN_OPEN 0x1047Au
#define LORN_INVOKE 0x1047Bu
#define LORN_RELEASE 0x1047Cu
#define NO_OBJECT (-1)
#define COUNTS(bi, bo, oi, oo) ((uint32_t)((bi) | (bo) << 4 | (oi) << 8 | (oo) << 12))
#define PARAM_TYPES(a, b, c, d) ((uint32_t)((a) | (b) << 4 | (c) << 8 | (d) << 12))
#define VALUE_IN 1u
#define VALUE_OUT 2u
#define VALUE_INOUT 3u
#define MEMREF_IN 5u
#define MEMREF_OUT 6u
#define IMAGE_BYTES (64u * 1024u)
#define PROBE_FILE "/teeprobe/probe.txt"
#define PROBE_BIG_FILE "/teeprobe/big.bin"

enum { CMD_NULL, CMD_FILE, CMD_UTC, CMD_STATE, CMD_KDF, CMD_WAIT, CMD_LOG, CMD_READ, CMD_LISTENER, CMD_PEER };
#define UNREGISTERED_LISTENER 0x4242u

static uint8_t g_image[IMAGE_BYTES];
static uint8_t g_big[9000];

/* One argument of an invoke record: a buffer {address, size} or an
 * object {handle id, 0}, as 32-bit words. */
typedef struct {
  uint32_t a, b;
} arg_t;

static uint32_t addr32(const void *p) { return (uint32_t)(uintptr_t)p; }
static arg_t buf(const void *p, uint32_t n) {
  arg_t a = {addr32(p), n};
  return a;
}
static arg_t obj(int32_t id) {
  arg_t a = {(uint32_t)id, 0};
  return a;
}

/* An invocation: the transport's result, the operation's through *result. */
static int32_t invoke_entry(int32_t id, uint32_t op, uint32_t counts, arg_t *args, uint32_t entry, int32_t *result) {
  uint32_t rec[5] = {op, counts, 0, entry, addr32(args)};
  const int32_t rc = zm_request(LORN_INVOKE, (uintptr_t)id, (uintptr_t)rec, 0);
  if (result) *result = (int32_t)rec[2];
  return rc;
}
static int32_t invoke(int32_t id, uint32_t op, uint32_t counts, arg_t *args, int32_t *result) {
  return invoke_entry(id, op, counts, args, 8, result);
}

static void release(int32_t id) {
  if (id != NO_OBJECT) zm_request(LORN_RELEASE, (uintptr_t)id, 0, 0);
}

/* Opens a class through the opener: its handle id, or NO_OBJECT. */
static int32_t open_class(int32_t opener, uint32_t cls) {
  arg_t a[2] = {buf(&cls, 4), obj(NO_OBJECT)};
  int32_t r = -1;
  if (invoke(opener, 0, COUNTS(1, 0, 0, 1), a, &r) != 0 || r != 0) return NO_OBJECT;
  return (int32_t)a[1].a;
}

static uint32_t read_image(const char *path) {
  const int32_t fd = ymra_fs_api_open(path, YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint32_t n = 0;
  for (;;) {
    const int32_t got = ymra_fs_api_read(fd, g_image + n, IMAGE_BYTES - n);
    if (got <= 0) break;
    n += (uint32_t)got;
  }
  ymra_fs_api_close(fd);
  return n;
}

/* A loaded TA's session: the legacy app object's GP session. */
typedef struct {
  int32_t controller, module, legacy, session;
} probe_t;

static void probe_close(probe_t *p) {
  if (p->session != NO_OBJECT) invoke(p->session, 0, 0, 0, 0);
  release(p->session);
  release(p->legacy);
  release(p->module);
  release(p->controller);
  p->session = p->legacy = p->module = p->controller = NO_OBJECT;
}

/* Loads the image at path and opens a session: 0, or the step's code. */
static int32_t probe_open(int32_t opener, const char *path, probe_t *p) {
  p->controller = p->module = p->legacy = p->session = NO_OBJECT;
  const uint32_t len = read_image(path);
  if (!len) return -1;
  const int32_t loader = open_class(opener, 3);
  if (loader == NO_OBJECT) return -2;
  arg_t a[4] = {buf(g_image, len), obj(NO_OBJECT)};
  int32_t r = -1;
  int32_t rc = invoke(loader, 0, COUNTS(1, 0, 0, 1), a, &r);
  release(loader);
  if (rc != 0 || r != 0) return r ? r : rc;
  p->controller = (int32_t)a[1].a;
  a[0] = obj(NO_OBJECT);
  rc = invoke(p->controller, 0, COUNTS(0, 0, 0, 1), a, &r);
  if (rc != 0 || r != 0) return -3;
  p->module = (int32_t)a[0].a;
  const uint32_t legacy_class = 0;
  a[0] = buf(&legacy_class, 4);
  a[1] = obj(NO_OBJECT);
  a[2] = obj(NO_OBJECT);
  rc = invoke(p->module, 0, COUNTS(1, 0, 1, 1), a, &r);
  if (rc != 0 || r != 0) return -4;
  p->legacy = (int32_t)a[2].a;
  /* op 2: in 0 {timeout, paramTypes}, four parameters in and out, two
   * input objects; out 0 {result, origin}; the session. */
  uint32_t head[2] = {0xFFFFFFFFu, 0}, tail[2] = {0, 0};
  arg_t s[13];
  memset(s, 0, sizeof s);
  s[0] = buf(head, 8);
  s[5] = buf(tail, 8);
  s[10] = obj(NO_OBJECT);
  s[11] = obj(NO_OBJECT);
  s[12] = obj(NO_OBJECT);
  rc = invoke(p->legacy, 2, COUNTS(5, 5, 2, 1), s, &r);
  if (rc != 0 || r != 0 || tail[0] != 0) return tail[0] ? (int32_t)tail[0] : -5;
  p->session = (int32_t)s[12].a;
  return 0;
}

/* A GP command on the session (short form: in 0 {command, timeout,
 * paramTypes}, out 0 {result, origin}). Parameters: in[i] and out[i]. */
static int32_t g_last_rc; /* the last command's transport result */

static uint32_t command(const probe_t *p, uint32_t cmd, uint32_t types, arg_t in[4], arg_t out[4]) {
  uint32_t head[3] = {cmd, 0xFFFFFFFFu, types}, tail[2] = {0xFFFFFFFFu, 0};
  arg_t a[10];
  memset(a, 0, sizeof a);
  a[0] = buf(head, 12);
  a[5] = buf(tail, 8);
  for (int i = 0; i < 4; i++) {
    if (in) a[1 + i] = in[i];
    if (out) a[6 + i] = out[i];
  }
  int32_t r = -1;
  g_last_rc = invoke(p->session, 1, COUNTS(5, 5, 0, 0), a, &r);
  if (g_last_rc != 0 || r != 0) return 0xFFFF3024u;
  if (out)
    for (int i = 0; i < 4; i++) out[i].b = a[6 + i].b;
  return tail[0];
}

static void hex(char *out, const uint8_t *b, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < n; i++) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  out[2 * n] = 0;
}

static void kdf_line(const probe_t *p, const char *who) {
  static const char label1[] = "teeprobe label one", label2[] = "teeprobe label two";
  uint8_t k1[16], k2[16];
  char h1[33], h2[33];
  arg_t in[4] = {buf(label1, sizeof label1 - 1)}, out[4] = {{0}, buf(k1, sizeof k1)};
  const uint32_t r1 = command(p, CMD_KDF, PARAM_TYPES(MEMREF_IN, MEMREF_OUT, 0, 0), in, out);
  in[0] = buf(label2, sizeof label2 - 1);
  out[1] = buf(k2, sizeof k2);
  const uint32_t r2 = command(p, CMD_KDF, PARAM_TYPES(MEMREF_IN, MEMREF_OUT, 0, 0), in, out);
  hex(h1, k1, sizeof k1);
  hex(h2, k2, sizeof k2);
  zm_logf("teeprobe: kdf %s %s %s result %x %x", who, h1, h2, r1, r2);
}

/* A GP session from the first probe to the second (loaded beside it). */
static void peer_line(const probe_t *p) {
  static const uint8_t second[16] = {0x74, 0x65, 0x65, 0x70, 0x72, 0x6f, 0x62, 0x65, 0, 0, 0, 0, 0, 0, 0, 2};
  uint32_t results[2] = {1, 1}, utc[2] = {0, 0}, who[2] = {0, 0};
  arg_t in[4], out[4];
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  in[0] = buf(second, sizeof second);
  out[1] = buf(results, 8);
  out[2] = buf(utc, 8);
  out[3] = buf(who, 8);
  const uint32_t r = command(p, CMD_PEER, PARAM_TYPES(MEMREF_IN, VALUE_OUT, VALUE_OUT, VALUE_OUT), in, out);
  zm_logf("teeprobe: peer open %x invoke %x utc %u client %x %x result %x", results[0], results[1], utc[0], utc[1],
          who[0], r);
}

static void run(int32_t opener, const probe_t *p) {
  static const char path[] = PROBE_FILE, data[] = "teeprobe wrote this line";
  static char line[256];
  arg_t in[4], out[4];
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  in[0] = buf(path, sizeof path - 1);
  in[1] = buf(data, sizeof data - 1);
  out[2] = buf(line, sizeof line - 1);
  uint32_t r = command(p, CMD_FILE, PARAM_TYPES(MEMREF_IN, MEMREF_IN, MEMREF_OUT, 0), in, out);
  line[out[2].b < sizeof line ? out[2].b : sizeof line - 1] = 0;
  zm_logf("teeprobe: %s result %x", line, r);

  uint32_t value[2] = {0, 0};
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  out[0] = buf(value, 8);
  r = command(p, CMD_UTC, PARAM_TYPES(VALUE_OUT, 0, 0, 0), in, out);
  zm_logf("teeprobe: utc %u s %u ns result %x", value[0], value[1], r);

  uint32_t heap[6] = {0};
  out[0] = buf(value, 8);
  out[1] = buf(heap, sizeof heap);
  r = command(p, CMD_STATE, PARAM_TYPES(VALUE_OUT, MEMREF_OUT, 0, 0), in, out);
  zm_logf("teeprobe: uptime %u ms heap total %u used %u free %u headers %u slack %u largest %u result %x", value[0],
          heap[0], heap[1], heap[2], heap[3], heap[4], heap[5], r);

  kdf_line(p, "first");

  uint32_t ms[2] = {100, 0}, took[2] = {0, 0};
  memset(out, 0, sizeof out);
  in[0] = buf(ms, 8);
  out[1] = buf(took, 8);
  r = command(p, CMD_WAIT, PARAM_TYPES(VALUE_IN, VALUE_OUT, 0, 0), in, out);
  zm_logf("teeprobe: wait %u ms took %u ms result %x", ms[0], took[0], r);

  uint32_t log[2] = {250, 'L'};
  memset(out, 0, sizeof out);
  in[0] = buf(log, 8);
  r = command(p, CMD_LOG, PARAM_TYPES(VALUE_IN, 0, 0, 0), in, out);
  zm_logf("teeprobe: log %u characters result %x", log[0], r);

  /* A 9,000-byte read, after a 9,000-byte file is written. */
  static const char big[] = PROBE_BIG_FILE;
  memset(g_big, 'b', sizeof g_big);
  const int32_t fd = ymra_fs_api_open(big, YMRA_FS_API_O_WRONLY | YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC, 0644);
  if (fd >= 0) {
    ymra_fs_api_write(fd, g_big, sizeof g_big);
    ymra_fs_api_close(fd);
  }
  uint32_t want[2] = {sizeof g_big, 0};
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  in[0] = buf(big, sizeof big - 1);
  in[1] = buf(want, 8);
  out[1] = buf(want, 8);
  r = command(p, CMD_READ, PARAM_TYPES(MEMREF_IN, VALUE_INOUT, 0, 0), in, out);
  zm_logf("teeprobe: read %u asked got %u, one request %d result %x", (uint32_t)sizeof g_big, want[0],
          (int32_t)want[1], r);

  uint32_t id[2] = {UNREGISTERED_LISTENER, 0};
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  in[0] = buf(id, 8);
  const uint32_t lr = command(p, CMD_LISTENER, PARAM_TYPES(VALUE_IN, 0, 0, 0), in, out);
  zm_logf("teeprobe: unregistered listener = %d result %x", g_last_rc, lr);
  zm_logf("teeprobe: still running = %x", command(p, CMD_NULL, 0, 0, 0));

  /* What must be refused. */
  int32_t res = 0;
  arg_t a[16];
  memset(a, 0, sizeof a);
  zm_logf("teeprobe: entry size 4 = %d", invoke_entry(p->session, 1, COUNTS(0, 0, 0, 0), a, 4, &res));
  int32_t other = 163;
  while (other == p->session || other == p->legacy || other == p->module || other == p->controller ||
         other == opener)
    other--;
  zm_logf("teeprobe: foreign handle = %d", invoke(other, 0, 0, a, &res));
}

void module_main(void) {
  int32_t opener = NO_OBJECT;
  const int32_t rc = zm_request(LORN_OPEN, (uintptr_t)&opener, 0, 0);
  zm_logf("teeprobe: opener = %d", rc);
  if (rc != 0) {
    zm_log("teeprobe: done");
    return;
  }
  /* The second probe first, so that the first can reach it. */
  probe_t p, second;
  const int32_t r2 = probe_open(opener, "/mod/teeprobe2_ta.mbn", &second);
  int32_t r = probe_open(opener, "/mod/teeprobe_ta.mbn", &p);
  zm_logf("teeprobe: session = %d", r);
  if (r == 0) {
    zm_logf("teeprobe: null = %x", command(&p, CMD_NULL, 0, 0, 0));
    run(opener, &p);
    if (r2 == 0) peer_line(&p);
  }
  probe_close(&p);
  if (r2 == 0) kdf_line(&second, "second");
  probe_close(&second);

  r = probe_open(opener, "/mod/teeprobe_bad.mbn", &p);
  if (r != -1) zm_logf("teeprobe: bad image = %d", r);
  probe_close(&p);


  release(opener);
  zm_log("teeprobe: done");
}
