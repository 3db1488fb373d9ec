// Clients and the request pipeline: creation and destruction, the issue
// functions (synchronous in the caller's thread, asynchronous on the
// asynchronous-request queue), and npa::process_request, which runs the
// plugin, clips to the active max, calls the driver unless nothing that
// matters changed, assigns the active state and logs the request.
//
// Lock: every step that reads or writes a resource's states or client list
// holds the node's lock (npa::ResourceGuard). A client's first request
// always runs the whole pipeline.
#include <cstring>

#include "memheap.h"
#include "npa_internal.h"
#include "timetick.h"

namespace npa {

namespace {

struct AsyncItem {
  npa_client *client;
  npa_resource_state state;
  npa_resource_state *vector;
  uint32_t attributes;
};

const char *class_name(npa_client_type t) {
  switch (t) {
    case NPA_CLIENT_REQUIRED:
    case NPA_CLIENT_VECTOR: return "required";
    case NPA_CLIENT_SUPPRESSIBLE:
    case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return "suppressible";
    case NPA_CLIENT_SUPPRESSIBLE2:
    case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return "suppressible2";
    default: return "custom";
  }
}

void load_pending(npa_client *c) {
  NPA_PENDING_REQUEST(c).state = c->pending_state;
  NPA_PENDING_REQUEST(c).pointer = c->pending_vector;
}

void submit_sync(npa_client *c, int changed);
void submit_async(npa_client *c, int changed);

void first_sync(npa_client *c, int changed) {
  if (c->sequence != 0 && (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET)) {
    submit_sync(c, changed);
    return;
  }
  c->issue_request = submit_sync;
  submit_sync(c, 1);
}

void first_async(npa_client *c, int changed) {
  if (c->sequence != 0 && (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET)) {
    submit_async(c, changed);
    return;
  }
  c->issue_request = submit_async;
  submit_async(c, 1);
}

void log_processed(npa_client *c) {
  npa_resource *r = c->resource;
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 4,
                           "\trequest processed (client: 0x%08x) (sequence: 0x%08x) (request state: %d) (active state: %d)",
                           c, c->sequence, r->request_state, r->active_state);
}

void finish(npa_client *c) {
  c->request_attr = 0;
  log_processed(c);
  if (c->continuation && c->continuation->callback)
    c->continuation->callback(c->continuation->context, 0, c, 4);
}

void submit_sync(npa_client *c, int changed) {
  if (!changed) {
    c->sequence |= 1u;
    finish(c);
    return;
  }
  load_pending(c);
  process_request(c);
}

void submit_async(npa_client *c, int) {
  auto *item = static_cast<AsyncItem *>(zelt_malloc(sizeof(AsyncItem)));
  if (!item) NPA_FATAL("npa_client", c, 0, 0);
  *item = {c, c->pending_state, c->pending_vector, c->continuation->request_attr};
  c->continuation->request_attr = 0;
  if (CoreObjectQueue_Post(state().async_queue, item) != 0) NPA_FATAL("npa_client", c, 0, 0);
}

npa_client *new_client(const char *resource_name, const char *client_name, npa_client_type type, uint32_t value,
                       void *pointer, bool async, npa_callback cb, void *ctx) {
  const char *fn = async ? "npa_create_async_client" : "npa_create_sync_client";
  if (!client_name || name_too_long(client_name)) NPA_FATAL("npa_client", client_name, 0, 0);
  if (!npa_client_type_name(type)) return nullptr;
  const char *tname = npa_client_type_name(type);
  if (async && !state().async_queue) {
    NPA_LOG(3, "FAILED npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s):Target configuration does not support async clients",
            resource_name, client_name, tname);
    return nullptr;
  }
  NPA_LOG(3, async ? "npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)"
                   : "npa_create_sync_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
          resource_name, client_name, tname);
  npa_resource *r = resource_name ? created_resource(resource_name) : nullptr;
  if (!r) {
    NPA_LOG(2, "\tFAILED npa_new_client \"%s\": resource \"%s\" does not exist", client_name, resource_name);
    return nullptr;
  }
  const npa_resource_plugin *plugin = r->active_plugin;
  if (is_marker(r) || !plugin || !(plugin->supported_clients & type)) {
    NPA_LOG(3, "\tFAILED npa_new_client \"%s\": resource %s does not support client type %s", client_name,
            resource_name, tname);
    return nullptr;
  }
  auto *c = static_cast<npa_client *>(pool_alloc(state().clients, "npa_client", __LINE__));
  std::memset(c, 0, sizeof *c);
  c->name = client_name;
  c->resource_name = r->definition->name;
  c->resource = r;
  c->type = type;
  c->log_handle = r->log_handle;
  c->issue_request = async ? first_async : first_sync;
  if (async) {
    c->continuation = static_cast<npa_async_client_data *>(zelt_calloc(1, sizeof(npa_async_client_data)));
    if (!c->continuation) NPA_FATAL("npa_client", c, 0, 0);
    c->continuation->callback = cb;
    c->continuation->context = ctx;
  }
  bool ok = true;
  {
    ResourceGuard g(r);
    if (r->definition->attributes & NPA_RESOURCE_SINGLE_CLIENT) {
      for (npa_client *o = r->clients; o; o = o->next) {
        if (o->type == type) {
          NPA_LOG(4, "\tFAILED npa_new_client \"%s\": resource \"%s\" only supports a SINGLE client of each type and already has one of type %s",
                  client_name, resource_name, tname);
          ok = false;
          break;
        }
      }
    }
    if (ok && plugin->create_client_ex_fcn) {
      const uint32_t err = plugin->create_client_ex_fcn(c, value, pointer);
      if (err) {
        NPA_LOG(3, "\tFAILED npa_new_client \"%s\": resource \"%s\" failed client create (error: %d)", client_name,
                resource_name, err);
        ok = false;
      }
    } else if (ok && plugin->create_client_fcn) {
      plugin->create_client_fcn(c);
    }
    if (ok) {
      c->next = r->clients;
      if (r->clients) r->clients->prev = c;
      r->clients = c;
    }
  }
  if (!ok) {
    NPA_LOG(3, async ? "\tFAILED npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)"
                     : "\tFAILED npa_create_sync_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
            resource_name, client_name, tname);
    zelt_free(c->continuation);
    CorePool_Free(&state().clients, c);
    return nullptr;
  }
  NPA_LOG(4, async ? "\tend npa_create_async_client (client: 0x%08x) (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s) "
                   : "\tend npa_create_sync_client (client: 0x%08x) (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
          c, resource_name, client_name, tname);
  (void)fn;
  return c;
}

npa_resource_state clip(npa_resource_state v, npa_resource_state max) { return v < max ? v : max; }

// Impulse and internal requests: the pipeline again with the client's
// current values.
void reissue(npa_client *c, const char *what) {
  if (!c) NPA_FATAL("npa_client", 0, 0, 0);
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 5,
                           "%s (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: 0x%08x)",
                           what, c, c->name, c->resource_name, c->request_attr);
  c->pending_state = NPA_ACTIVE_REQUEST(c).state;
  c->pending_vector = NPA_ACTIVE_REQUEST(c).pointer;
  c->issue_request(c, 1);
}

}  // namespace

