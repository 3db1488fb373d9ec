/*
 * Encodings of the LWM2M client core: the table from a content format to
 * its codec, the dispatch to the codec's entry for a path level, and the
 * TLV (11542, 1542), plain-text (0, 1541) and opaque (42, 1544) codecs of
 * OMA LwM2M 1.0, and the LWM2M JSON codec (11543, and 1543 its earlier
 * number); SenML JSON (50) is in the table with empty entries: a read asked
 * in it falls back to the client's default format and then TLV, a write in
 * it is refused.
 *
 * Codecs write straight into the caller's buffer and never past its size;
 * decoders read only inside the payload they are given and build a tree
 * that the caller deletes, also after a failure.
 *
 * Decisions:
 *  - A TLV whose value runs past its container (the payload, an object
 *    instance, a multiple resource) is refused at every level.
 *  - A string or opaque value longer than 65535 bytes (the 16-bit length of
 *    a tree node) is refused rather than cut.
 *  - JSON: a decoded string is stored without a terminator and a boolean
 *    as one byte, as the TLV decoder stores them (a terminator would be
 *    read back by the other codecs); an entry whose value fits no encoder
 *    rule is left out of the document, and a document without entries
 *    still closes its "e" array; tokens past 512, a base name or name of
 *    256 characters or more, and nesting past 32 levels are refused.
 *  - Plain text: an integer past 64 bits, an object link id past 65535 and
 *    a number text longer than 63 characters are refused; every text is
 *    formatted within the output's size (a value that does not fit fails).
 *
 * Values in resource-instance nodes: after decoding, integers and times as
 * 8-byte signed integers, booleans as one byte 0/1, floats as 8-byte
 * doubles, object links as two 16-bit numbers (object, instance), strings
 * and opaque values as their bytes; values read from handlers as the
 * handler keeps them (integers of 1, 2, 4 or 8 bytes, floats of 4 or 8).
 */
#ifndef LWM2M_CODEC_H
#define LWM2M_CODEC_H

#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- serialisation context --------------------------------------------------- */
typedef struct Lwm2mSerdesContext {
  uint64_t baseTime;  /* ms; 0 none */
  uint8_t lineBreak;
  uintptr_t state;
} Lwm2mSerdesContext;
int32_t SerdesContext_New(Lwm2mSerdesContext **context);
int32_t SerdesContext_Free(Lwm2mSerdesContext *context);
uint64_t SerdesContext_GetBaseTime(const Lwm2mSerdesContext *context);
int32_t SerdesContext_SetBaseTime(Lwm2mSerdesContext *context, uint64_t ms);
uint8_t SerdesContext_GetLineBreak(const Lwm2mSerdesContext *context);
int32_t SerdesContext_SetLineBreak(Lwm2mSerdesContext *context, uint8_t flag);
uintptr_t SerdesContext_GetState(const Lwm2mSerdesContext *context);
int32_t SerdesContext_SetState(Lwm2mSerdesContext *context, uintptr_t state);

/* ---- codec table and dispatch ----------------------------------------------- */
/* The four words handed to a codec as its first argument. */
typedef struct Lwm2mDispatchContext {
  Lwm2mSerdesContext *serdes;
  int32_t contentFormat;
  const Lwm2mTreeNode *node;
  int32_t objectId;
} Lwm2mDispatchContext;

typedef int32_t (*Lwm2mSerialiseObjectFn)(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                          int32_t objectId, uint8_t *output, int32_t outputSize);
typedef int32_t (*Lwm2mSerialiseInstanceFn)(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                            int32_t objectId, int32_t instanceId, uint8_t *output,
                                            int32_t outputSize);
typedef int32_t (*Lwm2mSerialiseResourceFn)(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                            int32_t objectId, int32_t instanceId, int32_t resourceId,
                                            uint8_t *output, int32_t outputSize);
