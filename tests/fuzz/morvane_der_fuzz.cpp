// The key master's DER reader through its PKCS#8 EC key parser, on any
// bytes: the spans it returns lie inside the input.
#include <cstdlib>
#include <initializer_list>

#include "morvane_internal.h"

void km_log_fail(const char *, unsigned, int32_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KmEcKey k;
  if (pkcs8_parse(data, (uint32_t)size, &k) == 0 && k.type == 3) {
    for (const KmSpan &s : {k.d, k.x, k.y})
      if (s.len && (s.p < data || s.p + s.len > data + size)) abort();
  }
  return 0;
}
