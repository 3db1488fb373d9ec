// teetest (teetest.h): raw commands to Quillon, raw key-master requests
// and GP sessions with a loaded TA from the diagnostic port.
// The command runs on the diagnostic task: one Quillon command is short,
// and the crypto client serialises nothing of its own.
#include "teetest.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diag.h"
#include "diagpkt_wire.h"
#include "efs.h"
#include "lorn_invoke.h"
#include "ymra_crypto.h"

namespace {

using namespace diag_wire;

int g_live;

void *quillon(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr + 2 + 4 || len > kHdr + 2 + TEETEST_MAX_BYTES) return bad_len(req, len);
  const uint32_t want = rd16(q + kHdr);
  if (want < 12 || want > TEETEST_MAX_BYTES) return bad_len(req, len);
  std::vector<uint8_t> out(want);
  const int32_t rc = ymra_crypto_tz_send(q + kHdr + 2, len - kHdr - 2u, out.data(), want);
  const uint32_t n = rc == 0 ? want : 0;
  uint8_t *r = rsp(TEETEST_DIAG_SUBSYS_ID, q, 4 + 2 + n);
  if (!r) return nullptr;
  std::memcpy(r, &rc, 4);
  r[4] = (uint8_t)n;
  r[5] = (uint8_t)(n >> 8);
  std::memcpy(r + 6, out.data(), n);
  return r - kHdr;
}

// The key-master service as teetest's own caller: its blobs are bound to
// this identity, so they never open the stores' keys (the kernel's).
constexpr char kKmIdentity[] = "kernel/teetest";
BroltObject g_km_opener{}, g_km{};

bool km_open() {
  if (g_km.invoke) return true;
  int32_t id = 0;
  if (lorn_open_handle(&id, kKmIdentity) != 0 || id == 0)
    return false;
  g_km_opener = LORNProxyObj_new(id);
  g_km = IOpener_open(g_km_opener, 121);
  return g_km.invoke != nullptr;
}

void drop(BroltObject *o) {
  if (o->invoke) o->invoke(o->context, BROLT_OP_RELEASE, nullptr, 0);
  *o = BroltObject{};
}

// One key-master request: the service op, or for 4 and 5 a whole operation
// (begin, one update for a cipher, finish or finish-and-verify).
int32_t km_run(uint8_t op, const std::vector<std::pair<const uint8_t *, uint32_t>> &in, std::vector<uint8_t> *out) {
  if (!km_open()) return -1;
  static const uint32_t kCounts[4] = {0x11, 0x13, 0x12, 0x11};
  static const uint32_t kInputs[6] = {1, 3, 2, 1, 3, 3};
  if (op > 5 || in.size() < kInputs[op] || (op < 4 && in.size() != kInputs[op]) || in.size() > (op == 4 ? 5u : 4u))
    return -2;
  BroltArg a[6] = {};
  for (uint32_t i = 0; i < kInputs[op]; i++) a[i].b = BroltBuf{const_cast<uint8_t *>(in[i].first), in[i].second};
  if (op < 4) {
    a[kInputs[op]].b = BroltBuf{out->data(), out->size()};
    const int32_t r = g_km.invoke(g_km.context, op, a, kCounts[op]);
    out->resize(r == 0 ? a[kInputs[op]].b.size : 0);
    return r;
  }
  std::vector<uint8_t> begin_out(op == 5 ? 64 : 0), params = {0xA0};
  if (op == 5) a[3].b = BroltBuf{begin_out.data(), begin_out.size()};
  int32_t r = g_km.invoke(g_km.context, op, a, op == 4 ? 0x1003u : 0x1013u);
  BroltObject o = r == 0 ? a[op == 4 ? 3 : 4].o : BroltObject{};
  if (r != 0) return r;
  const uint8_t *data = in.size() > 3 ? in[3].first : nullptr;
  const uint32_t len = in.size() > 3 ? in[3].second : 0;
  std::vector<uint8_t> result;
  if (op == 5) {
    begin_out.resize(a[3].b.size);
    result.push_back((uint8_t)begin_out.size());
    result.push_back(0);
    result.insert(result.end(), begin_out.begin(), begin_out.end());
    std::vector<uint8_t> chunk(len + 16);
    uint32_t consumed = 0;
    BroltArg u[4] = {};
    u[0].b = BroltBuf{const_cast<uint8_t *>(data), len};
    u[1].b = BroltBuf{params.data(), 1};
    u[2].b = BroltBuf{chunk.data(), chunk.size()};
    u[3].b = BroltBuf{&consumed, 4};
    r = len ? o.invoke(o.context, 0, u, 0x22) : 0;
    if (r == 0) result.insert(result.end(), chunk.begin(), chunk.begin() + (len ? u[2].b.size : 0));
    data = nullptr;
  }
  if (r == 0) {
    std::vector<uint8_t> fin(out->size());
    BroltArg f[4] = {};
    f[0].b = BroltBuf{const_cast<uint8_t *>(data), data ? len : 0};
    f[1].b = BroltBuf{params.data(), 1};
    if (op == 4 && in.size() == 5) {
      uint32_t flag = 0;
      f[2].b = BroltBuf{const_cast<uint8_t *>(in[4].first), in[4].second};
      f[3].b = BroltBuf{&flag, 4};
      r = o.invoke(o.context, 2, f, 0x13);
      if (r == 0) result.insert(result.end(), reinterpret_cast<uint8_t *>(&flag), reinterpret_cast<uint8_t *>(&flag) + 4);
    } else {
      f[2].b = BroltBuf{fin.data(), fin.size()};
      r = o.invoke(o.context, 1, f, 0x12);
      if (r == 0) result.insert(result.end(), fin.begin(), fin.begin() + f[2].b.size);
    }
  }
  drop(&o);
  if (r == 0 && result.size() > out->size()) r = -29;
  *out = r == 0 ? result : std::vector<uint8_t>{};
  return r;
}

