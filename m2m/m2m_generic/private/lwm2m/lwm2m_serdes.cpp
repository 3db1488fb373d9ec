// From a content format to its codec: the table, the dispatch to the
// codec's entry for a path level, the decoding entry of the request
// handlers, the serialisation with content-format fallback, and the
// serialisation context handed to the codecs.
#include "lwm2m_codec.h"
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_serdes"

namespace {

constexpr Lwm2mSerdes kTlv = {Lwm2mTLV_SerialiseObject,   Lwm2mTLV_SerialiseObjectInstance,
                              Lwm2mTLV_SerialiseResource, Lwm2mTLV_DeserialiseObject,
                              Lwm2mTLV_DeserialiseObjectInstance, Lwm2mTLV_DeserialiseResource};
constexpr Lwm2mSerdes kPlainText = {nullptr, nullptr, Lwm2mPlainText_SerialiseResource,
                                    nullptr, nullptr, Lwm2mPlainText_DeserialiseResource};
constexpr Lwm2mSerdes kOpaque = {nullptr, nullptr, Lwm2mOpaque_SerialiseResource,
                                 nullptr, nullptr, Lwm2mOpaque_DeserialiseResource};
constexpr Lwm2mSerdes kJson = {Lwm2mJson_SerialiseObject,   Lwm2mJson_SerialiseObjectInstance,
                               Lwm2mJson_SerialiseResource, Lwm2mJson_DeserialiseObject,
                               Lwm2mJson_DeserialiseObjectInstance, Lwm2mJson_DeserialiseResource};
// SenML JSON: known, with every entry empty.
constexpr Lwm2mSerdes kSenml = {};

struct FormatRow {
  int32_t contentFormat;
  const Lwm2mSerdes *codec;
};
// Searched in this order.
constexpr FormatRow kFormats[] = {
    {LWM2M_CT_JSON_OLD, &kJson},   {LWM2M_CT_TLV, &kTlv},       {LWM2M_CT_JSON, &kJson},
    {LWM2M_CT_TLV_OLD, &kTlv},     {LWM2M_CT_PLAIN_TEXT, &kPlainText}, {LWM2M_CT_OPAQUE, &kOpaque},
    {LWM2M_CT_PLAIN_TEXT_OLD, &kPlainText}, {LWM2M_CT_JSON_50, &kSenml}, {LWM2M_CT_OPAQUE_OLD, &kOpaque},
};

constexpr int32_t kNoCodec = -5;
constexpr int32_t kUnsupported = -2;

bool retryable(int32_t rc) { return rc == kNoCodec || rc == kUnsupported; }

int32_t serialise(Lwm2mSerdesContext *serdes, int32_t format, const Lwm2mTreeNode *tree, const int32_t *oir,
                  int32_t levels, uint8_t *output, int32_t size) {
  switch (levels) {
    case 1: return Lwm2mSerdes_SerialiseObject(serdes, format, tree, oir[0], output, size);
    case 2: return Lwm2mSerdes_SerialiseObjectInstance(serdes, format, tree, oir[0], oir[1], output, size);
    default: return Lwm2mSerdes_SerialiseResource(serdes, format, tree, oir[0], oir[1], oir[2], output, size);
  }
}

}  // namespace

extern "C" {

int32_t SerdesContext_New(Lwm2mSerdesContext **context) {
  if (!context) return -1;
  *context = lwm2m::alloc_record<Lwm2mSerdesContext>();
  return *context ? 0 : -1;
}

int32_t SerdesContext_Free(Lwm2mSerdesContext *context) {
  if (!context) return -1;
  lwm2m::release(context);
  return 0;
}

uint64_t SerdesContext_GetBaseTime(const Lwm2mSerdesContext *context) { return context ? context->baseTime : 0; }
int32_t SerdesContext_SetBaseTime(Lwm2mSerdesContext *context, uint64_t ms) {
  if (!context) return -1;
  context->baseTime = ms;
  return 0;
}
uint8_t SerdesContext_GetLineBreak(const Lwm2mSerdesContext *context) { return context ? context->lineBreak : 0; }
int32_t SerdesContext_SetLineBreak(Lwm2mSerdesContext *context, uint8_t flag) {
  if (!context) return -1;
  context->lineBreak = flag;
  return 0;
}
uintptr_t SerdesContext_GetState(const Lwm2mSerdesContext *context) { return context ? context->state : 0; }
int32_t SerdesContext_SetState(Lwm2mSerdesContext *context, uintptr_t state) {
  if (!context) return -1;
  context->state = state;
  return 0;
}

const Lwm2mSerdes *Lwm2mSerdes_Lookup(int32_t contentFormat) {
  for (const FormatRow &row : kFormats)
    if (row.contentFormat == contentFormat) return row.codec;
  return nullptr;
}

int32_t Lwm2mSerdes_SerialiseObject(Lwm2mSerdesContext *serdes, int32_t contentFormat, const Lwm2mTreeNode *node,
                                    int32_t objectId, uint8_t *output, int32_t outputSize) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->serialiseObject) {
    LWM2M_ERR("Object Serialiser not found for type %d", contentFormat);
    return kNoCodec;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, node, objectId};
  return codec->serialiseObject(&dispatch, node, objectId, output, outputSize);
}

