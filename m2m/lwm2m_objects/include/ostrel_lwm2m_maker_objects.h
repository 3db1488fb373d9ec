/*
 * The maker's LWM2M objects (objects/): the definition layer they share,
 * the table that picks them by custom mode, and each object's define,
 * instance-creation and handler functions.
 *
 * Handler contract. One signature for the object and all its resources:
 * (static client, operation, object, instance, resource, resource
 * instance, in/out value pointer, in/out size, changed out) -> CoAP code.
 * Operations: 0 create instance, 1 delete instance, 2 read, 3 write,
 * 4 execute, 5 create resource, 6 delete resource. Answers: 201 created,
 * 202 deleted, 205 content, 204 changed, 200 executed; 400 bad value, 404,
 * 405 not allowed, 500 failure (also any other operation and any object id
 * but the handler's own).
 *
 * Read results live in the client's read buffer (LwM2MReadBuffer): every
 * handler call resets it first, a read answers a pointer into it, valid
 * until the next handler call on the same client. The buffer belongs to
 * the static client (its object data) and is made on first use.
 *
 * Locks: the instance records of every object sit in the agent's registry
 * and are looked up and created under the registry mutex
 * (ostrel_lwm2m_static_get_mutex), taken alone; no handler holds it while
 * it calls the modem or the core.
 */
#ifndef OSTREL_LWM2M_MAKER_OBJECTS_H
#define OSTREL_LWM2M_MAKER_OBJECTS_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_request.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the definition layer ------------------------------------------------------------ */
#define LWM2M_READ_TEXT_BYTES 256u
typedef struct LwM2MReadBuffer {
  uint8_t boolean;
  char text[LWM2M_READ_TEXT_BYTES];
  int32_t integer;
  int64_t integer64; /* 64-bit integers and times */
  double real;
  LwM2MGenericData generic;
} LwM2MReadBuffer;

/* The client's read buffer (made on first use), null for a null client. */
LwM2MReadBuffer *ostrel_lwm2m_read_buffer_get(void *client);
/* Frees the generic data and zeroes the record: 0, -1 for null. */
int32_t ostrel_lwm2m_read_buffer_reset(LwM2MReadBuffer *buffer);

/* 0; 31 no client; 19 null handler, object or resource not defined. */
int32_t KiriStaticClient_BindResourceHandler(KiriStaticClient *client, int32_t objectId, int32_t resourceId,
                                             KiriOperationHandler handler);
/* 0 (also when the instance exists); 31 no client; 17 the core refused. */
int32_t KiriStaticClient_CreateObjectInstance(KiriStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t KiriStaticClient_CreateResource(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId);
/* Marks the observations of the resource as changed; 0, 31 no client. */
int32_t KiriStaticClient_ResourceChanged(KiriStaticClient *client, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId);
/* 0 when at least one instance exists and all fitted; 1 otherwise; 31. */
int32_t KiriStaticClient_GetObjectInstanceList(KiriStaticClient *client, int32_t objectId, uint16_t *ids,
                                               uint32_t capacity, uint32_t *count);
/* 3 for null arguments; 0 with the flag 1 when the core's state is 1 or 4. */
int32_t KiriStaticClient_IsCoreActive(KiriStaticClient *client, uint8_t *flag);
/* The agent directory of the client's context; null for a null client. */
const char *KiriStaticClient_GetConfigDir(KiriStaticClient *client);
/* Saves into the working tree of the directory: 0, 3 on failure. */
int32_t KiriStaticClient_SaveObjectList(const char *configDir, int32_t objectId, int32_t instanceId);
int32_t KiriStaticClient_SaveObjectInstance(const char *configDir, KiriStaticClient *client, int32_t objectId,
                                            int32_t instanceId);
/* A core object definition record: Lwm2mCore_ObjectDefinitionNew. */

typedef void (*LwM2MInstanceRelease)(void *client, uint32_t objectId, uint32_t instanceId);
/* Removes an instance record and its data (never creates); the release
 * callback runs once. */
void ostrel_lwm2m_static_remove_instance(void *client, LwM2MInstanceRelease release, uint32_t objectId,
                                         uint32_t instanceId);
/* The instance creation of a dynamic object is the dynamic objects' own
 * (ostrel_dynamic_object.h). */

/* One-shot module-API timer: 0, -1 (a timer that does not start is
 * deleted). */
int32_t ostrel_lwm2m_utils_os_timer_start(YMRA_OS_TMR_HANDLE *handle, uint32_t milliseconds, YMRA_OS_TMR_CB callback,
                                          uintptr_t argument);
int32_t ostrel_lwm2m_utils_os_timer_stop(YMRA_OS_TMR_HANDLE handle);

/* ostrel_lwm2m_get_task_carrier_name: the agent's (ostrel_lwm2m_init.h). */

/* ---- the objects of a client, by custom mode --------------------------------------- */
int32_t ostrel_lwm2m_maker_object_define(void *client, uint32_t objectId);
int32_t ostrel_lwm2m_maker_object_init(void *client, uint32_t objectId);
/* Whether the table selects the object for the client's custom mode. */
int32_t ostrel_lwm2m_maker_object_selected(void *client, uint32_t objectId);
/* Every selected object defined, then their instances created. */
void ostrel_lwm2m_maker_objects_setup(void *client);

/* ---- Device (3) ------------------------------------------------------------------------ */
void Ostrel_DeviceObject_Define(void *client);
int32_t Ostrel_DeviceObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_DeviceObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                    bool *changed);
int32_t Ostrel_DeviceObject_StoreDefaults(void *client, uint16_t instanceId);
/* 0 when the reboot timer runs (4 s), 1 otherwise. */
int32_t Ostrel_DeviceObject_ScheduleReboot(void);
#define LWM2M_REBOOT_DELAY_MS 4000u

