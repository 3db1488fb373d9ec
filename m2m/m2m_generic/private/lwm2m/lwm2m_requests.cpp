// Requests of LWM2M servers and of the bootstrap server: the entry that
// filters by the sender's registration state and routes by the context's
// CoAP end points, the dispatcher that every object path's end point
// carries, and one handler per operation. Each handler parses the path,
// decides who asks, applies access control, decodes the payload, runs the
// object-tree operations, encodes the answer and sets the response code on
// every path it can complete. Decoded trees, backups and texts are freed on
// every path. Requests run on the task that drives the context.
#include <cstdio>

#include "lwm2m_bootstrap_data.h"
#include "lwm2m_codec.h"
#include "lwm2m_internal.h"
#include "lwm2m_request.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {

constexpr const char *kBootstrapDiscoverPrefix = "lwm2m=\"1.0\"";
constexpr uint64_t kActivityStepMs = 1000;

struct Path {
  int32_t levels = 0;
  int32_t ids[3] = {-1, -1, -1};
  bool valid = false;
};

Path parse(const char *text) {
  Path p;
  if (text) Lwm2mCore_ParsePath(text, &p.levels, &p.ids[0], &p.ids[1], &p.ids[2], &p.valid);
  if (p.levels < 1) p.valid = false;
  return p;
}

struct Sender {
  int32_t requester;
  int32_t shortServerId;  // 65535 when unknown
};

Sender sender_of(Lwm2mContext *c, const Lwm2mAddress *source) {
  if (source && Lwm2mCore_IsBootstrapServerAddress(c, source)) return {LWM2M_REQUESTER_BOOTSTRAP, 65535};
  const int32_t ssid = source ? Lwm2mSecurity_GetShsidByAddress(c, source, 0) : -1;
  return {LWM2M_REQUESTER_SERVER, ssid < 0 || ssid > 65535 ? 65535 : ssid};
}

// The access check of a management server; 200 for everyone else.
int32_t permitted(Lwm2mContext *c, const Sender &who, uint32_t permission, int32_t objectId, int32_t instanceId) {
  if (who.requester != LWM2M_REQUESTER_SERVER) return LWM2M_RESULT_SUCCESS;
  return ostrel_lwm2m_acl_check(c, who.shortServerId, permission, objectId, instanceId);
}

// Reads a path and encodes it into the response buffer: 205 with the length
// and the format used, or the builder's code, or 400 for a failed encoding.
int32_t read_and_encode(Lwm2mContext *c, const Sender &who, const Path &p, int32_t accept, uint8_t *buffer,
                        int32_t *length, int32_t *format) {
  Lwm2mTreeNode *tree = nullptr;
  const int32_t built = Lwm2mTreeBuilder_CreateTreeFromOIRDefault(&tree, c, who.requester != LWM2M_REQUESTER_CLIENT,
                                                                  p.ids, p.levels);
  if (built != LWM2M_RESULT_SUCCESS) {
    Lwm2mTreeNode_Delete(tree);
    *length = 0;
    return built;
  }
  Lwm2mSerdesContext *serdes = nullptr;
  if (SerdesContext_New(&serdes) != 0) LWM2M_ERR("Failed to init serdesContext");
  SerdesContext_SetBaseTime(serdes, Lwm2mCore_GetMsFromEpochUTC());
  uint16_t used = 0;
  const int32_t n = Lwm2mCore_SerialiseWithFallback(c, tree, accept, p.ids, p.levels, &used, buffer, *length, serdes);
  if (serdes && SerdesContext_Free(serdes) != 0) LWM2M_ERR("Failed to deinit serdesContext");
  Lwm2mTreeNode_Delete(tree);
  if (n < 0) {
    *length = 0;
    return LWM2M_RESULT_BAD_REQUEST;
  }
  *length = n;
  *format = used;
  return LWM2M_RESULT_CONTENT;
}

// The path and the sender of a request, with a management server's access
// check done: 0, else the code to answer.
int32_t begin(Lwm2mContext *c, const char *path, const Lwm2mAddress *source, uint32_t permission, Path *p,
              Sender *who) {
  *p = parse(path);
  if (!p->valid) {
    ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, "Received invalid OIR");
    return LWM2M_RESULT_BAD_REQUEST;
  }
  *who = sender_of(c, source);
  const int32_t allowed = permitted(c, *who, permission, p->ids[0], p->ids[1]);
  return allowed == LWM2M_RESULT_SUCCESS ? 0 : allowed;
}

