// The TLV format of OMA LwM2M 1.0 (content formats 11542 and 1542).
//
// Header: byte 0 holds the type in bits 7-6 (00 object instance, 01
// resource instance, 10 multiple resource, 11 resource with value), the
// identifier width in bit 5 (one or two bytes) and the length form in bits
// 4-3 (in bits 2-0, or one to three length bytes); identifier and length
// follow big-endian, then the value. Integers are written in the fewest of
// 1, 2, 4 or 8 bytes, floats in 4 bytes when single precision holds the
// value exactly and in 8 otherwise.
//
// Encoding writes straight into the caller's buffer: the content of a
// multiple resource, or of an object instance inside an object, is written
// first and then moved forward by its header, so each header is sized from
// the real content length and nothing is written past the buffer's size.
// Decoding reads only inside the bytes it is given: every TLV, at every
// level, must lie wholly inside its container, else the payload is refused.
#include <cmath>

#include "lwm2m_codec.h"
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_tlv"

namespace {

constexpr int32_t kMaxHeader = 6;

bool is_multi(const Lwm2mResourceDefinition *r) { return Lwm2mDefinition_IsMultiValued(r) != 0; }

int32_t length_bytes(uint32_t length) {
  if (length <= 7) return 0;
  if (length <= 0xFF) return 1;
  if (length <= 0xFFFF) return 2;
  return 3;
}

int32_t header_length(uint16_t identifier, uint32_t length) {
  return 1 + (identifier > 0xFF ? 2 : 1) + length_bytes(length);
}

void put_be(uint8_t *p, uint64_t v, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t *p, int32_t n) {
  uint64_t v = 0;
  for (int32_t i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

int32_t integer_width(int64_t v) {
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -2147483647LL && v <= 2147483647LL) return 4;
  return 8;
}

// A new node of the type and id, with the definition when there is one.
Lwm2mTreeNode *make_node(uint8_t type, int32_t id, const void *definition) {
  Lwm2mTreeNode *n = Lwm2mTreeNode_Create();
  if (!n) return nullptr;
  n->type = type;
  n->id = id;
  if (definition) n->definition = definition;
  return n;
}

struct Tlv {
  uint8_t type;
  uint16_t id;
  uint32_t length;  // of the value
  int32_t header;
};

// The TLV at pos of a container of length bytes: false (logged) when its
// header cannot be read or its value runs past the container.
bool next_tlv(const uint8_t *payload, int32_t pos, int32_t length, Tlv *t) {
  t->header = Lwm2mTLV_DecodeHeader(&t->type, &t->id, &t->length, payload + pos, length - pos);
  if (t->header < 0) {
    ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, "Failed to decode TLV header\n");
    return false;
  }
  if (static_cast<int64_t>(pos) + t->header + t->length > length) {
    ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, "Cannot deserialise resource, buffer too short\n");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t Lwm2mTLV_DecodeHeader(uint8_t *type, uint16_t *identifier, uint32_t *length, const uint8_t *buffer,
                              int32_t bufferLength) {
  if (!type || !identifier || !length || !buffer) {
    LWM2M_ERR("Input or output buffers cannot be NULL\n");
    return -1;
  }
  if (bufferLength < 1) {
    LWM2M_ERR("Buffer length is too small\n");
    return -1;
  }
  const uint8_t b0 = buffer[0];
  const int32_t id_bytes = (b0 & 0x20) ? 2 : 1;
  const int32_t len_form = (b0 >> 3) & 0x03;
  const int32_t header = 1 + id_bytes + len_form;
  if (bufferLength < header) {
    LWM2M_ERR("Buffer length is too small\n");
    return -1;
  }
  *type = b0 & 0xC0;
  *identifier = static_cast<uint16_t>(get_be(buffer + 1, id_bytes));
  *length = len_form ? static_cast<uint32_t>(get_be(buffer + 1 + id_bytes, len_form)) : (b0 & 0x07u);
  return header;
}

int32_t Lwm2mTLV_EncodeHeader(uint8_t *output, uint8_t type, uint16_t identifier, int64_t valueLength) {
  if (!output) {
    LWM2M_ERR("Output buffer cannot be NULL\n");
    return -1;
  }
  if (valueLength < 0) {
    LWM2M_ERR("Length is negative\n");
    return -1;
  }
  if (valueLength > LWM2M_TLV_MAX_LENGTH) {
    LWM2M_ERR("Length exceeds 24 bits\n");
    return -1;
  }
  const uint32_t length = static_cast<uint32_t>(valueLength);
  const int32_t id_bytes = identifier > 0xFF ? 2 : 1;
  const int32_t len_bytes = length_bytes(length);
  output[0] = static_cast<uint8_t>((type & 0xC0) | (id_bytes == 2 ? 0x20 : 0) | (len_bytes << 3) |
                                   (len_bytes ? 0 : length));
  put_be(output + 1, identifier, id_bytes);
  if (len_bytes) put_be(output + 1 + id_bytes, length, len_bytes);
  return 1 + id_bytes + len_bytes;
}

int32_t Lwm2mTLV_EncodeValue(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                             const uint8_t *value, int32_t valueLength) {
  if (!output || (!value && valueLength > 0)) {
    LWM2M_ERR("Input or output buffers cannot be NULL\n");
    return -1;
  }
  if (valueLength < 0 || valueLength > LWM2M_TLV_MAX_LENGTH) {
    uint8_t scratch[kMaxHeader];
    Lwm2mTLV_EncodeHeader(scratch, type, identifier, valueLength);  // logs which limit
    LWM2M_ERR("Failed to encode TLV header\n");
    return -1;
  }
  const int32_t header = header_length(identifier, static_cast<uint32_t>(valueLength));
  if (static_cast<int64_t>(header) + valueLength > outputSize) {
    LWM2M_ERR("Output buffer is too small to encode data\n");
    return -1;
  }
  if (valueLength) std::memmove(output + header, value, static_cast<size_t>(valueLength));
  Lwm2mTLV_EncodeHeader(output, type, identifier, valueLength);
  return header + valueLength;
}

int32_t Lwm2mTLV_EncodeInteger(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                               int64_t value) {
  uint8_t bytes[8];
  const int32_t n = integer_width(value);
  put_be(bytes, static_cast<uint64_t>(value), n);
  return Lwm2mTLV_EncodeValue(output, outputSize, type, identifier, bytes, n);
}

int32_t Lwm2mTLV_EncodeBoolean(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                               uint8_t value) {
  return Lwm2mTLV_EncodeInteger(output, outputSize, type, identifier, value);
}

int32_t Lwm2mTLV_EncodeFloat(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier, double value) {
  uint8_t bytes[8];
  const float single = static_cast<float>(value);
  if (static_cast<double>(single) == value || std::isnan(value)) {
    uint32_t bits;
    std::memcpy(&bits, &single, 4);
    put_be(bytes, bits, 4);
    return Lwm2mTLV_EncodeValue(output, outputSize, type, identifier, bytes, 4);
  }
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  put_be(bytes, bits, 8);
  return Lwm2mTLV_EncodeValue(output, outputSize, type, identifier, bytes, 8);
}

int32_t Lwm2mTLV_EncodeObjectLink(uint8_t *output, int32_t outputSize, uint8_t type, uint16_t identifier,
                                  uint16_t objectId, uint16_t instanceId) {
  uint8_t bytes[4];
  put_be(bytes, objectId, 2);
  put_be(bytes + 2, instanceId, 2);
  return Lwm2mTLV_EncodeValue(output, outputSize, type, identifier, bytes, 4);
}

int32_t Lwm2mTLV_DecodeInteger(int64_t *value, const uint8_t *bytes, int32_t size) {
  if (!value || !bytes || (size != 1 && size != 2 && size != 4 && size != 8)) return -1;
  const uint64_t raw = get_be(bytes, size);
  const int32_t shift = 64 - 8 * size;
  *value = shift ? static_cast<int64_t>(raw << shift) >> shift : static_cast<int64_t>(raw);
  return 0;
}

int32_t Lwm2mTLV_DecodeFloat(double *value, const uint8_t *bytes, int32_t size) {
  if (!value || !bytes) {
    LWM2M_ERR("Input or ouput buffers cannot be NULL\n");
    return -1;
  }
  if (size == 4) {
    const uint32_t bits = static_cast<uint32_t>(get_be(bytes, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    *value = f;
    return 0;
  }
  if (size == 8) {
    const uint64_t bits = get_be(bytes, 8);
    std::memcpy(value, &bits, 8);
    return 0;
  }
  LWM2M_ERR("Invalid size, should be either 4 or 8 bytes: received %d\n", size);
  return -1;
}

int32_t Lwm2mTLV_DecodeObjectLink(uint16_t *objectId, uint16_t *instanceId, const uint8_t *bytes, int32_t size) {
  if (!objectId || !instanceId || !bytes || size != 4) return -1;
  *objectId = static_cast<uint16_t>(get_be(bytes, 2));
  *instanceId = static_cast<uint16_t>(get_be(bytes + 2, 2));
  return 0;
}

// ---- serialisation -------------------------------------------------------------------

int32_t Lwm2mTLV_SerialiseResourceInstance(const Lwm2mTreeNode *node, const Lwm2mResourceDefinition *definition,
                                           int32_t objectId, int32_t instanceId, int32_t resourceId,
                                           int32_t resourceInstanceId, uint8_t *output, int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_RESOURCE_INSTANCE) {
    LWM2M_ERR("Resource Instance node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -1;
  }
  if (!definition) {
    if (!node->value) LWM2M_ERR("Invalid resource definition");
    return -1;
  }
  const uint16_t type = definition->type;
  const bool bytes_type = type == KiriResourceType_String || type == KiriResourceType_StringArray ||
                          type == KiriResourceType_Opaque || type == KiriResourceType_OpaqueArray;
  if (!node->value && !bytes_type) {
    LWM2M_ERR("Resource instance value is NULL: /%d/%d/%d/%d\n", objectId, instanceId, resourceId,
              resourceInstanceId);
    return -1;
  }
  const uint8_t tlv = is_multi(definition) ? LWM2M_TLV_RESOURCE_INSTANCE : LWM2M_TLV_RESOURCE_VALUE;
  const uint16_t id = static_cast<uint16_t>(is_multi(definition) ? resourceInstanceId : resourceId);
  const int32_t len = node->value ? node->valueLength : 0;
  switch (type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      return Lwm2mTLV_EncodeValue(output, outputSize, tlv, id, node->value, len);
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray:
      if (len != 1 && len != 2 && len != 4 && len != 8) {
        LWM2M_ERR("Invalid length for int: %d", len);
        return -1;
      }
      return Lwm2mTLV_EncodeInteger(output, outputSize, tlv, id, lwm2m::read_int(node->value, len));
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray:
      if (len == 4) {
        float f;
        std::memcpy(&f, node->value, 4);
        return Lwm2mTLV_EncodeFloat(output, outputSize, tlv, id, f);
      }
      if (len == 8) {
        double d;
        std::memcpy(&d, node->value, 8);
        return Lwm2mTLV_EncodeFloat(output, outputSize, tlv, id, d);
      }
      LWM2M_ERR("Invalid length for float: %d", len);
      return -1;
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
      return Lwm2mTLV_EncodeBoolean(output, outputSize, tlv, id, len ? node->value[0] : 0);
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      if (len < 4) return -1;
      uint16_t link[2];
      std::memcpy(link, node->value, 4);
      return Lwm2mTLV_EncodeObjectLink(output, outputSize, tlv, id, link[0], link[1]);
    }
    default:
      LWM2M_ERR("Unknown type: %d", type);
      return -1;
  }
}

int32_t Lwm2mTLV_SerialiseResource(Lwm2mDispatchContext * /*dispatch*/, const Lwm2mTreeNode *node, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, uint8_t *output, int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_RESOURCE) {
    LWM2M_ERR("Resource node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -1;
  }
  const auto *r = static_cast<const Lwm2mResourceDefinition *>(node->definition);
  if (!r) {
    LWM2M_ERR("No resource definition for Object %d Instance %d Resource %d\n", objectId, instanceId, resourceId);
    return -1;
  }
  int32_t pos = 0;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c)) {
    const int32_t n = Lwm2mTLV_SerialiseResourceInstance(c, r, objectId, instanceId, resourceId, c->id,
                                                         output + pos, outputSize - pos);
    if (n <= 0) {
      LWM2M_ERR("Failed to serialise resource instance /%d/%d/%d/%d valueLength = %d\n", objectId, instanceId,
                resourceId, c->id, c->valueLength);
      return -1;
    }
    pos += n;
  }
  if (!is_multi(r)) return pos;
  const int32_t n = Lwm2mTLV_EncodeValue(output, outputSize, LWM2M_TLV_MULTIPLE_RESOURCE,
                                         static_cast<uint16_t>(resourceId), output, pos);
  if (n < 0) LWM2M_ERR("Failed to encode TLV header\n");
  return n;
}

int32_t Lwm2mTLV_SerialiseObjectInstance(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                         int32_t objectId, int32_t instanceId, uint8_t *output, int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_OBJECT_INSTANCE) {
    LWM2M_ERR("Object instance node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -1;
  }
  int32_t pos = 0;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c)) {
    const int32_t n =
        Lwm2mTLV_SerialiseResource(dispatch, c, objectId, instanceId, c->id, output + pos, outputSize - pos);
    if (n <= 0) {
      LWM2M_ERR("Failed to serialise resource\n");
      return -1;
    }
    pos += n;
  }
  return pos;
}

