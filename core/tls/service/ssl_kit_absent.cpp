// The kit's operations table as it stands without a TLS 1.2/DTLS adapter:
// no engine connection can be made, so kit connections answer -1 and a
// TLS 1.3 connection that meets a TLS 1.2 server ends with -20002.
#include "plix_ssl_engine.h"

namespace {
void *no_engine(plix_ssl_con *) { return nullptr; }
}  // namespace

extern "C" {

const plix_ssl_engine_ops plix_ssl_kit_ops = {no_engine};

int32_t plix_ssl_kit_take_over(plix_ssl_con *, const uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t) {
  return -20002;
}

}  // extern "C"
