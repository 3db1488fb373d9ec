// What the kernel's secure-socket request family calls (plix_net.h): the
// service's entry points and the ownership check of a module's handles.
#include <cstring>

#include "plix_net.h"
#include "plix_ssl_services.h"
#include "ssl_internal.h"

namespace plix_ssl {
namespace {

int32_t configure(uint32_t con, uint16_t protocol, const uint16_t *suites, const uint8_t *policy, uint16_t fragment,
                  uint16_t negotiation_off, const char *name, uint16_t name_len) {
  plix_ssl_config cfg{};
  cfg.protocol = protocol;
  std::memcpy(cfg.suites, suites, sizeof cfg.suites);
  std::memcpy(cfg.policy, policy, sizeof cfg.policy);
  cfg.max_fragment_length = fragment;
  cfg.fragment_negotiation_off = negotiation_off;
  cfg.server_name = name;
  cfg.server_name_len = name ? name_len : 0;
  return plix_Net_SSL_Configure(con, &cfg);
}

int32_t cert_store(const char *name, uint32_t type, const uint8_t *data, uint32_t len) {
  return SSL_cert_store(name, type, data, len);
}

int32_t cert_list(uint32_t type, char (*names)[PLIX_NET_SSL_NAME_MAX]) { return SSL_cert_list(type, names); }

int32_t cert_identifier(uint32_t obj, char *id, const char *name) {
  return SSL_cert_load_get_identifier(obj, id, name);
}

int32_t configure_record(uint32_t con, const void *cfg) {
  return plix_Net_SSL_Configure(con, static_cast<const plix_ssl_config *>(cfg));
}

int32_t cert_convert_record(const void *info, const char *name) {
  return SSL_cert_convert_and_store(static_cast<const plix_ssl_cert_info *>(info), name);
}

// A module's credential record, copied in by the kernel, as the store's
// conversion record.
int32_t cert_convert(const plix_net_ssl_cert *k, const char *name) {
  if (!k) return -2;
  plix_ssl_cert_info info{};
  info.type = k->type;
  plix_ssl_blob blobs[PLIX_NET_SSL_CERT_PARTS];
  const plix_ssl_blob *list[PLIX_NET_SSL_CERT_PARTS];
  const plix_net_ssl_part *p = k->part;
  switch (k->type) {
    case SSL_CERT_TYPE_CERT:
    case SSL_CERT_TYPE_RPK:
      info.u.cert = {p[0].data, p[0].len, p[1].data, p[1].len,
                     p[2].len ? reinterpret_cast<const char *>(p[2].data) : nullptr};
      break;
    case SSL_CERT_TYPE_CA:
      info.u.ca.count = k->count < PLIX_NET_SSL_CERT_PARTS ? k->count : PLIX_NET_SSL_CERT_PARTS;
      for (uint32_t i = 0; i < info.u.ca.count; i++) {
        blobs[i] = {p[i].data, p[i].len};
        list[i] = p[i].data ? &blobs[i] : nullptr;
      }
      info.u.ca.certs = list;
      break;
    case SSL_CERT_TYPE_PSK: info.u.psk = {p[0].len, reinterpret_cast<const char *>(p[0].data)}; break;
    case SSL_CERT_TYPE_DI: info.u.di = {p[0].len, p[0].data}; break;
    default: break;  // the store refuses it (-8)
  }
  return SSL_cert_convert_and_store(&info, name);
}

const plix_net_ssl_calls kCalls = {
    plix_ssl_handle_owned_by, plix_Net_SSL_Obj_New,  plix_Net_SSL_Obj_Free, plix_Net_SSL_Con_New,
    configure,                cert_store,            SSL_cert_load,         cert_list,
    Is_SSL_cert_file_exist,   cert_identifier,       plix_Net_SSL_Fd_Set,   plix_Net_SSL_Accept,
    plix_Net_SSL_Connect,     plix_Net_SSL_Shutdown, plix_Net_SSL_Read,     plix_Net_SSL_Write,
    plix_Net_SSL_Option_Set,  configure_record,      cert_convert_record,   cert_convert,
    plix_sock_owned_by,
};

}  // namespace
}  // namespace plix_ssl

extern "C" const plix_net_ssl_calls *plix_ssl_module_calls(void) { return &plix_ssl::kCalls; }
