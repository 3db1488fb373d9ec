// The LWM2M module API (ymra_lwm2m.h): the handles, and the calls that
// check their arguments and post one primitive each.
//
// Lock: g_lock guards the handle list and every handle's pending count and
// closed flag; it is a leaf (no call is made under it but the allocator).
#include "ymra_lwm2m.h"

#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ymra_lwm2m";
constexpr uint32_t kMaxHandles = 24;
constexpr uint32_t kAgents = 5;
constexpr uint32_t kKeyMax = 64;
constexpr uint32_t kStsTextBytes = 128 + 3;
constexpr uint32_t kAgentOdis = 2;

zelt_lazy_pimutex g_lock;
ymra_lwm2m_handle *g_handles[kMaxHandles];
uint32_t g_count = 0;

// The handles belonged to the last boot's pool.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (ymra_lwm2m_handle *&h : g_handles) h = nullptr;
  g_count = 0;
});

bool listed_locked(const ymra_lwm2m_handle *h) {
  for (uint32_t i = 0; i < g_count; i++)
    if (g_handles[i] == h) return true;
  return false;
}

void free_record(ymra_lwm2m_handle *h) {
  for (char *&t : h->odis) {
    ymra_os_free(t);
    t = nullptr;
  }
  if (h->release) h->release(h, h->user);
  ymra_os_free(h);
}

bool valid(uint32_t agent) { return agent < kAgents && isAgentActive(agent) == 0; }
bool live(uint32_t agent) { return agent < kAgents && ostrel_lwm2m_primitive_ready(agent) == 1; }

// The post of every call: counted on the handle before it goes (the agent
// may retire it at once), uncounted when it does not go.
bool post(ymra_lwm2m_handle *h, uint32_t agent, uint32_t id, void *payload) {
  {
    zelt_pimutex_guard g(g_lock.get());
    h->pending++;
  }
  if (ostrel_lwm2m_primitive_send(agent, id, payload) == 0) return true;
  LWM2M_ERROR("Failed sending primitive");
  ymra_lwm2m_request_retired(h);
  return false;
}

// Posts a payload made here; it goes back to the pool when the post fails.
int32_t post_or_free(ymra_lwm2m_handle *h, uint32_t agent, uint32_t id, void *payload) {
  if (!payload) {
    LWM2M_ERROR("not enough memory in heap for data management");
    return 0;
  }
  if (post(h, agent, id, payload)) return 1;
  ymra_os_free(payload);
  return 0;
}

// Posts a payload with its record (and the record's own part, a data or
// text copy); all of it goes back to the pool when the post does not
// happen.
int32_t post_record(ymra_lwm2m_handle *h, uint32_t agent, uint32_t id, Lwm2mRecordPayload *p, void *record,
                    void *part) {
  if (p && record) {
    p->record = record;
    if (post(h, agent, id, p)) return 1;
  } else {
    LWM2M_ERROR("not enough memory in heap for data management");
  }
  ymra_os_free(part);
  ymra_os_free(record);
  ymra_os_free(p);
  return 0;
}

template <class T>
T *payload_of(ymra_lwm2m_handle *h) {
  auto *p = static_cast<T *>(ymra_os_calloc(sizeof(T)));
  if (p) p->handle = h;
  return p;
}

bool open_handle(const ymra_lwm2m_handle *h) {
  if (!h) return false;
  zelt_pimutex_guard g(g_lock.get());
  return listed_locked(h);
}

// The short names of the resource operations, by id - 25.
const char *op_name(uint32_t id) {
  static constexpr const char kNames[][6] = {"READ", "WRITE", "EXEC", "STS", "SET", "GET", "MON", "NWIST", "GETRT",
                                             "EXIST"};
  return id >= READ_REQ && id <= EXIST ? kNames[id - READ_REQ] : "?";
}

