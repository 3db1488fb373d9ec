// The answers to module-API requests (ostrel_lwm2m_sm_response.h): what
// each request that passed the state machine does on the agent task, and
// the answer record it raises. ENABLE_REQ and DISABLE_REQ answer every
// open handle, the others the handle that asked (the payload's first
// word). Each agent task has one answer record per kind, reused, in its
// state-machine record's answer area (allocated at first use).
//
// The payload's parts (data copies, records, keys) are released by
// ostrel_lwm2m_api_release_parts once the state machine is done with the
// primitive, on every path; injected keys are wiped there.
#include "ostrel_lwm2m_sm_response.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lwm2m_codec.h"
#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_injected.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_module_config.h"
#include "ostrel_lwm2m_nfyack.h"
#include "ostrel_lwm2m_obj_if.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_sm_response";
constexpr uint32_t kKeyMax = 64;
constexpr uint32_t kMonLimit = 6;
constexpr uint32_t kObjgetHexMax = 2048;
constexpr int32_t kListCountMax = 1024;

// Result codes of the records.
constexpr uint8_t kOk = 0, kFailed = 1, kRefused = 4, kInvalid = 5, kNotFound = 6;

Lwm2mUpdateTimes g_times{};

KiriStaticClient *client_of(const LwM2MStateMachine *sm) { return static_cast<KiriStaticClient *>(sm->client); }
Lwm2mContext *context_of(const LwM2MStateMachine *sm) {
  KiriStaticClient *c = client_of(sm);
  return c ? c->context : nullptr;
}

// The answer record of a kind, zero-filled.
template <class T>
T *record_of(LwM2MStateMachine *sm, uint32_t id) {
  if (!sm->answers) sm->answers = static_cast<uint8_t *>(ymra_os_calloc(LWM2M_SM_ANSWER_BYTES));
  if (!sm->answers) {
    LWM2M_ERROR("OSTREL_YMRA_TO_CL_%s mem error", ostrel_lwm2m_primitive_name(id));
    return nullptr;
  }
  static_assert(sizeof(T) <= LWM2M_SM_ANSWER_BYTES, "an answer record fits the area");
  std::memset(sm->answers, 0, LWM2M_SM_ANSWER_BYTES);
  return reinterpret_cast<T *>(sm->answers);
}

template <class T>
void answer(ymra_lwm2m_handle *h, uint32_t event, T *r) {
  ostrel_lwm2m_api_send_event(h, event, r, sizeof *r);
}

void path_part(YMRA_LWM2M_PATH_PART &p, const Lwm2mResourcePayload &q, uint8_t result) {
  p.result = result;
  p.levels = q.levels;
  p.object = q.object;
  p.instance = q.instance;
  p.resource = q.resource;
  p.resourceInstance = q.levels >= 4 ? q.resourceInstance : 0;
}

// The API's path of a request to the state machine's agent.
ostrel_lwm2m_res_path agent_path(const LwM2MStateMachine *sm, const Lwm2mResourcePayload &q) {
  return {sm->agentId, q.object, q.instance, q.resource, q.levels >= 4 ? uint32_t(q.resourceInstance) : 0xFFFFFFFFu};
}

// The workers refuse in the states that have no client running.
bool worker_refused(const LwM2MStateMachine *sm) {
  return sm->state == LWM2M_SM_NONE || sm->state >= LWM2M_SM_STATE_MAX;
}

void on_enable(LwM2MStateMachine *sm, uint32_t id, int32_t result, Lwm2mEnablePayload *p) {
  auto *r = record_of<YMRA_LWM2M_ENABLE_RES_T>(sm, id);
  if (!r) return;
  if (id == ENABLE_REQ && result == 0) {
    char line[32];
    std::snprintf(line, sizeof line, "%d,%d,%d,%d", (int)sm->apnCid, (int)sm->ackMode, (int)sm->ackWindow,
                  (int)sm->sessionTimeout);
    LwM2MGenericData d{uint32_t(std::strlen(line)), reinterpret_cast<uint8_t *>(line)};
    if (setContentOnFileAsValue("lwm2m_enabled", &d, 0) != 0) LWM2M_ERROR("lwm2m_enabled not written");
    if (setTaskContext(0, sm->apnCid) != 0) LWM2M_ERROR("Failed associating the Cid in use to the current task handle");
  }
  r->result = static_cast<uint8_t>(id == ENABLE_READ_REQ ? 0 : result);
  r->state = sm->state;
  r->ackMode = static_cast<uint8_t>(sm->ackMode);
  r->cid = sm->apnCid;
  r->ackWindow = sm->ackWindow;
  r->sessionTimeout = sm->sessionTimeout;
  if (!ostrel_lwm2m_sm_status_word(r->status, sizeof r->status, sm->state))
    std::snprintf(r->status, sizeof r->status, "DIS");
  answer(id == ENABLE_REQ ? nullptr : static_cast<ymra_lwm2m_handle *>(p->handle), YMRA_LWM2M_ENABLE_RES, r);
}

void on_read(LwM2MStateMachine *sm, Lwm2mResourcePayload &q, int32_t result) {
  auto *r = record_of<YMRA_LWM2M_READ_RES_T>(sm, READ_REQ);
  if (!r) return;
  uint8_t rc = static_cast<uint8_t>(result);
  uint16_t type = 1;
  if (q.levels != 3 && q.levels != 4) {
    LWM2M_ERROR("parameter not valid");
    rc = kRefused;
  } else {
    uint32_t length = 0;
    ostrel_lwm2m_sm_read_worker(sm, &q, &rc, &type, &length);
    r->length = length;
  }
  r->type = static_cast<uint8_t>(type);
  path_part(r->path, q, rc);
  r->data = reinterpret_cast<uintptr_t>(q.data);
  answer(q.handle, YMRA_LWM2M_READ_RES, r);
}

void on_write(LwM2MStateMachine *sm, Lwm2mResourcePayload &q, int32_t result) {
  auto *r = record_of<YMRA_LWM2M_WRITE_RES_T>(sm, WRITE_REQ);
  if (!r) return;
  uint8_t rc = static_cast<uint8_t>(result);
  uint16_t type = 0;
  ostrel_lwm2m_sm_write_worker(sm, &q, &rc, &type);
  if (rc == kOk) r->type = static_cast<uint8_t>(type);
  path_part(r->path, q, rc);
  r->data = reinterpret_cast<uintptr_t>(q.data);
  r->length = static_cast<uint16_t>(q.length);
  answer(q.handle, YMRA_LWM2M_WRITE_RES, r);
}

void on_exec(LwM2MStateMachine *sm, Lwm2mResourcePayload &q, int32_t result) {
  auto *r = record_of<YMRA_LWM2M_PATH_PART>(sm, EXEC_REQ);
  if (!r) return;
  uint8_t rc = static_cast<uint8_t>(result);
  ostrel_lwm2m_sm_exec_worker(sm, &q, &rc);
  path_part(*r, q, rc);
  answer(q.handle, YMRA_LWM2M_EXEC_RES, r);
}

