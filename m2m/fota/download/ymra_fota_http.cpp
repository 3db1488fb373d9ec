// The HTTP(S) download: the task "ChFotaHttp_Task" fed through the queue
// "FotaHttpTaskQueue" by the platform HTTP client's callback, streaming the
// body into the update package area or into "/temp_app_dwnl/<path>".
//
// The client's callback (on the client's task) only copies and posts; this
// task alone writes flash and files. Each message carries the download's
// generation: a message of an earlier download left in the queue is
// dropped. A full queue holds the client's task (the flash is the slower
// side), so no piece is lost.
//
// HTTPS: the server is checked against a CA list of one certificate read
// from YMRA_FOTA_CA_DIR (the caller's file or the CA setting, the built-in
// CA written there when it is missing) and against the URL's host name,
// with the certificates' validity; a caller whose settings say verify 0
// gets an unchecked connection.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "fota_common_priv.h"
#include "fota_download_internal.h"
#include "httpc.h"
#include "plix_ssl.h"
#include "ymra_fs.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"

namespace fota_download {

namespace {

constexpr uint32_t kQueueDepth = 16;
constexpr int32_t kStartCode = -1000;
constexpr uint32_t kSessionTimeoutMs = 30000;
constexpr const char *kCaStoreName = "fota_ca";
constexpr uint32_t kCaMaxBytes = 16384;

struct Message {
  Download *d;
  int32_t code;
  uint32_t length;
  uint8_t *data;
  uint32_t generation;
};

struct Session {
  uint32_t http;
  uint32_t tls_obj;
  uint32_t generation;
  uint32_t received;
  uint8_t dns_cid;  // the context whose DNS servers were added, 0 none
  ymra_pdp_handle pdp;
  ymra_fota_writer w;
  char file[kPathMax + 32];  // the download file, "" none
};

YMRA_OS_Q_HANDLE g_queue;
std::atomic<uint32_t> g_generation{0};

bool post(Message *m, uint32_t wait) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(m);
  return ymra_os_q_tx(g_queue, &word, wait, 0) == 0;
}

bool queue_init() {
  if (g_queue) return true;
  constexpr uint32_t kWords = (sizeof(uintptr_t) + 3) / 4;
  void *attr = nullptr;
  uint32_t rc = ymra_os_q_setAttrItem(&attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                                      YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("FotaHttpTaskQueue"),
                                      YMRA_OS_V(kWords), YMRA_OS_V(kWords * 4 * kQueueDepth));
  if (rc != 0) FOTA_DL_ERR("FotaHttpTask : Set queue attributes failed; error %d", (int)rc);
  if (rc == 0 && (rc = ymra_os_q_init(&g_queue, &attr)) != 0) {
    FOTA_DL_ERR("FotaHttpTask : Queue init failed; error %d", (int)rc);
    g_queue = nullptr;
  }
  if (attr) ymra_os_q_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  return g_queue != nullptr;
}

void ymra_fota_http_client_cb(void *arg, int32_t state, const httpc_response *r) {
  auto *s = static_cast<Session *>(arg);
  if (!r && state > 0) {
    FOTA_DL_ERR("FotaHttpTask : http_resp is NULL");
    return;
  }
  auto *m = static_cast<Message *>(ymra_os_calloc(sizeof(Message)));
  if (!m) {
    FOTA_DL_ERR("FotaHttpTask : Error SENDING MESSAGE (http resp %ld, size %ld)", (long)state,
                (long)(r ? r->length : 0));
    return;
  }
  m->code = state;
  m->generation = s->generation;
  // Only a success status carries data into the download.
  if (r && r->code >= 200 && r->code <= 206 && r->data && r->length) {
    m->data = static_cast<uint8_t *>(ymra_os_malloc(r->length));
    if (m->data) {
      std::memcpy(m->data, static_cast<const uint8_t *>(r->data), r->length);
      m->length = r->length;
    } else {
      m->code = -3;
    }
  }
  if (!post(m, YMRA_OS_WAIT_FOREVER)) {
    FOTA_DL_ERR("Send message to FotaHttpTask queue failed; error %d. MSG Len %d", -1, (int)m->length);
    ymra_os_free(m->data);
    ymra_os_free(m);
  }
}

bool text_file(const char *path, const uint8_t *data, uint32_t len) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return false;
  const bool ok = ymra_fs_write(fd, data, len) == (int32_t)len;
  ymra_fs_close(fd);
  return ok;
}

