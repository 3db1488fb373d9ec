// The skeleton both AT families' commands share: the table row of a
// command, the dispatch by form on the family's AT task, the feature init,
// the walk over the enabled instances for a read form, and the commands
// whose logic is one in both families (the enable, the reading of a
// stored message, and their read forms). What differs is data (Shape):
// names, error codes and the traces of a refusal.
#pragma once

#include <cstdio>
#include <cstring>
#include <span>
#include <strings.h>
#include <type_traits>

#include "atmq_common.h"
#include "atmq_store.h"

namespace atmq {

// A command of the family's table: its set and read forms (a null read
// form is refused as the family's Shape says) and its test reply.
struct Row {
  const char *name;
  void (*set)(const Cmd &);
  void (*read)(const Cmd &);
  const char *test;
};

// A refusal: the CME code and the trace (none when null).
struct Refusal {
  int32_t code;
  const char *trace;
};
inline void refuse(const Cmd &c, const Refusal &why) {
  if (why.trace) MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s", why.trace);
  c.cme(why.code);
}

// What one family's shared commands say and answer.
template <typename Fam>
struct Shape {
  using Client = decltype(std::declval<typename Fam::Record>().client);
  Fam &fam;
  const char *en, *read;  // the names of the enable and read commands
  // The enable: a wrong count; an instance already enabled (the trace);
  // the client not made, and the record not taken back again.
  Refusal en_count;
  const char *unavailable;
  int32_t init_failed, deinit_failed;
  int32_t (*client_init)(uint8_t);
  int32_t (*client_deinit)(uint8_t);
  // The disable (<enable> 0) of instance n: the family's own checks, the
  // deinit and the answer.
  void (*disable)(const Cmd &, uint8_t n);
  // The read: a wrong count, an instance number that does not convert, the
  // traces of an id that names no message and of a failed free; the
  // mismatch trace names both instances where `mismatch_numbers`.
  Refusal read_count, read_instance;
  const char *item_failed, *free_failed;
  bool mismatch_numbers;
  // The head line before a message's payload: its buffer size and text.
  uint32_t (*head_size)(const typename Fam::Message &);
  int (*head)(char *, uint32_t, unsigned n, const typename Fam::Message &);
  // The read form of the read when the store cannot be counted: this CME
  // code (traced), or 0 for an unread count shown as 0.
  int32_t unread_failed;
  // The answer to a read form the command does not have and to a form
  // that is none of set, read and test: a CME code, or -1 for ERROR; the
  // trace of the latter names the command where `default_names_row`.
  int32_t no_form;
  bool default_names_row;
  bool trace_not_found;
  // The read forms of the settings kept in the client: the names of the
  // keep-alive, time-out and connection commands, the readings (0 on
  // success) and the code of a setting that cannot be read.
  const char *keepalive, *timeout, *conn;
  int32_t (*keepalive_of)(Client, uint16_t *seconds, uint8_t *clean);
  int32_t (*timeout_of)(Client, uint32_t *ms);
  int32_t (*status)(Client, uint8_t *);
  int32_t unreadable;
};

template <typename Fam, typename F>
void each_enabled(Fam &fam, const Cmd &c, F line_of) {
  if (fam.table.enabled() == 0) return c.ok();
  for (uint8_t n = 1; n <= Fam::kInstances; n++) {
    typename Fam::Record *r = nullptr;
    if (fam.table.get(n, &r) != 1 || !r || !r->client) continue;
    const int32_t code = line_of(n, r);
    if (code < 0) return;  // answered already
    if (code != 0) return c.cme(code);
  }
  c.ok();
}

// <instance>,<enable>: the instance's record and client made (1), or the
// family's disable (0).
template <const auto &S>
void enable(const Cmd &c) {
  uint8_t n = 0, en = 0;
  if (c.count() != 2) return refuse(c, S.en_count);
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!flag(c.arg(1), &en)) REFUSE(c, 3, "<enable> is not in range");
  if (!en) return S.disable(c, n);
  if (!S.fam.table.available(n)) REFUSE(c, 3, "%s", S.unavailable);
  if (S.client_init(n) != 1) return c.cme(S.init_failed);
  typename std::remove_reference_t<decltype(S.fam)>::Record *r = nullptr;
  if (S.fam.table.get(n, &r) != 1) return c.cme(S.client_deinit(n) == 1 ? 3 : S.deinit_failed);
  if (!r) return c.cme(3);
  c.ok();
}

template <const auto &S>
void enable_read(const Cmd &c) {
  for (uint8_t n = 1; n <= S.fam.kInstances; n++)
    c.line("%s: %u,%d", S.en, (unsigned)n, S.fam.table.available(n) ? 0 : 1);
  c.ok();
}