// The resource operations' one routine: 1 posted; the payload (and its
// data, when owned) goes back to the pool otherwise.
int32_t resource_op(ymra_lwm2m_handle *h, uint32_t id, uint32_t agent, const YMRA_LWM2M_RES_PATH *path, void *data,
                    uint32_t length, uint8_t flag, bool owned) {
  auto drop = [&] {
    if (owned) ymra_os_free(data);
    return 0;
  };
  if (id < READ_REQ || id > OBJGET || !path) return drop();
  if (!live(agent)) {
    LWM2M_ERROR("Primitive not ready for Agent Id %d", (int)agent);
    return drop();
  }
  auto *p = static_cast<Lwm2mResourcePayload *>(ymra_os_calloc(sizeof(Lwm2mResourcePayload)));
  if (!p) {
    LWM2M_ERROR("not enough memory in heap for data management");
    return drop();
  }
  p->handle = h;
  p->levels = path->levels;
  p->object = path->object;
  p->instance = path->instance;
  p->resource = path->resource;
  p->resourceInstance = path->resourceInstance;
  p->data = data;
  p->length = length;
  p->flag = flag;
  p->agent = static_cast<uint16_t>(h->boundAgent);
  LWM2M_INFO("YMRA %s for agent #%d: %d bytes to /%d/%d/%d/%d (%d)", op_name(id), (int)agent, (int)length,
             path->object, path->instance, path->resource, path->resourceInstance, path->levels);
  if (post(h, agent, id, p)) return 1;
  ymra_os_free(p);
  return drop();
}

void *copy_of(const void *data, uint32_t length, uint32_t room) {
  void *c = ymra_os_calloc(room);
  if (c && data && length) std::memcpy(c, data, length);
  return c;
}

// A whole line "key=URI" of the built-in servers' settings: the URI into
// out; false when the setting is missing or empty.
bool built_in_server(uint32_t key, char *out, size_t room) {
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(YMRA_LWM2M_STS_SERVERS_FILE, &d) != 0 || !d.data) {
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    return false;
  }
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%u=", (unsigned)key);
  const size_t plen = std::strlen(prefix);
  bool found = false;
  const char *t = reinterpret_cast<const char *>(d.data);
  const char *end = t + d.size;
  for (const char *line = t; line < end && !found;) {
    const char *nl = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)));
    size_t n = nl ? size_t(nl - line) : size_t(end - line);
    while (n && (line[n - 1] == '\r' || line[n - 1] == ' ')) n--;
    if (n > plen && std::strncmp(line, prefix, plen) == 0 && n - plen < room) {
      std::memcpy(out, line + plen, n - plen);
      out[n - plen] = 0;
      found = true;
    }
    line = nl ? nl + 1 : end;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return found;
}

int32_t bad(const char *call) {
  LWM2M_ERROR("%s: Invalid parameters", call);
  return -1;
}

}  // namespace