int32_t finish(int32_t *code, int32_t value) {
  *code = value;
  return Lwm2mResult_IsSuccess(value) ? 0 : -1;
}

int32_t discover(Lwm2mContext *c, const Sender &who, const Path &p, uint8_t *buffer, int32_t *length) {
  const uint8_t state = Lwm2mCore_GetBootstrapState(c);
  const int32_t agent = Lwm2mCore_GetAgentId(c);
  char *text = nullptr;
  int32_t text_length = 0;
  int32_t rc;
  if (state == LWM2M_BS_BOOTSTRAPPING && who.requester == LWM2M_REQUESTER_SERVER) return LWM2M_RESULT_NOT_ALLOWED;
  if (state == LWM2M_BS_BOOTSTRAPPED) {
    if ((agent != 0 && agent != 2) || who.shortServerId == 65535) return LWM2M_RESULT_NOT_ALLOWED;
    if (p.levels == 1)
      rc = Lwm2mCore_DiscoverObject(c, who.shortServerId, p.ids[0], &text, &text_length);
    else if (p.levels == 2)
      rc = Lwm2mCore_DiscoverObjectInstance(c, who.shortServerId, p.ids[0], p.ids[1], &text, &text_length);
    else
      rc = Lwm2mCore_DiscoverResource(c, who.shortServerId, p.ids[0], p.ids[1], p.ids[2], &text, &text_length);
  } else if (state == LWM2M_BS_BOOTSTRAPPING) {
    if (agent != 2) return LWM2M_RESULT_NOT_ALLOWED;
    if (p.levels != 1) return LWM2M_RESULT_BAD_REQUEST;
    rc = Lwm2mCore_BootstrapDiscoverObject(c, p.ids[0], &text, &text_length, kBootstrapDiscoverPrefix);
  } else {
    return LWM2M_RESULT_NOT_ALLOWED;
  }
  if (rc != LWM2M_RESULT_SUCCESS) {
    Lwm2mCore_FreeText(text);
    return rc;
  }
  if (!text || text_length > *length) {
    Lwm2mCore_FreeText(text);
    return LWM2M_RESULT_INTERNAL;
  }
  std::memcpy(buffer, text, static_cast<size_t>(text_length));
  *length = text_length;
  Lwm2mCore_FreeText(text);
  return LWM2M_RESULT_CONTENT;
}

// Decodes the payload for the path; null with the tree freed on failure.
Lwm2mTreeNode *decode(Lwm2mContext *c, const Path &p, int32_t format, const uint8_t *payload, int32_t length) {
  Lwm2mTreeNode *tree = nullptr;
  static constexpr uint8_t kEmpty = 0;
  if (Lwm2mCore_Deserialise(payload ? payload : &kEmpty, format, c, p.ids, p.levels, length, &tree) < 0) {
    Lwm2mTreeNode_Delete(tree);
    return nullptr;
  }
  return tree;
}

// Adds the instances a bootstrap write reaches to the bootstrap data.
bool note_bootstrap_entries(Lwm2mContext *c, Lwm2mTreeNode *tree, const Path &p) {
  if (tree->type == LWM2M_NODE_RESOURCE) return p.ids[1] < 0 || Lwm2mCore_AddBootstrapEntry(c, p.ids[0], p.ids[1]) == 0;
  if (tree->type == LWM2M_NODE_OBJECT_INSTANCE) {
    const int32_t id = p.ids[1] >= 0 ? p.ids[1] : tree->id;
    return id < 0 || Lwm2mCore_AddBootstrapEntry(c, p.ids[0], id) == 0;
  }
  if (tree->type != LWM2M_NODE_OBJECT) return true;
  for (Lwm2mTreeNode *n = Lwm2mTreeNode_GetFirstChild(tree); n; n = Lwm2mTreeNode_GetNextChild(tree, n))
    if (n->id >= 0 && Lwm2mCore_AddBootstrapEntry(c, p.ids[0], n->id) != 0) return false;
  return true;
}

// Frees the entries past the first count (the newest are at the tail).
void drop_entries_after(Lwm2mList *entries, int32_t count) {
  for (int32_t n = Lwm2mList_Count(entries); n > count; n--) {
    Lwm2mList *last = entries->prev;
    Lwm2mList_Remove(last);
    lwm2m::release(last);
  }
}

}  // namespace