uint64_t now_ticks() { return timetick_get(); }

npa_resource_state assign_state(npa_resource *r, npa_resource_state s) {
  const npa_resource_state old_state = r->active_state;
  const int32_t old_headroom = r->active_headroom;
  r->active_state = s;
  r->active_headroom = static_cast<int32_t>(r->request_state - r->active_max);
  if (change_listeners(r) && (old_state != s || old_headroom != r->active_headroom))
    post_change(r, old_state, old_headroom);
  return s;
}

void process_request(npa_client *c) {
  npa_resource *r = c->resource;
  npa_resource_definition *d = r->definition;
  {
    ResourceGuard g(r);
    const uint64_t t0 = now_ticks();
    npa_resource_state new_active;
    if (d->attributes & NPA_RESOURCE_VECTOR_STATE) {
      r->request_state = r->active_plugin->update_fcn(r, c);
      new_active = r->node->driver_fcn(r, c, r->request_state);
    } else {
      if ((d->attributes & NPA_RESOURCE_IMPULSE_UNCONDITIONAL) && c->type == NPA_CLIENT_IMPULSE)
        d->attributes |= NPA_RESOURCE_FORCE_DRIVER;
      const npa_resource_state max = r->active_max;
      const npa_resource_state old_req = clip(r->required_state, max), old_sup = clip(r->suppressible_state, max),
                               old_semi = clip(r->semiactive_state, max), old_sup2 = clip(r->suppressible2_state, max);
      r->request_state = r->active_plugin->update_fcn(r, c);
      const npa_resource_state clipped = clip(r->request_state, max);
      // A client's first request always reaches the driver.
      const bool first = c->sequence == 0;
      const bool skip = !first && !(d->attributes & NPA_RESOURCE_FORCE_DRIVER) &&
                        !(c->request_attr & NPA_REQUEST_FIRE_AND_FORGET) &&
                        r->active_state == clipped && clip(r->required_state, max) == old_req &&
                        clip(r->semiactive_state, max) == old_semi &&
                        (clip(r->suppressible_state, max) == old_sup || !(r->_internal->flags & 1)) &&
                        (clip(r->suppressible2_state, max) == old_sup2 || !(r->_internal->flags & 2));
      if (skip) {
        new_active = r->active_state;
      } else {
        uintptr_t pre[3] = {reinterpret_cast<uintptr_t>(d->name), r->active_state, clipped};
        if (d->attributes & NPA_RESOURCE_DRIVER_EVENTS) npa_dispatch_custom_events(r, NPA_EVENT_PRE_DRIVER, pre);
        const npa_resource_state before = r->active_state;
        new_active = r->node->driver_fcn(r, c, clipped);
        uintptr_t post[3] = {reinterpret_cast<uintptr_t>(d->name), before, new_active};
        if (d->attributes & NPA_RESOURCE_DRIVER_EVENTS) npa_dispatch_custom_events(r, NPA_EVENT_POST_DRIVER, post);
        d->attributes &= ~NPA_RESOURCE_FORCE_DRIVER;
      }
    }
    const uint64_t dt = now_ticks() - t0;
    if (dt > r->_internal->longest_driver_ticks) r->_internal->longest_driver_ticks = dt;
    r->_internal->requests++;
    assign_state(r, new_active);
    r->sequence += 0x100;
    c->sequence = r->sequence;
    c->index ^= 1u;
    if (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET) {
      d->attributes |= NPA_RESOURCE_FORCE_DRIVER;
      c->issue_request = c->continuation ? first_async : first_sync;
    }
  }
  finish(c);
}