int32_t Lwm2mTLV_SerialiseObject(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                 uint8_t *output, int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_OBJECT) {
    LWM2M_ERR("Object node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -1;
  }
  int32_t pos = 0;
  for (Lwm2mTreeNode *c = Lwm2mTreeNode_GetFirstChild(node); c; c = Lwm2mTreeNode_GetNextChild(node, c)) {
    const int32_t n =
        Lwm2mTLV_SerialiseObjectInstance(dispatch, c, objectId, c->id, output + pos, outputSize - pos);
    if (n < 1) {
      LWM2M_ERR("Failed to serialise object instance\n");
      return -1;
    }
    const int32_t m = Lwm2mTLV_EncodeValue(output + pos, outputSize - pos, LWM2M_TLV_OBJECT_INSTANCE,
                                           static_cast<uint16_t>(c->id), output + pos, n);
    if (m < 0) {
      LWM2M_ERR("Failed to encode TLV header\n");
      return -1;
    }
    pos += m;
  }
  return pos;
}

// ---- parsing -------------------------------------------------------------------------

int32_t Lwm2mTLV_DeserialiseValue(Lwm2mTreeNode **node, const Lwm2mDefinitionRegistry *definitions,
                                  int32_t objectId, int32_t /*instanceId*/, int32_t resourceId,
                                  int32_t resourceInstanceId, const uint8_t *value, int32_t valueLength) {
  if (!node) return -1;
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(definitions, objectId, resourceId);
  *node = make_node(LWM2M_NODE_RESOURCE_INSTANCE, resourceInstanceId, r);
  if (!*node) return -1;
  const uint16_t type = r ? r->type : 0;
  switch (type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      // The node's length is 16 bits: a longer value is refused, not cut.
      if (valueLength > 0xFFFF) return -1;
      // An empty value stays without a value block, so it is written empty.
      if (valueLength == 0) return 0;
      return Lwm2mTreeNode_SetValue(*node, value, static_cast<uint16_t>(valueLength));
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray:
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray: {
      int64_t v;
      if (Lwm2mTLV_DecodeInteger(&v, value, valueLength) != 0) {
        LWM2M_ERR("Invalid size, should be 1,2,4 or 8 bytes\n");
        return -1;
      }
      if (type == KiriResourceType_Boolean || type == KiriResourceType_BooleanArray) {
        const uint8_t b = v != 0;
        return Lwm2mTreeNode_SetValue(*node, &b, 1);
      }
      return Lwm2mTreeNode_SetValue(*node, reinterpret_cast<const uint8_t *>(&v), 8);
    }
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      double d;
      if (Lwm2mTLV_DecodeFloat(&d, value, valueLength) != 0) return -1;
      return Lwm2mTreeNode_SetValue(*node, reinterpret_cast<const uint8_t *>(&d), 8);
    }
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      uint16_t link[2];
      if (Lwm2mTLV_DecodeObjectLink(&link[0], &link[1], value, valueLength) != 0) {
        LWM2M_ERR("Invalid size, should be 4 bytes\n");
        return -1;
      }
      return Lwm2mTreeNode_SetValue(*node, reinterpret_cast<const uint8_t *>(link), 4);
    }
    default:
      LWM2M_ERR("Unknown type: %d\n", type);
      return -1;
  }
}