extern "C" {

// ---- handles ------------------------------------------------------------------------------

int32_t ymra_lwm2m_init_ex(ymra_lwm2m_handle **out, ymra_lwm2m_cb callback, uintptr_t user,
                           ymra_lwm2m_release_cb release) {
  if (!out || !callback) return -1;
  *out = nullptr;
  auto *h = static_cast<ymra_lwm2m_handle *>(ymra_os_calloc(sizeof(ymra_lwm2m_handle)));
  if (!h) return 0;
  h->callback = callback;
  h->user = user;
  h->self = h;
  h->release = release;
  zelt_pimutex_guard g(g_lock.get());
  if (g_count == kMaxHandles) {
    ymra_os_free(h);
    return 0;
  }
  g_handles[g_count++] = h;
  *out = h;
  return 1;
}

int32_t ymra_lwm2m_init(ymra_lwm2m_handle **out, ymra_lwm2m_cb callback, uintptr_t user) {
  return ymra_lwm2m_init_ex(out, callback, user, nullptr);
}

int32_t ymra_lwm2m_deinit(ymra_lwm2m_handle *handle) {
  if (!handle) return -1;
  bool now = false;
  {
    zelt_pimutex_guard g(g_lock.get());
    uint32_t i = 0;
    while (i < g_count && g_handles[i] != handle) i++;
    if (i == g_count) return 0;
    std::memmove(&g_handles[i], &g_handles[i + 1], (g_count - i - 1) * sizeof g_handles[0]);
    g_count--;
    handle->closed = 1;
    now = handle->pending == 0;
  }
  if (now) free_record(handle);
  return 1;
}

int32_t ymra_lwm2m_handle_is_open(const ymra_lwm2m_handle *handle) { return open_handle(handle) ? 1 : 0; }

void ymra_lwm2m_request_retired(ymra_lwm2m_handle *handle) {
  if (!handle) return;
  bool gone = false;
  {
    zelt_pimutex_guard g(g_lock.get());
    if (handle->pending) handle->pending--;
    gone = handle->closed && handle->pending == 0;
  }
  if (gone) free_record(handle);
}

void ostrel_lwm2m_api_send_event(ymra_lwm2m_handle *handle, uint32_t event, void *record, uint32_t size) {
  if (handle) {
    ymra_lwm2m_cb cb = nullptr;
    uintptr_t user = 0;
    {
      zelt_pimutex_guard g(g_lock.get());
      // A closed handle's record lives on while its requests are due, so
      // reading its flag is safe; it gets nothing.
      if (handle->closed) return;
      cb = handle->callback;
      user = handle->user;
    }
    if (cb) cb(handle, event, size, record, user);
    return;
  }
  ymra_lwm2m_handle *copy[kMaxHandles];
  ymra_lwm2m_cb cbs[kMaxHandles];
  uintptr_t users[kMaxHandles];
  uint32_t n = 0;
  {
    zelt_pimutex_guard g(g_lock.get());
    for (uint32_t i = g_count; i-- > 0;) {
      copy[n] = g_handles[i];
      cbs[n] = g_handles[i]->callback;
      users[n] = g_handles[i]->user;
      // Held across the calls, so a handle closed meanwhile stays.
      g_handles[i]->pending++;
      n++;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    bool closed;
    {
      zelt_pimutex_guard g(g_lock.get());
      closed = copy[i]->closed;
    }
    if (cbs[i] && !closed) cbs[i](copy[i], event, size, record, users[i]);
    ymra_lwm2m_request_retired(copy[i]);
  }
}

// ---- the calls ------------------------------------------------------------------------------

int32_t ymra_lwm2m_enable(ymra_lwm2m_handle *h, const YMRA_LWM2M_ENABLE_PARAMS *params) {
  if (!h || !params || params->kind > 1) return bad("ymra_lwm2m_enable");
  const uint32_t agent = h->defaultAgent;
  if (!live(agent)) {
    LWM2M_ERROR("Failed. Not ready to manage primitive for the %d agent", (int)agent);
    return 0;
  }
  auto *p = payload_of<Lwm2mEnablePayload>(h);
  if (p) {
    p->flag = params->flag;
    p->cid = params->cid;
    p->timeout1 = params->timeout1;
    p->timeout2 = params->timeout2;
  }
  return post_or_free(h, agent, params->kind == 0 ? ENABLE_REQ : ENABLE_READ_REQ, p);
}

int32_t ymra_lwm2m_disable(ymra_lwm2m_handle *h) {
  if (!h) return -1;
  const uint32_t agent = h->defaultAgent;
  if (!live(agent)) {
    LWM2M_ERROR("Failed. Not ready to manage primitive for the %d agent", (int)agent);
    return 0;
  }
  auto *p = payload_of<Lwm2mHandleWord>(h);
  if (p) p->word = agent;
  return post_or_free(h, agent, DISABLE_REQ, p);
}

int32_t ymra_lwm2m_ack(ymra_lwm2m_handle *h, uint8_t value) {
  if (!h) return -1;
  if (value != 1) {
    LWM2M_ERROR("%s@%d: received ack with invalid value (%d)", "ymra_lwm2m_ack", __LINE__, (int)value);
    return -1;
  }
  const uint32_t agent = h->defaultAgent;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mHandleWord>(h);
  if (p) p->word = 1;
  return post_or_free(h, agent, ACK_REQ, p);
}

int32_t ymra_lwm2m_read(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, void *buffer, uint32_t size) {
  if (!h || !path || !buffer) return bad("ymra_lwm2m_read");
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) {
    LWM2M_ERROR("Agent Id %d is not valid", (int)agent);
    return -2;
  }
  if (agent == 2 && path->object == 16 && path->resource == 0 && path->resourceInstance == 0) {
    LWM2M_ERROR("Agent Id %d is not allowed to read the resource /%d/%d/%d", (int)agent, path->object,
                path->instance, path->resource);
    return -2;
  }
  return resource_op(h, READ_REQ, agent, path, buffer, size, 0, false);
}

int32_t ymra_lwm2m_write(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, const void *data, uint32_t length) {
  if (!h || !path || (!data && length)) return bad("ymra_lwm2m_write");
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) {
    LWM2M_ERROR("Agent Id %d is not valid", (int)agent);
    return -2;
  }
  void *copy = copy_of(data, length, length ? length : 1);
  if (!copy) return 0;
  return resource_op(h, WRITE_REQ, agent, path, copy, length, 0, true);
}

