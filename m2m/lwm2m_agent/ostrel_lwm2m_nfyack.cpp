// The notify-acknowledgement and monitoring lists (ostrel_lwm2m_nfyack.h).
//
// Locks: each agent's notify-acknowledgement set has its own leaf lock
// (the set's semaphore), the monitoring list one of its own, held for
// every access (adds, lookups from the client's write path, removals);
// a post happens after the lock is left.
#include "ostrel_lwm2m_nfyack.h"

#include <cstring>

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_nfyack";
constexpr uint32_t kAgents = 5;

struct NfyackSet {
  zelt_lazy_pimutex lock;
  LwM2MUri entries[LWM2M_NFYACK_LIMIT];
  uint32_t count;
  uint8_t enabled;
};
NfyackSet g_nfyack[kAgents];

zelt_lazy_pimutex g_mon_lock;
LwM2MMonEntry g_mon[LWM2M_MON_LIMIT];
uint32_t g_mon_count = 0;


// The lists are filled by one boot's agents.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (NfyackSet &s : g_nfyack) s = {};
  for (LwM2MMonEntry &m : g_mon) m = {};
  g_mon_count = 0;
});

bool same3(const LwM2MUri &a, const LwM2MUri &b) {
  return a.object == b.object && a.instance == b.instance && a.resource == b.resource;
}
bool same4(const LwM2MUri &a, const LwM2MUri &b) { return same3(a, b) && a.resourceInstance == b.resourceInstance; }

}  // namespace

