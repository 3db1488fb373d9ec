// Helpers of the key-master tests in the booted image: the service opened
// from kernel code over object invocation, its operations called with raw
// CBOR maps and buffers, and libcrypto as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "in_process_image.h"
#include "lorn_invoke.h"

namespace kmtest {

using Bytes = std::vector<uint8_t>;

inline void boot(const std::function<void()> &scenario, const char *images = IN_PROCESS_DEFAULT_TEE_IMAGES) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = images;
  ASSERT_EQ(testsupport::run_in_process_image(scenario, opt), 0);
}

// A CBOR map of integer labels, as far as the tests need it.
struct Map {
  Bytes b;
  uint32_t pairs = 0;
  void head(uint8_t major, uint64_t v) {
    const uint8_t m = (uint8_t)(major << 5);
    if (v < 24) return b.push_back((uint8_t)(m | v));
    const int n = v < 256 ? 1 : v < 65536 ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    b.push_back((uint8_t)(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
  }
  Map &u(uint64_t label, uint64_t v) {
    head(0, label), head(0, v), pairs++;
    return *this;
  }
  Map &arr(uint64_t label, std::initializer_list<uint64_t> v) {
    head(0, label), head(4, v.size());
    for (uint64_t x : v) head(0, x);
    pairs++;
    return *this;
  }
  Map &bytes(uint64_t label, const Bytes &v) {
    head(0, label), head(2, v.size());
    b.insert(b.end(), v.begin(), v.end());
    pairs++;
    return *this;
  }
  Map &yes(uint64_t label) {
    head(0, label), b.push_back(0xF5), pairs++;
    return *this;
  }
  Bytes done() const {
    Map m;
    m.head(5, pairs);
    m.b.insert(m.b.end(), b.begin(), b.end());
    return m.b;
  }
};

// The key-master service of the kernel.
struct Service {
  BroltObject opener{}, svc{};
  Service() {
    EXPECT_EQ(0, lorn_get_client_opener(&opener));
    svc = IOpener_open(opener, 121);
  }
  ~Service() {
    if (svc.invoke) svc.invoke(svc.context, BROLT_OP_RELEASE, nullptr, 0);
    if (opener.invoke) opener.invoke(opener.context, BROLT_OP_RELEASE, nullptr, 0);
  }
  bool ok() const { return svc.invoke != nullptr; }
  int32_t call(uint32_t op, std::vector<Bytes *> in, std::vector<Bytes *> out, BroltObject *obj_out,
               uint32_t counts) {
    BroltArg a[8] = {};
    size_t i = 0;
    for (Bytes *x : in) a[i++].b = BroltBuf{x->data(), x->size()};
    for (Bytes *x : out) a[i++].b = BroltBuf{x->data(), x->size()};
    const int32_t r = svc.invoke(svc.context, op, a, counts);
    for (size_t k = 0; k < out.size(); k++) out[k]->resize(a[in.size() + k].b.size);
    if (obj_out) *obj_out = a[i].o;
    return r;
  }
  int32_t generate(const Bytes &params, Bytes *blob) {
    Bytes p = params;
    blob->assign(2047, 0);
    return call(0, {&p}, {blob}, nullptr, 0x11);
  }
  int32_t import(const Bytes &params, uint32_t format, const Bytes &key, Bytes *blob) {
    Bytes p = params, f(4), k = key;
    std::memcpy(f.data(), &format, 4);
    blob->assign(2047, 0);
    return call(1, {&p, &f, &k}, {blob}, nullptr, 0x13);
  }
  int32_t export_key(const Bytes &blob, Bytes *out) {
    Bytes b = blob, f(4, 0);
    out->assign(1024, 0);
    return call(2, {&b, &f}, {out}, nullptr, 0x12);
  }
  int32_t characteristics(const Bytes &blob, Bytes *out, size_t cap = 512) {
    Bytes b = blob;
    out->assign(cap, 0);
    return call(3, {&b}, {out}, nullptr, 0x11);
  }
  // A begin: the operation object, and for op 5 the begin output.
  int32_t begin(uint32_t op, uint32_t purpose, const Bytes &blob, const Bytes &params, BroltObject *o,
                Bytes *begin_out = nullptr) {
    Bytes w(4), b = blob, p = params, scratch;
    std::memcpy(w.data(), &purpose, 4);
    if (op == 4) return call(4, {&w, &b, &p}, {}, o, 0x1003);
    Bytes *out = begin_out ? begin_out : &scratch;
    out->assign(64, 0);
    return call(5, {&w, &b, &p}, {out}, o, 0x1013);
  }
};

inline void release(BroltObject *o) {
  if (o->invoke) o->invoke(o->context, BROLT_OP_RELEASE, nullptr, 0);
  *o = BroltObject{};
}

// Cipher update: output bytes appended to *out, the consumed count back.
inline int32_t cipher_update(BroltObject o, const Bytes &in, Bytes *out, uint32_t *consumed, size_t room = 4096) {
  Bytes data = in, params = Map().done(), o0(room), c(4);
  BroltArg a[4] = {};
  a[0].b = BroltBuf{data.data(), data.size()};
  a[1].b = BroltBuf{params.data(), params.size()};
  a[2].b = BroltBuf{o0.data(), o0.size()};
  a[3].b = BroltBuf{c.data(), 4};
  const int32_t r = o.invoke(o.context, 0, a, 0x22);
  out->insert(out->end(), o0.begin(), o0.begin() + a[2].b.size);
  std::memcpy(consumed, c.data(), 4);
  return r;
}
inline int32_t finish(BroltObject o, const Bytes &in, Bytes *out, size_t room = 4096) {
  Bytes data = in, params = Map().done(), o0(room);
  BroltArg a[3] = {};
  a[0].b = BroltBuf{data.data(), data.size()};
  a[1].b = BroltBuf{params.data(), params.size()};
  a[2].b = BroltBuf{o0.data(), o0.size()};
  const int32_t r = o.invoke(o.context, 1, a, 0x12);
  out->insert(out->end(), o0.begin(), o0.begin() + a[2].b.size);
  return r;
}
// Finish and verify: the result, the verified flag in *flag (outputs cross
// as outputs only: an unwritten flag comes back 0).
inline int32_t finish_verify(BroltObject o, const Bytes &in, const Bytes &sig, uint32_t *flag) {
  Bytes data = in, params = Map().done(), s = sig, f(4, 0xEE);
  BroltArg a[4] = {};
  a[0].b = BroltBuf{data.data(), data.size()};
  a[1].b = BroltBuf{params.data(), params.size()};
  a[2].b = BroltBuf{s.data(), s.size()};
  a[3].b = BroltBuf{f.data(), 4};
  const int32_t r = o.invoke(o.context, 2, a, 0x13);
  std::memcpy(flag, f.data(), 4);
  return r;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

}  // namespace kmtest
