// Kernel-side objects over object invocation (lorn_invoke.h): the proxy
// object of a handle id, the client opener, the app loader and the start-up
// load of the key-master application.
//
// A proxy holds its handle id; its last release releases the id (which,
// being the table's last reference, tells the trusted OS). Output objects
// of a proxied call come back wrapped in new proxies, one reference each.
#include <atomic>
#include <cstring>

#include "efs.h"
#include "lorn_invoke.h"
#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "veskcom.h"

#define LORN_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)
#define LORN_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

// The counts word 0x1001 describes both calls made with it, open and load: one input buffer in
// a[0] and one output object in a[1].
constexpr uint32_t kOpenOp = 0, kOpenCounts = 0x1001, kLoadOp = 0;
constexpr uint32_t kMaxArgs = 60;
constexpr uint32_t kControlBit = 0x8000;

// One record stands for one handle id, and the context of a BroltObject points to it. refs counts
// the holders of the object; the id itself is held once, however many holders there are.
struct Proxy {
  int32_t id;
  std::atomic<uint32_t> refs;
};

BroltObject g_keymaster{};  // Morvane's controller: kept for the system's lifetime

void proxy_delete(Proxy *p) {
  LORN_MSG("Delete object: context = %p, h_teehandle = %d", (void *)p, (int)p->id);
  if (lorn_release_handle(p->id) != 0) {
    LORN_ERR("Failed to delete LORNProxyObj over plix");
    return;  // the record stays: the id still names it
  }
  zelt_free(p);
}

// Emptying the variable after the release makes a second call on it do nothing.
void release_obj(BroltObject &o) {
  if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
  o = BroltObject{};
}

}  // namespace