extern "C" {

LwM2MUri *ostrel_lwm2m_nfyack_find(uint32_t agent, const LwM2MUri *path, uint8_t add, uint32_t limit) {
  if (agent >= kAgents || !path) return nullptr;
  NfyackSet &s = g_nfyack[agent];
  for (uint32_t i = 0; i < s.count; i++)
    if (same3(s.entries[i], *path)) return &s.entries[i];
  if (add != 1) return nullptr;
  if (s.count >= limit || s.count == LWM2M_NFYACK_LIMIT) {
    LWM2M_ERROR("List full, impossible to add further elements");
    return nullptr;
  }
  s.entries[s.count] = {path->object, path->instance, path->resource, 0};
  return &s.entries[s.count++];
}

int32_t ostrel_lwm2m_nfyack_remove(uint32_t agent, const LwM2MUri *path) {
  if (agent >= kAgents || !path) {
    LWM2M_ERROR("Invalid parameter(s): taskID %hu, pUri %p", (unsigned short)agent, static_cast<const void *>(path));
    return 2;
  }
  NfyackSet &s = g_nfyack[agent];
  zelt_pimutex_guard g(s.lock.get());
  if (LwM2MUri *e = ostrel_lwm2m_nfyack_find(agent, path, 0, 0)) {
    const uint32_t at = uint32_t(e - s.entries);
    std::memmove(&s.entries[at], &s.entries[at + 1], (s.count - at - 1) * sizeof s.entries[0]);
    s.count--;
  }
  return 0;
}

int32_t ostrel_lwm2m_nfyack_uri(uint32_t agent, uint32_t action, const LwM2MUri *path) {
  if (agent >= kAgents || !path) return -2;
  int32_t rc = 0;
  if (action == 1) {
    NfyackSet &s = g_nfyack[agent];
    zelt_pimutex_guard g(s.lock.get());
    if (!ostrel_lwm2m_nfyack_find(agent, path, 1, LWM2M_NFYACK_LIMIT)) rc = -1;
  } else if (ostrel_lwm2m_nfyack_remove(agent, path) != 0) {
    rc = -1;
  }
  if (rc != 0)
    LWM2M_ERROR("NfyAck %s uri failed. RES %d - taskID %hu, pUri %p", action == 1 ? "add" : "remove", (int)rc,
                (unsigned short)agent, static_cast<const void *>(path));
  return rc;
}

int32_t ostrel_lwm2m_nfyack_status(uint32_t agent, uint8_t set, uint8_t *value) {
  if (agent >= kAgents || !value) {
    LWM2M_ERROR("Invalid parameter(s) taskID %hu, status %p", (unsigned short)agent, static_cast<void *>(value));
    return -2;
  }
  NfyackSet &s = g_nfyack[agent];
  zelt_pimutex_guard g(s.lock.get());
  if (set == 1) s.enabled = *value ? 1 : 0;
  *value = s.enabled;
  return 0;
}

int32_t ostrel_lwm2m_nfyack_get_list(uint32_t agent, uint8_t *array, uint32_t *count) {
  if (agent >= kAgents || !array || !count || *count == 0) return -2;
  std::memset(array, 0, size_t(*count) * 8);
  NfyackSet &s = g_nfyack[agent];
  zelt_pimutex_guard g(s.lock.get());
  uint32_t n = 0;
  for (; n < s.count && n < *count; n++) {
    std::memcpy(array + 8 * n, &s.entries[n].object, 2);
    std::memcpy(array + 8 * n + 2, &s.entries[n].instance, 2);
    std::memcpy(array + 8 * n + 4, &s.entries[n].resource, 2);
  }
  *count = n;
  return 0;
}

int32_t ostrel_lwm2m_nfyack_send_ind(uint32_t agent, const LwM2MUri *path, uint16_t shortServerId, uint32_t outcome) {
  if (agent >= kAgents || !path) return -2;
  bool listed = false;
  {
    NfyackSet &s = g_nfyack[agent];
    zelt_pimutex_guard g(s.lock.get());
    listed = s.enabled == 1 && ostrel_lwm2m_nfyack_find(agent, path, 0, 0);
  }
  int32_t rc = -1;
  if (listed) {
    if (!ostrel_lwm2m_primitive_ready(agent)) {
      LWM2M_ERROR("Unable to send primitive. Not Ready");
    } else if (auto *p = static_cast<uint8_t *>(ymra_os_calloc(16)); !p) {
      rc = -102;
    } else {
      const uint16_t words[6] = {path->object, path->instance, path->resource, 0, uint16_t(agent), shortServerId};
      std::memcpy(p, words, sizeof words);
      std::memcpy(p + 12, &outcome, 4);
      if (ostrel_lwm2m_primitive_send(agent, NFYACK_IND, p) == 0) {
        rc = 0;
      } else {
        LWM2M_ERROR("Send primitive failed");
        ymra_os_free(p);
      }
    }
  }
  if (rc != 0 && listed)
    LWM2M_ERROR("NfyAck Send primitive for taskID %hu Uri %p failed. RES %d", (unsigned short)agent,
                static_cast<const void *>(path), (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_obj_if_nfyack_list(uint32_t agent, uint8_t *array, uint32_t *count) {
  if (agent >= kAgents || !array || !count || *count == 0) {
    LWM2M_ERROR("bad arg(s): taskID %hu, pUriList %p", (unsigned short)agent, static_cast<void *>(array));
    return -2;
  }
  return ostrel_lwm2m_nfyack_get_list(agent, array, count);
}

int32_t ostrel_lwm2m_obj_if_nfyack_status(uint32_t agent, uint8_t set, uint8_t *value) {
  if (agent >= kAgents || !value) {
    LWM2M_ERROR("bad arg(s): taskID %hu, enabled %p", (unsigned short)agent, static_cast<void *>(value));
    return -2;
  }
  return ostrel_lwm2m_nfyack_status(agent, set, value);
}

int32_t ostrel_lwm2m_obj_if_nfyack_uri(uint32_t agent, uint32_t action, const LwM2MUri *path) {
  if (agent >= kAgents || !path) {
    LWM2M_ERROR("bad arg(s): taskID %hu, pUri %p", (unsigned short)agent, static_cast<const void *>(path));
    return -2;
  }
  return ostrel_lwm2m_nfyack_uri(agent, action, path);
}

LwM2MMonEntry *ostrel_lwm2m_mon_find(uintptr_t owner, const LwM2MUri *path, uint8_t add, uint32_t limit) {
  if (!path) {
    LWM2M_ERROR("Invalid ARGS");
    return nullptr;
  }
  for (uint32_t i = 0; i < g_mon_count; i++)
    if (same4(g_mon[i].path, *path)) return &g_mon[i];
  if (!add || !owner) return nullptr;
  if (g_mon_count >= limit || g_mon_count == LWM2M_MON_LIMIT) {
    LWM2M_ERROR("Failed managing monitoring request. MAX LIST SIZE REACHED");
    return nullptr;
  }
  g_mon[g_mon_count] = {*path, owner};
  return &g_mon[g_mon_count++];
}

int32_t ostrel_lwm2m_mon_add(uintptr_t owner, const LwM2MUri *path, uint32_t limit) {
  zelt_pimutex_guard g(g_mon_lock.get());
  if (ostrel_lwm2m_mon_find(owner, path, 1, limit)) return 0;
  LWM2M_ERROR("Failed adding the element to the monitoring list");
  return 1;
}

int32_t ostrel_lwm2m_mon_remove(const LwM2MUri *path) {
  int32_t rc = 2;
  if (path) {
    zelt_pimutex_guard g(g_mon_lock.get());
    if (LwM2MMonEntry *e = ostrel_lwm2m_mon_find(0, path, 0, 0)) {
      const uint32_t at = uint32_t(e - g_mon);
      std::memmove(&g_mon[at], &g_mon[at + 1], (g_mon_count - at - 1) * sizeof g_mon[0]);
      g_mon_count--;
      rc = 0;
    } else {
      LWM2M_ERROR("Failed removing MON instance");
      rc = 6;
    }
  }
  if (rc != 0) LWM2M_ERROR("Failed removing MON instance. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_mon_set(uintptr_t owner, const LwM2MUri *path, uint8_t on, uint32_t limit) {
  if (!path || on > 1) {
    LWM2M_ERROR("Failed setting monitoring status. ERR %d", -2);
    return -2;
  }
  // Switching off a path that is not monitored leaves nothing to do.
  const int32_t rc = on == 1 ? (ostrel_lwm2m_mon_add(owner, path, limit) == 0 ? 0 : -1)
                             : (ostrel_lwm2m_mon_remove(path) == 2 ? -1 : 0);
  if (rc != 0) LWM2M_ERROR("Failed setting monitoring status. ERR %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_mon_get_list(uint8_t *array, uint32_t limit) {
  if (!array) {
    LWM2M_ERROR("Invalid parameter");
    return -1;
  }
  zelt_pimutex_guard g(g_mon_lock.get());
  for (uint32_t i = 0; i < g_mon_count && i < limit; i++) std::memcpy(array + 8 * i, &g_mon[i].path.object, 2);
  return 0;
}

int32_t ostrel_lwm2m_mon_send_ind(const LwM2MUri *written) {
  if (ostrel_lwm2m_get_agent_id(0) != 0) return -3;
  if (!written) {
    LWM2M_ERROR("Uri invalid");
    return -1;
  }
  uintptr_t owner = 0;
  {
    zelt_pimutex_guard g(g_mon_lock.get());
    const LwM2MUri key = {written->object, 0, 0, 0};
    if (const LwM2MMonEntry *e = ostrel_lwm2m_mon_find(0, &key, 0, 0)) owner = e->owner;
  }
  if (!owner) return -3;
  if (!ostrel_lwm2m_primitive_ready(0)) {
    LWM2M_ERROR("Unable to send primitive for monitoring");
    return -1;
  }
  auto *p = static_cast<Lwm2mMonitorPayload *>(ymra_os_calloc(sizeof(Lwm2mMonitorPayload)));
  if (!p) {
    LWM2M_ERROR("Failed sending monitoring indication: HEAP ERR");
    return -1;
  }
  *p = {written->object, written->instance, written->resource, written->resourceInstance, owner};
  if (ostrel_lwm2m_primitive_send(0, MONITOR_IND, p) != 0) {
    LWM2M_ERROR("Failed sending monitoring indication");
    ymra_os_free(p);
    return -1;
  }
  return 0;
}

}  // extern "C"