uint8_t *read_file(const char *path, uint32_t *len) {
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) != 0 || !st.st_size || st.st_size > kCaMaxBytes) return nullptr;
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return nullptr;
  auto *b = static_cast<uint8_t *>(ymra_os_malloc(st.st_size));
  if (b && ymra_fs_read(fd, b, st.st_size) != (int32_t)st.st_size) {
    ymra_os_free(b);
    b = nullptr;
  }
  ymra_fs_close(fd);
  *len = st.st_size;
  return b;
}

// Lays the built-in CA into the folder unless the setting's file is
// there, reads the CA file named and attaches it to the TLS object: 0, -1,
// or -4 for a null argument.
int32_t ymra_fota_http_cert_load(uint32_t obj, const char *dir, const char *name) {
  if (!obj || !dir || !name) return -4;
  ymra_fs_mkdir("/nv", 0770);
  ymra_fs_mkdir("/nv/item_files", 0770);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0770);
  ymra_fs_mkdir("/nv/item_files/ostrel/ssl_cert", 0770);
  char path[160];
  std::snprintf(path, sizeof path, "%s%s", dir, YMRA_FOTA_CA_FILE);
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) != 0 && !text_file(path, kBuiltinCa, kBuiltinCaBytes))
    FOTA_DL_ERR("Can't create %s", path);
  std::snprintf(path, sizeof path, "%s%s", dir, name);
  uint32_t len = 0;
  uint8_t *ca = read_file(path, &len);
  if (!ca) {
    FOTA_DL_ERR("ERROR: Unable to read %s%s", dir, name);
    return -1;
  }
  const plix_ssl_blob blob{ca, len};
  const plix_ssl_blob *list[1] = {&blob};
  plix_ssl_cert_info info{};
  info.type = SSL_CERT_TYPE_CA;
  info.u.ca.count = 1;
  info.u.ca.certs = list;
  int32_t rc = SSL_cert_convert_and_store(&info, kCaStoreName);
  ymra_os_free(ca);
  if (rc < 0) {
    FOTA_DL_ERR("ERROR: Unable to store %s%s", dir, name);
    return -1;
  }
  if ((rc = SSL_cert_load(obj, SSL_CERT_TYPE_CA, kCaStoreName)) < 0) {
    FOTA_DL_ERR("ERROR: Unable to load %s%s", dir, name);
    return -1;
  }
  return 0;
}

// The secure connection's configuration: the caller's suites or the
// default list; with verification the host name, the validity and the
// alert on a failed check.
void ymra_fota_http_set_ssl_config(const Download *d, bool verify, plix_ssl_config *cfg) {
  static const uint16_t kDefault[] = {0x003D, 0xC023, 0x003C, 0x0035, 0xC030};
  *cfg = plix_ssl_config{};
  cfg->protocol = 0x33;
  if (d->has_tls && d->tls.count) {
    for (uint32_t i = 0; i < d->tls.count && i < 8; i++) cfg->suites[i] = d->tls.suites[i];
  } else {
    for (uint32_t i = 0; i < sizeof kDefault / sizeof kDefault[0]; i++) cfg->suites[i] = kDefault[i];
  }
  if (verify) {
    cfg->policy[0] = 1;
    cfg->policy[1] = 1;
    cfg->policy[2] = 1;
    // The name checked against the certificate, cut to the policy's room.
    char *check = reinterpret_cast<char *>(cfg->policy + 3);
    const size_t n = std::min(std::strlen(d->http.host), sizeof cfg->policy - 4);
    std::memcpy(check, d->http.host, n);
    check[n] = 0;
  }
  // The name the server is asked for (the session connects to the
  // resolved address).
  cfg->server_name = d->http.host;
  cfg->server_name_len = (uint16_t)std::strlen(d->http.host);
}