void on_sts(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, STS_REQ);
  if (!r) return;
  if (q.levels == 5) {
    r->result = ostrel_lwm2m_sm_clean_agent(q.agent) == 0 ? kOk : kFailed;
  } else {
    uint8_t rc = q.data ? kOk : kFailed;
    ostrel_lwm2m_sm_create_worker(sm, &q, &rc);
    r->result = rc;
  }
  answer(q.handle, YMRA_LWM2M_STS_RES, r);
}

void on_set(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_SET_RES_T>(sm, SET_REQ);
  if (!r) return;
  if (q.levels < 3) {
    r->result = kNotFound;
  } else {
    LwM2MUri uri{};
    ostrel_lwm2m_uri_init(&uri, q.object, q.instance, q.resource, q.levels >= 4 ? q.resourceInstance : 0, 1);
    if (ostrel_lwm2m_set_custom(&uri, static_cast<const uint8_t *>(q.data), q.length) != 0) {
      LWM2M_ERROR("Lwm2m_setResource failed");
      r->result = kRefused;
    }
  }
  r->data = reinterpret_cast<uintptr_t>(q.data);
  r->length = static_cast<uint16_t>(q.length);
  r->levels = q.levels;
  r->object = q.object;
  r->instance = q.instance;
  r->resource = q.resource;
  r->resourceInstance = q.resourceInstance;
  answer(q.handle, YMRA_LWM2M_SET_RES, r);
}

void on_get(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_GET_RES_T>(sm, GET_REQ);
  if (!r) return;
  uint8_t rc = kOk;
  if (q.levels < 3) {
    LWM2M_ERROR("Invalid URI length: %d", q.levels);
    rc = kNotFound;
  } else {
    const ostrel_lwm2m_res_path path = agent_path(sm, q);
    const uint8_t *data = nullptr;
    int32_t length = 0;
    if (ostrel_lwm2m_obj_if_get(&path, &data, &length) != 0 || length < 0 || uint32_t(length) > q.length) {
      rc = kRefused;
    } else if (!q.data) {
      LWM2M_ERROR("Invalid input buffer");
      rc = kRefused;
    } else {
      if (data && length) std::memcpy(q.data, data, uint32_t(length));
      r->length = static_cast<uint16_t>(length);
    }
  }
  path_part(r->path, q, rc);
  r->path.resourceInstance = q.resourceInstance;
  r->data = reinterpret_cast<uintptr_t>(q.data);
  answer(q.handle, YMRA_LWM2M_GET_RES, r);
}

void on_mon(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  if (q.length != 2 || !q.data) {
    LWM2M_ERROR("Payload size mismatch: expected %d - got %d", 2, (int)q.length);
    return;
  }
  auto *r = record_of<YMRA_LWM2M_MON_RES_T>(sm, MON_REQ);
  if (!r) return;
  const auto *d = static_cast<const uint8_t *>(q.data);
  r->mode = d[0];
  if (d[0] == 0) {
    const LwM2MUri uri = {q.object, 0, 0, 0};
    const int32_t rc = ostrel_lwm2m_mon_set(reinterpret_cast<uintptr_t>(q.handle), &uri, d[1], kMonLimit);
    if (rc != 0) {
      LWM2M_ERROR("Monitor failed. RES %d", (int)rc);
      r->result = kRefused;
    }
  } else if (d[0] == 1) {
    uint8_t scratch[kMonLimit * 8] = {};
    auto *list = static_cast<uint8_t *>(ymra_os_calloc(YMRA_LWM2M_MON_LIST_BYTES));
    const int32_t rc = list ? ostrel_lwm2m_mon_get_list(scratch, kMonLimit) : -1;
    if (!list) {
      LWM2M_ERROR("Not enough heap space");
      r->result = kRefused;
    } else if (rc != 0) {
      LWM2M_ERROR("Monitor list get failed. RES %d", (int)rc);
      r->result = kRefused;
      ymra_os_free(list);
      list = nullptr;
    } else {
      for (uint32_t i = 0; i < kMonLimit; i++) {
        uint16_t object = 0;
        std::memcpy(&object, scratch + 8 * i, 2);
        if (object == 0) break;
        std::memcpy(list + 10 * i + 2, &object, 2);
      }
    }
    // The list is the application's (a firmware caller frees it; the
    // router's binding copies it and frees it).
    r->list = reinterpret_cast<uintptr_t>(list);
  } else {
    LWM2M_ERROR("Invalid Mode value");
  }
  answer(q.handle, YMRA_LWM2M_MON_RES, r);
}

void on_new_inst(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, NEW_INST_REQ);
  if (!r) return;
  uint16_t agent = 0xFFFF;
  if (q.data && q.length == 2) std::memcpy(&agent, q.data, 2);
  if (q.length != 2) {
    LWM2M_ERROR("Payload size mismatch: expected %d - got %d", 2, (int)q.length);
    r->result = kRefused;
  } else if (agent != q.agent) {
    LWM2M_ERROR("Agent mismatch: expected %u - got %u", (unsigned)q.agent, (unsigned)agent);
    r->result = kRefused;
  } else if (ostrel_lwm2m_create_instance(client_of(sm), q.object, q.instance) != 0) {
    LWM2M_ERROR("New Instance failed");
    r->result = kRefused;
  }
  answer(q.handle, YMRA_LWM2M_NEW_INST_RES, r);
}

void on_get_type(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_GET_TYPE_RES_T>(sm, GET_TYPE);
  if (!r) return;
  path_part(r->path, q, kOk);
  ostrel_lwm2m_res_type_worker(sm, &q, r, 0);
  answer(q.handle, YMRA_LWM2M_GET_TYPE_RES, r);
}

void on_exist(LwM2MStateMachine *sm, Lwm2mResourcePayload &q) {
  auto *r = record_of<YMRA_LWM2M_EXIST_RES_T>(sm, EXIST);
  if (!r) return;
  uint8_t rc = kOk;
  r->agent = static_cast<uint16_t>(sm->agentId);
  if (q.levels >= 5 || (q.object < 7 && q.levels != 0)) {
    LWM2M_ERROR("Invalid uri");
    rc = kInvalid;
  } else if (q.levels == 0) {
    r->exists = 1;
  } else {
    const int32_t ids[4] = {q.object, q.levels >= 2 ? q.instance : -1, q.levels >= 3 ? q.resource : -1,
                            q.levels >= 4 ? q.resourceInstance : -1};
    if (Lwm2mCore_EntityExists(context_of(sm), ids[0], ids[1], ids[2], ids[3])) r->exists = 1;
    else rc = kNotFound;
  }
  r->path.result = rc;
  r->path.levels = q.levels;
  r->path.object = q.object;
  r->path.instance = q.instance;
  r->path.resource = q.resource;
  r->path.resourceInstance = q.resourceInstance;
  answer(q.handle, YMRA_LWM2M_EXIST_RES, r);
}