extern "C" {

void Lwm2mResponse_Init(Lwm2mResponse *response, uint8_t *buffer, int32_t capacity) {
  if (!response) return;
  response->contentFormat = LWM2M_CT_PLAIN_TEXT;
  response->buffer = buffer;
  response->length = capacity;
  response->code = LWM2M_RESULT_BAD_REQUEST;
}

int32_t Lwm2mCore_IsBootstrapServerAddress(Lwm2mContext *context, const Lwm2mAddress *address) {
  if (!context || !address) return 0;
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByAddressWithPriority(context, address);
  if (!s) {
    LWM2M_ERR("No security object matches address: %s", Lwm2mCore_AddressToString(address));
    return 0;
  }
  return s->bootstrapServer && !Lwm2mServerInfo_IsRegistered(Lwm2mServer_LookupInfo(context, s->shortServerId));
}

int32_t Lwm2mCore_HandleRequest(const Lwm2mRequest *request, Lwm2mResponse *response) {
  if (!request || !response) return -1;
  Lwm2mContext *c = request->context;
  if (request->source && c) {
    const Lwm2mServerInfo *dm =
        Lwm2mServer_LookupInfo(c, Lwm2mSecurity_GetShsidByAddress(c, request->source, 1));
    const Lwm2mServerInfo *reg =
        Lwm2mServer_LookupInfo(c, Lwm2mSecurity_GetShsidByAddress(c, request->source, 0));
    if ((dm && dm->state >= Lwm2mRegistrationState_SuspendRequested && dm->state <= Lwm2mRegistrationState_Suspended) ||
        (reg && (reg->state == Lwm2mRegistrationState_NotRegistered ||
                 reg->state == Lwm2mRegistrationState_Deregistered))) {
      response->contentFormat = LWM2M_CT_NONE;
      response->length = 0;
      response->code = LWM2M_RESPONSE_NONE;
      return 0;
    }
  }
  const char *path = request->path ? request->path : "";
  Lwm2mList *endPoints = Lwm2mCore_GetResourceEndPoints(c);
  const Lwm2mResourceEndPoint *e;
  if (request->method == LWM2M_METHOD_READ || (request->method == LWM2M_METHOD_DELETE && !*path))
    e = Lwm2mEndPoints_FindResourcePath(endPoints, path);
  else
    e = Lwm2mEndPoints_FindBestMatch(endPoints, path);
  if (!e || !e->handler) {
    response->contentFormat = LWM2M_CT_NONE;
    response->length = 0;
    response->code = LWM2M_RESULT_NOT_FOUND;
    return 0;
  }
  Lwm2mCore_GetPort()->server_activity(c);
  e->handler(request->method, c, request->source, path, request->query, request->token, request->tokenLength,
             request->contentFormat, request->payload, request->payloadLength, &response->contentFormat,
             response->buffer, &response->length, &response->code);
  return 0;
}

int32_t Lwm2mCore_DispatchRequest(int32_t method, Lwm2mContext *context, const Lwm2mAddress *source,
                                  const char *path, const char *query, const uint8_t *token, int32_t tokenLength,
                                  int32_t contentFormat, const uint8_t *payload, int32_t payloadLength,
                                  int32_t *responseContentFormat, uint8_t *buffer, int32_t *length,
                                  int32_t *code) {
  // Only the maker's own agent speaks the JSON of 11543.
  if (contentFormat == LWM2M_CT_JSON && Lwm2mCore_GetAgentId(context) != 0) contentFormat = LWM2M_CT_NONE;
  const bool fromBootstrap = source && Lwm2mCore_IsBootstrapServerAddress(context, source);
  int32_t rc;
  switch (method) {
    case LWM2M_METHOD_READ:
      rc = Lwm2mCore_HandleGetRequest(context, source, path, query, contentFormat, payload, payloadLength,
                                      responseContentFormat, buffer, length, code);
      break;
    case LWM2M_METHOD_WRITE:
      if ((!payload || payloadLength == 0) && query && std::strchr(query, '?'))
        rc = Lwm2mCore_HandleWriteAttributesRequest(context, source, path, query, contentFormat, payload,
                                                    payloadLength, buffer, length, code);
      else if (fromBootstrap && Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPED)
        rc = Lwm2mCore_HandleBootstrapPutRequest(context, source, path, query, contentFormat, payload,
                                                 payloadLength, buffer, length, code);
      else
        rc = Lwm2mCore_HandlePutRequest(context, source, path, query, contentFormat, payload, payloadLength, buffer,
                                        length, code);
      break;
    case LWM2M_METHOD_POST:
      rc = Lwm2mCore_HandlePostRequest(context, source, path, query, contentFormat, payload, payloadLength, buffer,
                                       length, code);
      break;
    case LWM2M_METHOD_DELETE:
      rc = Lwm2mCore_HandleDeleteRequest(context, source, path, query, contentFormat, payload, payloadLength, buffer,
                                         length, code);
      break;
    case LWM2M_METHOD_OBSERVE:
      rc = HandleObserveRequest(context, source, path, query, token, tokenLength, contentFormat, payload,
                                payloadLength, responseContentFormat, buffer, length, code);
      break;
    case LWM2M_METHOD_CANCEL_OBSERVE:
      rc = Lwm2mCore_HandleCancelObserveRequest(context, source, path, query, contentFormat, payload, payloadLength,
                                                responseContentFormat, buffer, length, code);
      break;
    default:
      LWM2M_ERR("Handle request failed. WRONG ID %d", method);
      if (responseContentFormat) *responseContentFormat = 65535;
      if (length) *length = 0;
      if (code) *code = LWM2M_RESULT_NOT_ALLOWED;
      return 0;
  }
  if (!fromBootstrap && source) {
    const int32_t ssid = Lwm2mSecurity_GetShsidByAddress(context, source, 0);
    uint64_t last = 0;
    if (ssid >= 0 && Lwm2mServer_GetLastActivity(context, ssid, &last) == 0) {
      const uint64_t now = lwm2m::now_ms();
      if (now > last + kActivityStepMs && Lwm2mServer_SetLastActivity(context, ssid, now) != 0)
        LWM2M_ERR("Lwm2mServer_SetLastActivity for server %d failed.", ssid);
    }
  }
  return rc;
}

int32_t Lwm2mCore_HandleGetRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                   const char * /*query*/, int32_t contentFormat, const uint8_t * /*payload*/,
                                   int32_t /*payloadLength*/, int32_t *responseContentFormat, uint8_t *buffer,
                                   int32_t *length, int32_t *code) {
  if (!code) return -1;
  if (!context || !path || !responseContentFormat || !buffer || !length) return finish(code, LWM2M_RESULT_INTERNAL);
  *responseContentFormat = LWM2M_CT_NONE;
  Path p;
  Sender who;
  int32_t answer = begin(context, path, source, LWM2M_ACL_READ, &p, &who);
  if (answer != 0) {
    *length = 0;
  } else if (contentFormat == LWM2M_CT_LINK_FORMAT) {
    *responseContentFormat = LWM2M_CT_LINK_FORMAT;
    answer = discover(context, who, p, buffer, length);
    if (answer != LWM2M_RESULT_CONTENT) *length = 0;
  } else {
    answer = read_and_encode(context, who, p, contentFormat, buffer, length, responseContentFormat);
  }
  if (*responseContentFormat == LWM2M_CT_NONE && answer != LWM2M_RESULT_SUCCESS)
    *responseContentFormat = contentFormat;
  return finish(code, answer);
}

