// What the maker's objects share inside the objects folder: the registry
// lock, the define-once pattern over a table of resources, instance
// creation, instance data under the registry mutex and the answers a read
// puts into the client's read buffer.
#pragma once

#include <cstddef>
#include <span>

#include "lwm2m_core.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_utils.h"
#include "objects/ostrel_object_lifecycle.h"

namespace lwm2mobj {

using RegistryLock = LwM2MRegistryLock;

struct ResourceRow {
  uint16_t id;
  const char *name;
  uint16_t type;
  uint16_t minimum, maximum;
  uint8_t operations;
  bool persistent;
  KiriOperationHandler handler = nullptr;  // null: the object's handler
};

struct ObjectSpec {
  uint16_t id;
  const char *name;
  uint16_t minimum, maximum;
  uint32_t registryMaximum;
  KiriOperationHandler handler;
  Lwm2mObjCallback init;
};

uint32_t custom_mode();

// Defines the object once per client (registry entry in state 1, the
// definitions, handlers bound, persistence marks) and registers its
// instance-creation callback in every case.
void define_object(KiriStaticClient *client, const ObjectSpec &spec, std::span<const ResourceRow> rows);
// The instance and the resources it has from the start.
bool create_instance(KiriStaticClient *client, uint16_t objectId, uint16_t instanceId,
                     std::span<const uint16_t> resources);

// The instance data of a record (made, zero-filled and initialised when
// create is set and the record has none), with the number of records;
// under the registry mutex.
void *instance_data(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count, bool create, size_t size,
                    void (*init)(void *data, uint16_t instanceId) = nullptr);
LwM2MInstanceRecord *instance_record(void *client, uint16_t objectId, uint16_t instanceId, uint32_t *count);

int32_t answer_text(LwM2MReadBuffer *b, const char *text, uint8_t **value, int32_t *size);
int32_t answer_i32(LwM2MReadBuffer *b, int32_t v, uint8_t **value, int32_t *size);
int32_t answer_i64(LwM2MReadBuffer *b, int64_t v, uint8_t **value, int32_t *size);
int32_t answer_double(LwM2MReadBuffer *b, double v, uint8_t **value, int32_t *size);
int32_t answer_bool(LwM2MReadBuffer *b, bool v, uint8_t **value, int32_t *size);
int32_t answer_bytes(LwM2MReadBuffer *b, const uint8_t *bytes, uint32_t count, uint8_t **value, int32_t *size);
// A written integer of 1, 2, 4 or 8 bytes.
bool integer_value(const uint8_t *data, int32_t size, int64_t *out);

// The common head of every handler: the read buffer reset, the object id
// checked. Null when the call is to be answered 500.
inline LwM2MReadBuffer *begin(void *client, int32_t objectId, int32_t own) {
  if (objectId != own) return nullptr;
  LwM2MReadBuffer *b = ostrel_lwm2m_read_buffer_get(client);
  if (b) ostrel_lwm2m_read_buffer_reset(b);
  return b;
}

}  // namespace lwm2mobj