void on_nfyack(LwM2MStateMachine *sm, uint32_t id, void *payload) {
  auto *r = record_of<YMRA_LWM2M_NFYACK_RES_T>(sm, id);
  if (!r) return;
  auto code = [](int32_t rc) { return rc == 0 ? kOk : rc == -2 ? kInvalid : kFailed; };
  ymra_lwm2m_handle *h = *static_cast<ymra_lwm2m_handle **>(payload);
  uint32_t event = YMRA_LWM2M_NFYACK_STATUS_RES;
  if (id == NFYACK_STATUS) {
    auto *p = static_cast<Lwm2mNfyackStatusPayload *>(payload);
    uint8_t value = p->value;
    r->result = code(ostrel_lwm2m_obj_if_nfyack_status(p->agent, p->set, &value));
    r->agent = static_cast<uint16_t>(p->agent);
    r->status = value;
  } else if (id == NFYACK_URI) {
    auto *p = static_cast<Lwm2mNfyackUriPayload *>(payload);
    const LwM2MUri uri = {p->object, p->instance, p->resource, 0};
    r->result = code(ostrel_lwm2m_obj_if_nfyack_uri(p->agent, p->selector, &uri));
    r->agent = static_cast<uint16_t>(p->agent);
    event = YMRA_LWM2M_NFYACK_URI_RES;
  } else {
    auto *p = static_cast<Lwm2mBufferPayload *>(payload);
    event = YMRA_LWM2M_NFYACK_LIST_RES;
    r->result = kFailed;
    r->agent = static_cast<uint16_t>(p->agent);
    if (!p->buffer || p->capacity == 0) {
      LWM2M_ERROR("Invalid argument(s): List %p, Items %hu", p->buffer, p->capacity);
      r->result = kInvalid;
    } else if (auto *scratch = static_cast<uint8_t *>(ymra_os_calloc(uint32_t(p->capacity) * 8)); !scratch) {
      LWM2M_ERROR("Not enough heap space");
      r->result = kRefused;
    } else {
      uint32_t count = p->capacity;
      const int32_t rc = ostrel_lwm2m_obj_if_nfyack_list(p->agent, scratch, &count);
      if (rc == -2) {
        r->result = kInvalid;
      } else if (rc == 0 && count > p->capacity) {
        LWM2M_ERROR("Data mismatch: written %hu items on a list of %hu", (unsigned short)count, p->capacity);
      } else if (rc == 0) {
        auto *list = static_cast<YMRA_LWM2M_RES_PATH *>(p->buffer);
        for (uint32_t i = 0; i < count; i++) {
          list[i].levels = 3;
          std::memcpy(&list[i].object, scratch + 8 * i, 2);
          std::memcpy(&list[i].instance, scratch + 8 * i + 2, 2);
          std::memcpy(&list[i].resource, scratch + 8 * i + 4, 2);
        }
        r->result = kOk;
        r->list = reinterpret_cast<uintptr_t>(p->buffer);
        r->entries = static_cast<uint8_t>(count);
      }
      ymra_os_free(scratch);
    }
  }
  answer(h, event, r);
}

void on_injkeys(LwM2MStateMachine *sm, Lwm2mInjkeysPayload *p) {
  auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, INJKEYS_REQ);
  if (!r) return;
  uint8_t rc = kOk;
  const YMRA_LWM2M_KEYS_T *k = p->keys;
  auto len = [](const char *t) { return uint32_t(strnlen(t, YMRA_LWM2M_KEY_FIELD)); };
  switch (p->action) {
    case 0: {
      const uint32_t ep = k ? len(k->endpointName) : 0, pub = k ? len(k->publicKey) : 0, psk = k ? len(k->psk) : 0;
      if ((ep == 0 && pub == 0 && psk == 0) || ((pub == 0) != (psk == 0))) {
        LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ wrong key(s) lenght(s)");
        rc = kInvalid;
        break;
      }
      if (ep > kKeyMax) {
        LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ bad endpoint_name lenght");
        rc = kInvalid;
        break;
      }
      if (ep) {
        LwM2MGenericData name{ep, reinterpret_cast<uint8_t *>(const_cast<char *>(k->endpointName))};
        if (ostrel_lwm2m_utils_injected_epn(p->agent, &name, 1) != 0) {
          LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ ostrel_lwm2m_utils_injected_epn failure");
          rc = kFailed;
          break;
        }
      }
      if (pub && psk) {
        if (pub > kKeyMax || psk > kKeyMax) {
          LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ bad key(s) lenght(s)");
          rc = kInvalid;
          break;
        }
        LwM2MGenericData identity{pub, reinterpret_cast<uint8_t *>(const_cast<char *>(k->publicKey))};
        LwM2MGenericData key{psk, reinterpret_cast<uint8_t *>(const_cast<char *>(k->psk))};
        if (ostrel_lwm2m_utils_injected_sec_keys(p->agent, &identity, &key, 1) != 0) {
          LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ ostrel_lwm2m_utils_injected_sec_keys failure");
          rc = kFailed;
        }
      }
      break;
    }
    case 1:
    case 2:
    case 3: {
      LwM2MGenericData none{}, none2{};
      if ((p->action & 1) && ostrel_lwm2m_utils_injected_epn(p->agent, &none, 1) != 0) {
        LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ ep_name delete failure");
        rc = kFailed;
      }
      if ((p->action & 2) && ostrel_lwm2m_utils_injected_sec_keys(p->agent, &none, &none2, 1) != 0) {
        LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ publicKey and psk delete failure");
        rc = kFailed;
      }
      break;
    }
    default:
      LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ invalid action %hu", (unsigned short)p->action);
      rc = kInvalid;
      break;
  }
  if (rc == kOk) {
    // The client bootstraps again with the new credentials: its persisted
    // trees go (the configuration folder with the keys stays).
    const char *code = ostrel_lwm2m_get_carrier_name(p->agent);
    char dir[64];
    if (!code || std::snprintf(dir, sizeof dir, "%s/%s/", LWM2M_ROOT_DIR, code) >= int(sizeof dir)) {
      LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ error allocating path string");
      rc = kFailed;
    } else if (ostrel_lwm2m_utils_clean_persistency(dir, 1) != 0) {
      LWM2M_ERROR("OSTREL_YMRA_TO_CL_INJKEYS_REQ error removing persistence folders");
      rc = kFailed;
    }
  }
  r->result = rc;
  answer(p->handle, YMRA_LWM2M_INJKEYS_RES, r);
}

