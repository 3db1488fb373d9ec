// The single-resource codecs: plain text (LWM2M 1.0 text/plain) and opaque
// (application/octet-stream). Output is bounded by the caller's buffer: a
// text that does not fit is refused (-1), never cut or written past it.
// Input is read only within its given length (a payload is not terminated)
// and an integer that does not fit in 64 bits is refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lwm2m_codec.h"
#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_plaintext"

namespace {

constexpr size_t kNumberText = 64;

// Copies at most kNumberText - 1 bytes of a payload into a terminated
// buffer; false when the payload is longer (no number is that long).
bool terminated(char (&out)[kNumberText], const uint8_t *text, int32_t length) {
  if (length < 0 || static_cast<size_t>(length) >= kNumberText) return false;
  if (length) std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = 0;
  return true;
}

// The text written by snprintf when it fits the output, else -1.
template <typename... A> int32_t put_text(uint8_t *output, int32_t size, const char *format, A... args) {
  if (!output || size <= 0) return -1;
  const int n = std::snprintf(reinterpret_cast<char *>(output), static_cast<size_t>(size), format, args...);
  return n >= 0 && n < size ? n : -1;
}

Lwm2mTreeNode *resource_node(Lwm2mTreeNode **node, const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                             int32_t resourceId, const Lwm2mResourceDefinition **definition) {
  *node = Lwm2mTreeNode_Create();
  if (!*node) return nullptr;
  (*node)->type = LWM2M_NODE_RESOURCE;
  (*node)->id = resourceId;
  *definition = Lwm2mDefinition_LookupResourceById(definitions, objectId, resourceId);
  if (!*definition) {
    LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d\n", objectId, resourceId);
    return nullptr;
  }
  if (Lwm2mTreeNode_SetDefinition(*node, *definition) != 0) {
    LWM2M_ERR("ERROR: Failed to set definition Object %d Resource %d\n", objectId, resourceId);
    return nullptr;
  }
  return *node;
}

// Adds a resource-instance child 0 holding the bytes given (none for an
// empty value).
int32_t add_value(Lwm2mTreeNode *resource, const Lwm2mResourceDefinition *r, const uint8_t *value, int32_t length) {
  if (length < 0 || length > 0xFFFF) return -1;
  Lwm2mTreeNode *child = Lwm2mTreeNode_Create();
  if (!child) return -1;
  child->type = LWM2M_NODE_RESOURCE_INSTANCE;
  child->id = 0;
  child->definition = r;
  if (length && Lwm2mTreeNode_SetValue(child, value, static_cast<uint16_t>(length)) != 0) {
    Lwm2mTreeNode_Delete(child);
    return -1;
  }
  Lwm2mTreeNode_AddChild(resource, child);
  return 0;
}

}  // namespace

extern "C" {

int32_t Lwm2mPlainText_SerialiseValue(const Lwm2mTreeNode *node, const Lwm2mResourceDefinition *definition,
                                      int32_t /*objectId*/, int32_t /*instanceId*/, int32_t /*resourceId*/,
                                      int32_t /*resourceInstanceId*/, uint8_t *output, int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_RESOURCE_INSTANCE) {
    LWM2M_ERR("ERROR: Resource Instance node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -1;
  }
  if (!definition || !output) return -1;
  const int32_t len = node->value ? node->valueLength : 0;
  switch (definition->type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
      if (len + 1 > outputSize) return -1;
      if (len) std::memcpy(output, node->value, static_cast<size_t>(len));
      output[len] = 0;
      return len;
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray:
      if (len == 1 || len == 2 || len == 4)
        return put_text(output, outputSize, "%d", static_cast<int>(lwm2m::read_int(node->value, len)));
      if (len == 8)
        return put_text(output, outputSize, "%lld", static_cast<long long>(lwm2m::read_int(node->value, len)));
      return -1;
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray:
      if (len == 4) {
        float f;
        std::memcpy(&f, node->value, 4);
        return put_text(output, outputSize, "%f", static_cast<double>(f));
      }
      if (len == 8) {
        double d;
        std::memcpy(&d, node->value, 8);
        return put_text(output, outputSize, "%f", d);
      }
      LWM2M_ERR("ERROR: invalid length for float\n");
      return -1;
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
      return put_text(output, outputSize, "%s", len && node->value[0] ? "1" : "0");
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      LWM2M_ERR("ERROR: Opaque is not supported for plain text mode\n");
      return -2;
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      if (len < 4) return -1;
      uint16_t link[2];
      std::memcpy(link, node->value, 4);
      return put_text(output, outputSize, "%d:%d", link[0], link[1]);
    }
    default:
      LWM2M_ERR("ERROR: unknown type: %d\n", definition->type);
      return -1;
  }
}