// <instance>,<id>: the stored message as head, payload and CR LF, then
// freed.
template <const auto &S>
void read_message(const Cmd &c) {
  uint8_t n = 0, id = 0;
  if (c.count() != 2) return refuse(c, S.read_count);
  if (!u8(c.arg(0), &n)) return refuse(c, S.read_instance);
  if (!u8(c.arg(1), &id)) REFUSE(c, 3, "Msg id is incorrect");
  if (!S.fam.record(n)) return c.cme(3);
  auto *m = S.fam.store.get(id);
  if (!m) REFUSE(c, 3, "%s", S.item_failed);
  if (m->instance != (int8_t)n) {
    if (S.mismatch_numbers) REFUSE(c, 3, "instance num mismatch: %d, %d", (int)m->instance, (int)n);
    REFUSE(c, 3, "instance num mismatch");
  }
  const uint32_t size = S.head_size(*m);
  auto *head = static_cast<char *>(ymra_os_malloc(size));
  if (!head) return c.cme(23);
  const int len = S.head(head, size, n, *m);
  const bool sent = len > 0 && len < (int)size && tx_all(c, head, (uint32_t)len) &&
                    tx_all(c, m->payload, m->payload_len) && tx_all(c, "\r\n", 2);
  ymra_os_free(head);
  if (!sent) return c.cme(3);
  if (S.fam.store.free_msg(m) != 1) REFUSE(c, 3, "%s", S.free_failed);
  c.ok();
}

template <const auto &S>
void read_count(const Cmd &c) {
  each_enabled(S.fam, c, [&](uint8_t n, auto *) {
    const int32_t unread = S.fam.store.unread(n);
    if (unread < 0 && S.unread_failed) {
      MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "unable to get unread messages");
      return S.unread_failed;
    }
    c.line("%s: %u,%u", S.read, (unsigned)n, (unsigned)(unread < 0 ? 0 : unread));
    return (int32_t)0;
  });
}

// "<keepalive>: <n>,<seconds>,<clean>" for each enabled instance.
template <const auto &S>
void keepalive_read(const Cmd &c) {
  each_enabled(S.fam, c, [&](uint8_t n, auto *r) {
    uint16_t ka = 0;
    uint8_t clean = 0;
    if (S.keepalive_of(r->client, &ka, &clean) != 0) return S.unreadable;
    return c.out(c.line("%s: %u,%u,%u", S.keepalive, (unsigned)n, (unsigned)ka, (unsigned)clean));
  });
}

// "<timeout>: <n>,<seconds>" for each enabled instance.
template <const auto &S>
void timeout_read(const Cmd &c) {
  each_enabled(S.fam, c, [&](uint8_t n, auto *r) {
    uint32_t ms = 0;
    if (S.timeout_of(r->client, &ms) != 0) return S.unreadable;
    return c.out(c.line("%s: %u,%u", S.timeout, (unsigned)n, (unsigned)(ms / 1000)));
  });
}

// "<conn>: <n>,<status>" for each enabled instance.
template <const auto &S>
void conn_read(const Cmd &c) {
  each_enabled(S.fam, c, [&](uint8_t n, auto *r) {
    uint8_t st = 0;
    if (S.status(r->client, &st) != 0) return (int32_t)3;
    return c.out(c.line("%s: %u,%d", S.conn, (unsigned)n, (int)st));
  });
}

inline void answer(const Cmd &c, int32_t code) { code < 0 ? c.error() : c.cme(code); }

// The command of the line to its handler by form.
template <const auto &S, const auto &Rows>
void dispatch(ymra_atp_handle_t h, uint8_t instance) {
  const Names &names = S.fam.names;
  Cmd c{h, instance, names.command_source};
  if (ymra_atp_get_input_data(h, instance, &c.r) != 1 || !c.r || !c.r->name) {
    MQTT_TRACE_AS(names.dispatch_source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Param is NULL");
    return c.error();
  }
  const Row *row = nullptr;
  for (const Row &k : Rows)
    if (!row && strcasecmp(k.name, c.r->name) == 0) row = &k;
  if (!row) {
    if (S.trace_not_found) MQTT_TRACE_AS(names.dispatch_source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Command not found");
    return c.error();
  }
  switch (c.r->type) {
    case YMRA_ATP_CMD_SET: return row->set(c);
    case YMRA_ATP_CMD_READ: return row->read ? row->read(c) : answer(c, S.no_form);
    case YMRA_ATP_CMD_TEST:
      c.line("%s", row->test);
      return c.ok();
    default:
      if (S.default_names_row)
        MQTT_TRACE_AS(names.dispatch_source, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "Default case: %s", row->name);
      else
        MQTT_TRACE_AS(names.dispatch_source, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "***** DEFAULT *****");
      return answer(c, S.no_form);
  }
}

// The feature init: the family's AT task (made once), its commands in
// table order, its message store.
template <const auto &S, const auto &Rows>
void install(ymra_atp_handle_t h, atptask_handle_t *task) {
  if (!*task && atptask_init(task, 0, 0) != 1) {
    *task = nullptr;
    return;
  }
  S.fam.atp = h;
  for (const Row &k : Rows) atptask_register(h, k.name, 0, dispatch<S, Rows>, nullptr, *task);
  S.fam.store.init();
}

}  // namespace atmq