void on_list(LwM2MStateMachine *sm, uint32_t id, Lwm2mBufferPayload *p) {
  Lwm2mContext *c = context_of(sm);
  if (id == GET_LIST_NUM) {
    auto *r = record_of<YMRA_LWM2M_COUNT_RES_T>(sm, id);
    if (!r) return;
    int32_t count = 0;
    bool truncated = false;
    auto *pairs = static_cast<Lwm2mObjectInstancePair *>(ymra_os_calloc(kListCountMax * sizeof(Lwm2mObjectInstancePair)));
    if (!c || !pairs ||
        Lwm2mCore_GetObjectInstancePairs(c, pairs, kListCountMax, &count, &truncated) != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERROR("Error retrieving the entries number");
      r->result = kFailed;
    }
    ymra_os_free(pairs);
    r->count = static_cast<uint16_t>(count);
    answer(p->handle, YMRA_LWM2M_GET_LIST_NUM_RES, r);
    return;
  }
  auto *r = record_of<YMRA_LWM2M_LIST_RES_T>(sm, id);
  if (!r) return;
  r->result = kFailed;
  if (!p->buffer || p->capacity == 0) {
    LWM2M_ERROR("Invalid data: list %p size %u", p->buffer, (unsigned)p->capacity);
  } else {
    auto *pairs = static_cast<Lwm2mObjectInstancePair *>(ymra_os_calloc(uint32_t(p->capacity) * sizeof(Lwm2mObjectInstancePair)));
    int32_t count = 0;
    bool truncated = false;
    const int32_t rc =
        pairs && c ? Lwm2mCore_GetObjectInstancePairs(c, pairs, p->capacity, &count, &truncated) : LWM2M_RESULT_INTERNAL;
    if (rc != LWM2M_RESULT_SUCCESS) {
      LWM2M_ERROR("Get entire list failed. Error %d", (int)rc);
    } else {
      auto *out = static_cast<YMRA_LWM2M_LIST_ENTRY *>(p->buffer);
      for (int32_t i = 0; i < count && i < p->capacity; i++) out[i] = {pairs[i].objectId, pairs[i].instanceId};
      r->result = kOk;
      r->list = reinterpret_cast<uintptr_t>(p->buffer);
      r->capacity = p->capacity;
      r->entries = static_cast<uint16_t>(count);
      r->more = truncated ? 1 : 0;
    }
    ymra_os_free(pairs);
  }
  answer(p->handle, YMRA_LWM2M_LIST_RES, r);
}

void on_cipher(LwM2MStateMachine *sm, uint32_t id, void *payload) {
  auto *r = record_of<YMRA_LWM2M_CFG_ENTRY_RES_T>(sm, id);
  if (!r) return;
  ymra_lwm2m_handle *h = *static_cast<ymra_lwm2m_handle **>(payload);
  if (id == CIPHER_CFG_REQ) {
    auto *p = static_cast<Lwm2mModePayload *>(payload);
    r->mode = uint32_t(p->mode);
    if (p->mode < 0 || p->mode >= 2) {
      LWM2M_ERROR("Invalid cipher mode");
      r->result = kFailed;
    } else if (KiriStaticClient_SetCipherRestriction(uint8_t(p->mode)) != 0) {
      r->result = kFailed;
    } else {
      const uint32_t request[2] = {sm->agentId, uint32_t(p->mode)};
      if (ostrel_lwm2m_cipher_mode_store(request) != 0) LWM2M_ERROR("Error while saving cipher persistence data");
    }
    answer(h, YMRA_LWM2M_CIPHER_CFG_RES, r);
    return;
  }
  ostrel_lwm2m_sm_cipher_cfg_read(static_cast<Lwm2mBufferPayload *>(payload), r);
  answer(h, YMRA_LWM2M_CIPHER_CFG_READ_RES, r);
}

void on_fota(LwM2MStateMachine *sm, uint32_t id, void *payload) {
  auto *r = record_of<YMRA_LWM2M_CFG_ENTRY_RES_T>(sm, id);
  if (!r) return;
  ymra_lwm2m_handle *h = *static_cast<ymra_lwm2m_handle **>(payload);
  r->result = kFailed;
  uint32_t event = YMRA_LWM2M_FOTA_CFG_RES;
  if (id == FOTA_CFG_REQ) {
    auto *p = static_cast<Lwm2mModePayload *>(payload);
    r->mode = uint32_t(p->mode);
    r->option = uint32_t(p->option);
    const uint32_t record[3] = {sm->agentId, uint32_t(p->mode), uint32_t(p->option)};
    if (p->mode >= 0 && p->mode < 5 && p->option >= 0 && p->option < 2 && ostrel_lwm2m_fota_store_config(record) == 0)
      r->result = kOk;
    else
      LWM2M_ERROR("Invalid fota mode");
  } else if (id == FOTA_CFG_READ_REQ) {
    event = YMRA_LWM2M_FOTA_CFG_READ_RES;
    ostrel_lwm2m_sm_fota_cfg_read(static_cast<Lwm2mBufferPayload *>(payload), r);
  } else if (id == FOTA_ACK_REQ) {
    event = YMRA_LWM2M_FOTA_ACK_RES;
    if (static_cast<Lwm2mModePayload *>(payload)->mode != 1 || ostrel_lwm2m_fota_ack() == 0) r->result = kOk;
  } else {
    event = YMRA_LWM2M_FOTA_STATUS_RES;
    auto *p = static_cast<Lwm2mBufferPayload *>(payload);
    if (ostrel_lwm2m_sm_fota_status(p) == 0) r->result = kOk;
    r->array = reinterpret_cast<uintptr_t>(p->buffer);
  }
  ostrel_lwm2m_api_send_event(h, event, r,
                              event == YMRA_LWM2M_FOTA_ACK_RES ? uint32_t(sizeof(YMRA_LWM2M_RESULT_T)) : uint32_t(sizeof *r));
}

void on_odis(LwM2MStateMachine *sm, Lwm2mOdisPayload *p) {
  auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, ODIS_REQ);
  if (!r) return;
  bool ok = p->instance <= 1;
  for (char *t : p->items) ok = ok && t && strnlen(t, kKeyMax + 1) <= kKeyMax;
  if (!ok) {
    LWM2M_ERROR("Invalid Odis parameter(s)");
    r->result = kInvalid;
  } else {
    LWM2M_INFO("writing %d bytes", (int)std::strlen(p->items[0]));
    int32_t rc[4] = {};
    for (int i = 0; i < 4; i++)
      rc[i] = Lwm2mCore_WriteResourceValue(context_of(sm), 16, p->instance, 0, i,
                                           reinterpret_cast<const uint8_t *>(p->items[i]),
                                           int32_t(std::strlen(p->items[i])));
    if (rc[0] || rc[1] || rc[2] || rc[3]) {
      LWM2M_ERROR("Failed writing Odis parameter(s). RES %d %d %d %d", (int)rc[0], (int)rc[1], (int)rc[2], (int)rc[3]);
      r->result = kFailed;
    }
  }
  answer(p->handle, YMRA_LWM2M_ODIS_RES, r);
}

void on_cust(LwM2MStateMachine *sm, Lwm2mRecordPayload *p) {
  auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, CUST);
  if (!r) return;
  r->result = ostrel_lwm2m_sm_cust(static_cast<const Lwm2mCustRecord *>(p->record)) == 0 ? kOk : kFailed;
  answer(p->handle, YMRA_LWM2M_CUST_RES, r);
}