int32_t Lwm2mSerdes_SerialiseObjectInstance(Lwm2mSerdesContext *serdes, int32_t contentFormat,
                                            const Lwm2mTreeNode *node, int32_t objectId, int32_t instanceId,
                                            uint8_t *output, int32_t outputSize) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->serialiseObjectInstance) {
    LWM2M_ERR("ObjectInstance Serialiser not found for type %d", contentFormat);
    return kNoCodec;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, node, objectId};
  return codec->serialiseObjectInstance(&dispatch, node, objectId, instanceId, output, outputSize);
}

int32_t Lwm2mSerdes_SerialiseResource(Lwm2mSerdesContext *serdes, int32_t contentFormat, const Lwm2mTreeNode *node,
                                      int32_t objectId, int32_t instanceId, int32_t resourceId, uint8_t *output,
                                      int32_t outputSize) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->serialiseResource) {
    LWM2M_ERR("Resource Serialiser not found for type %d", contentFormat);
    return kNoCodec;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, node, objectId};
  return codec->serialiseResource(&dispatch, node, objectId, instanceId, resourceId, output, outputSize);
}

int32_t Lwm2mSerdes_DecodeObject(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                 const Lwm2mDefinitionRegistry *definitions, int32_t objectId, int32_t length,
                                 Lwm2mTreeNode **root) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->deserialiseObject) {
    LWM2M_ERR("Deserialiser not found for type %d", contentFormat);
    return -1;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, nullptr, objectId};
  return codec->deserialiseObject(&dispatch, root, definitions, objectId, payload, length);
}

int32_t Lwm2mSerdes_DecodeObjectInstance(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                         const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                         int32_t instanceId, int32_t length, Lwm2mTreeNode **root) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->deserialiseObjectInstance) {
    LWM2M_ERR("Deserialiser not found for type %d", contentFormat);
    return -1;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, nullptr, objectId};
  return codec->deserialiseObjectInstance(&dispatch, root, definitions, objectId, instanceId, payload, length);
}

int32_t Lwm2mSerdes_DecodeResource(Lwm2mSerdesContext *serdes, int32_t contentFormat, const uint8_t *payload,
                                   const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, int32_t length, Lwm2mTreeNode **root) {
  const Lwm2mSerdes *codec = Lwm2mSerdes_Lookup(contentFormat);
  if (!codec || !codec->deserialiseResource) {
    LWM2M_ERR("Deserialiser not found for type %d", contentFormat);
    return -1;
  }
  Lwm2mDispatchContext dispatch = {serdes, contentFormat, nullptr, objectId};
  return codec->deserialiseResource(&dispatch, root, definitions, objectId, instanceId, resourceId, payload,
                                    length);
}

int32_t Lwm2mCore_Deserialise(const uint8_t *payload, int32_t contentFormat, Lwm2mContext *context,
                              const int32_t *oir, int32_t level, int32_t length, Lwm2mTreeNode **root) {
  if (level < 1 || level > 3) return -1;
  if (!payload || !context || !oir || !root || length < 0 || !Lwm2mSerdes_Lookup(contentFormat)) {
    LWM2M_ERR("Invalid arguments");
    return -2;
  }
  Lwm2mSerdesContext *serdes = nullptr;
  if (SerdesContext_New(&serdes) != 0) LWM2M_ERR("Failed to init serdesContext");
  const Lwm2mDefinitionRegistry *definitions = Lwm2mDefinition_GetRegistry(context);
  int32_t rc;
  switch (level) {
    case 1: rc = Lwm2mSerdes_DecodeObject(serdes, contentFormat, payload, definitions, oir[0], length, root); break;
    case 2:
      rc = Lwm2mSerdes_DecodeObjectInstance(serdes, contentFormat, payload, definitions, oir[0], oir[1], length, root);
      break;
    default:
      rc = Lwm2mSerdes_DecodeResource(serdes, contentFormat, payload, definitions, oir[0], oir[1], oir[2], length,
                                      root);
      break;
  }
  if (serdes && SerdesContext_Free(serdes) != 0) LWM2M_ERR("Failed to deinit serdesContext");
  return rc;
}

int32_t Lwm2mCore_SerialiseWithFallback(Lwm2mContext *context, const Lwm2mTreeNode *tree, int32_t contentFormat,
                                        const int32_t *oir, int32_t oirLength, uint16_t *usedFormat,
                                        uint8_t *output, int32_t outputSize, Lwm2mSerdesContext *serdes) {
  if (!oir || !usedFormat) {
    LWM2M_ERR("Invalid arguments");
    return -1;
  }
  if (oirLength < 1 || oirLength > 3) {
    LWM2M_ERR("Invalid OIR, length %d", oirLength);
    return -1;
  }
  const int32_t fallback = Lwm2mCore_GetDefaultContentType(context);
  const int32_t first = Lwm2mSerdes_Lookup(contentFormat) ? contentFormat : fallback;
  int32_t rc = serialise(serdes, first, tree, oir, oirLength, output, outputSize);
  if (rc >= 0) {
    *usedFormat = static_cast<uint16_t>(first);
    return rc;
  }
  int32_t retry = first != fallback ? fallback : LWM2M_CT_TLV;
  int32_t tries = first != fallback ? 0 : 1;
  int32_t used = first;
  while (retryable(rc) && tries < 2) {
    used = retry;
    rc = serialise(serdes, retry, tree, oir, oirLength, output, outputSize);
    if (!retryable(rc)) break;
    retry = LWM2M_CT_TLV;
    tries++;
  }
  *usedFormat = static_cast<uint16_t>(used);
  return rc;
}

}  // extern "C"