int32_t Lwm2mTLV_DeserialiseResource(Lwm2mDispatchContext * /*dispatch*/, Lwm2mTreeNode **node,
                                     const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                     int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                     int32_t length) {
  if (!node) return -1;
  const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(definitions, objectId, resourceId);
  if (!r) LWM2M_ERR("Failed to determine resource definition Object %d Resource %d", objectId, resourceId);
  *node = make_node(LWM2M_NODE_RESOURCE, resourceId, r);
  if (!*node) return -1;
  Tlv t;
  if (!next_tlv(payload, 0, length, &t)) return -1;
  if (t.type == LWM2M_TLV_RESOURCE_VALUE) {
    Lwm2mTreeNode *child = nullptr;
    if (Lwm2mTLV_DeserialiseValue(&child, definitions, objectId, instanceId, resourceId, 0, payload + t.header,
                                  static_cast<int32_t>(t.length)) != 0) {
      Lwm2mTreeNode_Delete(child);
      return -1;
    }
    Lwm2mTreeNode_AddChild(*node, child);
    return 0;
  }
  if (t.type != LWM2M_TLV_MULTIPLE_RESOURCE) {
    LWM2M_ERR("Malformed TLV, unexpected type 0x%X, ident 0x%X resource length %d header len %d\n", t.type, t.id,
              static_cast<int32_t>(t.length), t.header);
    return -1;
  }
  const int32_t end = t.header + static_cast<int32_t>(t.length);
  for (int32_t pos = t.header; pos < end;) {
    Tlv in;
    if (!next_tlv(payload, pos, end, &in)) return -1;
    if (in.type != LWM2M_TLV_RESOURCE_INSTANCE) {
      LWM2M_ERR("Cannot deserialise resource, malformed tlv\n");
      return -1;
    }
    Lwm2mTreeNode *child = nullptr;
    if (Lwm2mTLV_DeserialiseValue(&child, definitions, objectId, instanceId, resourceId, in.id,
                                  payload + pos + in.header, static_cast<int32_t>(in.length)) != 0) {
      LWM2M_ERR("Failed to deserialise resource instance\n");
      Lwm2mTreeNode_Delete(child);
      return -1;
    }
    Lwm2mTreeNode_AddChild(*node, child);
    pos += in.header + static_cast<int32_t>(in.length);
  }
  return end;
}

