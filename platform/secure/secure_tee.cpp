// The trusted OS of the secure monitor stand-in (secure/secure_tee.h): its
// monitor calls in both conventions, its settings in the state folder, the
// log ring, Farrow, and what the control socket reads. How invocations run
// is secure_tee_exec.cpp; objects and loading secure_tee_objects.cpp.
#include "secure/secure_tee.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "hw/hw.h"
#include "secure/host_sha256.h"
#include "secure/secure.h"
#include "secure/secure_auth.h"
#include "secure_tee_internal.h"

namespace trusted_os {

State &state() {
  static auto *s = new State;
  return *s;
}

namespace {

constexpr const char *kSettingsFile = "secure/tee_os.ini";
constexpr const char *kSelftestFile = "secure/tee_selftest.ini";
constexpr const char *kConfigFile = "secure/ta_config.ini";
constexpr const char *kRpmbProperty = "Farrow_gppo_rpmb_enablement";

// ---- the log ring ---------------------------------------------------------------------
struct Log {
  std::mutex mu;
  uint8_t *buf = nullptr;  // the registered buffer in simulated RAM
  uint32_t len = 0;
  uint32_t written = 0;
};
Log &the_log() {
  static auto *l = new Log;
  return *l;
}

// ---- files of the state folder -------------------------------------------------------
std::string state_path(const State &g, const char *rel) { return g.state_dir + "/" + rel; }

std::map<std::string, std::string> read_ini(const std::string &path) {
  std::map<std::string, std::string> kv;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

bool write_file(const std::string &path, const std::string &text) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0700);
  const std::string tmp = path + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  ::chmod(tmp.c_str(), 0600);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool parse_u32(const std::string &s, uint32_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (!end || *end || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

// Caller holds g.mu.
bool save_settings_locked(State &g, uint32_t version, uint32_t fips) {
  if (g.state_dir.empty()) {
    g.next_version = version;
    return true;
  }
  char text[64];
  std::snprintf(text, sizeof text, "version=0x%08X\nfips=%u\n", version, fips);
  return write_file(state_path(g, kSettingsFile), text);
}

void load_state_files(State &g) {
  g.version = g.state_dir.empty() ? g.next_version : SECURE_TEE_DEFAULT_VERSION;
  g.selftest.clear();
  g.config.clear();
  g.config[kRpmbProperty] = 0;
  if (g.state_dir.empty()) return;
  auto settings = read_ini(state_path(g, kSettingsFile));
  uint32_t v;
  if (parse_u32(settings["version"], &v)) g.version = v;
  if (parse_u32(settings["fips"], &v)) g.fips = v ? 1 : 0;
  for (auto &[name, value] : read_ini(state_path(g, kSelftestFile)))
    if (parse_u32(value, &v)) g.selftest[name] = v;
  for (auto &[name, value] : read_ini(state_path(g, kConfigFile)))
    if (parse_u32(value, &v)) g.config[name] = v;
}

void load_key(State &g) {
  uint8_t key[TEE_IMAGE_KEY_BYTES];
  bool ok = false, from_state = false;
  if (!g.state_dir.empty()) {
    std::ifstream f(state_path(g, TEE_IMAGE_KEY_FILE));
    if (f) {
      const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      from_state = true;
      ok = secure_auth_parse_key(text.c_str(), key) == 0;  // a broken key never falls back
    }
  }
  if (!from_state) ok = secure_auth_parse_key(SECURE_TEE_DEFAULT_KEY_TEXT, key) == 0;
  std::memcpy(g.key, key, sizeof key);
  g.key_ok = ok;
  std::memset(key, 0, sizeof key);
}

// ---- Farrow ------------------------------------------------------------------------------
bool farrow_load(const uint8_t *image, size_t len) {
  State &g = state();
  tee_image_view v{};
  uint8_t digest[32];
  {
    std::lock_guard<std::mutex> lk(g.mu);
    const int rc = g.key_ok ? tee_image_check(g.key, image, len, &v) : TEE_IMAGE_E_TAG;
    const char *why = rc != TEE_IMAGE_OK ? tee_image_error_text(rc)
                      : std::strcmp(v.name, TEE_OS_FARROW_NAME) != 0 ? "it is not Farrow"
                                                                     : nullptr;
    if (why) {
      g.refused++;
      log_line(std::string("[tee] Farrow refused: ") + why);
      return false;
    }
    host_sha256_of(v.elf, v.elf_len, digest);
    if (g.farrow.dl) {
      // Loaded by an earlier boot of this process: the same library serves
      // again; another one cannot replace it (TAs bind to the first).
      const bool same = std::memcmp(digest, g.farrow.digest, sizeof digest) == 0;
      g.farrow_loaded = same;
      log_line(same ? "[tee] Farrow loaded" : "[tee] Farrow refused: another Farrow is loaded");
      return same;
    }
  }
  std::string why;
  int fd = -1;  // stays open: Farrow is never unloaded
  void *dl = open_sealed(TEE_OS_FARROW_NAME, v.elf, v.elf_len, RTLD_NOW | RTLD_GLOBAL, &fd, &why);
  if (!dl) {
    log_line("[tee] Farrow refused: " + why);
    return false;
  }
  auto ipc = reinterpret_cast<BroltInvoke>(dlsym(dl, TEE_OS_SYM_IPC));
  auto *gate = static_cast<tee_os_svc_fn *>(dlsym(dl, TEE_OS_SYM_GATE));
  if (!ipc || !gate || !dlsym(dl, TEE_OS_SYM_THREAD_REGISTER)) {
    dlclose(dl);
    ::close(fd);
    log_line("[tee] Farrow refused: it lacks " TEE_OS_SYM_IPC ", " TEE_OS_SYM_GATE " or " TEE_OS_SYM_THREAD_REGISTER);
    return false;
  }
  *gate = svc_entry;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    g.farrow.dl = dl;
    g.farrow.ipc = ipc;
    std::memcpy(g.farrow.digest, digest, sizeof digest);
    g.farrow_loaded = true;
  }
  log_line("[tee] Farrow loaded");
  return true;
}

// ---- the requests, common to both conventions -------------------------------------------------
void set_res(uint32_t res[3], uint32_t result, uint32_t type = 0, uint32_t data = 0) {
  res[0] = result;
  res[1] = type;
  res[2] = data;
}

void app_start(const uint8_t *image, uint32_t len, const char *name, uint32_t res[3]) {
  if (!image) return set_res(res, SECURE_TEE_RESULT_FAILURE);
  std::string want = name ? std::string(name) : std::string();
  session_begin(
      [image, len, want](Session &s) {
        std::string why;
        std::shared_ptr<Ta> ta = ta_load(s, image, len, want.empty() ? nullptr : want.c_str(), &why);
        if (!ta) return set_res(s.res, SECURE_TEE_RESULT_FAILURE);
        {
          std::lock_guard<std::mutex> lk(state().mu);
          ta->loaders++;
        }
        set_res(s.res, SECURE_TEE_RESULT_SUCCESS, 0, ta->id);
      },
      res);
}

void app_shutdown(uint32_t id, uint32_t res[3]) {
  State &g = state();
  std::shared_ptr<Ta> ta;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    for (auto &a : g.apps)
      if (a->id == id) ta = a;
  }
  if (!ta) return set_res(res, SECURE_TEE_RESULT_FAILURE);
  session_begin(
      [ta](Session &s) {
        bool last;
        {
          std::lock_guard<std::mutex> lk(state().mu);
          last = ta->loaders == 0 || --ta->loaders == 0;
        }
        if (last) ta_unload(ta, &s);
        set_res(s.res, SECURE_TEE_RESULT_SUCCESS);
      },
      res);
}

void app_lookup(const char *name, size_t max, uint32_t res[3]) {
  State &g = state();
  const std::string n(name, strnlen(name, max));
  std::lock_guard<std::mutex> lk(g.mu);
  for (auto &a : g.apps)
    if (a->name == n) return set_res(res, SECURE_TEE_RESULT_SUCCESS, SECURE_TEE_RESP_APP_ID, a->id);
  set_res(res, SECURE_TEE_RESULT_FAILURE);
}

void register_listener(uint32_t id, uint32_t pa, uint32_t len, uint32_t res[3]) {
  auto *buf = static_cast<uint8_t *>(hw_phys_ptr(pa, len));
  if (!buf || len == 0) return set_res(res, SECURE_TEE_RESULT_FAILURE);
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.listeners.size() >= SECURE_TEE_MAX_LISTENERS && !g.listeners.count(id))
    return set_res(res, SECURE_TEE_RESULT_FAILURE);
  Listener &l = g.listeners[id];
  l = Listener{id, pa, len, buf, nullptr, 0};
  set_res(res, SECURE_TEE_RESULT_SUCCESS);
}

void deregister_listener(uint32_t id, uint32_t res[3]) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  set_res(res, g.listeners.erase(id) ? SECURE_TEE_RESULT_SUCCESS : SECURE_TEE_RESULT_FAILURE);
}