void session_close(Download *d) {
  auto *s = static_cast<Session *>(d->work);
  if (!s) return;
  if (s->http) plix_Net_HTTPc_Free_Session(s->http);
  if (s->tls_obj) plix_Net_SSL_Obj_Free(s->tls_obj);
  if (s->dns_cid && ymra_socket_cid_dns_clean(s->dns_cid) != 1) FOTA_DL_ERR("http DNS clean failed");
  if (s->pdp) ymra_pdp_deinit(s->pdp);
  ymra_fota_ftp_writer_free(&s->w);
  ymra_os_free(s);
  d->work = nullptr;
}

// The session connected to the host (context up, name resolved, TLS set):
// 0, or the result code.
uint8_t ymra_fota_http_connect(Download *d) {
  auto *s = static_cast<Session *>(d->work);
  const ymra_fota_http_params &p = d->http;
  if (!p.cid) {
    FOTA_DL_ERR("WRONG CID %d", (int)p.cid);
    return 7;
  }
  if (!p.host[0] || std::strlen(p.host) >= YMRA_FOTA_HTTP_HOST_MAX) {
    FOTA_DL_ERR("Maximum 64 bytes supported as Connect URL");
    return 2;
  }
  if (!p.url[0]) {
    FOTA_DL_ERR("Missing <url>");
    return 2;
  }
  // The context is brought up as the FTP download does it, so that its
  // interface and DNS servers are known here.
  bool activated = false;
  if (!pdp_activate(&s->pdp, p.cid, &activated)) return 7;
  // The name is resolved on the context; the session connects to the
  // address, the secure connection checks and sends the name.
  char address[48] = {};
  {
    YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
    char work[400];
    int32_t err = 0;
    if (ymra_socket_bsd_get_host_by_name_2_r_cid(p.host, 2, &he, work, sizeof work, &res, &err, p.cid) != 0 || !res ||
        !res->h_addr_list || !res->h_addr_list[0]) {
      FOTA_DL_ERR("ymra_socket_bsd_get_host_by_name_2_r_cid Error");
      FOTA_DL_ERR("Can't resolve address");
      return 2;
    }
    const auto *a = reinterpret_cast<const uint8_t *>(res->h_addr_list[0]);
    if (!(a[0] | a[1] | a[2] | a[3])) {
      FOTA_DL_ERR("IPV4 Address Error");
      return 2;
    }
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    FOTA_DL_INFO("%s", address);
  }
  const bool verify = !d->has_tls || d->tls.verify;
  if (p.tls) {
    s->tls_obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    if (!s->tls_obj) {
      FOTA_DL_ERR("ERROR: Unable to create SSL context");
      return 7;
    }
    const char *ca = d->has_tls && d->tls.ca_file[0] ? d->tls.ca_file : YMRA_FOTA_CA_FILE;
    if (!verify) {
      plix_ssl_obj_no_verify(s->tls_obj);
    } else if (!ymra_fota_download_path_ok(ca) || ymra_fota_http_cert_load(s->tls_obj, YMRA_FOTA_CA_DIR, ca) != 0) {
      // Nothing to check the server with: no connection.
      return 7;
    }
  }
  s->http = plix_Net_HTTPc_New_Session(kSessionTimeoutMs, s->tls_obj, ymra_fota_http_client_cb, s, 512, 256);
  if (!s->http) {
    FOTA_DL_ERR("No available http client session");
    return 7;
  }
  // The session goes out of the context's interface, from its address.
  char ifname[32] = {}, addr[48] = {};
  uint32_t v4 = 0;
  if (ymra_socket_cid_ifname(p.cid, ifname, sizeof ifname) > 0)
    plix_Net_HTTPc_Set_Extended_Config(s->http, HTTPC_EXT_DNS_IF, ifname, (uint32_t)std::strlen(ifname));
  if (ymra_pdp_get_addresses(nullptr, p.cid, 0, &v4) == 1 && v4 &&
      ymra_socket_bsd_inet_ntop(2, &v4, addr, sizeof addr))
    plix_Net_HTTPc_Set_Extended_Config(s->http, HTTPC_EXT_BIND_ADDR, addr, (uint32_t)std::strlen(addr));
  if (p.tls) {
    plix_ssl_config cfg;
    ymra_fota_http_set_ssl_config(d, verify, &cfg);
    if (const int32_t rc = plix_Net_HTTPc_Configure_SSL(s->http, &cfg)) FOTA_DL_ERR("http configure SSL failed: %d error", (int)rc);
  }
  // The context's DNS servers serve the name (removed again at the end);
  // a context the PDP layer does not hold (a call another client brought
  // up) leaves the resolver's own servers.
  if (ymra_socket_cid_dns_add(p.cid) == 1) s->dns_cid = p.cid;
  else FOTA_DL_INFO("http DNS add failed");
  const int32_t rc = plix_Net_HTTPc_Connect(s->http, address, p.port ? p.port : (p.tls ? 443 : 80));
  if (rc != 0) {
    FOTA_DL_ERR("http client connect failed %d", (int)rc);
    return rc == -3 ? 2 : 7;
  }
  return 0;
}