int32_t ymra_lwm2m_exec(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path) {
  if (!h || !path) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) {
    LWM2M_ERROR("Agent Id %d is not valid", (int)agent);
    return -2;
  }
  return resource_op(h, EXEC_REQ, agent, path, nullptr, 0, 0, false);
}

int32_t ymra_lwm2m_set(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, const void *data, uint32_t length) {
  if (!h || !path || !data || length == 0) return bad("ymra_lwm2m_set");
  void *copy = copy_of(data, length, length);
  if (!copy) return 0;
  return resource_op(h, SET_REQ, h->defaultAgent, path, copy, length, 0, true);
}

int32_t ymra_lwm2m_get(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, void *buffer, uint32_t size) {
  if (!h || !path || !buffer || size == 0) return bad("ymra_lwm2m_get");
  return resource_op(h, GET_REQ, h->defaultAgent, path, buffer, size, 0, false);
}

int32_t ymra_lwm2m_get_stat(ymra_lwm2m_handle *h) {
  if (!h) return -1;
  const uint32_t agent = h->defaultAgent;
  if (!live(agent)) {
    LWM2M_ERROR("Get Stat failed. ERR %d", 0);
    return 0;
  }
  return post_or_free(h, agent, GET_STAT_REQ, payload_of<Lwm2mHandleWord>(h));
}