void load_library(const uint8_t *image, uint32_t len, uint32_t res[3]) {
  set_res(res, image && farrow_load(image, len) ? SECURE_TEE_RESULT_SUCCESS : SECURE_TEE_RESULT_FAILURE);
}

void log_buffer(uint32_t pa, uint32_t len, uint32_t res[3]) {
  auto *buf = static_cast<uint8_t *>(hw_phys_ptr(pa, len));
  if (!buf || len != SECURE_TEE_LOG_BYTES) return set_res(res, SECURE_TEE_RESULT_FAILURE);
  Log &l = the_log();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.buf = buf;
    l.len = len;
  }
  char line[96];
  std::snprintf(line, sizeof line, "[tee] trusted OS version 0x%08X, log buffer at 0x%08X", state().version, pa);
  log_line(line);
  set_res(res, SECURE_TEE_RESULT_SUCCESS);
}

void app_region(uint32_t addr, uint32_t size, uint32_t res[3]) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  g.app_region_addr = addr;
  g.app_region_size = size;
  set_res(res, SECURE_TEE_RESULT_SUCCESS);
}

// ---- new convention ----------------------------------------------------------------------------------
int32_t serve_fn(void *, uint32_t fn, const uint32_t *a, uint32_t nargs, uint32_t res[SECURE_SMC_RESULTS]) {
  auto need = [&](uint32_t n) { return nargs >= n; };
  switch (fn) {
    case SECURE_FN_TEE_VERSION:
      if (!need(1)) return SECURE_E_INVALID;
      set_res(res, state().version);
      return SECURE_OK;
    case SECURE_FN_TEE_APP_START:
      if (!need(3)) return SECURE_E_INVALID;
      app_start(static_cast<const uint8_t *>(hw_phys_ptr(a[2], a[1])), a[1], nullptr, res);
      return SECURE_OK;
    case SECURE_FN_TEE_APP_SHUTDOWN:
      if (!need(1)) return SECURE_E_INVALID;
      app_shutdown(a[0], res);
      return SECURE_OK;
    case SECURE_FN_TEE_APP_LOOKUP: {
      if (!need(2)) return SECURE_E_INVALID;
      const uint32_t n = a[1] < SECURE_TEE_NAME_BYTES ? a[1] : SECURE_TEE_NAME_BYTES;
      const auto *name = static_cast<const char *>(hw_phys_ptr(a[0], n ? n : 1));
      if (!name) return SECURE_E_INVALID;
      app_lookup(name, n, res);
      return SECURE_OK;
    }
    case SECURE_FN_TEE_APP_REGION:
      if (!need(2)) return SECURE_E_INVALID;
      app_region(a[0], a[1], res);
      return SECURE_OK;
    case SECURE_FN_TEE_LOG_BUFFER:
      if (!need(2)) return SECURE_E_INVALID;
      log_buffer(a[0], a[1], res);
      return SECURE_OK;
    case SECURE_FN_TEE_LOAD_LIBRARY:
      if (!need(3)) return SECURE_E_INVALID;
      load_library(static_cast<const uint8_t *>(hw_phys_ptr(a[2], a[1])), a[1], res);
      return SECURE_OK;
    case SECURE_FN_TEE_REGISTER_LISTENER:
    case SECURE_FN_TEE_REGISTER_LISTENER_OBJ:
      if (!need(3)) return SECURE_E_INVALID;
      register_listener(a[0], a[1], a[2], res);
      return SECURE_OK;
    case SECURE_FN_TEE_DEREGISTER_LISTENER:
      if (!need(1)) return SECURE_E_INVALID;
      deregister_listener(a[0], res);
      return SECURE_OK;
    case SECURE_FN_TEE_LISTENER_RESPONSE:
      if (!need(2)) return SECURE_E_INVALID;
      session_listener_response(a[0], (int32_t)a[1], res);
      return SECURE_OK;
    case SECURE_FN_TEE_CONTINUE:
    case SECURE_FN_TEE_CONTINUE_OBJ:
      if (!need(1)) return SECURE_E_INVALID;
      session_continue((uint16_t)a[0], res);
      return SECURE_OK;
    case SECURE_FN_TEE_INVOKE: {
      if (!need(4)) return SECURE_E_INVALID;
      auto *msg = static_cast<uint8_t *>(hw_phys_ptr(a[0], a[1]));
      if (!msg || !hw_phys_ptr(a[2], a[3] ? a[3] : 1)) return SECURE_E_INVALID;
      const uint32_t size = a[1];
      session_begin([msg, size](Session &s) { nw_invoke(s, msg, size); }, res);
      return SECURE_OK;
    }
    default:
      return SECURE_E_UNSUPPORTED;
  }
}