// The GET of the package on the connected session: 0, or the result code.
uint8_t ymra_fota_http_request(Download *d) {
  auto *s = static_cast<Session *>(d->work);
  if (const int32_t rc = plix_Net_HTTPc_Request(s->http, HTTPC_GET, d->http.url); rc != 0) {
    FOTA_DL_ERR("ymra_fota_http_connection BAD result: %d", (int)rc);
    return 7;
  }
  if (fota_common_send_urc(YMRA_FOTA_EV_DOWNLOAD_STARTED, nullptr, 0) != 1) FOTA_DL_INFO("Failed sending URC");
  return 0;
}

// Connect, then request: 0, or the result code.
uint8_t ymra_fota_http_connection(Download *d) {
  const uint8_t rc = ymra_fota_http_connect(d);
  return rc != 0 ? rc : ymra_fota_http_request(d);
}

// The download file: created empty (or truncated), appended to, deleted.
bool ymra_fota_http_create_dwnl_file(const char *path) { return text_file(path, nullptr, 0); }

bool ymra_fota_http_write_dwnl_file(const char *path, const uint8_t *data, uint32_t len) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_APPEND, 0);
  if (fd < 0) {
    FOTA_DL_ERR("ymra_fota_http_write_dwnl_file error %d", fd);
    return false;
  }
  const bool ok = ymra_fs_write(fd, data, len) == (int32_t)len;
  if (!ok) FOTA_DL_ERR("Failed writing data to file");
  ymra_fs_close(fd);
  return ok;
}

bool ymra_fota_http_delete_dwnl_file(const char *path) {
  const int rc = ymra_fs_unlink(path);
  if (rc != 0) FOTA_DL_ERR("ymra_fota_http_delete_dwnl_file error %d", rc);
  return rc == 0;
}

bool write_data(Session *s, const uint8_t *data, uint32_t len) {
  if (!s->file[0]) return ymra_fota_ftp_write_partition(&s->w, data, len) == 0;
  return ymra_fota_http_write_dwnl_file(s->file, data, len);
}

uint8_t client_error(int32_t code) {
  switch (code) {
    case -1: case -2: case -4: case -8: return 4;
    case -3: return 8;
    default: return 1;
  }
}