extern "C" {

// On success the proxy takes over handle_id and the caller holds its first reference. An empty
// result means no memory, and the id is then still the caller's to release.
BroltObject LORNProxyObj_new(int32_t handle_id) {
  auto *p = static_cast<Proxy *>(zelt_calloc(1, sizeof(Proxy)));
  if (!p) return BroltObject{};
  p->id = handle_id;
  p->refs = 1;
  LORN_MSG("New object: context = %p, h_teehandle = %d", (void *)p, (int)handle_id);
  return BroltObject{LORNProxyObj_invoke, p};
}

int32_t LORNProxyObj_invoke(void *record, uint32_t op, BroltArg *args, uint32_t counts) {
  auto *p = static_cast<Proxy *>(record);
  const uint32_t bi = BROLT_COUNTS_BI(counts), bo = BROLT_COUNTS_BO(counts), oi = BROLT_COUNTS_OI(counts),
                 oo = BROLT_COUNTS_OO(counts);
  // Arguments lie in the order input buffers, output buffers, input objects, output objects. With
  // counts of 3, 1, 0 and 1, the inputs are args[0] to args[2], the output buffer is args[3] and
  // the output object args[4].
  const uint32_t total = bi + bo + oi + oo;
  // Done before any return, so that a refused or failed call leaves empty objects the caller can
  // test or release. Old values are overwritten, not released. Retain and release may pass null
  // args.
  for (uint32_t i = 0; args && i < oo; i++) args[bi + bo + oi + i].o = BroltObject{};
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN) {
    p->refs++;
    return 0;
  }
  if (op == BROLT_OP_RELEASE) {
    // fetch_sub gives the count before the subtraction, so just one caller sees 1. After new (1)
    // and a retain (2), the first release sees 2 and the second sees 1 and deletes.
    if (p->refs.fetch_sub(1) == 1) proxy_delete(p);
    return 0;
  }
  // Retain and release were handled above; any other operation with bit 0x8000 is refused here and
  // does not reach the handle.
  if (op & kControlBit) return LORN_PROXY_E_OP;
  if (total > kMaxArgs || (total && !args)) return LORN_PROXY_E_OBJECT;
  lorn_arg a[kMaxArgs] = {};
  for (uint32_t i = 0; i < bi + bo; i++) a[i] = lorn_arg{reinterpret_cast<uintptr_t>(args[i].b.ptr), args[i].b.size};
  for (uint32_t i = 0; i < oi; i++) {
    const BroltObject o = args[bi + bo + i].o;
    if (!o.invoke) {
      a[bi + bo + i] = lorn_arg{(uintptr_t)(intptr_t)LORN_NO_OBJECT, 0};
    } else if (o.invoke == LORNProxyObj_invoke) {
      a[bi + bo + i] = lorn_arg{(uintptr_t)(intptr_t) static_cast<Proxy *>(o.context)->id, 0};
    } else {
      LORN_ERR("invalid OI[%zu]", (size_t)i);
      return LORN_PROXY_E_OBJECT;
    }
  }
  // The array starts zeroed, and a zero would read as handle id 0: the failure path below would
  // then release a handle that was not returned.
  for (uint32_t i = 0; i < oo; i++) a[bi + bo + oi + i] = lorn_arg{(uintptr_t)(intptr_t)LORN_NO_OBJECT, 0};
  lorn_invoke_req req{op, counts, 0, sizeof(lorn_arg), a};
  LORN_MSG("LORNProxyObj_invoke, obj.context = %p, h_teehandle = %d, op = %d, counts = 0x%x", (void *)p, (int)p->id,
           (int)op, (unsigned)counts);
  const int32_t rc = lorn_invoke_handle(p->id, &req);
  if (rc != 0) {
    LORN_ERR("Error::ioctl call to INVOKE failed with ret = %d, result = %d", (int)rc, (int)req.result);
    for (uint32_t i = 0; i < oo; i++) {
      const int32_t id = (int32_t)(intptr_t)a[bi + bo + oi + i].a;
      if (id >= 0) {
        LORN_MSG("Close OO[%zu].h_teehandle = %d\n", (size_t)i, (int)id);
        lorn_release_handle(id);
      }
    }
    return rc;
  }
  // Callers learn from size how much was written; after a failed call their sizes stay as they
  // were.
  for (uint32_t i = 0; i < bo; i++) args[bi + i].b.size = a[bi + i].b;
  // rc tells whether the call was carried out, req.result is the object's own answer. Output
  // objects are wrapped even when that answer is an error.
  int32_t result = req.result;
  for (uint32_t i = 0; i < oo; i++) {
    const int32_t id = (int32_t)(intptr_t)a[bi + bo + oi + i].a;
    if (id == LORN_NO_OBJECT) continue;
    BroltObject w = id >= 0 ? LORNProxyObj_new(id) : BroltObject{};
    if (w.invoke) {
      LORN_MSG("Succeed to create LORNProxyObj obj for args[%zu].o, h_teehandle = %d", (size_t)i, (int)id);
      args[bi + bo + oi + i].o = w;
      continue;
    }
    LORN_ERR(id < 0 ? "arg[%zu].o has invalid OO h_teehandle %d" : "Failed to create LORNProxyObj obj for arg[%zu].o",
             (size_t)i, (int)id);
    if (id >= 0) lorn_release_handle(id);
    for (uint32_t k = 0; k < i; k++) release_obj(args[bi + bo + oi + k].o);
    // An error from the object itself is kept; only a zero result is replaced.
    if (result == 0) result = LORN_PROXY_E_OBJECT;
    break;
  }
  return result;
}

int lorn_get_client_opener(BroltObject *opener) {
  *opener = BroltObject{};
  int32_t id = 0;
  if (const int32_t rc = lorn_open_handle(&id, nullptr); rc != 0) {
    LORN_ERR("Failed to lorn_open_over_plix\n");
    return rc;
  }
  // This returns 0 with an empty opener, so callers must test opener->invoke as well as the
  // result.
  if (id == 0) return 0;
  BroltObject o = LORNProxyObj_new(id);
  if (!o.invoke) {
    if (lorn_release_handle(id) != 0)
      LORN_ERR("Failed to release clientOpenerHandle");
    LORN_ERR("LORNProxyObj_new failed\n");
    return LORN_PROXY_E_NOMEM;
  }
  LORN_MSG("Success! clientOpenerHandle = %d\n", (int)id);
  *opener = o;
  return 0;
}