// ---- legacy convention ---------------------------------------------------------------------------------
void put_response(uint8_t *resp, uint32_t resp_len, const uint32_t res[3]) {
  if (resp_len < SECURE_TEE_RESPONSE_BYTES) return;
  wr32(resp, res[0]);
  wr32(resp + 4, res[1] & 0xFFFFu);
  wr32(resp + 8, res[2]);
}

int32_t serve_apps_cmd(void *, uint32_t, const uint8_t *req, uint32_t req_len, uint8_t *resp, uint32_t resp_len) {
  if (req_len < 4 || resp_len < SECURE_TEE_RESPONSE_BYTES) return SECURE_E_INVALID;
  auto w = [&](uint32_t i) { return 8 + 4 * i <= req_len ? rd32(req + 4 + 4 * i) : 0u; };
  auto words = [&](uint32_t n) { return req_len >= 4 + 4 * n; };
  uint32_t res[3] = {SECURE_TEE_RESULT_FAILURE, 0, 0};
  switch (rd32(req)) {
    case SECURE_TEE_CMD_APP_START: {
      if (!words(3 + SECURE_TEE_NAME_BYTES / 4)) return SECURE_E_INVALID;
      char name[SECURE_TEE_NAME_BYTES + 1] = {};
      std::memcpy(name, req + 16, SECURE_TEE_NAME_BYTES);
      app_start(static_cast<const uint8_t *>(hw_phys_ptr(w(2), w(1))), w(1), name[0] ? name : nullptr, res);
      break;
    }
    case SECURE_TEE_CMD_APP_SHUTDOWN:
      if (!words(1)) return SECURE_E_INVALID;
      app_shutdown(w(0), res);
      break;
    case SECURE_TEE_CMD_APP_LOOKUP:
      if (!words(SECURE_TEE_NAME_BYTES / 4)) return SECURE_E_INVALID;
      app_lookup(reinterpret_cast<const char *>(req + 4), SECURE_TEE_NAME_BYTES, res);
      break;
    case SECURE_TEE_CMD_REGISTER_LISTENER:
      if (!words(3)) return SECURE_E_INVALID;
      register_listener(w(0), w(1), w(2), res);
      break;
    case SECURE_TEE_CMD_DEREGISTER_LISTENER:
      if (!words(1)) return SECURE_E_INVALID;
      deregister_listener(w(0), res);
      break;
    case SECURE_TEE_CMD_LISTENER_RESPONSE:
      if (!words(2)) return SECURE_E_INVALID;
      session_listener_response(w(0), (int32_t)w(1), res);
      break;
    case SECURE_TEE_CMD_LOAD_LIBRARY:
      if (!words(3)) return SECURE_E_INVALID;
      load_library(static_cast<const uint8_t *>(hw_phys_ptr(w(2), w(1))), w(1), res);
      break;
    case SECURE_TEE_CMD_APP_REGION:
      if (!words(2)) return SECURE_E_INVALID;
      app_region(w(0), w(1), res);
      break;
    case SECURE_TEE_CMD_LOG_BUFFER:
      if (!words(2)) return SECURE_E_INVALID;
      log_buffer(w(0), w(1), res);
      break;
    case SECURE_TEE_CMD_CONTINUE:
      if (!words(1)) return SECURE_E_INVALID;
      session_continue((uint16_t)w(0), res);
      break;
    default:
      return SECURE_E_UNSUPPORTED;
  }
  put_response(resp, resp_len, res);
  return SECURE_OK;
}