void on_cfg(LwM2MStateMachine *sm, Lwm2mRecordPayload *p) {
  auto *r = record_of<YMRA_LWM2M_CFG_RES_T>(sm, CFG);
  if (!r) return;
  const auto *q = static_cast<const YMRA_LWM2M_CFG_PARAMS *>(p->record);
  r->result = kFailed;
  if (!q) {
    LWM2M_ERROR("Invalid value");
  } else if (q->agent >= 4) {
    LWM2M_ERROR("Failed converting agent %d to task id. RES %d", (int)q->agent, -2);
  } else if (q->param <= 9 && (q->param < 6 || q->param > 8 || q->agent == 0)) {
    // Parameters 0 to 5 and 9: the carrier configuration; 6 to 8: the
    // three services of the maker's agent.
    r->agent = q->agent;
    r->param = q->param;
    const bool service = q->param >= 6 && q->param <= 8;
    KiriStaticClient *c = client_of(sm);
    uint32_t v = 0;
    if (q->action == 0) {
      if ((service ? KiriStaticClient_SetService(c, q->param - 6, q->value ? 1 : 0)
                   : ostrel_lwm2m_cc_set_param(q->agent, q->param, q->value)) == 0)
        r->result = kOk;
      else
        LWM2M_ERROR("Failed setting parameter");
    } else if (q->action != 1) {
      LWM2M_ERROR("Invalid actionId value %u", (unsigned)q->action);
    } else if ((service ? KiriStaticClient_ServiceStatus(c, q->param - 6, &v)
                        : ostrel_lwm2m_cc_get_param(q->agent, q->param, &v)) == 0) {
      r->result = kOk;
      r->read = 1;
      r->value = v;
    } else {
      LWM2M_ERROR("Failed retrieving parameter");
    }
  } else if (q->param >= 6 && q->param <= 8) {
    r->agent = q->agent;
    r->param = q->param;
    LWM2M_ERROR("Command not supported for agent %d", (int)q->agent);
  } else {
    LWM2M_ERROR("Unrecognized paramID");
  }
  answer(p->handle, YMRA_LWM2M_CFG_RES, r);
}

uint32_t reg_state(int32_t state) {
  switch (state) {
    case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 13: return 2;
    case 12: return 1;
    default: return 0;
  }
}

void on_reg(LwM2MStateMachine *sm, uint32_t id, Lwm2mRecordPayload *p) {
  Lwm2mContext *c = context_of(sm);
  if (id == GET_REG) {
    auto *r = record_of<YMRA_LWM2M_COUNT_RES_T>(sm, id);
    if (!r) return;
    const int32_t n = c ? Lwm2mCore_CountServers(c) : -1;
    r->result = n >= 0 && n < 65535 ? kOk : kFailed;
    r->count = static_cast<uint16_t>(n < 0 ? 0 : n);
    answer(p->handle, YMRA_LWM2M_GET_REG_RES, r);
    return;
  }
  auto *r = record_of<YMRA_LWM2M_REG_RES_T>(sm, id);
  if (!r) return;
  r->status = 1;
  r->reason = 5;
  const auto *q = static_cast<const Lwm2mRegRecord *>(p->record);
  if (sm->agentId == 0 && (!ostrel_lwm2m_sm_is_enabled() || ostrel_lwm2m_sm_is_disabling())) {
    r->reason = 4;
  } else if (q && c && q->action <= 2) {
    Lwm2mServerInfo *s = q->hasServer ? Lwm2mServer_LookupInfo(c, q->shortServerId) : nullptr;
    if (!q->hasServer) {
      LWM2M_ERROR("Invalid server id paramter");
    } else if (!s) {
      r->reason = 3;
    } else {
      const int32_t st = s->state;
      auto in = [st](std::initializer_list<int32_t> l) {
        for (int32_t v : l)
          if (v == st) return true;
        return false;
      };
      if (q->action == 0) {
        if (in({3, 4, 6, 7, 9})) s->state = Lwm2mRegistrationState_Deregister, r->reason = 0;
        else r->reason = 2;
      } else if (q->action == 1) {
        if (in({0, 1, 6, 7, 9, 14})) s->state = Lwm2mRegistrationState_Register, r->reason = 0;
        else r->reason = 1;
      } else {
        if (in({3, 8, 13}) && Lwm2mCore_StoreServerChange(c, q->shortServerId, 0) == 0) r->reason = 0;
        else r->reason = 2;
      }
    }
  } else if (q && c && q->action == 3) {
    auto *out = static_cast<YMRA_LWM2M_REG_ENTRY *>(p->buffer);
    Lwm2mList *list = Lwm2mCore_GetServerList(c);
    uint16_t n = 0, servers = 0;
    for (Lwm2mList *e = list ? list->next : nullptr; e && e != list; e = e->next) {
      auto *s = reinterpret_cast<Lwm2mServerInfo *>(e);
      if (s->shortServerId == 65535) continue;
      servers++;
      if (q->hasServer && s->shortServerId != q->shortServerId) continue;
      if (!out || n >= p->capacity) continue;
      YMRA_LWM2M_REG_ENTRY &en = out[n++];
      en = {};
      en.shortServerId = static_cast<uint16_t>(s->shortServerId);
      en.state = reg_state(s->state);
      if (s->state != 0) {
        en.registered = s->lastRegistered / 1000;
        en.lastActivity = s->lastActivity / 1000;
        const uint64_t interval = g_times.update_interval ? g_times.update_interval(s->lifetime, sm->agentId) : 0;
        if (s->lifetime < 0) LWM2M_ERROR("Invalid server lifetime value");
        else if (interval == 0) LWM2M_ERROR("Invalid registration interval value");
        else en.nextUpdate = (s->lastRegistered + interval) / 1000;
      }
    }
    if (!list) {
      LWM2M_ERROR("NULL server list");
    } else if (!q->hasServer && (n != p->capacity || servers != p->capacity)) {
      LWM2M_ERROR("Size mismatch: expected %d servers - got %d", (int)p->capacity, (int)servers);
    } else if (n == 0) {
      r->reason = 3;
    } else {
      r->reason = 0;
      r->entries = reinterpret_cast<uintptr_t>(p->buffer);
      r->count = n;
    }
  }
  if (r->reason == 0) r->status = 0;
  answer(p->handle, YMRA_LWM2M_REG_RES, r);
}

void on_stat(LwM2MStateMachine *sm, Lwm2mHandleWord *p) {
  auto *r = record_of<YMRA_LWM2M_GET_STAT_RES_T>(sm, GET_STAT_REQ);
  if (!r) return;
  uint8_t n = 0;
  if (p->word == 0 && ostrel_lwm2m_sm_get_server_count(sm, &n) == 0 && n <= 1) {
    r->result = kOk;
    r->state = sm->state;
    r->serverStatus = sm->serverStatus;
    uint64_t ms = 0;
    if (!g_times.remaining || g_times.remaining(context_of(sm), &ms) != 0) ms = 0;
    r->updateInS = static_cast<uint32_t>(ms / 1000);
    r->updateInMs = static_cast<uint32_t>(ms);
  }
  answer(p->handle, YMRA_LWM2M_GET_STAT_RES, r);
}

