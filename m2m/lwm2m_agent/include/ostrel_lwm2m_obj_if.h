/*
 * Resource access of the module API by agent (ostrel_lwm2m_obj_if.cpp):
 * each call takes a five-word path whose first word is the agent id,
 * finds that agent's client through its task slot and reads, writes or
 * executes through the client-handle operations (lwm2m_objects.h), whose
 * result codes it answers: 0 success, 1 refused or failed, 2 no such
 * resource or instance, 3 not writable or write failed, 4 not allowed,
 * 5 failed, 6 invalid argument or path. Runs on the agent task that owns
 * the client.
 */
#ifndef OSTREL_LWM2M_OBJ_IF_H
#define OSTREL_LWM2M_OBJ_IF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A level of 65535 (or 0xFFFFFFFF) is "none"; other ids above 65535 are
 * refused with 6. */
typedef struct ostrel_lwm2m_res_path {
  uint32_t agent;
  uint32_t object;
  uint32_t instance;
  uint32_t resource;
  uint32_t resourceInstance;
} ostrel_lwm2m_res_path;

/* *data must be null on entry; on success it points into the client
 * (the caller copies). */
int32_t ostrel_lwm2m_obj_if_read(const ostrel_lwm2m_res_path *path, const uint8_t **data, int32_t *length,
                                 uint16_t *type);
int32_t ostrel_lwm2m_obj_if_write(const ostrel_lwm2m_res_path *path, const uint8_t *data, int32_t length,
                                  uint8_t create, uint16_t *type);
int32_t ostrel_lwm2m_obj_if_exec(const ostrel_lwm2m_res_path *path);
/* A whitelisted resource of the agent (the whitelist's own values for an
 * object the client does not define): 5 an invalid path, 1 not
 * whitelisted or not readable. */
int32_t ostrel_lwm2m_obj_if_get(const ostrel_lwm2m_res_path *path, const uint8_t **data, int32_t *length);

#ifdef __cplusplus
}
#endif
#endif
