// NV item API (ymra_nv.h).
//
// Ownership: a handle record, its client and its transfer record belong to
// the NV handle list from ymra_nv_init until ymra_nv_deinit
// (ymra_nv_freeItemInList frees them). A piece's response buffer is
// allocated per send and freed by ymra_nv_transfer_cb (or at once when the
// send fails). The transfer moves on from the callback: the handle's fields
// are touched by the caller's task until the first piece is sent and by
// the receive context after, never by both at once.
#include <cstring>

#include "mkr_service_v01.h"
#include "ymra_list.h"
#include "ymra_nv.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "ymra_nv";
constexpr uint32_t kNoLimit = 0;

struct Item {
  uint32_t id;
  const char *path;
};
constexpr Item kItems[] = {
    {2843, nullptr},  {4627, nullptr},  {4927, nullptr},  {5596, nullptr},  {50044, nullptr}, {50107, nullptr},
    {50108, nullptr}, {50123, nullptr}, {50155, nullptr}, {50200, nullptr},
    {65733, "/nv/item_files/gps/cgps/ulp/tle/gnss_pravot_feature_control"},
    {70326, "/nv/item_files/gps/cgps/me/gnss_config"},
    {73994, "/nv/item_files/gps/cgps/pe/gnss_nv_enable_static_pinning"},
    {74188, "/nv/item_files/mcs/marb/app_priority"},
    {74194, "/nv/item_files/gps/cgps/sm/bypass_gnss_aiding_check"},
    {74231, "/nv/item_files/gps/cgps/sm/bypass_pravo_validity_check"},
    {90000, "/nv/item_files/modem/mmode/Ostrel_technology"},
};

YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });

void trace(uint32_t line, const char *fmt, const char *fn) {
  ymra_trace_log(kFile, line, TC_NV, YMRA_TRACE_LEVEL_ERROR, fmt, fn, (int)line);
}

int compare(void *key, void *item) {
  return ymra_nv_handle_equal(static_cast<YMRA_NV_HANDLE *>(key), static_cast<YMRA_NV_HANDLE *>(item)) ? 0 : 1;
}

void free_item(void *item) {
  auto *h = static_cast<YMRA_NV_HANDLE *>(item);
  if (!h) return;
  if (h->bxpClient && !ymra_bxp_release_client(h->bxpClient))
    trace(__LINE__, "%s@%d: error freeing NV pHandlePrivate->bxpClient !", "ymra_nv_freeItemInList");
  if (h->action && ymra_os_free(h->action) != 0)
    trace(__LINE__, "%s@%d: error freeing NV pHandlePrivate->action.action_data !", "ymra_nv_freeItemInList");
  if (ymra_os_free(h) != 0) trace(__LINE__, "%s@%d: error freeing NV pHandlePrivate !", "ymra_nv_freeItemInList");
}
YMRA_LIST_CALLBACKS g_callbacks = {compare, free_item};