int32_t Lwm2mPlainText_SerialiseResource(Lwm2mDispatchContext * /*dispatch*/, const Lwm2mTreeNode *node,
                                         int32_t objectId, int32_t instanceId, int32_t resourceId, uint8_t *output,
                                         int32_t outputSize) {
  if (!node || node->type != LWM2M_NODE_RESOURCE) {
    LWM2M_ERR("ERROR: Resource node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -4;
  }
  const auto *r = static_cast<const Lwm2mResourceDefinition *>(node->definition);
  if (Lwm2mDefinition_IsMultiValued(r)) {
    LWM2M_ERR("ERROR: plain text only works on singular resources!!\n");
    return -2;
  }
  const Lwm2mTreeNode *child = Lwm2mTreeNode_GetFirstChild(node);
  if (!child || child->id != 0) {
    LWM2M_ERR("ERROR: resource instance ID of single instance resource must be 0\n");
    return -3;
  }
  return Lwm2mPlainText_SerialiseValue(child, r, objectId, instanceId, resourceId, 0, output, outputSize);
}

int32_t Lwm2mPlainText_DeserialiseResource(Lwm2mDispatchContext * /*dispatch*/, Lwm2mTreeNode **node,
                                           const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                           int32_t /*instanceId*/, int32_t resourceId, const uint8_t *text,
                                           int32_t textLength) {
  if (!node) return -1;
  const Lwm2mResourceDefinition *r = nullptr;
  Lwm2mTreeNode *resource = resource_node(node, definitions, objectId, resourceId, &r);
  if (!resource) return -1;
  if (!text) textLength = 0;
  char buffer[kNumberText];
  switch (r->type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
      return add_value(resource, r, text, textLength);
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray: {
      if (!terminated(buffer, text, textLength)) return -1;
      // As "%lli": decimal, octal behind a 0 or hexadecimal behind 0x; a
      // number past 64 bits is refused rather than clamped.
      char *end = nullptr;
      errno = 0;
      const long long v = std::strtoll(buffer, &end, 0);
      if (end == buffer || errno == ERANGE) return -1;
      const int64_t value = v;
      return add_value(resource, r, reinterpret_cast<const uint8_t *>(&value), 8);
    }
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      if (!terminated(buffer, text, textLength)) return -1;
      const char *start = buffer;
      while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') start++;
      char field[25] = {};
      std::memcpy(field, start, strnlen(start, sizeof field - 1));  // "%24lf" reads at most 24 characters
      char *end = nullptr;
      const double value = std::strtod(field, &end);
      if (end == field) return -1;
      return add_value(resource, r, reinterpret_cast<const uint8_t *>(&value), 8);
    }
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray: {
      if (textLength != 1) return -1;
      if (text[0] != '0' && text[0] != '1') {
        LWM2M_ERR("ERROR: %c is not a valid boolean value\n", text[0]);
        return -1;
      }
      const uint8_t value = text[0] == '1';
      return add_value(resource, r, &value, 1);
    }
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray:
      LWM2M_ERR("Opaque is not supported for plain text\n");
      return -2;
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      if (!terminated(buffer, text, textLength)) return -1;
      int object = 0, instance = 0;
      const int n = std::sscanf(buffer, "%10d:%10d", &object, &instance);
      if (n < 1) return -1;
      if (n == 1) instance = 0;
      if (object < 0 || object > 65535 || instance < 0 || instance > 65535) return -1;
      const uint16_t link[2] = {static_cast<uint16_t>(object), static_cast<uint16_t>(instance)};
      return add_value(resource, r, reinterpret_cast<const uint8_t *>(link), 4);
    }
    default:
      LWM2M_ERR("ERROR: unknown type: %d\n", r->type);
      return -1;
  }
}

int32_t Lwm2mOpaque_SerialiseResource(Lwm2mDispatchContext * /*dispatch*/, const Lwm2mTreeNode *node,
                                      int32_t /*objectId*/, int32_t /*instanceId*/, int32_t /*resourceId*/,
                                      uint8_t * /*output*/, int32_t /*outputSize*/) {
  if (!node || node->type != LWM2M_NODE_RESOURCE) {
    LWM2M_ERR("ERROR: Resource node type expected. Received %d\n", Lwm2mTreeNode_GetType(node));
    return -4;
  }
  LWM2M_ERR("ERROR: opaque data format requested, but the requested resource is not of opaque type\n");
  return -2;
}

int32_t Lwm2mOpaque_DeserialiseResource(Lwm2mDispatchContext * /*dispatch*/, Lwm2mTreeNode **node,
                                        const Lwm2mDefinitionRegistry *definitions, int32_t objectId,
                                        int32_t /*instanceId*/, int32_t resourceId, const uint8_t *payload,
                                        int32_t length) {
  if (!node) return -1;
  const Lwm2mResourceDefinition *r = nullptr;
  Lwm2mTreeNode *resource = resource_node(node, definitions, objectId, resourceId, &r);
  if (!resource) return -1;
  if (r->type == KiriResourceType_OpaqueArray) {
    LWM2M_ERR("ERROR: opaque only works on singular resources!!\n");
    return -2;
  }
  if (r->type != KiriResourceType_Opaque) {
    LWM2M_ERR("ERROR: opaque data format requested, but the requested resource is not of opaque type\n");
    return -2;
  }
  return add_value(resource, r, payload, payload ? length : 0);
}

}  // extern "C"
