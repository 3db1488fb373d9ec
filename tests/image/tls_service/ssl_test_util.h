// Helpers of the secure-socket service's image tests.
#pragma once

#include <string>

#include "plix_ssl.h"

namespace ssl_test {

inline int32_t store_psk(const char *name, const std::string &text) {
  plix_ssl_cert_info info{};
  info.type = SSL_CERT_TYPE_PSK;
  info.u.psk.len = (uint32_t)text.size();
  info.u.psk.text = text.data();
  return SSL_cert_convert_and_store(&info, name);
}

}  // namespace ssl_test
