// The module maker's service on the modem (0xEB): the client handshake, the
// internal AT channel, NV items and item files, the functionality-mode
// query and its indication.
//
// NV items live in "<state>/modem/nv/<id>" (item files under their id too:
// the path only names them on the wire), created zero-filled at the item's
// size on first use; without a state folder they live in memory for the
// run. A transfer has no offset on the wire: each client keeps a cursor per
// item that the size query (the first step of every transfer) puts back to
// 0 and each piece moves on, so the pieces of a transfer follow each other.
//
// Internal AT lines run on the services' worker (modem_defer.cpp) through
// the AT parser's tool channel; the answer, its lines joined by "\r\n"
// without the channel's framing, goes back as one indication to the client
// that sent the line.
//
// Locking: g_m guards the items and cursors; it is a leaf (nothing under it
// calls the router or the record's listeners).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "mkr_service_v01.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

constexpr int32_t kErrInternal = 3, kErrInvalidArg = 48, kErrNotProvisioned = 26, kErrInvalidId = 41;

struct ItemDef {
  uint32_t id;
  const char *path;  // item files; null for numbered items
  uint32_t size;
};

// The items the modem keeps for the application processor, with their
// sizes (the modem's own; the time zone and daylight-saving items hold one
// small number, the suspend record 45 bytes; the host-device items hold
// three 65-byte strings, 50200 in three sections of them).
constexpr ItemDef kItems[] = {
    {2843, nullptr, 2},     {4627, nullptr, 3000}, {4927, nullptr, 128}, {5596, nullptr, 128},
    {50044, nullptr, 45},   {50107, nullptr, 64},  {50108, nullptr, 1},  {50123, nullptr, 2},
    {50155, nullptr, 195},  {50200, nullptr, 455},
    {65733, "/nv/item_files/gps/cgps/ulp/tle/gnss_pravot_feature_control", 4},
    {70326, "/nv/item_files/gps/cgps/me/gnss_config", 4},
    {73994, "/nv/item_files/gps/cgps/pe/gnss_nv_enable_static_pinning", 1},
    {74188, "/nv/item_files/mcs/marb/app_priority", 2048},
    {74194, "/nv/item_files/gps/cgps/sm/bypass_gnss_aiding_check", 1},
    {74231, "/nv/item_files/gps/cgps/sm/bypass_pravo_validity_check", 1},
    {90000, "/nv/item_files/modem/mmode/Ostrel_technology", 4},
};

using Client = std::pair<uint32_t, uint32_t>;  // router node, port

// The service's state is never destroyed: the router thread may still
// serve a request while the process runs its exit handlers.
struct MkrState {
  std::mutex m;
  std::map<uint32_t, std::vector<uint8_t>> items;  // loaded items, by id
  std::map<std::pair<Client, uint32_t>, uint32_t> cursor;
  std::set<Client> at_open;  // clients that opened the AT channel
  std::map<uint32_t, uint32_t> item_requests;  // size, read and write requests, by item
  uint32_t hold_item = 0;     // modem_mkr_nv_hold_after: the item held (0 none)
  uint32_t hold_answers = 0;  // and its requests still answered before the hold
};
MkrState &g_state = *new MkrState;
std::mutex &g_m = g_state.m;
auto &g_items = g_state.items;
auto &g_cursor = g_state.cursor;
auto &g_at_open = g_state.at_open;
auto &g_item_requests = g_state.item_requests;
uint32_t &g_hold_item = g_state.hold_item;
uint32_t &g_hold_answers = g_state.hold_answers;

Client current() {
  Client c;
  modem_bxp_current_client(&c.first, &c.second);
  return c;
}

std::string state_dir() {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  return st.dir;
}

std::string item_file(uint32_t id) {
  const std::string dir = state_dir();
  return dir.empty() ? std::string() : dir + "/modem/nv/" + std::to_string(id);
}

const ItemDef *find_item(const mkr_nv_item_v01 &w) {
  for (const ItemDef &d : kItems) {
    if (w.item_valid && !w.path_valid && !d.path && d.id == w.item) return &d;
    if (w.path_valid && !w.item_valid && d.path &&
        std::strncmp(d.path, w.path, MKR_NV_PATH_LEN) == 0 && std::strlen(d.path) < MKR_NV_PATH_LEN)
      return &d;
  }
  return nullptr;
}

