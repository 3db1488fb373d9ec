/*
 * LWM2M object descriptions read from XML files with the agent's XML
 * reader (ymra_lwm2m_xml.h): one file, checked against the object
 * description schema, into an object record with a list of resource
 * records in file order. Defining the object in a client is the caller's.
 *
 * Schema (element names case-sensitive, children looked up among the
 * direct children): a root (expected "LWM2M", another name is logged and
 * accepted) holding exactly one "Object" with ObjectType="MODefinition";
 * under it "Name", "Description1", "ObjectID" (0 to 65535), "ObjectURN",
 * "MultipleInstances" (Single/Multiple), "Mandatory" (Mandatory/Optional),
 * "Resources" and "Description2" required, "LWM2MVersion" (default and
 * empty: 1.0) and "ObjectVersion" (default 0.0) optional; "Resources"
 * holds at least one "Item" with a decimal "ID" attribute and the children
 * "Name", "Operations", "MultipleInstances", "Mandatory", "Type",
 * "RangeEnumeration", "Units", "Description" (the last three may be empty).
 * Every check fails the whole object.
 *
 * Ownership: the record's texts and its resources (their texts with them)
 * come from the module-API pool and belong to the record; a load that
 * answers 1 leaves them to the caller, who releases them with
 * ymra_lwm2m_xml_object_free. A load that answers 0 has released them.
 */
#ifndef YMRA_LWM2M_XML_OBJECT_H
#define YMRA_LWM2M_XML_OBJECT_H

#include <stdint.h>

#include "ymra_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resource types of a description ("Type"). */
#define XML_RES_TYPE_STRING 0
#define XML_RES_TYPE_INTEGER 1
#define XML_RES_TYPE_FLOAT 2
#define XML_RES_TYPE_BOOLEAN 3
#define XML_RES_TYPE_OPAQUE 4
#define XML_RES_TYPE_TIME 5
#define XML_RES_TYPE_OBJLNK 6
#define XML_RES_TYPE_UNSIGNED 7 /* from LWM2M 1.1 */
#define XML_RES_TYPE_CORELNK 8  /* from LWM2M 1.1 */
#define XML_RES_TYPE_NONE 9     /* empty text */

/* Operations of a description ("Operations"). */
#define XML_RES_OP_R 0
#define XML_RES_OP_W 1
#define XML_RES_OP_RW 2
#define XML_RES_OP_E 3
#define XML_RES_OP_NONE 4 /* empty text */

/* The caller version word: lowest byte the highest LWM2M major version the
 * caller accepts, the next byte the minor version. */
#define XML_CALLER_VERSION(major, minor) ((uint32_t)(major) | ((uint32_t)(minor) << 8))

typedef struct YMRA_LWM2M_XML_RESOURCE_T {
  uint16_t resourceId; /* attribute "ID" */
  char *name;
  uint8_t mandatory;      /* 1 "Mandatory", 0 "Optional" */
  uint8_t singleInstance; /* 1 "Single", 0 "Multiple" */
  uint8_t type;           /* XML_RES_TYPE_* */
  uint8_t operations;     /* XML_RES_OP_* */
  char *rangeEnumeration;
  char *units;
  char *description;
  uint8_t packed; /* 1: the four texts live in the record's own block */
} YMRA_LWM2M_XML_RESOURCE_T;

typedef struct YMRA_LWM2M_XML_OBJECT_T {
  uint16_t objectId;
  char *name;
  char *description; /* "Description1" */
  char *urn;
  uint8_t lwm2mMajor, lwm2mMinor;
  uint8_t objectMajor, objectMinor;
  uint8_t mandatory;
  uint8_t singleInstance;
  uint8_t resourceCount;
  YMRA_HANDLE_LIST *resources; /* YMRA_LWM2M_XML_RESOURCE_T, file order */
} YMRA_LWM2M_XML_OBJECT_T;

/* Reads one file into an all-zero record. The context must not be null (it
 * is not otherwise used); the path is 1 to 256 characters with a "/".
 * 1 filled; 0 for a bad path, a parse failure or a schema violation; -1
 * for a null context or a record that is not zero. */
int32_t ymra_lwm2m_xml_object_load(void *context, YMRA_LWM2M_XML_OBJECT_T *object, const char *path,
                                   uint32_t callerVersion);
/* Releases name, description, URN and every resource: 1, 0 when a release
 * failed, -1 for null. The fields are cleared. */
int32_t ymra_lwm2m_xml_object_free(YMRA_LWM2M_XML_OBJECT_T *object);
/* Releases every resource and the list; the count becomes 0. */
int32_t ymra_lwm2m_xml_resources_free(YMRA_LWM2M_XML_OBJECT_T *object);
/* Releases a resource's four texts (those of a packed record go with the
 * record itself, which the resource list releases). */
int32_t ymra_lwm2m_xml_resource_free(YMRA_LWM2M_XML_RESOURCE_T *resource);
/* The resource at index of a loaded record, null past the end. */
YMRA_LWM2M_XML_RESOURCE_T *ymra_lwm2m_xml_object_resource(const YMRA_LWM2M_XML_OBJECT_T *object, int32_t index);

#ifdef __cplusplus
}
#endif
#endif