int32_t Lwm2mTLV_DeserialiseObjectInstance(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                           const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                           int32_t instanceId, const uint8_t *payload, int32_t length) {
  if (!node) return -1;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(definitions, objectId);
  if (!d) LWM2M_ERR("Failed to determine object definition Object %d", objectId);
  *node = make_node(LWM2M_NODE_OBJECT_INSTANCE, instanceId, d);
  if (!*node) return -1;
  int32_t pos = 0;
  while (pos < length) {
    Tlv t;
    if (!next_tlv(payload, pos, length, &t)) return -1;
    if (t.type == LWM2M_TLV_OBJECT_INSTANCE) {
      if (t.id != instanceId) {
        LWM2M_ERR("Object instance ID specified in TLV object instance header(%d) does not match ID specified in "
                  "path(%d)\n",
                  t.id, instanceId);
        return -1;
      }
      pos += t.header;  // the walk goes on inside it
      continue;
    }
    if (t.type != LWM2M_TLV_RESOURCE_VALUE && t.type != LWM2M_TLV_MULTIPLE_RESOURCE) return -1;
    Lwm2mTreeNode *child = nullptr;
    if (Lwm2mTLV_DeserialiseResource(dispatch, &child, definitions, objectId, instanceId, t.id, payload + pos,
                                     t.header + static_cast<int32_t>(t.length)) < 0) {
      Lwm2mTreeNode_Delete(child);
      return -1;
    }
    Lwm2mTreeNode_AddChild(*node, child);
    pos += t.header + static_cast<int32_t>(t.length);
  }
  return pos;
}