int async_queue_handler(void *item) {
  auto *a = static_cast<AsyncItem *>(item);
  if (!a || !a->client) NPA_FATAL("npa_client", a, 0, 0);
  npa_client *c = a->client;
  NPA_PENDING_REQUEST(c).state = a->state;
  NPA_PENDING_REQUEST(c).pointer = a->vector;
  c->request_attr = a->attributes;
  process_request(c);
  return 0;
}

}  // namespace npa

using namespace npa;

extern "C" {

const char *npa_client_type_name(npa_client_type type) {
  switch (type) {
    case NPA_CLIENT_RESERVED1: return "NPA_CLIENT_RESERVED1";
    case NPA_CLIENT_RESERVED2: return "NPA_CLIENT_RESERVED2";
    case NPA_CLIENT_CUSTOM1: return "NPA_CLIENT_CUSTOM1";
    case NPA_CLIENT_CUSTOM2: return "NPA_CLIENT_CUSTOM2";
    case NPA_CLIENT_CUSTOM3: return "NPA_CLIENT_CUSTOM3";
    case NPA_CLIENT_CUSTOM4: return "NPA_CLIENT_CUSTOM4";
    case NPA_CLIENT_REQUIRED: return "NPA_CLIENT_REQUIRED";
    case NPA_CLIENT_ISOCHRONOUS: return "NPA_CLIENT_ISOCHRONOUS";
    case NPA_CLIENT_IMPULSE: return "NPA_CLIENT_IMPULSE";
    case NPA_CLIENT_LIMIT_MAX: return "NPA_CLIENT_LIMIT_MAX";
    case NPA_CLIENT_VECTOR: return "NPA_CLIENT_VECTOR";
    case NPA_CLIENT_SUPPRESSIBLE: return "NPA_CLIENT_SUPPRESSIBLE";
    case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return "NPA_CLIENT_SUPPRESSIBLE_VECTOR";
    case NPA_CLIENT_CUSTOM5: return "NPA_CLIENT_CUSTOM5";
    case NPA_CLIENT_CUSTOM6: return "NPA_CLIENT_CUSTOM6";
    case NPA_CLIENT_SUPPRESSIBLE2: return "NPA_CLIENT_SUPPRESSIBLE2";
    case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return "NPA_CLIENT_SUPPRESSIBLE2_VECTOR";
    default: return nullptr;
  }
}

npa_client_handle npa_create_sync_client_ex(const char *resource_name, const char *client_name, npa_client_type type,
                                            uint32_t value, void *pointer) {
  npa_init();
  return new_client(resource_name, client_name, type, value, pointer, false, nullptr, nullptr);
}

npa_client_handle npa_create_async_client_ex(const char *resource_name, const char *client_name, npa_client_type type,
                                             npa_callback callback, void *context, uint32_t value, void *pointer) {
  npa_init();
  return new_client(resource_name, client_name, type, value, pointer, true, callback, context);
}

void npa_issue_required_request(npa_client_handle c, npa_resource_state s) {
  if (!c) NPA_FATAL("npa_client", 0, 0, 0);
  c->pending_state = s;
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 6,
                           "npa_issue_%s_request (client: 0x%08x) (client_name: \"%s\") (request: %u) (resource_name: \"%s\") (request_attr: 0x%08x)",
                           class_name(c->type), c, c->name, s, c->resource_name, c->request_attr);
  c->issue_request(c, s != NPA_ACTIVE_REQUEST(c).state);
}