// The object text in LWM2M JSON when the client's codecs have it; until
// then the TLV encoding as hexadecimal text (what objset takes back).
int32_t objget_text(Lwm2mContext *c, const YMRA_LWM2M_OBJGET_PARAMS *q, char *buffer, uint32_t size,
                    uint16_t *code) {
  *code = 500;
  if (!c || !q || !buffer || size == 0 || q->levels < 1 || q->levels > 3) return -2;
  if (ostrel_lwm2m_res_is_protected(q->object)) {
    *code = 401;
    return -1;
  }
  const int32_t ids[3] = {q->object, q->levels >= 2 ? int32_t(q->instance) : -1, q->levels >= 3 ? int32_t(q->resource) : -1};
  Lwm2mTreeNode *tree = nullptr;
  if (Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, c, 0, ids, q->levels) != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(tree);
    *code = 404;
    return -1;
  }
  auto *raw = static_cast<uint8_t *>(ymra_os_calloc(size));
  uint16_t used = 0;
  Lwm2mSerdesContext *serdes = nullptr;
  SerdesContext_New(&serdes);
  const int32_t n = raw ? Lwm2mCore_SerialiseWithFallback(c, tree, LWM2M_CT_JSON, ids, q->levels, &used, raw,
                                                          int32_t(size), serdes)
                        : -1;
  if (serdes) SerdesContext_Free(serdes);
  Lwm2mTreeNode_Delete(tree);
  int32_t rc = -1;
  if (n >= 0 && used == LWM2M_CT_JSON && uint32_t(n) < size) {
    std::memcpy(buffer, raw, uint32_t(n));
    buffer[n] = 0;
    rc = n;
  } else if (n >= 0 && uint32_t(n) * 2 < size && uint32_t(n) <= kObjgetHexMax) {
    ostrel_lwm2m_utils_bytes_to_hexstr(buffer, raw, uint32_t(n));
    buffer[2 * n] = 0;
    rc = 2 * n;
  } else {
    LWM2M_ERROR("Serialization failed");
  }
  ymra_os_free(raw);
  if (rc >= 0) *code = 200;
  else LWM2M_ERROR("Failed to retrieve object content. Res %d", (int)rc);
  return rc;
}

int32_t hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The content of an object instance from LWM2M JSON (or the hexadecimal
// TLV that objget gives until JSON is there): the core's code.
uint16_t objset_text(Lwm2mContext *c, const Lwm2mObjsetRecord *q) {
  if (!c || !q || !q->text) return 400;
  if (ostrel_lwm2m_res_is_protected(q->object)) return 401;
  if (Lwm2mCore_GetBootstrapState(c) != LWM2M_BS_BOOTSTRAPPED) {
    LWM2M_ERROR("Operation not allowed before bootstrap is complete");
    return 500;
  }
  if (!Lwm2mCore_EntityExists(c, q->object, q->instance, -1, -1)) {
    LWM2M_INFO("OBJECT INSTANCE NOT FOUND");
    return 400;
  }
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(q->text);
  int32_t length = int32_t(q->length);
  int32_t format = LWM2M_CT_JSON;
  uint8_t *bytes = nullptr;
  if (q->length && q->text[0] != '{' && q->length % 2 == 0) {
    bytes = static_cast<uint8_t *>(ymra_os_calloc(q->length / 2 + 1));
    if (!bytes) return 500;
    for (uint32_t i = 0; i < q->length / 2; i++) {
      const int32_t hi = hex_value(q->text[2 * i]), lo = hex_value(q->text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        ymra_os_free(bytes);
        LWM2M_INFO("JSON DESERIALIZATION FAILED");
        return 400;
      }
      bytes[i] = uint8_t(hi << 4 | lo);
    }
    payload = bytes;
    length = int32_t(q->length / 2);
    format = LWM2M_CT_TLV;
  }
  const int32_t ids[2] = {q->object, q->instance};
  Lwm2mTreeNode *tree = nullptr;
  uint16_t code = 400;
  if (Lwm2mCore_Deserialise(payload, format, c, ids, 2, length, &tree) < 0 || !tree) {
    LWM2M_INFO("JSON DESERIALIZATION FAILED");
  } else {
    int32_t id = q->instance;
    const int32_t w = Lwm2mCore_WriteObjectInstance(c, tree, q->object, false, false, false, &id, true, nullptr);
    code = w == LWM2M_RESULT_CHANGED ? 204 : static_cast<uint16_t>(w);
    if (code != 204) LWM2M_ERROR("%s failed with code %d", "Lwm2mCore_atObjSet", (int)code);
  }
  Lwm2mTreeNode_Delete(tree);
  ymra_os_free(bytes);
  return code;
}

void on_obj(LwM2MStateMachine *sm, uint32_t id, Lwm2mRecordPayload *p) {
  if (id == OBJSET) {
    auto *r = record_of<YMRA_LWM2M_RESULT_T>(sm, id);
    if (!r) return;
    const uint16_t code = objset_text(context_of(sm), static_cast<const Lwm2mObjsetRecord *>(p->record));
    if (code != 204) {
      LWM2M_ERROR("Response code: %d", (int)code);
      r->result = kFailed;
    }
    answer(p->handle, YMRA_LWM2M_OBJSET_RES, r);
    return;
  }
  auto *r = record_of<YMRA_LWM2M_OBJGET_RES_T>(sm, id);
  if (!r) return;
  uint16_t code = 0;
  const int32_t n = objget_text(context_of(sm), static_cast<const YMRA_LWM2M_OBJGET_PARAMS *>(p->record),
                                static_cast<char *>(p->buffer), p->capacity, &code);
  if (n < 0) {
    LWM2M_ERROR("Response code: %d", (int)code);
    r->status = 1;
  } else {
    r->buffer = reinterpret_cast<uintptr_t>(p->buffer);
    r->length = uint32_t(n) + 1;
  }
  answer(p->handle, YMRA_LWM2M_OBJGET_RES, r);
}

// The configuration reads of the firmware update and the cipher: one
// entry per agent that has a client and whose configuration reads, at
// most as many as the caller's array holds.
template <class Entry, class Fill>
int32_t cfg_read(const Lwm2mBufferPayload *p, YMRA_LWM2M_CFG_ENTRY_RES_T *r, const char *bad, const char *none,
                 Fill fill) {
  if (!p || !r) return -2;
  r->result = kFailed;
  if (!p->buffer || p->capacity == 0) {
    LWM2M_ERROR("%s", bad);
    return -2;
  }
  auto *out = static_cast<Entry *>(p->buffer);
  uint16_t n = 0;
  for (uint32_t agent = 0; agent < 5 && n < p->capacity; agent++)
    if (ostrel_lwm2m_get_client_of_agent(agent) && fill(agent, out[n])) n++;
  if (!n) {
    LWM2M_ERROR("%s", none);
    return -1;
  }
  r->result = kOk;
  r->array = reinterpret_cast<uintptr_t>(p->buffer);
  r->entries = n;
  return 0;
}

}  // namespace