int32_t Lwm2mCore_HandlePutRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                   const char * /*query*/, int32_t contentFormat, const uint8_t *payload,
                                   int32_t payloadLength, uint8_t * /*buffer*/, int32_t *length, int32_t *code) {
  if (!code) return -1;
  if (length) *length = 0;
  if (!context) return finish(code, LWM2M_RESULT_INTERNAL);
  Path p;
  Sender who;
  if (const int32_t refused = begin(context, path, source, LWM2M_ACL_WRITE, &p, &who)) return finish(code, refused);
  if (p.ids[0] == -1) return finish(code, LWM2M_RESULT_BAD_REQUEST);
  if (p.ids[1] == -1) {
    LWM2M_ERR("Cannot replace a whole object using PUT\n");
    return finish(code, LWM2M_RESULT_NOT_ALLOWED);
  }
  Lwm2mTreeNode *tree = decode(context, p, contentFormat, payload, payloadLength);
  if (!tree) return finish(code, LWM2M_RESULT_BAD_REQUEST);
  int32_t answer;
  switch (tree->type) {
    case LWM2M_NODE_RESOURCE:
      answer = Lwm2mCore_CheckResource(context, LWM2M_REQUESTER_SERVER, tree, p.ids[0], p.ids[1], false);
      if (answer == LWM2M_RESULT_SUCCESS)
        answer = Lwm2mCore_EntityExists(context, p.ids[0], p.ids[1], p.ids[2], -1)
                     ? Lwm2mCore_SafeWriteResource(context, tree, p.ids[0], p.ids[1], p.ids[2], true, true, false,
                                                   nullptr)
                     : LWM2M_RESULT_NOT_FOUND;
      break;
    case LWM2M_NODE_OBJECT_INSTANCE: {
      answer = Lwm2mCore_CheckObjectInstance(context, LWM2M_REQUESTER_SERVER, tree, p.ids[0], false);
      int32_t id = p.ids[1];
      if (answer == LWM2M_RESULT_SUCCESS)
        answer = Lwm2mCore_EntityExists(context, p.ids[0], p.ids[1], -1, -1)
                     ? Lwm2mCore_SafeWriteObjectInstance(context, tree, p.ids[0], false, true, true, &id, false,
                                                         nullptr)
                     : LWM2M_RESULT_NOT_FOUND;
      break;
    }
    case LWM2M_NODE_OBJECT:
      LWM2M_ERR("Cannot replace a whole object using PUT\n");
      answer = LWM2M_RESULT_NOT_ALLOWED;
      break;
    default:
      LWM2M_ERR("Internal Error\n");
      answer = LWM2M_RESULT_INTERNAL;
      break;
  }
  Lwm2mTreeNode_Delete(tree);
  return finish(code, answer);
}