void http_task(uintptr_t arg) {
  auto *d = reinterpret_cast<Download *>(arg);
  auto *s = static_cast<Session *>(d->work);
  const uint32_t generation = s->generation;
  bool done = false;
  uint8_t result = 0;
  while (!done) {
    uintptr_t word = 0;
    if (ymra_os_q_rx(g_queue, &word, YMRA_OS_WAIT_FOREVER) != 0) {
      FOTA_DL_ERR("ymra_fota_http_task: Error receiving message.");
      continue;
    }
    auto *m = reinterpret_cast<Message *>(word);
    if (!m) continue;
    if (m->generation != generation) {
      ymra_os_free(m->data);
      ymra_os_free(m);
      continue;
    }
    if (m->code == kStartCode) {
      result = ymra_fota_http_connection(d);
      done = result != 0;
    } else if (m->code < 0) {
      FOTA_DL_ERR("HTTP Client Receive error: %lX,%ld", (unsigned long)m->code, (long)m->code);
      result = client_error(m->code);
      s->received = 0;
      done = true;
    } else {
      if (m->data && m->length) {
        if (!write_data(s, m->data, m->length)) {
          result = 8;
          done = true;
        }
        s->received += m->length;
      }
      if (!done && m->code == 0) {
        done = true;
        if (!s->received && !s->file[0]) result = 7;
        else if (!s->file[0] && ymra_fota_ftp_write_last_block(&s->w) != 0) result = 8;
      }
    }
    ymra_os_free(m->data);
    ymra_os_free(m);
  }
  const uint32_t received = s->received;
  char file[sizeof s->file];
  std::memcpy(file, s->file, sizeof file);
  session_close(d);
  // Later pieces of this download find an older generation.
  g_generation.fetch_add(1);
  if (result == 0) {
    if (fota_common_send_urc(YMRA_FOTA_EV_DOWNLOAD_COMPLETED, nullptr, 0) != 1) FOTA_DL_INFO("Failed sending URC");
  } else {
    FOTA_DL_ERR("Download failed: %d error", (int)result);
    if (fota_common_send_urc(4, nullptr, 1) != 1) FOTA_DL_INFO("Failed sending URC");
    if (file[0] && ymra_fs_unlink(file) != 0) FOTA_DL_ERR("Failed deleting download file");
  }
  uintptr_t word = 0;
  while (ymra_os_q_rx(g_queue, &word, 0) == 0) {
    auto *m = reinterpret_cast<Message *>(word);
    if (m) ymra_os_free(m->data);
    ymra_os_free(m);
  }
  finish(d, result, received);
}

// Once per boot the queue; the platform client started (again: only
// logged); the write units of the update partition.
bool ymra_fota_http_init() {
  if (!queue_init()) return false;
  plix_Net_HTTPc_Start();
  if (ymra_fota_ftp_units_init() != 1) FOTA_DL_ERR("Error %d in ymra_fota_base_partition_info_get_extended", 0);
  return true;
}

}  // namespace

int32_t ymra_fota_http_start(Download *d, uint32_t slot, uint8_t *code) {
  (void)code;
  if (!ymra_fota_http_init()) return 0;
  session_close(d);
  auto *s = static_cast<Session *>(ymra_os_calloc(sizeof(Session)));
  if (!s) return 0;
  s->generation = g_generation.fetch_add(1) + 1;
  g_generation.store(s->generation);
  if (d->path[0]) {
    ymra_fs_mkdir("/" YMRA_FOTA_DWNL_DIR, 0770);
    std::snprintf(s->file, sizeof s->file, "/%s/%s", YMRA_FOTA_DWNL_DIR, d->path);
    if (!ymra_fota_http_create_dwnl_file(s->file)) {
      FOTA_DL_ERR("Failed to create download path");
      ymra_os_free(s);
      return 0;
    }
  }
  if (!s->file[0] && ymra_fota_ftp_writer_begin(&s->w) != 0) {
    FOTA_DL_ERR("Failed to clear the update area");
    ymra_os_free(s);
    return 0;
  }
  d->work = s;
  if (!start_task(d, slot, "ChFotaHttp_Task", kHttpTaskStack, http_task)) {
    FOTA_DL_ERR("Failed to create a FotaHttpTask");
    if (s->file[0] && !ymra_fota_http_delete_dwnl_file(s->file)) FOTA_DL_ERR("Failed deleting download file");
    session_close(d);
    return 0;
  }
  auto *m = static_cast<Message *>(ymra_os_calloc(sizeof(Message)));
  if (m) *m = Message{d, kStartCode, 0, nullptr, s->generation};
  if (!m || !post(m, YMRA_OS_WAIT_FOREVER)) {
    // The task waits on the queue: ended with it.
    FOTA_DL_ERR("FotaHttpTask : Error creating first message.");
    ymra_os_free(m);
    take_slot(d, true);
    if (s->file[0]) ymra_fota_http_delete_dwnl_file(s->file);
    session_close(d);
    return 0;
  }
  return 1;
}

void http_release(Download *d) { session_close(d); }

}  // namespace fota_download
