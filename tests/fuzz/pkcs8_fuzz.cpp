// Farrow's PKCS#8 parser on any bytes, in a buffer of exactly their length:
// no read outside it, and every span of a parsed key lies inside it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "farrow_rsa.h"

namespace {

void inside(const uint8_t *data, size_t size, const uint8_t *p, uint16_t len) {
  if (len && (!p || p < data || p + len > data + size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exactly the given length
  vesk_pkcs8_key k;
  const uint8_t *d = copy.data();
  if (vesk_secpkcs8_parse(d, (uint32_t)size, &k) != 0) return 0;
  if (k.key_type == PKCS8_KEY_RSA) {
    const auto &r = k.u.rsa;
    inside(d, size, r.n, r.n_len);
    inside(d, size, r.e, r.e_len);
    inside(d, size, r.d, r.d_len);
    inside(d, size, r.p, r.p_len);
    inside(d, size, r.q, r.q_len);
    inside(d, size, r.dp, r.dp_len);
    inside(d, size, r.dq, r.dq_len);
    inside(d, size, r.qinv, r.qinv_len);
    if (r.n_len == 0 || r.n_len > 512 || r.p_len > r.n_len || r.q_len > r.n_len) abort();
  } else {
    inside(d, size, k.u.ec.priv, k.u.ec.priv_len);
    inside(d, size, k.u.ec.x, k.u.ec.x_len);
    inside(d, size, k.u.ec.y, k.u.ec.y_len);
  }
  return 0;
}
