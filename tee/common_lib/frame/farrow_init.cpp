/*
 * The library's frame: Farrow_init, which the TA framework calls before
 * anything else, Farrow_release, which it calls last, the object lists in
 * which the library keeps service objects, and the object receiver
 * through which the trusted OS hands the TA its wait service.
 *
 * Farrow_init moves the record's references of the environment and
 * framework objects into the context block; Farrow_release does not
 * release them (the framework's record held them, and a TA that has
 * released its library makes no more calls). Everything Farrow_init
 * allocates comes from the TA's own heap, which Farrow_release shuts
 * down last: a TA that leaks a block is stopped there.
 */
#include "farrow_crypto.h"
#include "farrow_internal.h"

/* ---- object lists ------------------------------------------------------------------------- */
void ObjectList_init(ObjectList *list) { list->next = list->prev = (ObjectListNode *)list; }

static ObjectListNode *head_node(ObjectList *list) { return (ObjectListNode *)list; }

BroltObject ObjectList_find(ObjectList *list, uint32_t key) {
  BroltObject none = {0, 0};
  for (ObjectListNode *n = list->next; n != head_node(list); n = n->next)
    if (n->key == key) {
      brolt_retain(n->obj);
      return n->obj;
    }
  return none;
}

int ObjectList_append(ObjectList *list, uint32_t key, BroltObject obj) {
  if (brolt_is_null(obj)) return FARROW_E_NULL_OBJECT;
  BroltObject found = ObjectList_find(list, key);
  if (!brolt_is_null(found)) {
    brolt_release(&found); /* the lookup's reference */
    return FARROW_E_KEY_PRESENT;
  }
  ObjectListNode *n = (ObjectListNode *)vesk_malloc(sizeof *n);
  if (!n) {
    vesk_log(VESK_LOG_ERROR, "ObjectList_append() out of memory: %u bytes", 20u);
    return FARROW_E_NO_MEMORY;
  }
  n->key = key;
  n->obj = obj;
  brolt_retain(obj);
  n->next = head_node(list);
  n->prev = list->prev;
  list->prev->next = n;
  list->prev = n;
  return 0;
}

void ObjectList_clear(ObjectList *list) {
  if (!list->next) return; /* never initialised */
  ObjectListNode *n = list->next;
  while (n != head_node(list)) {
    ObjectListNode *next = n->next;
    brolt_release(&n->obj);
    vesk_free(n);
    n = next;
  }
  ObjectList_init(list);
}

/* ---- the object receiver (registration number 4) ------------------------------------------- */
static int32_t receiver_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  (void)context;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  if (op != 0 || counts != BROLT_COUNTS(1, 0, 1, 0) || !a[0].b.ptr || a[0].b.size != 4) return TEE_OS_EINVAL;
  if (farrow_rd32(a[0].b.ptr) != TEE_OS_RECEIVER_KIND_WAIT) return FARROW_E_NULL_OBJECT;
  return ObjectList_append(&farrow_ctx()->received, TEE_OS_RECEIVER_KIND_WAIT, a[1].o) == 0 ? 0 : 1;
}

void vesk_register_sink(BroltObject *out) {
  out->invoke = receiver_invoke;
  out->context = 0;
}

/* ---- allocator glue ----------------------------------------------------------------------- */
void *farrow_zalloc(size_t n) { return n > UINT32_MAX ? 0 : vesk_realloc(0, (uint32_t)n); }
void farrow_free(void *p) { vesk_free(p); }

/* ---- start-up and shutdown ---------------------------------------------------------------- */
static void register_with_framework(LibraryContext *c, uint32_t number, BroltObject obj) {
  uint8_t id[4];
  farrow_wr32(id, number);
  BroltArg a[2];
  brolt_in(&a[0], id, 4);
  a[1].o = obj;
  (void)brolt_invoke(c->framework, 3, a, BROLT_COUNTS(1, 0, 1, 0));
}

static void move_object(BroltObject *to, BroltObject from) {
  BroltObject record = from;
  if (!brolt_is_null(record)) {
    brolt_retain(record);
    brolt_release(&record);
  }
  *to = from;
}

int Farrow_init(const FarrowInitInfo *info) {
  LibraryContext *c = farrow_ctx();
  if (!info || !c || info->version >> 16 != 2) return 1;
  c->log_mask = VESK_LOG_DEFAULT_MASK;
  move_object(&c->env, info->env);
  move_object(&c->framework, info->framework);

  FarrowHeap_init(info->heap, info->heap_slots, (void *)info->props.heap_addr, info->props.heap_size);
  c->heap = info->heap;
  c->heap_slots = info->heap_slots;

  TAProperties *props = (TAProperties *)vesk_malloc(sizeof *props);
  if (!props) return 1;
  *props = info->props;
  if ((info->version & 0xFFFFu) == 0) {
    props->min_exec_timeout_ms = FARROW_DEFAULT_MIN_EXEC_MS;
    props->min_wait_timeout_ms = FARROW_DEFAULT_MIN_WAIT_MS;
  }
  c->props = props;

  ObjectList_init(&c->singletons);
  ObjectList_init(&c->received);

  FarrowDirTable *dirs = (FarrowDirTable *)vesk_malloc(sizeof *dirs);
  if (!dirs) return 1;
  dirs->next_id = 0;
  dirs->first = dirs->last = (FarrowDirRecord *)&dirs->first;
  c->dirs = dirs;

  BroltObject receiver, internal = {gp_internal_service_invoke, 0};
  vesk_register_sink(&receiver);
  register_with_framework(c, FARROW_REG_RECEIVER, receiver);
  register_with_framework(c, FARROW_REG_GP_INTERNAL, internal);

  c->selftest_state = 0;
  if (crypto_selftest_enabled() == 1 && crypto_selftest_full() == CRYPTO_SELFTEST_FAILED) return 1;
  return 0;
}

int Farrow_release(void) {
  LibraryContext *c = farrow_ctx();
  ObjectList_clear(&c->singletons);
  ObjectList_clear(&c->received);
  vesk_free(c->props);
  c->props = 0;
  vesk_free(c->dirs);
  c->dirs = 0;
  vesk_free(c->cycle);
  c->cycle = 0;
  farrow_crypto_release();
  const int r = FarrowHeap_release(c->heap, c->heap_slots);
  c->heap = 0;
  c->heap_slots = 0;
  return r;
}

/* ---- image glue ---------------------------------------------------------------------------- */
/* The image's entry point: the trusted OS never starts the library through it. */
int farrow_image_entry(void) { return -1; }

/* The stack-protector failure handler of the library's instrumented code
 * (bound inside the library only). On the chip an undefined instruction
 * stops the TA; here the whole normal world shares the process, so the TA
 * is ended through its environment instead. */
#ifndef FARROW_IN_TEST_PROCESS /* a test links the library into its own program */
extern "C" FARROW_HIDDEN __attribute__((noreturn)) void __stack_chk_fail(void) { farrow_stop(); }
#endif