void *km(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr + 3) return bad_len(req, len);
  const uint8_t op = q[kHdr];
  const uint32_t want = rd16(q + kHdr + 1);
  if (want > TEETEST_MAX_BYTES) return bad_len(req, len);
  std::vector<std::pair<const uint8_t *, uint32_t>> in;
  for (uint32_t at = kHdr + 3; at < len;) {
    if (len - at < 2 || in.size() == 5) return bad_len(req, len);
    const uint32_t n = rd16(q + at);
    if (len - at - 2 < n) return bad_len(req, len);
    in.emplace_back(q + at + 2, n);
    at += 2 + n;
  }
  std::vector<uint8_t> out(want);
  const int32_t rc = km_run(op, in, &out);
  uint8_t *r = rsp(TEETEST_DIAG_SUBSYS_ID, q, 4 + 2 + out.size());
  if (!r) return nullptr;
  std::memcpy(r, &rc, 4);
  r[4] = (uint8_t)out.size();
  r[5] = (uint8_t)(out.size() >> 8);
  if (!out.empty()) std::memcpy(r + 6, out.data(), out.size());
  return r - kHdr;
}

// ---- gp: one TA loaded by path, one GP session through its legacy app object ----
struct GpTa {
  BroltObject controller, module, legacy, session;
} g_gp;

void gp_close_session() {
  if (g_gp.session.invoke) g_gp.session.invoke(g_gp.session.context, 0, nullptr, 0);
  drop(&g_gp.session);
}

void gp_unload() {
  gp_close_session();
  drop(&g_gp.legacy);
  drop(&g_gp.module);
  drop(&g_gp.controller);
}

// The TA's module (controller op 0) and its legacy app object (module op 0,
// class 0); 0 or -3.
int32_t gp_objects() {
  BroltArg a[3] = {};
  if (g_gp.controller.invoke(g_gp.controller.context, 0, a, BROLT_COUNTS(0, 0, 0, 1)) != 0 || !a[0].o.invoke)
    return -3;
  g_gp.module = a[0].o;
  uint32_t legacy_class = 0;
  a[0].b = BroltBuf{&legacy_class, 4};
  a[1].o = BroltObject{};
  a[2].o = BroltObject{};
  if (g_gp.module.invoke(g_gp.module.context, 0, a, BROLT_COUNTS(1, 0, 1, 1)) != 0 || !a[2].o.invoke) return -3;
  g_gp.legacy = a[2].o;
  return 0;
}

// A parameter of the request: {u8 type, then u16 bytes and the bytes of an
// input, or u16 room of an output}. Values are 8 bytes {a, b} both ways.
struct GpParam {
  uint8_t type = TEETEST_GP_NONE;
  std::vector<uint8_t> in, out;
};

bool gp_is_input(uint8_t t) { return t == TEETEST_GP_VALUE_IN || t == TEETEST_GP_MEMREF_IN; }
bool gp_is_output(uint8_t t) { return t == TEETEST_GP_VALUE_OUT || t == TEETEST_GP_MEMREF_OUT; }

bool gp_params(const uint8_t *p, uint32_t n, GpParam out[4]) {
  uint32_t at = 0, room = 0;
  for (int i = 0; i < 4 && at < n; i++) {
    const uint8_t t = p[at++];
    if (t == TEETEST_GP_NONE) continue;
    if ((!gp_is_input(t) && !gp_is_output(t)) || n - at < 2) return false;
    const uint32_t len = rd16(p + at);
    at += 2;
    const bool value = t == TEETEST_GP_VALUE_IN || t == TEETEST_GP_VALUE_OUT;
    if (value && len != 8) return false;
    out[i].type = t;
    if (gp_is_input(t)) {
      if (n - at < len) return false;
      out[i].in.assign(p + at, p + at + len);
      at += len;
    } else {
      room += len;
      out[i].out.resize(len);
    }
  }
  return at == n && room <= TEETEST_GP_MAX_OUT;
}