int32_t serve_version_cmd(void *, uint32_t, const uint8_t *, uint32_t req_len, uint8_t *resp, uint32_t resp_len) {
  if (req_len < 4 || resp_len < 4) return SECURE_E_INVALID;
  wr32(resp, state().version);
  return SECURE_OK;
}

constexpr uint32_t kFns[] = {
    SECURE_FN_TEE_VERSION,          SECURE_FN_TEE_APP_START,           SECURE_FN_TEE_APP_SHUTDOWN,
    SECURE_FN_TEE_APP_LOOKUP,       SECURE_FN_TEE_APP_REGION,          SECURE_FN_TEE_LOG_BUFFER,
    SECURE_FN_TEE_LOAD_LIBRARY,     SECURE_FN_TEE_REGISTER_LISTENER,   SECURE_FN_TEE_DEREGISTER_LISTENER,
    SECURE_FN_TEE_LISTENER_RESPONSE, SECURE_FN_TEE_CONTINUE,           SECURE_FN_TEE_REGISTER_LISTENER_OBJ,
    SECURE_FN_TEE_CONTINUE_OBJ,     SECURE_FN_TEE_INVOKE,
};

}  // namespace

// ---- shared with the other files ---------------------------------------------------------------------
void log_text(const char *text, size_t len) {
  Log &l = the_log();
  std::lock_guard<std::mutex> lk(l.mu);
  if (!l.buf) return;
  uint16_t wrap = (uint16_t)(l.buf[0] | l.buf[1] << 8);
  uint16_t off = (uint16_t)(l.buf[2] | l.buf[3] << 8);
  if (off >= SECURE_TEE_LOG_RING_BYTES) off = 0;
  auto put = [&](uint8_t c) {
    l.buf[4 + off] = c;
    if (++off == SECURE_TEE_LOG_RING_BYTES) {
      off = 0;
      wrap++;
    }
  };
  for (size_t i = 0; i < len; i++) put((uint8_t)text[i]);
  put('\n');
  l.written += (uint32_t)len + 1;
  // The text first, then the offset: a reader never sees the offset ahead
  // of what it covers.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  l.buf[0] = (uint8_t)wrap;
  l.buf[1] = (uint8_t)(wrap >> 8);
  l.buf[2] = (uint8_t)off;
  l.buf[3] = (uint8_t)(off >> 8);
}

