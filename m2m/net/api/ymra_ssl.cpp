// Secure-socket configurations and contexts: the records, the option
// setter, and what a connection takes from them when it is made (the
// library context with its method and I/O callbacks, the minimum version,
// the cipher list).
#include <cstring>

#include "ssl_internal.h"
#include "ymra_rm.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr size_t kCipherTextBytes = 2048;
constexpr uint16_t kMinDhBits = 2048;
constexpr size_t kAddrV4 = 16, kAddrV6 = 28;

char *copy_text(const char *s) {
  const size_t n = std::strlen(s) & 0xFFFF;  // the length is kept in 16 bits
  auto *c = static_cast<char *>(ymra_os_calloc((uint32_t)n + 1));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

// The wipe-free release of the I/O context's own parts (nothing secret in it).
void free_io_ctx(ymra_ssl_io_ctx *io) {
  if (io == nullptr) return;
  if (io->pending_buf) ymra_os_free(io->pending_buf);
  ymra_os_free(io);
}

}  // namespace

uint32_t ssl_caller_owner() {
  rtos_module_instance *inst = nullptr;
  if (zelt_thread_get_module(&inst) != 0 || inst == nullptr || inst == ZELT_KERNEL_MODULE) return 0;
  const uint32_t token = ymra_rm_caller_of(inst);
  // A module thread the router does not know still must not see firmware
  // items.
  return token != 0 ? token : 0xFFFFFFFFu;
}

void ssl_sleep_ms(uint32_t ms) {
  if (ms != 0) ymra_os_taskSleep(ymra_os_ms2ticks(ms));
}

extern "C" {

ymra_ssl_config_handle ymra_ssl_create_config(uint32_t version, uint8_t auth_mode, const uint8_t *cipher_list,
                                              uint8_t cipher_count, int32_t *result) {
  int32_t rc = YMRA_SSL_OK;
  ymra_ssl_config_handle c = nullptr;
  if (cipher_count == 0 || cipher_list == nullptr) {
    rc = YMRA_SSL_ERR_ARG;
  } else if ((c = static_cast<ymra_ssl_config_handle>(ymra_os_calloc(sizeof *c))) == nullptr ||
             (c->cipher_list = static_cast<uint8_t *>(ymra_os_calloc(cipher_count))) == nullptr) {
    if (c) ymra_os_free(c);
    c = nullptr;
    rc = YMRA_SSL_ERR_NOMEM;
  } else {
    c->version = version;
    c->auth_mode = auth_mode;
    std::memcpy(c->cipher_list, cipher_list, cipher_count);
    c->cipher_count = cipher_count;
  }
  if (rc != YMRA_SSL_OK) SSL_TRACE_ERR("%s: failed %d", __func__, (int)rc);
  if (result) *result = rc;
  return c;
}

ymra_ssl_ctxt_handle ymra_ssl_create_ctxt(void) {
  ssl_lib::init();
  auto *c = static_cast<ymra_ssl_ctxt_handle>(ymra_os_calloc(sizeof(ymra_ssl_ctxt_s)));
  if (c == nullptr) {
    SSL_TRACE_ERR("%s: no memory", __func__);
    ssl_lib::cleanup();
  }
  return c;
}

int32_t ymra_ssl_config(ymra_ssl_config_handle c, uint32_t cmd, void *argp) {
  if (c == nullptr) {
    SSL_TRACE_ERR("ymra_ssl_config: sslContextHndl NULL");
    return YMRA_SSL_ERR_ARG;
  }
  if (argp == nullptr) {
    SSL_TRACE_ERR("ymra_ssl_config: argp NULL");
    return YMRA_SSL_ERR_ARG;
  }
  switch (cmd) {
    case YMRA_SSL_OPT_DOMAIN_NAME:
    case YMRA_SSL_OPT_SNI: {
      char *&slot = cmd == YMRA_SSL_OPT_SNI ? c->sni : c->domain_name;
      if (slot != nullptr) {
        SSL_TRACE_ERR("ymra_ssl_config: option %u already set", (unsigned)cmd);
        return YMRA_SSL_ERR_FAILURE;
      }
      slot = copy_text(static_cast<const char *>(argp));
      return slot ? YMRA_SSL_OK : YMRA_SSL_ERR_NOMEM;
    }
    case YMRA_SSL_OPT_DTLS_PEER: {
      if (!ssl_version_is_dtls(c->version)) return YMRA_SSL_OK;
      if (c->io_ctx == nullptr) {
        c->io_ctx = static_cast<ymra_ssl_io_ctx *>(ymra_os_calloc(sizeof(ymra_ssl_io_ctx)));
        if (c->io_ctx == nullptr) return YMRA_SSL_ERR_NOMEM;
      }
      ymra_ssl_io_ctx *io = c->io_ctx;
      if (c->dtls_family == 1) {
        io->ipv6 = 1;
        io->peer_len = kAddrV6;
        std::memcpy(&io->peer_v6, argp, kAddrV6);
      } else {
        io->ipv6 = 0;
        io->peer_len = kAddrV4;
        std::memcpy(&io->peer_v4, argp, kAddrV4);
      }
      io->peer_set = 1;
      return YMRA_SSL_OK;
    }
    case YMRA_SSL_OPT_HS_TIMEOUT: std::memcpy(&c->handshake_timeout, argp, 4); return YMRA_SSL_OK;
    case YMRA_SSL_OPT_MIN_VERSION:
      std::memcpy(&c->min_version, argp, 4);
      c->min_version_set = 1;
      return YMRA_SSL_OK;
    case YMRA_SSL_OPT_DTLS_FAMILY:
      if (!ssl_version_is_dtls(c->version)) {
        SSL_TRACE_ERR("ymra_ssl_config: WRONG protocol version");
        return YMRA_SSL_ERR_ARG;
      }
      std::memcpy(&c->dtls_family, argp, 4);
      return YMRA_SSL_OK;
    default: SSL_TRACE_ERR("ymra_ssl_config: cmd unknown"); return YMRA_SSL_ERR_FAILURE;
  }
}

int32_t ymra_ssl_delete_config(ymra_ssl_config_handle c) {
  if (c == nullptr) {
    SSL_TRACE_ERR("ymra_ssl_delete_config: sslConfigHndl NULL");
    return YMRA_SSL_ERR_ARG;
  }
  ymra_os_free(c->cipher_list);
  free_io_ctx(c->io_ctx);
  if (c->sni) ymra_os_free(c->sni);
  if (c->domain_name) ymra_os_free(c->domain_name);
  ymra_os_free(c);
  return YMRA_SSL_OK;
}

int32_t ymra_ssl_delete_ctxt(ymra_ssl_ctxt_handle c) {
  if (c != nullptr) {
    if (c->lib) ssl_lib::ctx_free(c->lib);
    ymra_os_free(c);
  }
  // Balances the initialisation of ymra_ssl_create_ctxt, also for a null
  // context as the callers rely on.
  ssl_lib::cleanup();
  return YMRA_SSL_OK;
}

}  // extern "C"