uint32_t gp_types(const GpParam p[4]) {
  uint32_t t = 0;
  for (int i = 0; i < 4; i++) t |= uint32_t(p[i].type) << (4 * i);
  return t;
}

// Session op 1 (or legacy op 2 for the open): in 0 the head, in 1-4 the
// parameters' inputs, out 0 {result, origin}, out 1-4 their outputs.
int32_t gp_call(BroltObject target, uint32_t op, const uint32_t *head, uint32_t head_len, GpParam p[4],
                uint32_t tail[2], BroltObject *session_out) {
  BroltArg a[13] = {};
  a[0].b = BroltBuf{const_cast<uint32_t *>(head), head_len};
  a[5].b = BroltBuf{tail, 8};
  for (int i = 0; i < 4; i++) {
    a[1 + i].b = BroltBuf{p[i].in.data(), p[i].in.size()};
    a[6 + i].b = BroltBuf{p[i].out.data(), p[i].out.size()};
  }
  const uint32_t counts = session_out ? BROLT_COUNTS(5, 5, 2, 1) : BROLT_COUNTS(5, 5, 0, 0);
  const int32_t r = target.invoke(target.context, op, a, counts);
  if (r != 0) return r;
  for (int i = 0; i < 4; i++) p[i].out.resize(std::min<size_t>(a[6 + i].b.size, p[i].out.size()));
  if (session_out) *session_out = a[12].o;
  return 0;
}

void *gp(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr + 1) return bad_len(req, len);
  const uint8_t sub = q[kHdr];
  const uint8_t *body = q + kHdr + 1;
  const uint32_t n = len - kHdr - 1u;
  int32_t rc = 0;
  uint32_t tail[2] = {0, 0};
  GpParam p[4];
  bool answered = false;  // a GP result and origin follow the result
  if (sub == TEETEST_GP_LOAD) {
    if (n == 0 || n >= 128) return bad_len(req, len);
    const std::string path(reinterpret_cast<const char *>(body), n);
    gp_unload();
    g_gp.controller = ta_util_load_ta(path.c_str());
    rc = !g_gp.controller.invoke ? -2 : gp_objects();
    if (rc != 0) gp_unload();
  } else if (sub == TEETEST_GP_OPEN || sub == TEETEST_GP_INVOKE) {
    const uint32_t fixed = sub == TEETEST_GP_INVOKE ? 4 : 0;
    if (n < fixed || !gp_params(body + fixed, n - fixed, p)) return bad_len(req, len);
    if (sub == TEETEST_GP_OPEN) {
      const uint32_t head[2] = {0xFFFFFFFFu, gp_types(p)};
      gp_close_session();
      rc = !g_gp.legacy.invoke ? -1 : gp_call(g_gp.legacy, 2, head, 8, p, tail, &g_gp.session);
      if (rc == 0 && tail[0] != 0) drop(&g_gp.session);
    } else {
      const uint32_t head[3] = {rd32(body), 0xFFFFFFFFu, gp_types(p)};
      rc = !g_gp.session.invoke ? -1 : gp_call(g_gp.session, 1, head, 12, p, tail, nullptr);
    }
    answered = rc == 0;
  } else if (sub == TEETEST_GP_CLOSE) {
    rc = g_gp.session.invoke ? 0 : -1;
    gp_close_session();
  } else {
    return bad_len(req, len);
  }
  std::vector<uint8_t> out;
  auto put = [&out](const void *b, size_t k) {
    out.insert(out.end(), static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(b) + k);
  };
  put(&rc, 4);
  if (answered) {
    put(tail, 8);
    for (const GpParam &g : p) {
      if (!gp_is_output(g.type)) continue;
      const uint16_t k = (uint16_t)g.out.size();
      put(&k, 2);
      put(g.out.data(), k);
    }
  }
  uint8_t *r = rsp(TEETEST_DIAG_SUBSYS_ID, q, out.size());
  if (!r) return nullptr;
  std::memcpy(r, out.data(), out.size());
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {TEETEST_QUILLON, TEETEST_QUILLON, quillon, 0},
    {TEETEST_KM, TEETEST_KM, km, 0},
    {TEETEST_GP, TEETEST_GP, gp, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, TEETEST_DIAG_SUBSYS_ID, 3, 1, -1, kRows};


}  // namespace

extern "C" {

void teetest_init(void) {
  if (g_live || !enabled_by_file(TEETEST_ENABLE_FILE)) return;
  diagpkt_tbl_register(&g_table);
  g_live = 1;
}

int teetest_is_live(void) { return g_live; }

}  // extern "C"