void log_line(const std::string &text) { log_text(text.data(), text.size()); }

void random_fill(uint8_t *out, size_t len) { secure_random_bytes(out, len); }

void selftest_save_locked() {
  State &g = state();
  if (g.state_dir.empty()) return;
  std::ostringstream o;
  for (auto &[name, v] : g.selftest) o << name << "=" << v << "\n";
  write_file(state_path(g, kSelftestFile), o.str());
}

}  // namespace trusted_os

using namespace trusted_os;

namespace {

// Farrow is linked against the host's shared crypto library, which the
// image itself does not load: its dlopen then loads that library too and
// binds every symbol of it, about a millisecond of the start-up group that
// loads Farrow. The trusted OS loads the library on a host thread of its
// own as soon as it starts, beside the rest of the board's power-on, so
// Farrow's load finds it there. Once per process: the library stays.
void preload_host_crypto() {
#ifdef SECURE_TEE_HOST_CRYPTO
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] { (void)dlopen(SECURE_TEE_HOST_CRYPTO, RTLD_NOW | RTLD_LOCAL); }).detach();
  });
#endif
}

}  // namespace

extern "C" {

int secure_tee_start(const char *state_dir) {
  preload_host_crypto();
  State &g = state();
  sessions_abort_all();
  std::vector<std::shared_ptr<Ta>> old;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    old.swap(g.apps);
  }
  for (auto &ta : old) {
    ta->dead = true;
    worker_quit(ta->worker);
  }
  nw_handles_clear();
  km_gate_reset();
  {
    std::lock_guard<std::mutex> lk(the_log().mu);
    the_log().buf = nullptr;
    the_log().len = 0;
    the_log().written = 0;
  }
  {
    std::lock_guard<std::mutex> lk(g.mu);
    g.state_dir = state_dir ? state_dir : "";
    g.listeners.clear();
    g.farrow_loaded = false;
    g.app_region_addr = g.app_region_size = 0;
    g.refused = 0;
    g.board.clear();
    g.sw_fuses.clear();
    load_state_files(g);
    load_key(g);
  }
  for (uint32_t fn : kFns) secure_register_fn(fn, serve_fn, nullptr);
  secure_register_cmd(SECURE_LEGACY_CMD(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS), serve_apps_cmd, nullptr);
  secure_register_cmd(SECURE_LEGACY_CMD(SECURE_TEE_SVC_INFO, SECURE_TEE_CMD_VERSION), serve_version_cmd, nullptr);
  std::lock_guard<std::mutex> lk(g.mu);
  return g.key_ok ? 0 : -1;
}