int32_t ymra_lwm2m_sts(ymra_lwm2m_handle *h, const YMRA_LWM2M_STS_PARAMS *params) {
  if (!h || !params) return -1;
  const uint8_t type = params->type;
  const bool uri_kind = type == 1 || type == 2;
  if (!(type == 0 || type == 5 || uri_kind) ||
      (uri_kind && (!params->uri || params->uriLength == 0 || params->flag > 1))) {
    LWM2M_ERROR("%s@%d: invalid params", "ymra_lwm2m_sts", __LINE__);
    return -1;
  }
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) {
    LWM2M_ERROR("Agent Id %d is not valid", (int)agent);
    return -2;
  }
  if (uri_kind && std::strncmp(params->uri, "coap://", 7) != 0 && std::strncmp(params->uri, "coaps://", 8) != 0) {
    LWM2M_ERROR("%s@%d: malformed URL", "ymra_lwm2m_sts", __LINE__);
    return 0;
  }
  const uint32_t room = uri_kind ? params->uriLength + 3 : kStsTextBytes;
  uint8_t flag = params->flag;
  char uri[kStsTextBytes] = {};
  if (type == 0) {
    static constexpr uint32_t kKeys[] = {0, 10, 11, 20};
    static constexpr uint8_t kFlags[] = {1, 1, 0, 1};
    int k = -1;
    for (int i = 0; i < 4; i++)
      if (kKeys[i] == params->key) k = i;
    // The built-in servers are deployment settings, empty unless set.
    if (k < 0 || !built_in_server(params->key, uri, kStsTextBytes - 3)) {
      LWM2M_ERROR("%s@%d: server specified not existent", "ymra_lwm2m_sts", __LINE__);
      return 0;
    }
    flag = kFlags[k];
  }
  char *text = static_cast<char *>(ymra_os_calloc(room));
  if (!text) {
    LWM2M_ERROR("%s@%d: not enough heap", "ymra_lwm2m_sts", __LINE__);
    return 0;
  }
  if (type == 0) {
    std::snprintf(text, room, "%s,%d", uri, (int)flag);
  } else if (uri_kind) {
    // The URI is the caller's bytes, not a terminated text.
    const uint32_t n = params->uriLength < room - 3 ? params->uriLength : room - 3;
    std::memcpy(text, params->uri, n);
    text[n] = 0;
    const size_t used = std::strlen(text);
    std::snprintf(text + used, room - used, ",%d", (int)flag);
  }
  YMRA_LWM2M_RES_PATH path{};
  path.levels = type == 5 ? 5 : 3;
  return resource_op(h, STS_REQ, agent, &path, text, uint32_t(std::strlen(text)), params->flag, true);
}

int32_t ymra_lwm2m_mon(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, const uint16_t *value) {
  if (!h || !path || !value) return -1;
  if (!live(h->boundAgent)) return 0;
  void *copy = copy_of(value, 2, 2);
  if (!copy) return 0;
  return resource_op(h, MON_REQ, h->defaultAgent, path, copy, 2, 0, true);
}

int32_t ymra_lwm2m_newinst(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, const uint16_t *instance) {
  if (!h || !path || !instance) return -1;
  void *copy = copy_of(instance, 2, 2);
  if (!copy) return 0;
  return resource_op(h, NEW_INST_REQ, h->boundAgent, path, copy, 2, 0, true);
}

int32_t ymra_lwm2m_nfyack_status(ymra_lwm2m_handle *h, uint8_t set, uint8_t value) {
  if (!h) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent) || !live(agent)) return -2;
  auto *p = payload_of<Lwm2mNfyackStatusPayload>(h);
  if (p) {
    p->agent = agent;
    p->set = set;
    p->value = value;
  }
  return post_or_free(h, agent, NFYACK_STATUS, p);
}

int32_t ymra_lwm2m_nfyack_uri(ymra_lwm2m_handle *h, uint8_t selector, const YMRA_LWM2M_RES_PATH *path) {
  if (!h || !path || path->levels != 3) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent) || !live(agent)) return -2;
  auto *p = payload_of<Lwm2mNfyackUriPayload>(h);
  if (p) {
    p->agent = agent;
    p->selector = selector;
    p->object = path->object;
    p->instance = path->instance;
    p->resource = path->resource;
  }
  return post_or_free(h, agent, NFYACK_URI, p);
}

int32_t ymra_lwm2m_nfyack_list(ymra_lwm2m_handle *h, YMRA_LWM2M_RES_PATH *list, uint8_t capacity) {
  if (!h || !list || capacity == 0) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent) || !live(agent)) return -2;
  auto *p = payload_of<Lwm2mBufferPayload>(h);
  if (p) {
    p->agent = agent;
    p->buffer = list;
    p->capacity = capacity;
  }
  return post_or_free(h, agent, NFYACK_LIST, p);
}

