// Object 33206 "Ostrel AT Command" (ostrel_at_command_object.h).
//
// The handler runs on the agent task, the interface's callback in the AT
// engine's context: both touch the instance record only under the registry
// mutex. Each agent task has one interface (task handle kind 8), made on
// its first command, whose callback finds the record through a link block
// (the handle's user data) that the send points at the running record.
#include "ostrel_at_command_object.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "ostrel_lwm2m_os.h"
#include "ostrel_object_changes.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_at_command_object";
constexpr uint16_t kObject = 33206;
enum : int32_t { kCommand = 0, kResponse = 1, kStatus = 2, kRun = 4 };
enum : uint32_t { kIdle = 0, kRunning = 1, kTimeout = 2 };
constexpr const char *kStatusNames[] = {"IDLE", "RUNNING", "TIMEOUT"};
uint32_t g_timeoutMs = OSTREL_ATCMD_TIMEOUT_MS;

struct AtCommandData {
  ObjectAnswer answer;
  uint16_t instanceId;
  uint32_t responseCount;
  uint8_t echoFilter;
  uint32_t status;
  LwM2MGenericData command;
  LwM2MGenericData responses[OSTREL_ATCMD_PIECES];
  void *client;
  uintptr_t task; /* the agent task that made the instance */
  uint8_t run;
  uint64_t startedMs; /* when the running command was sent */
};

// The callback's way to the record of the command it serves.
struct AtiLink {
  AtCommandData *record;
  uint8_t *chunk; /* OSTREL_ATCMD_CHUNK_BYTES */
};

constexpr ResourceRow kRows[] = {
    {0, "Command", KiriResourceType_String, 1, 1, LWM2M_OP_READ_WRITE, false},
    // All 24 pieces exist from the start (a piece beyond the answer reads
    // empty): the client core serves only resource instances it knows.
    {1, "Response", KiriResourceType_StringArray, OSTREL_ATCMD_PIECES, OSTREL_ATCMD_PIECES, LWM2M_OP_READ, false},
    {2, "Status", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {4, "Run", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
};

void init_data(AtCommandData *d, void *client) {
  d->client = client;
  d->task = ostrel_lwm2m_get_current_task();
  d->status = kIdle;
}

bool begins_with_at(const uint8_t *v, uint32_t n) {
  return n >= 2 && std::toupper(v[0]) == 'A' && std::toupper(v[1]) == 'T';
}

// One command per line: no ";" and no control character within the length.
bool single_command(const uint8_t *v, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (v[i] == ';' || v[i] < 0x20 || v[i] == 0x7F) return false;
  return true;
}

void ostrel_atcommand_reset_responses(AtCommandData &d) {
  for (LwM2MGenericData &r : d.responses) ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &r);
  d.responseCount = 0;
}

void release(void *client, uint32_t objectId, uint32_t instanceId) {
  LwM2MInstanceRecord *rec = ostrel_lwm2m_static_get_instance(client, objectId, instanceId, nullptr, 0);
  if (!rec || !rec->data) return;
  auto *d = static_cast<AtCommandData *>(rec->data);
  ostrel_atcommand_reset_responses(*d);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d->command);
  const uintptr_t *user = getTaskHandleUserData(0, LWM2M_H_ATI);
  if (auto *link = user ? reinterpret_cast<AtiLink *>(*user) : nullptr; link && link->record == d)
    link->record = nullptr;
}

// The agent task's interface and its link, made on first use.
ymra_ati_handle_t task_ati(AtiLink **link) {
  auto h = reinterpret_cast<ymra_ati_handle_t>(ostrel_lwm2m_get_task_data(0, LWM2M_H_ATI));
  uintptr_t *user = getTaskHandleUserData(0, LWM2M_H_ATI);
  if (h && user && *user) {
    *link = reinterpret_cast<AtiLink *>(*user);
    return h;
  }
  auto *l = static_cast<AtiLink *>(ymra_os_calloc(sizeof(AtiLink)));
  if (!l) return nullptr;
  if (ymra_ati_init(&h, YMRA_ATI_ANY, Ostrel_AtCommandObject_AtiCallback, l) != 1 || !h) {
    ymra_os_free(l);
    return nullptr;
  }
  setTaskLwm2mHandle(0, LWM2M_H_ATI, reinterpret_cast<uintptr_t>(h));
  setTaskHandleUserData(0, LWM2M_H_ATI, reinterpret_cast<uintptr_t>(l));
  *link = l;
  return h;
}