int32_t Lwm2mCore_HandleBootstrapPutRequest(Lwm2mContext *context, const Lwm2mAddress * /*source*/,
                                            const char *path, const char * /*query*/, int32_t contentFormat,
                                            const uint8_t *payload, int32_t payloadLength, uint8_t * /*buffer*/,
                                            int32_t *length, int32_t *code) {
  if (!code || !length || !path) return -1;
  *code = LWM2M_RESULT_BAD_REQUEST;
  *length = 0;
  if (!context) return -1;
  const Path p = parse(path);
  if (!p.valid) {
    LWM2M_ERR("Received invalid OIR");
    return -1;
  }
  if (Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPING) return -1;
  Lwm2mTreeNode *tree = decode(context, p, contentFormat, payload, payloadLength);
  if (!tree) return -1;
  Lwm2mCore_SetBootstrapActivityTime(context, lwm2m::now_ms());
  constexpr int32_t kBs = LWM2M_REQUESTER_BOOTSTRAP;
  int32_t id = p.ids[1];
  // Each instance written joins the bootstrap data first: past its limits
  // the write is refused whole (5.00) and nothing is written; a write that
  // fails takes its new entries back.
  Lwm2mList *entries = Lwm2mCore_GetBootstrapEntries(context);
  const int32_t before = Lwm2mList_Count(entries);
  if (!note_bootstrap_entries(context, tree, p)) {
    *code = Lwm2mResult_GetLast();
    drop_entries_after(entries, before);
    Lwm2mTreeNode_Delete(tree);
    return -1;
  }
  switch (tree->type) {
    case LWM2M_NODE_RESOURCE:
      if (Lwm2mCore_CheckResource(context, kBs, tree, p.ids[0], p.ids[1], false) == LWM2M_RESULT_SUCCESS)
        *code = Lwm2mCore_WriteResource(context, tree, p.ids[0], p.ids[1], true, false, nullptr);
      break;
    case LWM2M_NODE_OBJECT_INSTANCE:
      if (Lwm2mCore_CheckObjectInstance(context, kBs, tree, p.ids[0], false) == LWM2M_RESULT_SUCCESS)
        *code = Lwm2mCore_WriteObjectInstance(context, tree, p.ids[0], false, true, true, &id, false, nullptr);
      break;
    case LWM2M_NODE_OBJECT:
      if (Lwm2mCore_CheckObject(context, kBs, tree, false) == LWM2M_RESULT_SUCCESS)
        *code = Lwm2mCore_WriteObject(context, tree, false, true, true, &id);
      break;
    default:
      break;
  }
  Lwm2mTreeNode_Delete(tree);
  if (!Lwm2mResult_IsSuccess(*code)) drop_entries_after(entries, before);
  return Lwm2mResult_IsSuccess(*code) ? 0 : -1;
}