int32_t ymra_lwm2m_agent_config(ymra_lwm2m_handle *h, uint16_t agent) {
  if (!h || agent >= kAgents) {
    LWM2M_ERROR("Agent config failed. RES %d", -1);
    return -1;
  }
  h->boundAgent = agent;
  return 1;
}

int32_t ymra_lwm2m_injkeys(ymra_lwm2m_handle *h, uint8_t action, const YMRA_LWM2M_KEYS_T *keys) {
  if (!h || action >= 4 || (action == 0 && !keys)) return -1;
  if (keys && (strnlen(keys->endpointName, YMRA_LWM2M_KEY_FIELD) > kKeyMax ||
               strnlen(keys->publicKey, YMRA_LWM2M_KEY_FIELD) > kKeyMax ||
               strnlen(keys->psk, YMRA_LWM2M_KEY_FIELD) > kKeyMax))
    return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent) || !live(agent)) return -2;
  auto *p = payload_of<Lwm2mInjkeysPayload>(h);
  if (!p) return 0;
  p->agent = agent;
  p->action = action;
  // The keys travel in a copy of the payload's own, wiped by the agent.
  if (keys) {
    p->keys = static_cast<YMRA_LWM2M_KEYS_T *>(ymra_os_calloc(sizeof(YMRA_LWM2M_KEYS_T)));
    if (!p->keys) {
      ymra_os_free(p);
      return 0;
    }
    std::memcpy(p->keys, keys, sizeof *keys);
    p->keys->endpointName[kKeyMax] = p->keys->publicKey[kKeyMax] = p->keys->psk[kKeyMax] = 0;
  }
  if (post(h, agent, INJKEYS_REQ, p)) return 1;
  if (p->keys) {
    ostrel_lwm2m_utils_wipe(p->keys, sizeof *p->keys);
    ymra_os_free(p->keys);
  }
  ymra_os_free(p);
  return 0;
}

int32_t ymra_lwm2m_odis_reset(ymra_lwm2m_handle *h) {
  if (!h) return -1;
  for (char *&t : h->odis) {
    ymra_os_free(t);
    t = nullptr;
  }
  h->odisInstance = 0;
  return 1;
}

int32_t ymra_lwm2m_odis_config(ymra_lwm2m_handle *h, int32_t index, const char *text) {
  if (!h || !text || index > 4 || strnlen(text, kKeyMax + 1) > kKeyMax) return -1;
  if (index < 0 || index == 4) {
    LWM2M_ERROR("invalid odis index: %d", (int)index);
    return 0;
  }
  if (h->odis[index]) {
    LWM2M_ERROR("Odis config unsuccessful");
    return 0;
  }
  h->odis[index] = static_cast<char *>(ymra_os_calloc(YMRA_LWM2M_ODIS_BYTES));
  if (!h->odis[index]) return 0;
  std::snprintf(h->odis[index], YMRA_LWM2M_ODIS_BYTES, "%s", text);
  return 1;
}

int32_t ymra_lwm2m_odis_set(ymra_lwm2m_handle *h, uint8_t instance) {
  if (!h || instance > 1) return -1;
  if (!valid(kAgentOdis)) return -2;
  if (!live(kAgentOdis)) return 0;
  h->odisInstance = instance;
  auto *p = payload_of<Lwm2mOdisPayload>(h);
  if (p) {
    for (uint32_t i = 0; i < YMRA_LWM2M_ODIS_ITEMS; i++) p->items[i] = h->odis[i];
    p->instance = instance;
  }
  return post_or_free(h, kAgentOdis, ODIS_REQ, p);
}

int32_t ymra_lwm2m_odis_manage(ymra_lwm2m_handle *h) {
  const int32_t rc = ymra_lwm2m_odis_set(h, 0);
  if (rc == 1) return 1;
  LWM2M_ERROR("Failed managing Odis params. RES %d", (int)rc);
  return -1;
}