int32_t ssl_make_lib_ctx(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt) {
  if (ctxt->lib != nullptr) return YMRA_SSL_OK;
  ctxt->lib = ssl_lib::ctx_new(config->version);
  if (ctxt->lib == nullptr) {
    SSL_TRACE_ERR("%s,ctx is NULL (version %u)", __func__, (unsigned)config->version);
    return YMRA_SSL_ERR_FAILURE;
  }
  ssl_lib::ctx_set_io(ctxt->lib, ymra_ssl_io_recv, ymra_ssl_io_send);
  // A server's DH group below 2,048 bits is refused (the library's own
  // floor is 1,024 bits).
  ssl_lib::ctx_set_min_dh_bits(ctxt->lib, kMinDhBits);
  return YMRA_SSL_OK;
}

int32_t ssl_apply_min_version(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt) {
  const int32_t v = (int32_t)config->min_version;
  int32_t rc = YMRA_SSL_OK;
  if (v < 0 || v > 3) {
    rc = YMRA_SSL_ERR_ARG;
  } else {
    // A minimum below what the context speaks stands as its lowest: TLS
    // 1.0 is the TLS 1.0 context's alone, the others begin at TLS 1.1.
    const uint32_t lowest = ssl_lib::ctx_lowest_version(ctxt->lib);
    const uint32_t minor = (uint32_t)v < lowest ? lowest : (uint32_t)v;
    if (ssl_lib::ctx_set_min_version(ctxt->lib, minor) != ssl_lib::kSuccess) rc = YMRA_SSL_ERR_FAILURE;
  }
  if (rc != YMRA_SSL_OK) SSL_TRACE_ERR("Failed to set minimum TLS version, %d", (int)v);
  return rc;
}

int32_t ssl_set_cipher_list(ymra_ssl_config_handle config, ssl_lib::Conn *conn) {
  char text[kCipherTextBytes] = {};
  size_t used = 0;
  for (uint8_t i = 0; i < config->cipher_count; i++) {
    const uint8_t n = config->cipher_list[i];
    uint8_t a = 0, b = 0;
    if (n < 2) {
      SSL_TRACE_INFO("CipherSuites not supported\n");
      continue;
    }
    if (!ssl_cipher_bytes(n, &a, &b)) continue;
    const char *name = ssl_lib::suite_name(conn, a, b);
    if (name == nullptr) continue;
    const size_t len = std::strlen(name);
    if (used + len + 1 >= kCipherTextBytes) continue;
    if (used != 0) text[used++] = ':';
    std::memcpy(text + used, name, len);
    used += len;
  }
  if (used == 0) {
    SSL_TRACE_ERR("Set Cipher List: empty list\n");
    return YMRA_SSL_ERR_FAILURE;
  }
  return ssl_lib::conn_set_cipher_list(conn, text) == ssl_lib::kSuccess ? YMRA_SSL_OK : YMRA_SSL_ERR_FAILURE;
}