int32_t Lwm2mCore_HandlePostRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                    const char * /*query*/, int32_t contentFormat, const uint8_t *payload,
                                    int32_t payloadLength, uint8_t *buffer, int32_t *length, int32_t *code) {
  if (!code || !length) return -1;
  const int32_t capacity = *length;
  *length = 0;
  if (!context) return finish(code, LWM2M_RESULT_INTERNAL);
  const Path p = parse(path);
  if (!p.valid) {
    LWM2M_ERR("Received invalid OIR");
    return finish(code, LWM2M_RESULT_BAD_REQUEST);
  }
  const Sender who = sender_of(context, source);
  if (who.requester == LWM2M_REQUESTER_BOOTSTRAP && Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPING)
    return -1;
  if (p.levels == 3 && Lwm2mCore_IsResourceExecutable(context, p.ids[0], p.ids[2]) == 1) {
    const int32_t allowed = permitted(context, who, LWM2M_ACL_EXECUTE, p.ids[0], p.ids[1]);
    if (allowed != LWM2M_RESULT_SUCCESS) return finish(code, allowed);
    if (!Lwm2mCore_EntityExists(context, p.ids[0], p.ids[1], p.ids[2], -1)) return finish(code, LWM2M_RESULT_NOT_FOUND);
    return finish(code, Lwm2mCore_ExecuteResource(context, p.ids[0], p.ids[1], p.ids[2], 0, payload, payloadLength) < 0
                            ? LWM2M_RESULT_NOT_ALLOWED
                            : LWM2M_RESULT_CHANGED);
  }
  Lwm2mTreeNode *tree = decode(context, p, contentFormat, payload, payloadLength);
  if (!tree) {
    LWM2M_ERR("Failed to deserialise content type %d, len %d\n", contentFormat, payloadLength);
    return finish(code, LWM2M_RESULT_BAD_REQUEST);
  }
  const bool create = p.levels == 1;
  int32_t instance = p.ids[1];
  if (create) {
    // The new instance: the payload's id, else the lowest free one.
    if (tree->type == LWM2M_NODE_OBJECT_INSTANCE) {
      Lwm2mTreeNode *object = Lwm2mTreeNode_Create();
      if (object) {
        object->type = LWM2M_NODE_OBJECT;
        object->id = p.ids[0];
        object->definition = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), p.ids[0]);
        tree->id = -1;
        Lwm2mTreeNode_AddChild(object, tree);
        tree = object;
      }
    }
    Lwm2mTreeNode *first = Lwm2mTreeNode_GetFirstChild(tree);
    if (!first && tree->type == LWM2M_NODE_OBJECT && (first = Lwm2mTreeNode_Create())) {
      first->type = LWM2M_NODE_OBJECT_INSTANCE;
      Lwm2mTreeNode_AddChild(tree, first);
    }
    if (first && first->id == -1) first->id = Lwm2mCore_GetFreeInstanceId(context, p.ids[0], -1);
    instance = first ? first->id : -1;
  }
  int32_t answer = permitted(context, who, create ? LWM2M_ACL_CREATE : LWM2M_ACL_WRITE, p.ids[0], instance);
  const bool existed = Lwm2mCore_EntityExists(context, p.ids[0], instance, -1, -1);
  if (answer == LWM2M_RESULT_SUCCESS) {
    switch (tree->type) {
      case LWM2M_NODE_RESOURCE:
        answer = Lwm2mCore_CheckResource(context, who.requester, tree, p.ids[0], p.ids[1], create);
        if (answer == LWM2M_RESULT_SUCCESS)
          answer = Lwm2mCore_SafeWriteResource(context, tree, p.ids[0], p.ids[1], p.ids[2], true, false, false,
                                               nullptr);
        break;
      case LWM2M_NODE_OBJECT_INSTANCE:
        answer = Lwm2mCore_CheckObjectInstance(context, who.requester, tree, p.ids[0], create);
        if (answer == LWM2M_RESULT_SUCCESS)
          answer = Lwm2mCore_SafeWriteObjectInstance(context, tree, p.ids[0], false, true, false, &instance, false,
                                                     nullptr);
        break;
      case LWM2M_NODE_OBJECT:
        answer = Lwm2mCore_CheckObject(context, who.requester, tree, create);
        if (answer == LWM2M_RESULT_SUCCESS) answer = Lwm2mCore_WriteObject(context, tree, create, true, false, &instance);
        break;
      default:
        answer = LWM2M_RESULT_BAD_REQUEST;
        break;
    }
  }
  Lwm2mTreeNode_Delete(tree);
  // A Create that failed after its instance was made takes the instance
  // back: the server is told 4.xx and finds nothing of it.
  if (create && answer != LWM2M_RESULT_CREATED && !existed &&
      Lwm2mCore_EntityExists(context, p.ids[0], instance, -1, -1))
    Lwm2mCore_Delete(context, LWM2M_REQUESTER_CLIENT, p.ids[0], instance, -1, -1, true);
  if (create && answer == LWM2M_RESULT_CREATED) {
    if (who.requester == LWM2M_REQUESTER_SERVER && who.shortServerId != 65535)
      OstrelACL_SetAccess(context, p.ids[0], instance, LWM2M_ACL_ALL, who.shortServerId);
    const int n = std::snprintf(reinterpret_cast<char *>(buffer), buffer ? static_cast<size_t>(capacity) : 0,
                                "/%d/%d", p.ids[0], instance);
    *length = buffer && n > 0 && n < capacity ? n : 0;
    Lwm2mCore_RequestServerUpdate(context, 65535, LWM2M_UPDATE_OBJECTS);
  }
  return finish(code, answer);
}