int32_t ymra_lwm2m_exist(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path) {
  if (!h || !path) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  return resource_op(h, EXIST, agent, path, nullptr, 0, 0, false);
}

int32_t ymra_lwm2m_get_list_entries(ymra_lwm2m_handle *h) {
  if (!h) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  return post_or_free(h, agent, GET_LIST_NUM, payload_of<Lwm2mHandleWord>(h));
}

int32_t ymra_lwm2m_list(ymra_lwm2m_handle *h, YMRA_LWM2M_LIST_ENTRY *buffer, uint16_t capacity) {
  if (!h || !buffer || capacity == 0) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mBufferPayload>(h);
  if (p) {
    p->agent = agent;
    p->buffer = buffer;
    p->capacity = capacity;
  }
  return post_or_free(h, agent, LIST, p);
}

int32_t ymra_lwm2m_cust(ymra_lwm2m_handle *h, const YMRA_LWM2M_CUST_PARAMS *params) {
  if (!h || !params) return -1;
  if (!valid(0)) return -2;
  if (!live(0)) return 0;
  auto *r = static_cast<Lwm2mCustRecord *>(ymra_os_calloc(sizeof(Lwm2mCustRecord)));
  void *data = nullptr;
  if (r) {
    r->action = params->action;
    if (params->action == 0 && params->data && params->length) {
      data = copy_of(params->data, params->length, params->length);
      if (!data) {
        ymra_os_free(r);
        return 0;
      }
      r->data = data;
      r->option = params->option;
      r->length = params->length;
    }
  }
  return post_record(h, 0, CUST, payload_of<Lwm2mRecordPayload>(h), r, data);
}

int32_t ymra_lwm2m_fota_cfg(ymra_lwm2m_handle *h, int32_t mode, int32_t option) {
  if (!h || mode < 0 || mode > 4 || option < 0 || option > 1) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mModePayload>(h);
  if (p) {
    p->mode = mode;
    p->option = option;
  }
  return post_or_free(h, agent, FOTA_CFG_REQ, p);
}

static int32_t cfg_read(ymra_lwm2m_handle *h, void *entries, uint16_t count, uint32_t id) {
  if (!h || !entries || count == 0 || count > 3) return -1;
  if (!valid(0)) return -2;
  if (!live(0)) return 0;
  auto *p = payload_of<Lwm2mBufferPayload>(h);
  if (p) {
    p->buffer = entries;
    p->capacity = count;
  }
  return post_or_free(h, 0, id, p);
}

int32_t ymra_lwm2m_fota_cfg_read(ymra_lwm2m_handle *h, YMRA_LWM2M_FOTA_CFG_ENTRY *entries, uint16_t count) {
  return cfg_read(h, entries, count, FOTA_CFG_READ_REQ);
}

int32_t ymra_lwm2m_cipher_cfg_read(ymra_lwm2m_handle *h, YMRA_LWM2M_CIPHER_CFG_ENTRY *entries, uint16_t count) {
  return cfg_read(h, entries, count, CIPHER_CFG_READ_REQ);
}

int32_t ymra_lwm2m_fota_ack(ymra_lwm2m_handle *h, const uint8_t *value) {
  if (!h || !value || *value != 1) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mModePayload>(h);
  if (p) p->mode = 1;
  return post_or_free(h, agent, FOTA_ACK_REQ, p);
}