void npa_issue_vector_request(npa_client_handle c, uint32_t num_elems, npa_resource_state *vector) {
  if (!c || !vector) NPA_FATAL("npa_client", c, 0, 0);
  if (c->type != NPA_CLIENT_VECTOR && c->type != NPA_CLIENT_SUPPRESSIBLE_VECTOR && c->type != NPA_CLIENT_SUPPRESSIBLE2_VECTOR)
    NPA_FATAL("npa_client", c, c->type, 0);
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 6,
                           "npa_issue_%s_vector_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: 0x%08x) (num_elems: %d) (vector: 0x%08x)",
                           class_name(c->type), c, c->name, c->resource_name, c->request_attr, num_elems, vector);
  c->pending_state = num_elems;
  c->pending_vector = vector;
  c->issue_request(c, 1);
}

void npa_issue_impulse_request(npa_client_handle c) { reissue(c, "npa_issue_impulse_request"); }
void npa_issue_internal_request(npa_client_handle c) { reissue(c, "npa_issue_internal_request"); }

void npa_issue_limit_max_request(npa_client_handle c, npa_resource_state max) {
  if (!c || c->type != NPA_CLIENT_LIMIT_MAX) NPA_FATAL("npa_client", c, 0, 0);
  npa_resource *r = c->resource;
  const npa_resource_state current = NPA_ACTIVE_REQUEST(c).state;
  c->pending_state = max;
  {
    ResourceGuard g(r);
    if ((max == 0 || max >= r->active_max) && current == r->active_max) {
      npa_resource_state m = r->definition->max;
      for (npa_client *o = r->clients; o; o = o->next) {
        if (o->type != NPA_CLIENT_LIMIT_MAX) continue;
        const npa_resource_state lim = o == c ? max : NPA_ACTIVE_REQUEST(o).state;
        if (lim != 0 && lim < m) m = lim;
      }
      r->active_max = m;
    } else if (max != 0 && max < r->active_max) {
      r->active_max = max;
    }
  }
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 5,
                           "npa_issue_limit_max_request (client: 0x%08x) (client_name: \"%s\") (max: %d) (resource_name: \"%s\") (active_max: %d)",
                           c, c->name, max, c->resource_name, r->active_max);
  c->issue_request(c, max != current);
}

void npa_complete_request(npa_client_handle c) {
  if (!c) NPA_FATAL("npa_client", 0, 0, 0);
  c->request_attr |= NPA_REQUEST_DROP_VOTE;
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 4,
                           "npa_complete_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: 0x%08x)",
                           c, c->name, c->resource_name, c->request_attr);
  if (c->continuation) c->continuation->request_attr |= NPA_REQUEST_DROP_VOTE;
  if (c->type == NPA_CLIENT_LIMIT_MAX) {
    npa_issue_limit_max_request(c, 0);
    return;
  }
  c->pending_state = 0;
  c->pending_vector = nullptr;
  c->issue_request(c, NPA_ACTIVE_REQUEST(c).state != 0);
}

void npa_cancel_request(npa_client_handle c) {
  if (!c) NPA_FATAL("npa_client", 0, 0, 0);
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 4,
                           "npa_cancel_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: 0x%08x)",
                           c, c->name, c->resource_name, c->request_attr | NPA_REQUEST_DROP_VOTE);
  npa_complete_request(c);
  if (c->resource->active_plugin->cancel_client_fcn) {
    ResourceGuard g(c->resource);
    c->resource->active_plugin->cancel_client_fcn(c);
  }
}

void npa_set_request_attribute(npa_client_handle c, uint32_t attributes) {
  if (!c) NPA_FATAL("npa_client", 0, 0, 0);
  if (c->continuation) c->continuation->request_attr |= attributes;
  else c->request_attr |= attributes;
}

void npa_destroy_client(npa_client_handle c) {
  if (!c) return;
  npa_resource *r = c->resource;
  if (!r) NPA_FATAL("npa_client", c, 0, 0);
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(c->log_handle), 3,
                           "npa_destroy_client (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", c, c->name,
                           c->resource_name);
  c->issue_request = submit_sync;
  npa_async_client_data *cont = c->continuation;
  c->continuation = nullptr;  // the last vote is withdrawn here, without a callback
  npa_complete_request(c);
  const char *name = c->name;
  const char *rname = c->resource_name;
  void *log = c->log_handle;
  {
    ResourceGuard g(r);
    if (!c->prev && r->clients != c) NPA_FATAL("npa_client", c, 0, 0);
    if (c->prev) c->prev->next = c->next; else r->clients = c->next;
    if (c->next) c->next->prev = c->prev;
    zelt_free(cont);
    if (r->active_plugin->destroy_client_fcn) r->active_plugin->destroy_client_fcn(c);
    std::memset(c, 0, sizeof *c);
  }
  ULogFront_RealTimePrintf(static_cast<ULogHandle>(log), 3,
                           "\tend npa_destroy_client (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", c, name, rname);
  CorePool_Free(&state().clients, c);
}

}  // extern "C"
