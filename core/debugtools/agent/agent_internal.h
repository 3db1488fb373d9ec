// The debug agent's context, parse context and dispatch tables, shared by
// the interpreter (agent_core.cpp) and the instructions (agent_instr.cpp).
//
// One static context, cleared at each run; the agent runs once, on the
// start-up thread, so nothing here is locked.
#pragma once

#include <cstdint>

#include "debugagent.h"

namespace da {

struct ParseCtx {
  int32_t count = 0;
  int32_t index = 0;
  char params[DA_MAX_PARAMS][DA_PARAM_BYTES] = {};
  void *data = nullptr;
};

using Handler = int (*)(ParseCtx &);
struct Entry {
  const char *name;  // nullptr ends a table
  Handler handler;
};

// The current parameter, or null (with "Param missing." logged).
const char *get_param(ParseCtx &p);
// Looks the current parameter up in the table and calls its handler.
int dispatch(ParseCtx *p, const Entry *table);
int parse_number(ParseCtx &p, uint32_t width, uint64_t *out);
void log(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The interpreter's side of the instructions.
int open_source(uint32_t source);
void end_current_source();
int set_tag_valid(uint32_t ssid, uint8_t value);
bool tag_valid(uint32_t ssid);
void set_chip_id_valid(bool v);
bool chip_id_valid();
void version(uint32_t *major, uint32_t *minor, uint32_t *patch);

// The instructions' top-level table.
extern const Entry kTopTable[];

// Requests to another processor's trace-control service (agent_remote.cpp):
// 0 with the response, -1 without a client or on any failure.
bool remote_present(uint32_t ssid);
int remote_request(uint32_t ssid, uint16_t msg_id, const uint32_t *words, uint32_t nwords, uint8_t *resp,
                   uint32_t resp_len);

}  // namespace da