int32_t ymra_lwm2m_reg(ymra_lwm2m_handle *h, const YMRA_LWM2M_REG_PARAMS *params, YMRA_LWM2M_REG_ENTRY *entries,
                       uint16_t capacity) {
  if (!h || !params || params->action > 3) return -1;
  const uint32_t agent = h->boundAgent;
  if (!live(agent)) {
    LWM2M_ERROR("Reg entries failed. ERR %d", -2);
    return -2;
  }
  auto *p = payload_of<Lwm2mRecordPayload>(h);
  auto *r = static_cast<Lwm2mRegRecord *>(ymra_os_calloc(sizeof(Lwm2mRegRecord)));
  if (r) {
    r->agent = static_cast<uint16_t>(agent);
    r->action = params->action;
    r->hasServer = params->shortServerId ? 1 : 0;
    if (params->shortServerId) r->shortServerId = *params->shortServerId;
  }
  if (p) {
    p->buffer = entries;
    p->capacity = capacity;
  }
  const int32_t rc = post_record(h, agent, REG, p, r, nullptr);
  if (rc != 1) LWM2M_ERROR("Reg entries failed. ERR %d", (int)rc);
  return rc;
}

int32_t ymra_lwm2m_fota_status(ymra_lwm2m_handle *h, uint32_t *status) {
  if (!h || !status) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mBufferPayload>(h);
  if (p) p->buffer = status;
  return post_or_free(h, agent, FOTA_STATUS_REQ, p);
}

int32_t ymra_lwm2m_cipher_cfg(ymra_lwm2m_handle *h, int32_t mode) {
  if (!h || mode < 0 || mode > 1) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mModePayload>(h);
  if (p) p->mode = mode;
  return post_or_free(h, agent, CIPHER_CFG_REQ, p);
}

int32_t ymra_lwm2m_objset(ymra_lwm2m_handle *h, const YMRA_LWM2M_OBJSET_PARAMS *params) {
  if (!h || !params || !params->text) return -1;
  const uint32_t agent = h->boundAgent;
  if (!live(agent)) return 0;
  auto *r = static_cast<Lwm2mObjsetRecord *>(ymra_os_calloc(sizeof(Lwm2mObjsetRecord)));
  char *text = static_cast<char *>(copy_of(params->text, params->length, params->length + 1));
  if (r && text) {
    r->object = params->object;
    r->instance = params->instance;
    r->text = text;
    r->length = params->length;
  } else {
    ymra_os_free(r);
    r = nullptr;
  }
  return post_record(h, agent, OBJSET, payload_of<Lwm2mRecordPayload>(h), r, text);
}

int32_t ymra_lwm2m_cfg(ymra_lwm2m_handle *h, const YMRA_LWM2M_CFG_PARAMS *params) {
  if (!h || !params) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) return 0;
  return post_record(h, agent, CFG, payload_of<Lwm2mRecordPayload>(h), copy_of(params, sizeof *params, sizeof *params),
                     nullptr);
}

int32_t ymra_lwm2m_objget(ymra_lwm2m_handle *h, const YMRA_LWM2M_OBJGET_PARAMS *params, char *buffer, uint16_t size) {
  if (!h || !params || !buffer || size == 0) return -1;
  const uint32_t agent = h->boundAgent;
  if (!live(agent)) return 0;
  auto *p = payload_of<Lwm2mRecordPayload>(h);
  if (p) {
    p->buffer = buffer;
    p->capacity = size;
  }
  return post_record(h, agent, OBJGET, p, copy_of(params, sizeof *params, sizeof *params), nullptr);
}

int32_t ymra_lwm2m_get_reg_entries(ymra_lwm2m_handle *h) {
  if (!h) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  if (!live(agent)) {
    LWM2M_ERROR("Get reg entries failed. ERR %d", 0);
    return 0;
  }
  return post_or_free(h, agent, GET_REG, payload_of<Lwm2mHandleWord>(h));
}

int32_t ymra_lwm2m_get_res_type(ymra_lwm2m_handle *h, const YMRA_LWM2M_RES_PATH *path, uint16_t *type) {
  if (!h || !path || !type) return -1;
  const uint32_t agent = h->boundAgent;
  if (!valid(agent)) return -2;
  const int32_t rc = resource_op(h, GET_TYPE, agent, path, type, 2, 0, false);
  if (rc != 1) LWM2M_ERROR("Get res type failed. RES %d", (int)rc);
  return rc;
}

}  // extern "C"