bool listed(YMRA_NV_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

// Fills the item TLVs by the item's kind; false for an id of neither kind.
bool put_item(uint32_t id, mkr_nv_item_v01 &w) {
  const uint32_t kind = ymra_nv_item_kind(id);
  if (kind == YMRA_NV_KIND_NUMBERED) {
    w.item_valid = 1;
    w.item = id;
    return true;
  }
  if (kind == YMRA_NV_KIND_FILE) {
    w.path_valid = 1;
    return ymra_nv_item_path(id, w.path, sizeof w.path) == 1;
  }
  return false;
}

void end_transfer(YMRA_NV_HANDLE *h) {
  h->moved = 0;
  h->busy = 0;
  if (h->action) ymra_os_free(h->action);
  h->action = nullptr;
}

void ymra_nv_transfer_cb(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error err);

int ymra_nv_send_read(YMRA_NV_HANDLE *h) {
  YMRA_NV_ACTION *a = h->action;
  const uint32_t piece = a->remaining < MKR_NV_PIECE_MAX ? a->remaining : MKR_NV_PIECE_MAX;
  if (ymra_nv_item_kind(a->item) == YMRA_NV_KIND_FILE && a->remaining > MKR_NV_PIECE_MAX) return 0;
  mkr_nv_read_req_msg_v01 req{};
  req.length = piece;
  if (!put_item(a->item, req.id)) return 0;
  auto *resp = static_cast<mkr_nv_read_resp_msg_v01 *>(ymra_os_calloc(sizeof(mkr_nv_read_resp_msg_v01)));
  if (!resp) return 0;
  if (ymra_bxp_send_async_counted(h->bxpClient, MKR_NV_READ_REQ_V01, &req, sizeof req, resp, sizeof *resp,
                                  ymra_nv_transfer_cb, h, nullptr, &h->pending) != BXP_NO_ERR) {
    ymra_os_free(resp);
    return 0;
  }
  return 1;
}

int ymra_nv_send_write(YMRA_NV_HANDLE *h) {
  YMRA_NV_ACTION *a = h->action;
  const uint32_t piece = a->remaining < MKR_NV_PIECE_MAX ? a->remaining : MKR_NV_PIECE_MAX;
  if (ymra_nv_item_kind(a->item) == YMRA_NV_KIND_FILE && a->remaining > MKR_NV_PIECE_MAX) return 0;
  auto *req = static_cast<mkr_nv_write_req_msg_v01 *>(ymra_os_calloc(sizeof(mkr_nv_write_req_msg_v01)));
  if (!req) return 0;
  req->length = piece;
  std::memcpy(req->data, a->data, piece);
  int ok = 0;
  if (put_item(a->item, req->id)) {
    auto *resp = static_cast<mkr_nv_write_resp_msg_v01 *>(ymra_os_calloc(sizeof(mkr_nv_write_resp_msg_v01)));
    if (resp) {
      ok = ymra_bxp_send_async_counted(h->bxpClient, MKR_NV_WRITE_REQ_V01, req, sizeof *req, resp, sizeof *resp,
                                       ymra_nv_transfer_cb, h, nullptr, &h->pending) == BXP_NO_ERR;
      if (!ok) ymra_os_free(resp);
    }
  }
  ymra_os_free(req);
  return ok;
}

void report_read(YMRA_NV_HANDLE *h, uint8_t success, uint32_t length) {
  YMRA_NV_READ_EVENT ev{h->action->item, success, length, h->action->data};
  h->cb(h, YMRA_NV_EV_READ, sizeof ev, &ev, h->userData);
}

void report_write(YMRA_NV_HANDLE *h, uint8_t success) {
  YMRA_NV_WRITE_EVENT ev{h->action->item, success};
  h->cb(h, YMRA_NV_EV_WRITE, sizeof ev, &ev, h->userData);
}

void ymra_nv_transfer_cb(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error err) {
  auto *h = static_cast<YMRA_NV_HANDLE *>(data);
  if (!h || !resp) return;
  if (msg_id != MKR_NV_READ_REQ_V01 && msg_id != MKR_NV_WRITE_REQ_V01) return;
  h->pending--;
  if (!h->action) {  // a transfer that was already ended
    ymra_os_free(resp);
    return;
  }
  if (msg_id == MKR_NV_READ_REQ_V01) {
    const auto *r = static_cast<const mkr_nv_read_resp_msg_v01 *>(resp);
    YMRA_NV_ACTION *a = h->action;
    if (err != BXP_NO_ERR || r->resp.result != 0) {
      report_read(h, 0, h->moved);
      end_transfer(h);
    } else {
      const uint32_t piece = r->length < a->remaining ? r->length : a->remaining;
      const uint32_t n = piece < MKR_NV_PIECE_MAX ? piece : MKR_NV_PIECE_MAX;
      std::memcpy(a->data + h->moved, r->data, n);
      a->remaining -= n;
      if (a->remaining == 0) {
        report_read(h, 1, h->moved + n);
        end_transfer(h);
      } else if (n == 0) {
        report_read(h, 0, h->moved);  // an empty piece would never end
        end_transfer(h);
      } else {
        h->moved += n;
        if (!ymra_nv_send_read(h)) {
          report_read(h, 0, h->moved);
          end_transfer(h);
        }
      }
    }
  } else {
    const auto *r = static_cast<const mkr_nv_write_resp_msg_v01 *>(resp);
    YMRA_NV_ACTION *a = h->action;
    if (err != BXP_NO_ERR || r->resp.result != 0 || r->written == 0 || r->written > a->remaining) {
      report_write(h, 0);
      end_transfer(h);
    } else {
      a->remaining -= r->written;
      h->moved += r->written;
      if (a->remaining == 0) {
        report_write(h, 1);
        end_transfer(h);
      } else {
        a->data += r->written;
        if (!ymra_nv_send_write(h)) {
          report_write(h, 0);
          end_transfer(h);
        }
      }
    }
  }
  ymra_os_free(resp);
}

uint32_t ymra_nv_query_size(YMRA_NV_HANDLE *h, uint32_t item) {
  mkr_nv_size_req_msg_v01 req{};
  if (!put_item(item, req.id)) return 0;
  mkr_nv_size_resp_msg_v01 resp{};
  if (ymra_bxp_send_sync_counted(h->bxpClient, MKR_NV_SIZE_REQ_V01, &req, sizeof req, &resp, sizeof resp, kNoLimit,
                                 &h->pending) != BXP_NO_ERR)
    return 0;
  h->pending--;  // answered, whatever its result
  return resp.resp.result == 0 ? resp.size : 0;
}

// The checks shared by read and write: 1 to go on; the answer otherwise.
int start(YMRA_NV_HANDLE *h, uint32_t item, uint32_t length, void *data, bool read) {
  if (!listed(h) || !data) return 0;
  if (h->busy) {
    if (read) trace(__LINE__, "%s@%d: invalid req_id", "ymra_nv_read");
    return 0;
  }
  if (!ymra_nv_item_is_valid(item)) {
    if (read) trace(__LINE__, "%s@%d: invalid index", "ymra_nv_read");
    return -1;
  }
  const uint32_t size = ymra_nv_query_size(h, item);
  if (size == 0) {
    if (read) trace(__LINE__, "%s@%d: invalid size", "ymra_nv_read");
    return 0;
  }
  if (length > size) {
    if (read)
      ymra_trace_log(kFile, __LINE__, TC_NV, YMRA_TRACE_LEVEL_ERROR, "%s@%d: invalid len %d %d", "ymra_nv_read",
                     __LINE__, (int)length, (int)size);
    return -1;
  }
  if (length == 0) return 0;
  auto *a = static_cast<YMRA_NV_ACTION *>(ymra_os_calloc(sizeof(YMRA_NV_ACTION)));
  if (!a) return 0;
  a->item = item;
  a->remaining = length;
  a->data = static_cast<uint8_t *>(data);
  h->action = a;
  h->busy = 1;
  h->moved = 0;
  if (!(read ? ymra_nv_send_read(h) : ymra_nv_send_write(h))) {
    end_transfer(h);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

int ymra_nv_item_is_valid(uint32_t item) { return ymra_nv_item_kind(item) != YMRA_NV_KIND_NONE; }

uint32_t ymra_nv_item_kind(uint32_t item) {
  for (const Item &i : kItems)
    if (i.id == item) return i.path ? YMRA_NV_KIND_FILE : YMRA_NV_KIND_NUMBERED;
  return YMRA_NV_KIND_NONE;
}

int ymra_nv_item_path(uint32_t item, char *buf, size_t size) {
  for (const Item &i : kItems) {
    if (i.id != item || !i.path) continue;
    const size_t n = std::strlen(i.path);
    if (!buf || n + 1 > size) return 0;
    std::memcpy(buf, i.path, n + 1);
    return 1;
  }
  return 0;
}

int ymra_nv_handle_equal(const YMRA_NV_HANDLE *a, const YMRA_NV_HANDLE *b) {
  if (!a || !b) return a == b;
  return std::memcmp(a, b, sizeof *a) == 0;
}

int ymra_nv_init(YMRA_NV_HANDLE **out, YMRA_NV_CB cb, void *user_data) {
  if (!out || !cb) return 0;
  *out = nullptr;
  auto *h = static_cast<YMRA_NV_HANDLE *>(ymra_os_calloc(sizeof(YMRA_NV_HANDLE)));
  if (!h) return 0;
  h->bxpClient = ymra_bxp_init_client(YMRA_BXP_KIND_MKR, nullptr, h);
  if (!h->bxpClient) {
    ymra_os_free(h);
    return 0;
  }
  h->cb = cb;
  h->userData = user_data;
  if (ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    free_item(h);
    return 0;
  }
  *out = h;
  return 1;
}

int ymra_nv_deinit(YMRA_NV_HANDLE *h) {
  if (!listed(h) || h->pending != 0) return 0;
  const int at = ymra_FindHandleInList(g_list, h);
  if (at < 0 || ymra_DeleteItemFromList(g_list, at) < 0) return 0;
  ymra_DeinitList(&g_list);  // only when that was the last handle
  return 1;
}

uint32_t ymra_nv_select(YMRA_NV_HANDLE *h, uint32_t item) {
  if (!listed(h) || !ymra_nv_item_is_valid(item)) return 0;
  return ymra_nv_query_size(h, item);
}

int ymra_nv_read(YMRA_NV_HANDLE *h, uint32_t item, uint32_t length, void *dst) {
  return start(h, item, length, dst, true);
}

int ymra_nv_write(YMRA_NV_HANDLE *h, uint32_t item, uint32_t length, const void *src) {
  return start(h, item, length, const_cast<void *>(src), false);
}

}  // extern "C"