// The DTLS seam's cipher lists, in the CoAP layer that the image links
// with the agents (a weak reference: the agent's library does not depend
// on that layer).
extern "C" int32_t KiriStaticClient_SetCiphers(uint8_t extended) __attribute__((weak));

extern "C" {

int32_t KiriStaticClient_SetCipherRestriction(uint8_t on) {
  if (on > 1 || !KiriStaticClient_SetCiphers) {
    LWM2M_ERROR("Error in setting the Ciphers");
    return -1;
  }
  return KiriStaticClient_SetCiphers(on);
}

// ---- the configuration reads of the firmware update and the cipher -----------------------------

int32_t ostrel_lwm2m_sm_cipher_cfg_read(const Lwm2mBufferPayload *request, YMRA_LWM2M_CFG_ENTRY_RES_T *answer) {
  return cfg_read<YMRA_LWM2M_CIPHER_CFG_ENTRY>(request, answer, "Invalid data", "failed to retrive cipher cfg. RES -1",
                                               [](uint32_t agent, YMRA_LWM2M_CIPHER_CFG_ENTRY &e) {
                                                 uint32_t mode = 0;
                                                 if (ostrel_lwm2m_cipher_mode_get(agent, &mode) != 0) return false;
                                                 e = {static_cast<uint16_t>(agent), mode};
                                                 return true;
                                               });
}

int32_t ostrel_lwm2m_sm_fota_cfg_read(const Lwm2mBufferPayload *request, YMRA_LWM2M_CFG_ENTRY_RES_T *answer) {
  return cfg_read<YMRA_LWM2M_FOTA_CFG_ENTRY>(request, answer, "Bad arguments", "Failed retrieving fota cfg data",
                                             [](uint32_t agent, YMRA_LWM2M_FOTA_CFG_ENTRY &e) {
                                               uint32_t mode = 0, action = 0;
                                               if (ostrel_lwm2m_fota_get_config(agent, &mode, &action) != 0)
                                                 return false;
                                               e = {static_cast<uint16_t>(agent), mode, action};
                                               return true;
                                             });
}

// The status record: the update state, the seconds left of the
// acknowledgement window, the Firmware Update object's own status.
int32_t ostrel_lwm2m_sm_fota_status(const Lwm2mBufferPayload *request) {
  auto *out = request ? static_cast<uint32_t *>(request->buffer) : nullptr;
  uint32_t status = 0, ext = 0;
  uint64_t remaining = 0;
  int32_t rc = -1;
  if (out && (rc = ostrel_lwm2m_fota_get_status(&status, &remaining)) == 0 &&
      (rc = ostrel_lwm2m_fota_get_ext_status_current(&ext)) == 0) {
    out[0] = status;
    out[1] = uint32_t(remaining);
    out[2] = ext;
    return 0;
  }
  LWM2M_ERROR("Failed retrieving fota state");
  LWM2M_ERROR("Failed. Err code is %d", (int)rc);
  return out ? -1 : -2;
}

// ---- the workers of the resource requests ------------------------------------------------------
// Each does nothing unless *result is 0; it refuses with 4 in the states
// without a running client, else sets 0 or 1 from the resource access.

void ostrel_lwm2m_sm_read_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, uint8_t *result, uint16_t *type,
                                 uint32_t *length) {
  if (!sm || !q || !result || *result != kOk || !type || !length) return;
  if (worker_refused(sm)) {
    *result = kRefused;
    return;
  }
  const ostrel_lwm2m_res_path path = agent_path(sm, *q);
  const uint8_t *data = nullptr;
  int32_t n = 0;
  uint16_t t = 0;
  if (ostrel_lwm2m_obj_if_read(&path, &data, &n, &t) != 0) {
    *result = kFailed;
    return;
  }
  *type = t;
  // The caller's buffer takes the value whole, or nothing.
  if (!data || n < 0 || uint32_t(n) > q->length || !q->data) {
    *result = kInvalid;
    return;
  }
  std::memcpy(q->data, data, uint32_t(n));
  *length = uint32_t(n);
}

static void write_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, uint8_t *result, uint8_t create,
                         uint16_t *type) {
  if (!sm || !q || !result || *result != kOk) return;
  if (worker_refused(sm)) {
    *result = kRefused;
    return;
  }
  const ostrel_lwm2m_res_path path = agent_path(sm, *q);
  uint16_t t = 0;
  *result = ostrel_lwm2m_obj_if_write(&path, static_cast<const uint8_t *>(q->data), int32_t(q->length), create, &t) == 0
                ? kOk
                : kFailed;
  if (type && *result == kOk) *type = t;
}

void ostrel_lwm2m_sm_write_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, uint8_t *result, uint16_t *type) {
  write_worker(sm, q, result, 0, type);
}

void ostrel_lwm2m_sm_create_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, uint8_t *result) {
  write_worker(sm, q, result, 1, nullptr);
}

void ostrel_lwm2m_sm_exec_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, uint8_t *result) {
  if (!sm || !q || !result || *result != kOk) return;
  if (worker_refused(sm)) {
    *result = kRefused;
    return;
  }
  const ostrel_lwm2m_res_path path = agent_path(sm, *q);
  *result = ostrel_lwm2m_obj_if_exec(&path) == 0 ? kOk : kFailed;
}

void ostrel_lwm2m_res_type_worker(LwM2MStateMachine *sm, Lwm2mResourcePayload *q, YMRA_LWM2M_GET_TYPE_RES_T *answer,
                                  uint32_t reserved) {
  if (!sm || !q || !answer || reserved) return;
  if (worker_refused(sm)) {
    answer->path.result = kRefused;
    return;
  }
  setTaskAgentId(0, int32_t(sm->agentId));
  const uint16_t type = KiriStaticClient_GetResourceType(client_of(sm), q->object, q->instance, q->resource);
  answer->path.result = type == 0 ? kFailed : kOk;
  answer->type = static_cast<uint8_t>(type);
  if (q->data && q->length >= 2) std::memcpy(q->data, &type, 2);
}

void ostrel_lwm2m_sm_set_update_times(const Lwm2mUpdateTimes *times) { g_times = times ? *times : Lwm2mUpdateTimes{}; }