// Under g_m: the item's bytes, loaded from its file on first use.
std::vector<uint8_t> &item_bytes(const ItemDef &d) {
  auto it = g_items.find(d.id);
  if (it != g_items.end()) return it->second;
  std::vector<uint8_t> v(d.size, 0);
  // The technology item of a module that speaks non-IP data too, unless
  // its file says otherwise.
  if (d.id == 90000) v[0] = 4;
  const std::string f = item_file(d.id);
  if (!f.empty()) {
    std::ifstream in(f, std::ios::binary);
    in.read(reinterpret_cast<char *>(v.data()), d.size);  // a short file keeps zeros after it
  }
  return g_items[d.id] = std::move(v);
}

void item_save(const ItemDef &d, const std::vector<uint8_t> &v) {
  const std::string f = item_file(d.id);
  if (f.empty()) return;
  const std::string dir = state_dir();
  ::mkdir((dir + "/modem").c_str(), 0700);
  ::mkdir((dir + "/modem/nv").c_str(), 0700);
  const std::string tmp = f + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(v.data()), (std::streamsize)v.size());
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), f.c_str());
}

int32_t open_client(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_open_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_open_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->value == MKR_OPEN_AT_CHANNEL) {
    std::lock_guard<std::mutex> l(g_m);
    g_at_open.insert(current());
  }
  r->value_valid = 1;
  r->value = q->value;
  return 0;
}

// The parser's answer as lines joined by "\r\n", without the framing.
std::string plain_answer(const std::string &raw) {
  std::string out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(pos, end - pos);
    if (!line.empty()) out += (out.empty() ? "" : "\r\n") + line;
    pos = end + 2;
  }
  return out;
}

int32_t at_command(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_at_cmd_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(mkr_result_resp_msg_v01));
  const Client c = current();
  {
    std::lock_guard<std::mutex> l(g_m);
    if (!g_at_open.count(c)) return kErrNotProvisioned;
  }
  const std::string line(q->line, strnlen(q->line, MKR_AT_LINE_MAX));
  modem_internal::defer([c, line] {
    static char buf[MKR_AT_RESP_MAX * 2];
    modem_at_execute(MODEM_AT_CHANNELS, line.c_str(), buf, sizeof buf);
    const std::string text = plain_answer(buf);
    mkr_at_resp_ind_msg_v01 ind{};
    std::memcpy(ind.text, text.data(), text.size() < MKR_AT_RESP_MAX ? text.size() : MKR_AT_RESP_MAX);
    modem_bxp_send_ind_to(MKR_SERVICE_ID_V01, c.first, c.second, MKR_AT_RESP_IND_V01, &ind);
  });
  return 0;
}

// Under g_m: a request for item d is left unanswered (modem_mkr_nv_hold_after).
bool item_held(const ItemDef &d) {
  if (g_hold_item != d.id) return false;
  if (g_hold_answers == 0) return true;
  g_hold_answers--;
  return false;
}

int32_t nv_size(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_nv_size_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_nv_size_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const ItemDef *d = find_item(q->id);
  if (!d) return kErrInvalidId;
  std::lock_guard<std::mutex> l(g_m);
  g_item_requests[d->id]++;
  if (item_held(*d)) return MODEM_BXP_HOLD;
  g_cursor[{current(), d->id}] = 0;
  r->size = d->size;
  return 0;
}

// One piece at this client's cursor of the item: fn(item, bytes, offset)
// moves it; the cursor then moves on. 0, or the error number.
template <typename F>
int32_t with_piece(const mkr_nv_item_v01 &id, uint32_t length, F fn) {
  const ItemDef *d = find_item(id);
  if (!d) return kErrInvalidId;
  if (length == 0 || length > MKR_NV_PIECE_MAX) return kErrInvalidArg;
  std::lock_guard<std::mutex> l(g_m);
  g_item_requests[d->id]++;
  if (item_held(*d)) return MODEM_BXP_HOLD;
  uint32_t &cur = g_cursor[{current(), d->id}];
  std::vector<uint8_t> &v = item_bytes(*d);
  if (cur > v.size() || length > v.size() - cur) return kErrInvalidArg;
  fn(*d, v, cur);
  cur += length;
  return 0;
}

