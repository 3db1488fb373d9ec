// What the kernel's secure-socket request family calls (plix_net.h): the
// service's entry points and the ownership check of a module's handles.
#include <cstring>

#include "plix_net.h"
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

const plix_net_ssl_calls kCalls = {
    plix_ssl_handle_owned_by, plix_Net_SSL_Obj_New,  plix_Net_SSL_Obj_Free, plix_Net_SSL_Con_New,
    configure,                cert_store,            SSL_cert_load,         cert_list,
    Is_SSL_cert_file_exist,   cert_identifier,       plix_Net_SSL_Fd_Set,   plix_Net_SSL_Accept,
    plix_Net_SSL_Connect,     plix_Net_SSL_Shutdown, plix_Net_SSL_Read,     plix_Net_SSL_Write,
    plix_Net_SSL_Option_Set,
};

}  // namespace
}  // namespace plix_ssl

extern "C" const plix_net_ssl_calls *plix_ssl_module_calls(void) { return &plix_ssl::kCalls; }