int32_t Lwm2mTLV_DeserialiseObject(Lwm2mDispatchContext *dispatch, Lwm2mTreeNode **node,
                                   const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                   const uint8_t *payload, int32_t length) {
  if (!node) return -1;
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(definitions, objectId);
  if (!d) LWM2M_ERR("Failed to determine resource definition Object %d", objectId);
  *node = make_node(LWM2M_NODE_OBJECT, objectId, d);
  if (!*node) return -1;
  int32_t pos = 0;
  while (pos < length) {
    Tlv t;
    if (!next_tlv(payload, pos, length, &t)) return -1;
    if (t.type != LWM2M_TLV_OBJECT_INSTANCE) {
      if (pos != 0) return -1;
      // Plain resources aimed at an object: one instance without an id.
      Lwm2mTreeNode *child = nullptr;
      const int32_t rc =
          Lwm2mTLV_DeserialiseObjectInstance(dispatch, &child, definitions, objectId, -1, payload, length);
      if (rc < 1) {
        Lwm2mTreeNode_Delete(child);
        return rc < 0 ? rc : -1;
      }
      Lwm2mTreeNode_AddChild(*node, child);
      return rc;
    }
    Lwm2mTreeNode *child = nullptr;
    const int32_t rc = Lwm2mTLV_DeserialiseObjectInstance(dispatch, &child, definitions, objectId, t.id,
                                                          payload + pos + t.header, static_cast<int32_t>(t.length));
    if (rc < 0) {
      Lwm2mTreeNode_Delete(child);
      return rc;
    }
    Lwm2mTreeNode_AddChild(*node, child);
    pos += t.header + static_cast<int32_t>(t.length);
  }
  return 0;
}

}  // extern "C"