BroltObject IOpener_open(BroltObject opener, uint32_t class_id) {
  if (!opener.invoke) return BroltObject{};
  BroltArg a[2] = {};
  a[0].b = BroltBuf{&class_id, sizeof class_id};
  const int32_t r = opener.invoke(opener.context, kOpenOp, a, kOpenCounts);
  if (r != 0) {
    LORN_ERR("IOpener_open(%u) returned %d\n", (unsigned)class_id, (int)r);
    // An error result can still come with an object; if there is none, the slot is empty and this
    // does nothing.
    release_obj(a[1].o);
    return BroltObject{};
  }
  return a[1].o;
}

int ta_util_open_app_loader(BroltObject *loader) {
  *loader = BroltObject{};
  BroltObject opener{};
  if (lorn_get_client_opener(&opener) != 0 || !opener.invoke) {
    LORN_ERR("GetClientEnv failed\n");
    return -1;
  }
  *loader = IOpener_open(opener, LORN_CLASS_APP_LOADER);
  if (loader->invoke)
    LORN_MSG("Successfully opened CAppLoader(3)\n");
  else
    LORN_ERR("Failed to open CAppLoader");
  // The loader is a proxy with a handle id of its own, so the opener is released whether or not
  // the open succeeded.
  release_obj(opener);
  return loader->invoke ? 0 : -1;
}

BroltObject ta_util_load_ta(const char *path) {
  BroltObject loader{};
  if (ta_util_open_app_loader(&loader) != 0) return BroltObject{};
  BroltObject controller{};
  struct efs_stat st {};
  void *image = nullptr;
  if (efs_stat(path, &st) == 0 && st.st_size > 0 && (image = zelt_malloc(st.st_size)) != nullptr) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    uint32_t done = 0;
    // A read may return less than asked: 10000 bytes could arrive as 4096, 4096 and 1808. An error
    // or early end stops the loop with done below st_size.
    while (fd >= 0 && done < st.st_size) {
      const int32_t n = efs_read(fd, static_cast<uint8_t *>(image) + done, st.st_size - done);
      if (n <= 0) break;
      done += (uint32_t)n;
    }
    if (fd >= 0) efs_close(fd);
    // Only a complete image is passed on. A failed open leaves done at 0, which cannot match
    // because st_size is above 0.
    if (done == st.st_size) {
      LORN_MSG("Passing %ld bytes to loadFromBuffer\n", (long)done);
      BroltArg a[2] = {};
      a[0].b = BroltBuf{image, done};
      const int32_t r = loader.invoke(loader.context, kLoadOp, a, kOpenCounts);
      controller = r == 0 ? a[1].o : BroltObject{};
      if (controller.invoke)
        LORN_MSG("Loaded TA (%s)\n", path);
      else
        LORN_ERR("IAppLoader_loadFromBuffer failed: %d\n", (int)r);
    }
  }
  if (image) zelt_free(image);  // the heap reports a free of null
  release_obj(loader);
  return controller;
}

int lorn_invoke(void) {
  // The table comes first because drv_obj_open answers -93 without one.
  if (drv_obj_init() != 0) {
    LORN_ERR("Driver object init failed\n");
    return -7;
  }
  plix_family_register(PLIX_TEE_FIRST, lorn_invoke_handler_user);
  g_keymaster = BroltObject{};  // an earlier boot's was that boot's
  g_keymaster = ta_util_load_ta(LORN_KEYMASTER_IMAGE);
  // A failed load is only reported: start-up goes on and returns 0 with g_keymaster empty.
  if (!g_keymaster.invoke) {
    LORN_ERR("Failed to load Key Master TA.  Another client may have opened it.\n");
    debug_console_printf("lorn: Failed to load Key Master TA.  Another client may have opened it.\n");
  }
  return 0;
}

void lorn_invoke_startup(void) { lorn_invoke(); }

}  // extern "C"