int32_t Lwm2mCore_HandleDeleteRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                      const char * /*query*/, int32_t /*contentFormat*/,
                                      const uint8_t * /*payload*/, int32_t /*payloadLength*/,
                                      uint8_t * /*buffer*/, int32_t *length, int32_t *code) {
  if (!code) return -1;
  *code = LWM2M_RESULT_BAD_REQUEST;
  if (length) *length = 0;
  if (!context) return -1;
  const Path p = parse(path);
  if (!p.valid) {
    LWM2M_ERR("Received invalid OIR");
    return -1;
  }
  const Sender who = sender_of(context, source);
  if (who.requester == LWM2M_REQUESTER_SERVER) {
    const int32_t allowed = permitted(context, who, LWM2M_ACL_DELETE, p.ids[0], p.ids[1]);
    if (allowed != LWM2M_RESULT_SUCCESS) return finish(code, allowed);
  } else if (Lwm2mCore_GetBootstrapState(context) != LWM2M_BS_BOOTSTRAPPING) {
    return -1;
  }
  int32_t result = Lwm2mCore_Delete(context, who.requester, p.ids[0], p.ids[1], p.ids[2], -1, false);
  const uint8_t state = Lwm2mCore_GetBootstrapState(context);
  if (state == LWM2M_BS_REQUESTED || state == LWM2M_BS_BOOTSTRAPPING)
    result = result == LWM2M_RESULT_DELETED || result == LWM2M_RESULT_NOT_FOUND ? LWM2M_RESULT_DELETED
                                                                                 : LWM2M_RESULT_BAD_REQUEST;
  if (result == LWM2M_RESULT_DELETED && p.ids[2] == -1) {
    if (p.ids[1] != -1) {
      if (Lwm2mCore_GetCurrentWorkingDir(context) == 0)
        LWM2M_ERR("Remove files from default folder not allowed");
      else if (Lwm2mCore_GetPort()->delete_object_instance_file(context, p.ids[0], p.ids[1]) != 0)
        LWM2M_ERR("Failed to remove files for object instance /%d/%d", p.ids[0], p.ids[1]);
    }
    OstrelACL_DeleteForObjectInstance(context, p.ids[0], p.ids[1]);
    Lwm2mCore_RequestServerUpdate(context, 65535, LWM2M_UPDATE_OBJECTS);
  }
  return finish(code, result);
}

