// The aggregation plugins: max, min, binary, identity and none (markers).
// Each runs inside the request pipeline under the resource's lock; "new" is
// the client's pending value, "old" its active one. Votes are counted per
// class: required (0), suppressible (1), suppressible2 (2).
#include <cstring>
#include <initializer_list>

#include "npa_internal.h"

namespace {

// Turns a client's new vote into the resource's new aggregate. Max and min share fold, which
// updates one class, and combine, which merges the three classes; they differ only in the
// comparison they pass in. Binary counts non-zero votes instead, and identity takes the newest
// request as it stands. The update functions read the new vote from the pending request and still
// find the old one in the active request, so they have to run before the pending request becomes
// the active one.
constexpr uint32_t kMaxMinBinaryTypes = NPA_CLIENT_RESERVED2 | NPA_CLIENT_REQUIRED | NPA_CLIENT_IMPULSE |
                                        NPA_CLIENT_LIMIT_MAX | NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE2;
static_assert(kMaxMinBinaryTypes == 0x8B42u);

int class_of(npa_client_type t) {
  switch (t) {
    case NPA_CLIENT_REQUIRED: return 0;
    case NPA_CLIENT_SUPPRESSIBLE: return 1;
    case NPA_CLIENT_SUPPRESSIBLE2: return 2;
    // Types without a vote class, such as LIMIT_MAX, get -1: for them max, min and binary leave
    // the three aggregates alone and just combine them again.
    default: return -1;
  }
}
npa_client_type type_of(int cls) {
  static constexpr npa_client_type kTypes[] = {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE, NPA_CLIENT_SUPPRESSIBLE2};
  return kTypes[cls];
}
// The class a changed-type vote came from (suppressible2 has none).
int other_class(int cls) { return cls == 0 ? 1 : cls == 1 ? 0 : -1; }

npa_resource_state &aggregate(npa_resource *r, int cls) {
  switch (cls) {
    case 0: return r->required_state;
    case 1: return r->suppressible_state;
    default: return r->suppressible2_state;
  }
}

using Better = bool (*)(npa_resource_state candidate, npa_resource_state current);
bool larger(npa_resource_state a, npa_resource_state b) { return a > b; }
// Min: 0 is no vote; a non-zero value beats 0 and any larger value.
bool smaller_nonzero(npa_resource_state a, npa_resource_state b) { return a != 0 && (b == 0 || a < b); }

// skip leaves out the client being updated, whose active value is still the old vote; start stands
// in for its new one.
npa_resource_state best_of_type(npa_resource *r, npa_client_type t, npa_client *skip, npa_resource_state start, Better better) {
  npa_resource_state v = start;
  for (npa_client *o = r->clients; o; o = o->next)
    if (o != skip && o->type == t && better(NPA_ACTIVE_REQUEST(o).state, v)) v = NPA_ACTIVE_REQUEST(o).state;
  return v;
}

// The class step of max and min.
void fold(npa_resource *r, npa_client *c, Better better) {
  const int cls = class_of(c->type);
  if (cls < 0) return;
  npa_resource_state &nw = NPA_PENDING_REQUEST(c).state;
  // nw is a reference, so the replaced value is also what stays in the pending request.
  if (nw == NPA_MAX_STATE) nw = r->definition->max;
  const npa_resource_state old = NPA_ACTIVE_REQUEST(c).state;
  npa_resource_state &agg = aggregate(r, cls);
  const bool changed_type = c->request_attr & NPA_REQUEST_CHANGED_TYPE;
  if (nw == agg || better(nw, agg)) {
    agg = nw;
  } else if (old == agg && !changed_type) {
    // The client held the best vote and gave it up, so the class must be searched again. For max
    // with A=5 and B=3, A dropping to 1 starts at 1, skips A and finds 3.
    agg = best_of_type(r, c->type, c, nw, better);
  }
  const int oc = other_class(cls);
  if (changed_type && oc >= 0) {
    npa_resource_state &other = aggregate(r, oc);
    // The old vote counted in the other class. Nobody needs skipping there, because the client's
    // type is already the new one and no longer matches.
    if (other == old) other = best_of_type(r, type_of(oc), nullptr, 0, better);
  }
}

npa_resource_state combine(npa_resource *r, Better better) {
  npa_resource_state semi = r->required_state;
  if (better(r->suppressible_state, semi)) semi = r->suppressible_state;
  // The semiactive state is taken before suppressible2 joins, so it covers the required and
  // suppressible classes only.
  r->semiactive_state = semi;
  npa_resource_state all = semi;
  if (better(r->suppressible2_state, all)) all = r->suppressible2_state;
  return all;
}

npa_resource_state max_update(npa_resource *r, npa_client *c) {
  fold(r, c, larger);
  return combine(r, larger);
}

npa_resource_state min_update(npa_resource *r, npa_client *c) {
  fold(r, c, smaller_nonzero);
  return combine(r, smaller_nonzero);
}

npa_resource_state binary_update(npa_resource *r, npa_client *c) {
  const int cls = class_of(c->type);
  if (cls >= 0) {
    const npa_resource_state nw = NPA_PENDING_REQUEST(c).state, old = NPA_ACTIVE_REQUEST(c).state;
    int from = cls;
    if ((c->request_attr & NPA_REQUEST_CHANGED_TYPE) && other_class(cls) >= 0) from = other_class(cls);
    // The old vote leaves the class it was counted in, which differs from cls after a type change.
    // Votes 3 and 9 make the count 2; dropping the 3 leaves 1, and the aggregate stays at
    // active_max.
    if (old != 0 && r->nonzero_count[from] > 0) r->nonzero_count[from]--;
    if (nw != 0) r->nonzero_count[cls]++;
    for (int k : {cls, from}) aggregate(r, k) = r->nonzero_count[k] ? r->active_max : 0;
  }
  return combine(r, larger);
}

npa_resource_state identity_update(npa_resource *r, npa_client *c) {
  const npa_resource_state nw = NPA_PENDING_REQUEST(c).state;
  if (r->definition->attributes & NPA_RESOURCE_VECTOR_STATE) {
    // For a vector the state is its element count, and a longer one would overrun the copy below.
    if (nw > r->definition->max) NPA_FATAL("npa_plugins", r, nw, 0);
    npa_resource_state *dst = nullptr;
    bool semi = true;
    switch (c->type) {
      case NPA_CLIENT_VECTOR: dst = r->required_state_vector; break;
      case NPA_CLIENT_SUPPRESSIBLE_VECTOR: dst = r->suppressible_state_vector; break;
      case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: dst = r->suppressible2_state_vector; semi = false; break;
      default: return nw;
    }
    r->active_max = nw;
    r->request_state = nw;
    if (dst && NPA_PENDING_REQUEST(c).pointer) std::memcpy(dst, NPA_PENDING_REQUEST(c).pointer, nw * sizeof(npa_resource_state));
    r->state_vector = dst;
    if (semi) r->semiactive_state_vector = dst;
    return nw;
  }
  switch (c->type) {
    case NPA_CLIENT_REQUIRED: r->required_state = r->semiactive_state = nw; break;
    case NPA_CLIENT_SUPPRESSIBLE: r->suppressible_state = r->semiactive_state = nw; break;
    case NPA_CLIENT_SUPPRESSIBLE2: r->suppressible2_state = nw; break;
    default: break;
  }
  return nw;
}

npa_resource_state none_update(npa_resource *r, npa_client *c) { NPA_FATAL("npa_plugins", r, c, 0); }

}  // namespace

extern "C" {
const npa_resource_plugin npa_max_plugin = {max_update, kMaxMinBinaryTypes, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_min_plugin = {min_update, kMaxMinBinaryTypes, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_binary_plugin = {binary_update, kMaxMinBinaryTypes, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_identity_plugin = {identity_update, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr};
const npa_resource_plugin npa_no_client_plugin = {none_update, 0, nullptr, nullptr, nullptr, nullptr};
}