void changed(AtCommandData &d, int32_t resource) {
  Ostrel_MakerObjects_ResourceChanged(d.client, d.task, kObject, d.instanceId, uint16_t(resource));
}

uint64_t now_ms() {
  uint64_t ms = 0;
  ostrel_lwm2m_utils_os_get_ms_timestamp(&ms);
  return ms;
}

// A command that has not ended within the time-out (one waiting for input
// that never comes, say) no longer holds the object: TIMEOUT, and what it
// still answers is not kept.
void expire(AtCommandData &d) {
  if (d.status != kRunning || now_ms() - d.startedMs < g_timeoutMs) return;
  LWM2M_INFO("AT command still running after %u ms: TIMEOUT", unsigned(g_timeoutMs));
  d.status = kTimeout;
  d.run = 0;
  changed(d, kStatus);
}

// Appends a chunk of the answer to the pieces.
void store_answer(AtCommandData &d, const uint8_t *chunk, uint32_t n) {
  while (n > 0) {
    if (d.responseCount >= OSTREL_ATCMD_PIECES) {
      LWM2M_ERROR("Not enough instances to report the command response");
      return;
    }
    LwM2MGenericData &piece = d.responses[d.responseCount];
    const uint32_t room = OSTREL_ATCMD_PIECE_BYTES - piece.size;
    const uint32_t take = n < room ? n : room;
    if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &piece, chunk, take, 1) != 0) {
      LWM2M_ERROR("Failed to write data to resource instance %d", int(d.responseCount));
      return;
    }
    chunk += take;
    n -= take;
    if (piece.size >= OSTREL_ATCMD_PIECE_BYTES) d.responseCount++;
  }
}

}  // namespace

extern "C" {

void Ostrel_AtCommandObject_SetTimeout(uint32_t ms) { g_timeoutMs = ms ? ms : OSTREL_ATCMD_TIMEOUT_MS; }

void Ostrel_AtCommandObject_Define(void *client) {
  define_object(client_of(client), kObject, "Ostrel AT Command", 1, 1, kRows, std::size(kRows),
                Ostrel_AtCommandObject_Handler, Ostrel_AtCommandObject_Init, 1);
}

int32_t Ostrel_AtCommandObject_Init(void *client, uint16_t) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    AtCommandData *d = l.ok() ? instance_data<AtCommandData>(c, kObject, 0, true, &n, init_data) : nullptr;
    if (!d) return -1;
  }
  if (n <= 1) {
    const uint16_t res[] = {0, 1, 2, 4};
    announce(c, kObject, 0, res, std::size(res));
  }
  return 0;
}

int32_t ostrel_atcommand_flush_ati(ymra_ati_handle_t ati) {
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(OSTREL_ATCMD_CHUNK_BYTES));
  if (!buf) return -1;
  int32_t n;
  do {
    n = ymra_ati_rcv_resp(ati, buf, OSTREL_ATCMD_CHUNK_BYTES);
  } while (n == int32_t(OSTREL_ATCMD_CHUNK_BYTES));
  ymra_os_free(buf);
  return n < 0 ? -1 : 0;
}

int32_t ostrel_atcommand_send_cmd(void *client, uint16_t instanceId) {
  AtiLink *link = nullptr;
  ymra_ati_handle_t ati = task_ati(&link);
  RegistryLock l(__LINE__, kLwm2mSrc);
  AtCommandData *d = instance_data<AtCommandData>(client, kObject, instanceId, false, nullptr);
  if (d) expire(*d);
  if (!d || !begins_with_at(d->command.data, d->command.size) || d->status == kRunning || !ati) {
    LWM2M_INFO("ostrel_atcommand_send_cmd Skipping CMD ATIdata %x, AT command size %d, ATISTATUS %d, ATIHandle %x",
               unsigned(uintptr_t(d)), d ? int(d->command.size) : 0, d ? int(d->status) : 0, unsigned(uintptr_t(ati)));
    return -1;
  }
  link->record = d;
  auto *line = static_cast<uint8_t *>(ymra_os_malloc(d->command.size + 1));
  if (!line) {
    LWM2M_ERROR("ostrel_atcommand_send_cmd Error Sending Command. NULL pointer. ");
    return -1;
  }
  std::memcpy(line, d->command.data, d->command.size);
  line[d->command.size] = 13;
  int32_t rc = -1;
  if (ostrel_atcommand_flush_ati(ati) != 0) {
    LWM2M_ERROR("ostrel_atcommand_send_cmd Error flushing ati ");
  } else {
    ostrel_atcommand_reset_responses(*d);
    const int32_t sent = ymra_ati_send_cmd(ati, line, d->command.size + 1);
    if (sent == 1) {
      // Still under the mutex: the answer is stored from its first byte.
      d->run = 1;
      d->startedMs = now_ms();
      d->status = kRunning;
      changed(*d, kStatus);
      rc = 0;
    } else {
      LWM2M_ERROR("ostrel_atcommand_send_cmd Error Sending Command %d", sent);
    }
  }
  ymra_os_free(line);
  return rc;
}