int32_t HandleObserveRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path, const char * /*query*/,
                             const uint8_t *token, int32_t tokenLength, int32_t contentFormat,
                             const uint8_t * /*payload*/, int32_t /*payloadLength*/, int32_t *responseContentFormat,
                             uint8_t *buffer, int32_t *length, int32_t *code) {
  if (!code || !responseContentFormat) {
    LWM2M_ERR("HandleObserveRequest failed. INVALID ARGS");
    return -1;
  }
  *responseContentFormat = LWM2M_CT_NONE;
  if (!context) return finish(code, LWM2M_RESULT_INTERNAL);
  Path p;
  Sender who;
  if (const int32_t refused = begin(context, path, source, LWM2M_ACL_READ, &p, &who)) return finish(code, refused);
  if (!length || !buffer) {
    LWM2M_ERR("HandleObserveRequest failed. INVALID ARGS");
    return finish(code, LWM2M_RESULT_INTERNAL);
  }
  if (contentFormat == LWM2M_CT_LINK_FORMAT) {
    *length = 0;
    return finish(code, LWM2M_RESULT_NOT_ALLOWED);
  }
  if (p.levels == 3 && Lwm2mCore_IsResourceWritable(context, p.ids[0], p.ids[2]) == 1 &&
      !Lwm2mCore_IsResourceReadable(context, p.ids[0], p.ids[2])) {
    LWM2M_ERR("Observe cannot be set on a write only resource: %s", path);
    *length = 0;
    return finish(code, LWM2M_RESULT_NOT_ALLOWED);
  }
  if (!Lwm2mCore_EntityExists(context, p.ids[0], p.ids[1], p.ids[2], -1) ||
      Lwm2mCore_GetPort()->observe(context, source, token, tokenLength, p.ids[0], p.ids[1], p.ids[2], contentFormat) !=
          0) {
    *length = 0;
    return finish(code, LWM2M_RESULT_NOT_FOUND);
  }
  return finish(code, read_and_encode(context, who, p, contentFormat, buffer, length, responseContentFormat));
}

int32_t Lwm2mCore_HandleCancelObserveRequest(Lwm2mContext *context, const Lwm2mAddress *source, const char *path,
                                             const char * /*query*/, int32_t contentFormat,
                                             const uint8_t * /*payload*/, int32_t /*payloadLength*/,
                                             int32_t *responseContentFormat, uint8_t *buffer, int32_t *length,
                                             int32_t *code) {
  if (!code || !responseContentFormat || !length || !buffer) return -1;
  *responseContentFormat = LWM2M_CT_NONE;
  Path p;
  if (path) Lwm2mCore_ParsePath(path, &p.levels, &p.ids[0], &p.ids[1], &p.ids[2], &p.valid);
  if (!context || !p.valid) {
    *length = 0;
    return finish(code, LWM2M_RESULT_BAD_REQUEST);
  }
  if (p.levels < 1) {
    *length = 0;
    return finish(code, LWM2M_RESULT_NOT_FOUND);
  }
  if (p.levels == 1) {
    LWM2M_ERR("Missing Instance ID");
    *length = 0;
    return finish(code, LWM2M_RESULT_BAD_REQUEST);
  }
  Lwm2mCore_GetPort()->cancel_observe(context, source, p.ids[0], p.ids[1], p.ids[2]);
  return finish(code, read_and_encode(context, sender_of(context, source), p, contentFormat, buffer, length,
                                      responseContentFormat));
}

int32_t Lwm2mCore_HandleWriteAttributesRequest(Lwm2mContext *context, const Lwm2mAddress *source,
                                               const char *path, const char *query, int32_t /*contentFormat*/,
                                               const uint8_t * /*payload*/, int32_t /*payloadLength*/,
                                               uint8_t * /*buffer*/, int32_t *length, int32_t *code) {
  if (!code) return -1;
  if (length) *length = 0;
  if (!context || !path || !query || !length) return finish(code, LWM2M_RESULT_BAD_REQUEST);
  Path p;
  Sender who;
  if (const int32_t refused = begin(context, path, source, LWM2M_ACL_READ, &p, &who)) return finish(code, refused);
  // The bootstrap server has no short server id to keep attributes under.
  if (who.requester == LWM2M_REQUESTER_BOOTSTRAP) {
    LWM2M_ERR("Write attributes cannot be set. Invalid URI %s", path);
    return finish(code, LWM2M_RESULT_BAD_REQUEST);
  }
  return finish(code, lwm2m::write_attributes(context, who.shortServerId, p.ids[0], p.ids[1], p.ids[2], query));
}

}  // extern "C"