/* ---- Connectivity Monitoring (4) and Statistics (7) ----------------------------------- */
void Ostrel_ConnMonObject_Define(void *client);
int32_t Ostrel_ConnMonObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_ConnMonObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                     bool *changed);
int32_t Ostrel_ConnMonObject_ApnHandler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                        int32_t *size, bool *changed);
void Ostrel_ConnStatsObject_Define(void *client);
int32_t Ostrel_ConnStatsObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_ConnStatsObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                       int32_t *size, bool *changed);
void Ostrel_ConnStatsObject_Reset(void *client);
int32_t Ostrel_ConnStatsObject_StartCollector(void *client);
/* The send count across a wrap of the 0-255 message reference. */
uint32_t Ostrel_ConnStatsObject_SmsDelta(uint32_t last, uint32_t current);
/* The intervals of a collection: the next one and what is left after it. */
void Ostrel_ConnStatsObject_NextInterval(uint64_t period, uint64_t *left, uint64_t *interval);

/* ---- Location (6) ---------------------------------------------------------------------- */
typedef struct LwM2MVelocityScratch {
  uint8_t type;
  uint16_t bearing;
  uint16_t horizontalSpeed;
} LwM2MVelocityScratch;
void Ostrel_LocationObject_Define(void *client);
int32_t Ostrel_LocationObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_LocationObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                      int32_t *size, bool *changed);
/* 4 bytes into out (7 cleared) for type 0: the length; -1 another type. */
int32_t Ostrel_LocationObject_EncodeVelocity(const LwM2MVelocityScratch *scratch, uint8_t out[7]);

/* ---- Cellular Network connectivity (10) and APN Connection Profile (11) --------------- */
void Ostrel_CellNetConnObject_Define(void *client);
int32_t Ostrel_CellNetConnObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_CellNetConnObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                         int32_t *size, bool *changed);
uint32_t Ostrel_CellNetConnObject_MaxProfiles(void);
void Ostrel_ApnConnProfileObject_Define(void *client);
int32_t Ostrel_ApnConnProfileObject_CreateInstance(void *client, uint16_t contextId);
int32_t Ostrel_ApnConnProfileObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                            int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                            int32_t *size, bool *changed);
int32_t Ostrel_ApnConnProfileObject_ManageMarker(uint8_t enable);
int32_t Ostrel_ApnConnProfileObject_IsDisabled(uint8_t *flag);
typedef struct LwM2MApnEnable {
  uint8_t valid;
  uint8_t value;
} LwM2MApnEnable;
int32_t Ostrel_ApnConnProfileObject_GetEnable(void *client, uint16_t instanceId, LwM2MApnEnable *out);
int32_t Ostrel_ApnConnProfileObject_ListInstances(void *client, uint16_t *ids, uint32_t capacity, uint32_t *count);

/* ---- Portfolio (16), CoAP Config (500), HostDevInfo (10241/10255), Connectivity
 * Extension (10308) ------------------------------------------------------------------ */
void Ostrel_PortfolioObject_Define(void *client);
int32_t Ostrel_PortfolioObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_PortfolioObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                       int32_t *size, bool *changed);
void Ostrel_CoapConfigObject_Define(void *client);
int32_t Ostrel_CoapConfigObject_CreateInstances(void *client);
int32_t Ostrel_CoapConfigObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                        int32_t *size, bool *changed);
void Ostrel_HostDevInfoObject_Define(void *client);
int32_t Ostrel_HostDevInfoObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_HostDevInfoObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                         int32_t *size, bool *changed);
void Ostrel_ConnExtObject_Define(void *client);
int32_t Ostrel_ConnExtObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_ConnExtObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                     bool *changed);
/* Class 1-6: 0, -2 for another class or missing data, else the agent's. */
int32_t Ostrel_ConnExtObject_ResetRetry(void *client, uint16_t instanceId, uint8_t apnClass);
int32_t Ostrel_ConnExtObject_UpdateRetry(void *client, uint16_t instanceId, uint8_t apnClass);

#ifdef __cplusplus
}
#endif
#endif