typedef int32_t (*Lwm2mDeserialiseObjectFn)(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                            const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                            const uint8_t *payload, int32_t length);
typedef int32_t (*Lwm2mDeserialiseInstanceFn)(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                              const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                              int32_t instanceId, const uint8_t *payload, int32_t length);
typedef int32_t (*Lwm2mDeserialiseResourceFn)(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                              const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                              int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                              int32_t length);
typedef struct Lwm2mSerdes {
  Lwm2mSerialiseObjectFn serialiseObject;
  Lwm2mSerialiseInstanceFn serialiseObjectInstance;
  Lwm2mSerialiseResourceFn serialiseResource;
  Lwm2mDeserialiseObjectFn deserialiseObject;
  Lwm2mDeserialiseInstanceFn deserialiseObjectInstance;
  Lwm2mDeserialiseResourceFn deserialiseResource;
} Lwm2mSerdes;

const Lwm2mSerdes *Lwm2mSerdes_Lookup(int32_t contentFormat);
int32_t Lwm2mSerdes_SerialiseObject(Lwm2mSerdesContext *serdes, int32_t contentFormat, const Lwm2mTreeNode *node,
                                    int32_t objectId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mSerdes_SerialiseObjectInstance(Lwm2mSerdesContext *serdes, int32_t contentFormat,
                                            const Lwm2mTreeNode *node, int32_t objectId, int32_t instanceId,
                                            uint8_t *output, int32_t outputSize);
int32_t Lwm2mSerdes_SerialiseResource(Lwm2mSerdesContext *serdes, int32_t contentFormat, const Lwm2mTreeNode *node,
                                      int32_t objectId, int32_t instanceId, int32_t resourceId, uint8_t *output,
                                      int32_t outputSize);
int32_t Lwm2mSerdes_DecodeObject(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                 const Lwm2mDefinitionRegistry *definitions, int32_t objectId, int32_t length,
                                 Lwm2mTreeNode **root);
int32_t Lwm2mSerdes_DecodeObjectInstance(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                         const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                         int32_t instanceId, int32_t length, Lwm2mTreeNode **root);
int32_t Lwm2mSerdes_DecodeResource(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                   const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, int32_t length, Lwm2mTreeNode **root);
/* Decodes a payload for a path of level 1 to 3 (oir: object, instance,
 * resource) with the context's definitions. */
int32_t Lwm2mCore_Deserialise(const uint8_t *payload, int32_t contentFormat, Lwm2mContext *context,
                              const int32_t *oir, int32_t level, int32_t length, Lwm2mTreeNode **root);
/* Encodes a tree for a path of level 1 to 3 in the requested format, else
 * the client's default, else TLV; the format used goes to *usedFormat. */
int32_t Lwm2mCore_SerialiseWithFallback(Lwm2mContext *context, const Lwm2mTreeNode *tree, int32_t contentFormat,
                                        const int32_t *oir, int32_t oirLength, uint16_t *usedFormat,
                                        uint8_t *output, int32_t outputSize, Lwm2mSerdesContext *serdes);

/* ---- TLV ---------------------------------------------------------------------- */
#define LWM2M_TLV_OBJECT_INSTANCE 0x00
#define LWM2M_TLV_RESOURCE_INSTANCE 0x40
#define LWM2M_TLV_MULTIPLE_RESOURCE 0x80
#define LWM2M_TLV_RESOURCE_VALUE 0xC0
#define LWM2M_TLV_MAX_LENGTH 0xFFFFFF

int32_t Lwm2mTLV_DecodeHeader(uint8_t *type, uint16_t *identifier, uint32_t *length, const uint8_t *buffer,
                              int32_t bufferLength);
int32_t Lwm2mTLV_EncodeHeader(uint8_t *output, uint8_t type, uint16_t identifier, int64_t valueLength);
int32_t Lwm2mTLV_EncodeValue(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                             const uint8_t *value, int32_t valueLength);
int32_t Lwm2mTLV_EncodeInteger(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier, int64_t value);
int32_t Lwm2mTLV_EncodeBoolean(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier, uint8_t value);
int32_t Lwm2mTLV_EncodeFloat(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier, double value);
int32_t Lwm2mTLV_EncodeObjectLink(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                                  uint16_t objectId, uint16_t instanceId);
int32_t Lwm2mTLV_DecodeInteger(int64_t *value, const uint8_t *bytes, int32_t size);
int32_t Lwm2mTLV_DecodeFloat(double *value, const uint8_t *bytes, int32_t size);
int32_t Lwm2mTLV_DecodeObjectLink(uint16_t *objectId, uint16_t *instanceId, const uint8_t *bytes, int32_t size);
int32_t Lwm2mTLV_SerialiseResourceInstance(const Lwm2mTreeNode *node, const Lwm2mResourceDefinition *definition,
                                           int32_t objectId, int32_t instanceId, int32_t resourceId,
                                           int32_t resourceInstanceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mTLV_DeserialiseValue(Lwm2mTreeNode **node, const Lwm2mDefinitionRegistry *definitions,
                                  int32_t objectId, int32_t instanceId, int32_t resourceId,
                                  int32_t resourceInstanceId, const uint8_t *value, int32_t valueLength);
int32_t Lwm2mTLV_SerialiseObject(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                 uint8_t *output, int32_t outputSize);
int32_t Lwm2mTLV_SerialiseObjectInstance(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                         int32_t objectId, int32_t instanceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mTLV_SerialiseResource(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mTLV_DeserialiseObject(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                   const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                   const uint8_t *payload, int32_t length);
int32_t Lwm2mTLV_DeserialiseObjectInstance(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                           const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                           int32_t instanceId, const uint8_t *payload, int32_t length);
int32_t Lwm2mTLV_DeserialiseResource(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                     const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                     int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                     int32_t length);

/* ---- LWM2M JSON (11543) ------------------------------------------------------------ */
int32_t Lwm2mJson_SerialiseObject(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                  uint8_t *output, int32_t outputSize);
int32_t Lwm2mJson_SerialiseObjectInstance(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                          int32_t objectId, int32_t instanceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mJson_SerialiseResource(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, uint8_t *output, int32_t outputSize);
/* Levels the request does not name are -1: 0 or more (the values decoded)
 * on success, -1 on failure (the partial tree in *tree is the caller's). */
int32_t Lwm2mJson_Deserialise(Lwm2mTreeNode **tree, const Lwm2mDefinitionRegistry *registry, int32_t objectId,
                              int32_t instanceId, int32_t resourceId, const uint8_t *payload, int32_t length);
int32_t Lwm2mJson_DeserialiseObject(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                    const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                    const uint8_t *payload, int32_t length);
int32_t Lwm2mJson_DeserialiseObjectInstance(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                            const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                            int32_t instanceId, const uint8_t *payload, int32_t length);
int32_t Lwm2mJson_DeserialiseResource(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                      const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                      int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                      int32_t length);

/* ---- plain text and opaque ------------------------------------------------------ */
int32_t Lwm2mPlainText_SerialiseResource(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                         int32_t objectId, int32_t instanceId, int32_t resourceId, uint8_t *output,
                                         int32_t outputSize);
int32_t Lwm2mPlainText_SerialiseValue(const Lwm2mTreeNode *node, const Lwm2mResourceDefinition *definition,
                                      int32_t objectId, int32_t instanceId, int32_t resourceId,
                                      int32_t resourceInstanceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mPlainText_DeserialiseResource(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                           const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                           int32_t instanceId, int32_t resourceId, const uint8_t *text,
                                           int32_t textLength);
int32_t Lwm2mOpaque_SerialiseResource(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                      int32_t instanceId, int32_t resourceId, uint8_t *output, int32_t outputSize);
int32_t Lwm2mOpaque_DeserialiseResource(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                        const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                        int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                        int32_t length);

#ifdef __cplusplus
}
#endif

#endif
