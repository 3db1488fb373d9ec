/*
 * Whitelisted resources and their custom values (ostrel_lwm2m_whitelist.cpp).
 *
 * A group per carrier index 0-4 and one shared group (index 5 and up),
 * each with its folder (lwm2m/<code>/custom/, lwm2m/custom/), its list
 * file "white_listed" (lines "%d_%d_%d_%d\r\n") and one value file per
 * resource named by its four levels ("def_" before the name: a default
 * read when the value file is missing). Items carry the resource's type
 * (2 string ... 8 object link) and current value; a value is checked
 * against the type before it is taken. Groups and items live for the
 * system's life. One leaf lock guards every group and item (it stands
 * for the agents' mutex and the custom-value semaphore).
 */
#ifndef OSTREL_LWM2M_WHITELIST_H
#define OSTREL_LWM2M_WHITELIST_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_WL_SHARED 5u

/* 1 when a value of size bytes fits the type. */
int32_t ostrel_lwm2m_whitelist_check_size(uint32_t type, uint32_t size);
/* 0 whitelisted now, 7 already, 1 refused, else the value set's answer. */
int32_t ostrel_lwm2m_whitelist_add(uint32_t index, const LwM2MUri *path, const LwM2MGenericData *value, uint32_t type);
/* While objects are defined: the resource (its type from its definition)
 * whitelisted with the default bytes; a success (0 or 7) counts in
 * counter when given. The answer of ostrel_lwm2m_whitelist_add, 1 for a
 * null definition. */
int32_t ostrel_lwm2m_whitelist_resource(const Lwm2mResourceDefinition *definition, uint32_t index, uint16_t object,
                                        uint16_t instance, uint16_t resource, uint16_t resourceInstance,
                                        uint32_t *counter, const uint8_t *bytes, uint32_t length);
/* 0 when whitelisted for the index or in the shared group, else 6. */
int32_t ostrel_lwm2m_whitelist_is_whitelisted(uint32_t index, const LwM2MUri *path);
/* A pointer into the item's value (read it before the next set): 0, -2, -3. */
int32_t ostrel_lwm2m_get_custom(const LwM2MUri *path, const uint8_t **data, uint32_t *size);
/* Sets and persists: 0, -5 null path, -1 otherwise (not whitelisted, a
 * value that does not fit the type). */
int32_t ostrel_lwm2m_set_custom(const LwM2MUri *path, const uint8_t *data, uint32_t size);
/* The observers of the resource in every running agent's client hear
 * that its value changed (after a set of a custom value). */
void Lwm2mStatic_NotifyResourceChanged(uint16_t object, uint16_t instance, uint16_t resource);
/* The listed resources of a group's "white_listed" file that are
 * whitelisted: their object instances made in the client when missing.
 * The number of those paths, -1 when the file cannot be read (0 without
 * one); the _all form loads the shared group's and the index's: 0, -1. */
int32_t ostrel_lwm2m_whitelist_load(uint32_t index, void *client);
int32_t ostrel_lwm2m_whitelist_load_all(uint32_t index, void *client);
/* The Device object's values kept in the shared group for an instance:
 * resources 6, 7 and 8 (instances 0 to 2) and 20 the integer 0, 9 the
 * integer 100, 17 the text "CellularModule" (a value already persisted
 * wins). 0 when at least one is whitelisted, else -1. */
int32_t ostrel_lwm2m_whitelist_device_defaults(uint16_t instance);
/* The agent's custom folder removed: 0, -1. */
int32_t ostrel_lwm2m_whitelist_remove_custom_dir(uint32_t agent);
/* Every item of /object/instance of the group removed with its file: 0, 1, 2. */
int32_t ostrel_lwm2m_whitelist_remove_instance(uint32_t index, uint16_t object, uint16_t instance);

#ifdef __cplusplus
}
#endif
#endif