void Ostrel_AtCommandObject_AtiCallback(ymra_ati_handle_t ati, uint32_t event, void *user) {
  auto *link = static_cast<AtiLink *>(user);
  if (!link) return;
  RegistryLock l(__LINE__, kLwm2mSrc);
  AtCommandData *d = link->record;
  if (event == YMRA_ATI_EVENT_DATA) {
    if (!link->chunk) link->chunk = static_cast<uint8_t *>(ymra_os_malloc(OSTREL_ATCMD_CHUNK_BYTES));
    if (!link->chunk) return;
    int32_t n;
    while ((n = ymra_ati_rcv_resp(ati, link->chunk, OSTREL_ATCMD_CHUNK_BYTES)) > 0) {
      if (!d || !d->run) continue;
      const uint32_t cmp = d->command.size < uint32_t(n) ? d->command.size : uint32_t(n);
      if (d->echoFilter && cmp && std::memcmp(link->chunk, d->command.data, cmp) == 0) continue;
      store_answer(*d, link->chunk, uint32_t(n));
    }
  } else if (event == YMRA_ATI_EVENT_IDLE && d) {
    d->status = kIdle;
    changed(*d, kResponse);
    changed(*d, kStatus);
  } else if (event == YMRA_ATI_EVENT_BUSY && d) {
    d->status = kRunning;
    changed(*d, kStatus);
  }
}

int32_t Ostrel_AtCommandObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                       bool *changedOut) {
  if (objectId != kObject || instanceId < 0 || instanceId >= 65535) return kFailure;
  const auto inst = uint16_t(instanceId);
  if (operation == KIRI_OP_EXECUTE) {
    if (resourceId != kRun) return kFailure;
    return ostrel_atcommand_send_cmd(client, inst) == 0 ? kExecuted : kFailure;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  AtCommandData *d =
      instance_data<AtCommandData>(client, kObject, inst, operation == KIRI_OP_CREATE_INSTANCE, &n, init_data);
  if (n > 1) return kFailure;
  if (d) {
    d->instanceId = inst;
    expire(*d);
  }
  // The only instance stays.
  if (operation == KIRI_OP_DELETE_INSTANCE && n <= 1) return kNotAllowed;
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId, release); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ: {
      if (!value || !length) return kFailure;
      if (!d) {
        if (resourceId != kResponse) return kNotFound;
        static ObjectAnswer none;
        return answer_text(none, "", value, length);
      }
      switch (resourceId) {
        case kCommand: {
          char text[256] = "";
          const uint32_t c = d->command.size < 255 ? d->command.size : 255;
          if (c) std::memcpy(text, d->command.data, c);
          return answer_text(d->answer, text, value, length);
        }
        case kResponse: {
          const uint32_t ri = resourceInstanceId < 0 ? 0 : uint32_t(resourceInstanceId);
          if (d->status != kIdle) return kNotFound;
          if (ri >= OSTREL_ATCMD_PIECES || ri > d->responseCount || d->responses[ri].size == 0)
            return answer_text(d->answer, "", value, length);
          char text[256];
          std::memcpy(text, d->responses[ri].data, d->responses[ri].size);
          text[d->responses[ri].size] = 0;
          return answer_text(d->answer, text, value, length);
        }
        case kStatus: return answer_text(d->answer, kStatusNames[d->status < 3 ? d->status : 0], value, length);
        default: return kFailure;
      }
    }
    case KIRI_OP_WRITE: {
      if (!d || resourceId != kCommand || !length || *length < 0 || (*length > 0 && (!value || !*value)))
        return kFailure;
      if (d->status == kRunning) return kFailure;
      const uint8_t *v = *length > 0 ? *value : nullptr;
      const auto len = uint32_t(*length);
      if (!single_command(v, len) || (len > 0 && !begins_with_at(v, len))) return kBadRequest;
      if (len == 0) {
        ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d->command);
        d->run = 0;
      } else if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d->command, v, len, 0) != 0) {
        return kFailure;
      }
      ostrel_atcommand_reset_responses(*d);
      if (changedOut) *changedOut = true;
      return kChanged;
    }
    default: return kFailure;
  }
}

}  // extern "C"
