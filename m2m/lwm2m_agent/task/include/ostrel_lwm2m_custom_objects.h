/*
 * Custom objects at activation: once the client and its built-in objects
 * exist, the agent defines the objects described in its XML folders (the
 * maker's agent, id 0, only), loads again the instance files that failed
 * when the client was created (they may hold instances of those objects),
 * and loads its whitelisted values.
 *
 * XML folders of agent 0, read in this order: the client's "XML/"; the
 * common one ("lwm2m/XML/" when agent paths start at "lwm2m/", else "XML/"
 * again, then read once only); the carrier's ("lwm2m/VRK/XML/" or
 * "VRK/XML/"). A folder's optional "white_listed" file names, one a line,
 * the descriptions to define; without it every regular file is tried.
 *
 * No failure stops the activation: each is a log line. Results: 0; -5 the
 * XML folders or the whitelisted values failed; -1 an instance file failed
 * to load again, a null client, or no XML handle.
 */
#ifndef OSTREL_LWM2M_CUSTOM_OBJECTS_H
#define OSTREL_LWM2M_CUSTOM_OBJECTS_H

#include <stdint.h>

#include "ostrel_lwm2m_utils.h"
#include "ymra_lwm2m_xml_object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_XML_DIR_BYTES 32
#define LWM2M_XML_LIST_FILE "white_listed"

int32_t ostrel_lwm2m_load_custom_objects(uint32_t agent, void *client, Lwm2mList *failedFiles);
int32_t ostrel_lwm2m_load_custom_objects_dirs(uint32_t agent, void *client);
int32_t ostrel_lwm2m_load_custom_objects_dir(void *client, const char *directory);
/* 0 the object (and its resources) defined or skipped, -1 not parsed or
 * not defined; otherwise the answer of the last resource defined. */
int32_t ostrel_lwm2m_define_xml_object(void *client, void *xmlHandle, const char *path);
/* 1 released, 0 null record, -1 null handle. */
int32_t ymra_lwm2m_xml_object_release(void *xmlHandle, YMRA_LWM2M_XML_OBJECT_T *object);

#ifdef __cplusplus
}
#endif
#endif