int32_t nv_read(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_nv_read_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_nv_read_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_piece(q->id, q->length, [&](const ItemDef &, std::vector<uint8_t> &v, uint32_t at) {
    std::memcpy(r->data, v.data() + at, q->length);
    r->length = q->length;
  });
}

int32_t nv_write(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_nv_write_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_nv_write_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_piece(q->id, q->length, [&](const ItemDef &d, std::vector<uint8_t> &v, uint32_t at) {
    std::memcpy(v.data() + at, q->data, q->length);
    item_save(d, v);
    r->written = q->length;
  });
}

int32_t mode_query(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_mode_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_mode_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->echo != MKR_MODE_ECHO) return kErrInvalidArg;
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  r->echo = q->echo;
  r->mode = (uint32_t)st.cfun;
  return 0;
}

// Line reports of this processor's serial lines: the last level of each
// line and how many reports came. Answered with the line and level echoed.
std::atomic<uint32_t> g_line_reports{0};
std::atomic<int32_t> g_line_level[2] = {{-1}, {-1}};

int32_t line_state(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const mkr_line_state_req_msg_v01 *>(req_v);
  auto *r = static_cast<mkr_line_state_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->line > MKR_LINE_DTR || q->level > 1) return kErrInvalidArg;
  g_line_level[q->line] = (int32_t)q->level;
  g_line_reports++;
  r->line = q->line;
  r->level = q->level;
  return 0;
}

void on_change(modem_state::Change what, const void *) {
  if (what != modem_state::Change::kFunctionality) return;
  modem_internal::defer([] {
    mkr_word_ind_msg_v01 ind{};
    {
      modem_state::Record &st = modem_state::record();
      std::lock_guard<std::recursive_mutex> l(st.m);
      ind.value = (uint32_t)st.cfun;
    }
    modem_bxp_send_ind(MKR_SERVICE_ID_V01, MKR_MODE_IND_V01, &ind);
  });
}

const modem_bxp_msg_handler kHandlers[] = {
    {MKR_OPEN_REQ_V01, open_client},  {MKR_AT_CMD_REQ_V01, at_command}, {MKR_NV_READ_REQ_V01, nv_read},
    {MKR_NV_WRITE_REQ_V01, nv_write}, {MKR_NV_SIZE_REQ_V01, nv_size},   {MKR_MODE_REQ_V01, mode_query},
    {MKR_LINE_STATE_REQ_V01, line_state},
};

}  // namespace

namespace modem_internal {

int mkr_start() {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_items.clear();  // the state folder may differ from the last run's
    g_cursor.clear();
    g_at_open.clear();
  }
  g_line_reports = 0;
  for (auto &l : g_line_level) l = -1;
  modem_state::listen(on_change);
  modem_bxp_service s{};
  s.svc = mkr_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void mkr_send_state(uint32_t state) {
  mkr_word_ind_msg_v01 ind{};
  ind.value = state;
  modem_bxp_send_ind(MKR_SERVICE_ID_V01, MKR_STATE_IND_V01, &ind);
}

}  // namespace modem_internal

extern "C" {

uint32_t modem_mkr_line_reports(void) { return g_line_reports.load(); }
uint32_t modem_mkr_nv_item_requests(uint32_t item) {
  std::lock_guard<std::mutex> l(g_m);
  const auto it = g_item_requests.find(item);
  return it == g_item_requests.end() ? 0 : it->second;
}
void modem_mkr_nv_hold_after(uint32_t item, uint32_t answered) {
  std::lock_guard<std::mutex> l(g_m);
  g_hold_item = item;
  g_hold_answers = answered;
}
int32_t modem_mkr_line_level(uint32_t line) { return line <= MKR_LINE_DTR ? g_line_level[line].load() : -1; }

}  // extern "C"