int secure_tee_set_next_version(uint32_t version) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  uint32_t fips = g.fips;
  if (!g.state_dir.empty()) {
    auto settings = read_ini(state_path(g, kSettingsFile));
    uint32_t v;
    if (parse_u32(settings["fips"], &v)) fips = v;
  }
  return save_settings_locked(g, version, fips) ? 0 : -1;
}

int secure_tee_set_fips(int on) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  g.fips = on ? 1 : 0;
  if (g.state_dir.empty()) return 0;
  uint32_t version = g.version;
  auto settings = read_ini(state_path(g, kSettingsFile));
  uint32_t v;
  if (parse_u32(settings["version"], &v)) version = v;
  return save_settings_locked(g, version, g.fips) ? 0 : -1;
}

int secure_tee_set_key(const uint8_t *key, size_t len) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  if (!key || len != TEE_IMAGE_KEY_BYTES) {
    g.key_ok = false;
    return -1;
  }
  std::memcpy(g.key, key, len);
  g.key_ok = true;
  return 0;
}

void secure_tee_set_serial(uint32_t serial) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().serial = serial;
}

void secure_tee_info_get(secure_tee_info *out) {
  if (!out) return;
  *out = secure_tee_info{};
  {
    std::lock_guard<std::mutex> lk(the_log().mu);
    out->log_bytes = the_log().len;
    out->log_written = the_log().written;
  }
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  out->version = g.version;
  out->farrow = g.farrow_loaded ? 1 : 0;
  out->app_region_addr = g.app_region_addr;
  out->app_region_size = g.app_region_size;
  for (auto &a : g.apps) {
    if (out->apps == SECURE_TEE_MAX_APPS) break;
    secure_tee_app_info &i = out->app[out->apps++];
    std::snprintf(i.name, sizeof i.name, "%s", a->name.c_str());
    i.id = a->id;
    i.refs = a->loaders;
    i.cls = a->cls;
    i.invokes = a->invokes.load();
  }
  for (auto &[id, l] : g.listeners) {
    if (out->listeners == SECURE_TEE_MAX_LISTENERS) break;
    out->listener[out->listeners++] = secure_tee_listener_info{id, l.len, l.served};
  }
  out->blocked = sessions_blocked();
  out->refused = g.refused;
  out->fips = g.fips;
  out->nw_handles = nw_handles_count();
}

int secure_tee_app_kdf(const char *ta_name, const void *label, size_t label_len, const void *context,
                       size_t context_len, uint8_t *out, size_t out_len) {
  if (!ta_name || !out || !out_len) return -1;
  std::shared_ptr<Ta> ta;
  {
    State &g = state();
    std::lock_guard<std::mutex> lk(g.mu);
    for (auto &a : g.apps)
      if (a->name == ta_name) ta = a;
  }
  if (!ta) return -1;
  return kdf(*ta, nullptr, 0, static_cast<const uint8_t *>(label), label_len, static_cast<const uint8_t *>(context),
             context_len, out, out_len)
             ? 0
             : -1;
}

}  // extern "C"