void ostrel_lwm2m_sm_manage_response(LwM2MStateMachine *sm, uint32_t id, int32_t result, void *payload) {
  if (!sm || !payload) {
    LWM2M_ERROR("Manage response failed: ReqPtr %p - ctx %p", payload, static_cast<void *>(sm));
    return;
  }
  auto *res = static_cast<Lwm2mResourcePayload *>(payload);
  auto *word = static_cast<Lwm2mHandleWord *>(payload);
  switch (id) {
    case ENABLE_REQ:
    case ENABLE_READ_REQ: on_enable(sm, id, result, static_cast<Lwm2mEnablePayload *>(payload)); break;
    case DISABLE_REQ:
    case ACK_REQ: {
      auto *r = record_of<YMRA_LWM2M_STATE_RES_T>(sm, id);
      if (!r) break;
      if (id == DISABLE_REQ && result == 0 && ostrel_lwm2m_utils_files_exists("lwm2m_enabled") == 0)
        ostrel_lwm2m_utils_files_remove("lwm2m_enabled");
      r->result = static_cast<uint8_t>(result);
      r->state = sm->state;
      answer(id == DISABLE_REQ ? nullptr : word->handle, id == DISABLE_REQ ? YMRA_LWM2M_DISABLE_RES : YMRA_LWM2M_ACK_RES,
             r);
      break;
    }
    case GET_STAT_REQ: on_stat(sm, word); break;
    case NFYACK_STATUS:
    case NFYACK_URI:
    case NFYACK_LIST: on_nfyack(sm, id, payload); break;
    case FOTA_CFG_REQ:
    case FOTA_CFG_READ_REQ:
    case FOTA_ACK_REQ:
    case FOTA_STATUS_REQ: on_fota(sm, id, payload); break;
    case INJKEYS_REQ: on_injkeys(sm, static_cast<Lwm2mInjkeysPayload *>(payload)); break;
    case ODIS_REQ: on_odis(sm, static_cast<Lwm2mOdisPayload *>(payload)); break;
    case GET_LIST_NUM:
    case LIST: on_list(sm, id, static_cast<Lwm2mBufferPayload *>(payload)); break;
    case CIPHER_CFG_REQ:
    case CIPHER_CFG_READ_REQ: on_cipher(sm, id, payload); break;
    case READ_REQ: on_read(sm, *res, result); break;
    case WRITE_REQ: on_write(sm, *res, result); break;
    case EXEC_REQ: on_exec(sm, *res, result); break;
    case STS_REQ: on_sts(sm, *res); break;
    case SET_REQ: on_set(sm, *res); break;
    case GET_REQ: on_get(sm, *res); break;
    case MON_REQ: on_mon(sm, *res); break;
    case NEW_INST_REQ: on_new_inst(sm, *res); break;
    case GET_TYPE: on_get_type(sm, *res); break;
    case EXIST: on_exist(sm, *res); break;
    case CUST: on_cust(sm, static_cast<Lwm2mRecordPayload *>(payload)); break;
    case CFG: on_cfg(sm, static_cast<Lwm2mRecordPayload *>(payload)); break;
    case GET_REG:
    case REG: on_reg(sm, id, static_cast<Lwm2mRecordPayload *>(payload)); break;
    case OBJSET:
    case OBJGET: on_obj(sm, id, static_cast<Lwm2mRecordPayload *>(payload)); break;
    default: LWM2M_ERROR("Request ID %d failed. HEAP ERR", (int)id); break;
  }
}

void ostrel_lwm2m_api_release_parts(uint32_t id, void *payload) {
  if (!payload) return;
  switch (id) {
    case WRITE_REQ:
    case STS_REQ:
    case SET_REQ:
    case MON_REQ:
    case NEW_INST_REQ: {
      auto *p = static_cast<Lwm2mResourcePayload *>(payload);
      ymra_os_free(p->data);
      p->data = nullptr;
      break;
    }
    case INJKEYS_REQ: {
      auto *p = static_cast<Lwm2mInjkeysPayload *>(payload);
      if (p->keys) {
        ostrel_lwm2m_utils_wipe(p->keys, sizeof *p->keys);
        ymra_os_free(p->keys);
        p->keys = nullptr;
      }
      break;
    }
    case CUST: {
      auto *p = static_cast<Lwm2mRecordPayload *>(payload);
      if (auto *r = static_cast<Lwm2mCustRecord *>(p->record)) ymra_os_free(r->data);
      ymra_os_free(p->record);
      p->record = nullptr;
      break;
    }
    case OBJSET: {
      auto *p = static_cast<Lwm2mRecordPayload *>(payload);
      if (auto *r = static_cast<Lwm2mObjsetRecord *>(p->record)) ymra_os_free(r->text);
      ymra_os_free(p->record);
      p->record = nullptr;
      break;
    }
    case CFG:
    case REG:
    case OBJGET: {
      auto *p = static_cast<Lwm2mRecordPayload *>(payload);
      ymra_os_free(p->record);
      p->record = nullptr;
      break;
    }
    default: break;
  }
}

int32_t ostrel_lwm2m_sm_clean_agent(uint32_t agent) {
  if (agent >= 5) {
    LWM2M_ERROR("invalid agent specified");
    return -2;
  }
  setTaskAgentId(0, int32_t(agent));
  LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(agent);
  const char *code = ostrel_lwm2m_get_carrier_name(agent);
  if (!cfg || !cfg->client || !code) {
    LWM2M_ERROR("invalid end point handler");
    return -1;
  }
  char dir[64];
  std::snprintf(dir, sizeof dir, "%s/%s/", LWM2M_ROOT_DIR, code);
  if (ostrel_lwm2m_utils_files_exists(dir) != 0) {
    LWM2M_ERROR("Failed. File path not existent");
    return -1;
  }
  char path[96];
  for (const char *f : {"0_0_STS", "0_0_STS_NC"}) {
    std::snprintf(path, sizeof path, "%s%s", dir, f);
    if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_remove(path) != 0)
      LWM2M_ERROR("Failed removing persistency files");
  }
  if (ostrel_lwm2m_utils_clean_persistency(dir, 1) != 0) {
    LWM2M_ERROR("Error removing persistence folders");
  } else if (ostrel_lwm2m_whitelist_remove_custom_dir(agent) != 0) {
    LWM2M_ERROR("Clean of custom data failed");
  }
  if (ostrel_lwm2m_utils_fota_clear_sync(agent == 0 ? 0 : 1) != 0) LWM2M_ERROR("Failed removing FOTA files");
  return 0;
}

int32_t ostrel_lwm2m_sm_cust(const Lwm2mCustRecord *r) {
  if (!r) {
    LWM2M_ERROR("Failed to manage cust data. INVALID ARGS");
    return -2;
  }
  if (r->action == 0) {
    if (r->option != 2 || !r->data || r->length == 0) {
      LWM2M_ERROR("Invalid data type: %d", (int)r->option);
      return -1;
    }
    char code[8] = {};
    std::memcpy(code, r->data, r->length < sizeof code - 1 ? r->length : sizeof code - 1);
    if (ostrel_lwm2m_module_config_set(code, 0) != 0) {
      LWM2M_ERROR("Failed managing the CUST entry data");
      return -1;
    }
    return 0;
  }
  if (r->action == 1) {
    if (ostrel_lwm2m_module_config_set(nullptr, 1) != 0) {
      LWM2M_ERROR("Failed deleting the carrier customization file");
      return -1;
    }
    return 0;
  }
  LWM2M_ERROR("Invalid parameter identifier: (%d)", (int)r->action);
  return -1;
}

int32_t ostrel_lwm2m_create_instance(void *client, uint32_t object, uint32_t instance) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || !c->context) return -1;
  if (Lwm2mCore_CreateObjectInstance(c->context, int32_t(object), int32_t(instance)) < 0) return -1;
  Lwm2mCore_GetPort()->save_object_instance(c->context, int32_t(object), int32_t(instance));
  return 0;
}

}  // extern "C"
