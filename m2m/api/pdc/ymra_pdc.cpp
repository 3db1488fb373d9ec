// Configuration packages of the modem (ymra_pdc.h).
//
// Ownership: a handle record is allocated by ymra_pdc_init and freed by
// the handle list's destroy callback when ymra_pdc_deinit removes it; its
// messaging client is released first. Each operation allocates its answer
// buffer; the answer handler frees it on every path (the operation frees it
// when the send fails). mbnList and every entry's id and description are
// the module's: replaced whole by each list indication.
//
// Contexts: operations run in the caller's task; answers, indications and
// every callback run in the messaging client's receive context. mbnList
// and mbnIndex are unlocked: one configuration command runs at a time.
#include <algorithm>
#include <cstring>

#include "pdc_service_v01.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_pdc.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

YMRA_PDC_MBN_LIST *mbnList = nullptr;
int32_t mbnIndex = -1;

namespace {

constexpr const char *kFile = "ymra_pdc";
constexpr uint32_t kLevel = YMRA_TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = YMRA_TRACE_LEVEL_INFO;

YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });

#define PDC_TRACE(level, ...) ymra_trace_log(kFile, __LINE__, TC_GENERIC, (level), __VA_ARGS__)

void free_item(void *item) { ymra_os_free(item); }
YMRA_LIST_CALLBACKS g_callbacks = {nullptr, free_item};

bool listed(YMRA_PDC_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

void free_list(YMRA_PDC_MBN_LIST *l) {
  if (!l) return;
  for (uint32_t i = 0; l->entries && i < l->count; i++) {
    ymra_os_free(l->entries[i].id);
    ymra_os_free(l->entries[i].description);
  }
  ymra_os_free(l->entries);
  ymra_os_free(l);
}

void ymra_pdc_sendInd(YMRA_PDC_HANDLE *h, uint32_t event, void *data) {
  if (!h) {
    PDC_TRACE(kLevel, "%s@%d: error, invalid handler!", "ymra_pdc_sendInd", __LINE__);
    return;
  }
  if (!h->cb) {
    PDC_TRACE(kLevel, "%s@%d: error, invalid callback!", "ymra_pdc_sendInd", __LINE__);
    return;
  }
  if (event >= YMRA_PDC_EV_SELECTED && event <= YMRA_PDC_EV_DEACTIVATE)
    h->cb(h, event, 0, data, h->userData);
  else if (event == YMRA_PDC_EV_BAD_INDICATION)
    h->cb(h, event, 0, nullptr, h->userData);
}

bool same_id(const YMRA_PDC_MBN &e, const uint8_t *id, uint32_t len) {
  return e.idLen == len && (len == 0 || (e.id && std::memcmp(e.id, id, len) == 0));
}

// Marks (active or pending) the entries whose id is the given one.
void mark(uint32_t YMRA_PDC_MBN::*flag, const uint8_t *id, uint32_t len) {
  for (uint32_t i = 0; i < mbnList->count; i++) mbnList->entries[i].*flag = same_id(mbnList->entries[i], id, len);
}

void on_selected(YMRA_PDC_HANDLE *h, const pdc_get_selected_config_ind_msg_v01 &ind) {
  if (ind.error == PDC_ERR_NO_CONFIG_SELECTED_V01) {
    if (!mbnList) {
      PDC_TRACE(kInfo, "mbnList doesn't exists and every config is already inactive!");
      return ymra_pdc_sendInd(h, YMRA_PDC_EV_SELECTED, nullptr);
    }
    for (uint32_t i = 0; i < mbnList->count; i++) mbnList->entries[i].active = mbnList->entries[i].pending = 0;
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_SELECTED, mbnList);
  }
  if (ind.error != 0) {
    PDC_TRACE(kLevel, "Error in BXP_PDC_GET_SELECTED_CONFIG_IND_V01 0x%02X", (unsigned)ind.error);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_SELECTED, nullptr);
  }
  if (!mbnList) {
    PDC_TRACE(kInfo, "mbnList doesn't exists, then cannot be updated (but the command didn't failed)");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_SELECTED, nullptr);
  }
  if (ind.pending_valid) mark(&YMRA_PDC_MBN::pending, ind.pending, ind.pending_len);
  if (ind.active_valid) mark(&YMRA_PDC_MBN::active, ind.active, ind.active_len);
  ymra_pdc_sendInd(h, YMRA_PDC_EV_SELECTED, mbnList);
}

void on_list(YMRA_PDC_HANDLE *h, const pdc_list_configs_ind_msg_v01 &ind) {
  free_list(mbnList);
  mbnList = nullptr;
  if (ind.error != 0) {
    PDC_TRACE(kLevel, "Error in BXP_PDC_LIST_CONFIGS_IND_V01 0x%02X", (unsigned)ind.error);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, nullptr);
  }
  if (!ind.list_valid) {
    PDC_TRACE(kLevel, "PDC list indication doesn't contain a valid list!");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, nullptr);
  }
  auto *l = static_cast<YMRA_PDC_MBN_LIST *>(ymra_os_calloc(sizeof(YMRA_PDC_MBN_LIST)));
  if (!l) {
    PDC_TRACE(kLevel, "Error allocating MBN list struct!");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, nullptr);
  }
  // A modem with no package gives an empty list, which is no failure.
  if (ind.list_len) {
    l->entries = static_cast<YMRA_PDC_MBN *>(ymra_os_calloc(ind.list_len * sizeof(YMRA_PDC_MBN)));
    if (!l->entries) {
      ymra_os_free(l);
      PDC_TRACE(kLevel, "Error allocating the array to store MBN details!");
      return ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, nullptr);
    }
  }
  l->count = ind.list_len;
  for (uint32_t i = 0; i < ind.list_len; i++) {
    const pdc_config_info_v01 &c = ind.list[i];
    if (c.config_type != PDC_CONFIG_TYPE_SW_V01 || c.config_id_len == 0) continue;
    l->entries[i].id = static_cast<uint8_t *>(ymra_os_malloc(c.config_id_len));
    if (!l->entries[i].id) {
      PDC_TRACE(kLevel, "Error allocating the memory to store the config_id!");
      free_list(l);
      return ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, nullptr);
    }
    std::memcpy(l->entries[i].id, c.config_id, c.config_id_len);
    l->entries[i].idLen = c.config_id_len;
  }
  mbnList = l;
  ymra_pdc_sendInd(h, YMRA_PDC_EV_LIST, mbnList);
}

void on_info(YMRA_PDC_HANDLE *h, const pdc_get_config_info_ind_msg_v01 &ind) {
  if (ind.error != 0) {
    PDC_TRACE(kLevel, "Error in BXP_PDC_GET_CONFIG_INFO_IND_V01 0x%02X", (unsigned)ind.error);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_CONFIG_INFO, nullptr);
  }
  if (!mbnList || mbnIndex < 0 || (uint32_t)mbnIndex >= mbnList->count) {
    PDC_TRACE(kLevel, "mbnList doesn't exists or the requested mbn index is out of ragne!");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_CONFIG_INFO, nullptr);
  }
  const uint32_t index = (uint32_t)mbnIndex;
  mbnIndex = -1;
  if (!ind.desc_valid || !ind.version_valid) {
    PDC_TRACE(kLevel, "Missing desc or version (or both)");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_CONFIG_INFO, nullptr);
  }
  YMRA_PDC_MBN &e = mbnList->entries[index];
  ymra_os_free(e.description);
  e.description = static_cast<char *>(ymra_os_malloc(ind.desc_len + 1));
  if (!e.description) {
    PDC_TRACE(kLevel, "Error allocating RAM for mbn description!");
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_CONFIG_INFO, nullptr);
  }
  std::memcpy(e.description, ind.desc, ind.desc_len);
  e.description[ind.desc_len] = 0;
  e.version = ind.version;
  sortMbnList(mbnList);
  ymra_pdc_sendInd(h, YMRA_PDC_EV_CONFIG_INFO, mbnList);
}

// The indication callback of every handle's client.
void ymra_pdc_callback(bxp_client_handle, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  auto *h = static_cast<YMRA_PDC_HANDLE *>(data);
  if (!h) return;
  const bxp_idl_service_object *svc = ymra_bxp_kind_service(YMRA_BXP_KIND_PDC);
  uint32_t size = 0;
  if (const int32_t rc = svc ? bxp_idl_get_message_c_struct_len(svc, BXP_IDL_IND, (uint16_t)msg_id, &size) : -1) {
    PDC_TRACE(kLevel, "%s@%d: error, bxp_idl_get_message_c_struct_len failed with error: %d", "ymra_pdc_callback",
              __LINE__, (int)rc);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_BAD_INDICATION, nullptr);
  }
  void *ind = ymra_os_calloc(size);
  if (!ind) {
    PDC_TRACE(kLevel, "%s@%d: error, cannot allocate buffer to decode the pdc indication for msd ID 0x%02X!",
              "ymra_pdc_callback", __LINE__, (unsigned)msg_id);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_BAD_INDICATION, nullptr);
  }
  if (const int32_t rc = bxp_idl_message_decode(svc, BXP_IDL_IND, (uint16_t)msg_id, buf, len, ind, size)) {
    PDC_TRACE(kLevel, "Decoding of 0x%02X failed: %d", (unsigned)msg_id, (int)rc);
    ymra_os_free(ind);
    return ymra_pdc_sendInd(h, YMRA_PDC_EV_BAD_INDICATION, nullptr);
  }
  switch (msg_id) {
    case PDC_CONFIG_CHANGE_IND_V01: {
      auto *c = static_cast<pdc_config_change_ind_msg_v01 *>(ind);
      YMRA_PDC_MBN e{};
      e.idLen = c->config.config_id_len;
      e.id = c->config.config_id;
      if (h->cb)
        h->cb(h, YMRA_PDC_EV_CONFIG_CHANGE, 0, &e, h->userData);
      else
        PDC_TRACE(kLevel, "%s@%d: error, callback had not been set!", "ymra_pdc_callback", __LINE__);
      break;
    }
    case PDC_GET_SELECTED_CONFIG_REQ_V01: on_selected(h, *static_cast<pdc_get_selected_config_ind_msg_v01 *>(ind)); break;
    case PDC_SET_SELECTED_CONFIG_REQ_V01: {
      const uint16_t err = static_cast<pdc_result_ind_msg_v01 *>(ind)->error;
      if (err) PDC_TRACE(kLevel, "Error in BXP_PDC_SET_SELECTED_CONFIG_IND_V01 0x%02X", (unsigned)err);
      ymra_pdc_sendInd(h, YMRA_PDC_EV_SET_SELECTED, err ? nullptr : mbnList);
      break;
    }
    case PDC_LIST_CONFIGS_REQ_V01: on_list(h, *static_cast<pdc_list_configs_ind_msg_v01 *>(ind)); break;
    case PDC_GET_CONFIG_INFO_REQ_V01: on_info(h, *static_cast<pdc_get_config_info_ind_msg_v01 *>(ind)); break;
    case PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01: {
      const uint16_t err = static_cast<pdc_result_ind_msg_v01 *>(ind)->error;
      if (err) PDC_TRACE(kLevel, "Error in BXP_PDC_GET_DEFAULT_CONFIG_INFO_IND_V01 0x%02X", (unsigned)err);
      ymra_pdc_sendInd(h, YMRA_PDC_EV_DEFAULT_INFO, err ? nullptr : mbnList);
      break;
    }
    case PDC_DEACTIVATE_CONFIG_REQ_V01: {
      const uint16_t err = static_cast<pdc_result_ind_msg_v01 *>(ind)->error;
      if (err) PDC_TRACE(kLevel, "Error in BXP_PDC_GET_SELECTED_CONFIG_IND_V01 0x%02X", (unsigned)err);
      ymra_pdc_sendInd(h, YMRA_PDC_EV_DEACTIVATE, err ? nullptr : mbnList);
      break;
    }
    default: break;
  }
  ymra_os_free(ind);
}

// The answer's {result, error}; a transport failure (no answer, or one that
// could not be decoded) counts as a failed answer with the client's code.
void outcome(const void *resp, bxp_client_error err, uint16_t *result, uint32_t *error) {
  if (err != BXP_NO_ERR) {
    *result = 1;
    *error = (uint32_t)err;
    return;
  }
  const auto *r = static_cast<const pdc_result_resp_msg_v01 *>(resp);
  *result = r->resp.result;
  *error = r->resp.error;
}

void free_resp(void *resp) {
  if (ymra_os_free(resp) != 0) PDC_TRACE(kLevel, "%s@%d: error, resp free has failed.", "ymra_pdc_manage_async_resp", __LINE__);
}

void ymra_pdc_manage_async_resp(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data,
                                bxp_client_error err) {
  auto *h = static_cast<YMRA_PDC_HANDLE *>(data);
  if (h && h->pending) h->pending--;
  if (!resp) {
    PDC_TRACE(kLevel, "%s@%d: error, resp is NULL!", "ymra_pdc_manage_async_resp", __LINE__);
    return;
  }
  if (!h) {
    PDC_TRACE(kLevel, "%s@%d: error, ymra_handle is NULL.", "ymra_pdc_manage_async_resp", __LINE__);
    return free_resp(resp);
  }
  if (!h->cb) {
    PDC_TRACE(kLevel, "%s@%d: error, ymra_handle->cb is NULL.", "ymra_pdc_manage_async_resp", __LINE__);
    return free_resp(resp);
  }
  uint32_t event = 0;
  switch (msg_id) {
    case PDC_GET_SUPPORTED_MSGS_REQ_V01: event = YMRA_PDC_EV_SUPPORTED_MSGS; break;
    case PDC_INDICATION_REGISTER_REQ_V01: event = YMRA_PDC_EV_IND_REGISTER; break;
    case PDC_GET_SELECTED_CONFIG_REQ_V01: event = YMRA_PDC_EV_SELECTED; break;
    case PDC_SET_SELECTED_CONFIG_REQ_V01: event = YMRA_PDC_EV_SET_SELECTED; break;
    case PDC_LIST_CONFIGS_REQ_V01: event = YMRA_PDC_EV_LIST; break;
    case PDC_GET_CONFIG_INFO_REQ_V01: event = YMRA_PDC_EV_CONFIG_INFO; break;
    case PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01: event = YMRA_PDC_EV_DEFAULT_INFO; break;
    case PDC_DEACTIVATE_CONFIG_REQ_V01: event = YMRA_PDC_EV_DEACTIVATE; break;
    default:
      PDC_TRACE(kInfo, "%s@%d: msg_id %#06x, error %d, handle %lX. - UNEXPECTED msg id", "ymra_pdc_manage_async_resp",
                __LINE__, (unsigned)msg_id, (int)err, (unsigned long)(uintptr_t)h);
      return free_resp(resp);
  }
  uint16_t result = 0;
  uint32_t error = 0;
  outcome(resp, err, &result, &error);
  const bool plain = event == YMRA_PDC_EV_SUPPORTED_MSGS || event == YMRA_PDC_EV_IND_REGISTER;
  if (plain && result == 0) h->cb(h, event, error, nullptr, h->userData);
  free_resp(resp);
  if (result != 0) {
    PDC_TRACE(kLevel, "%s@%d: BXP error 0x%04X", "ymra_pdc_manage_async_resp", __LINE__, (unsigned)error);
    h->cb(h, event, error, nullptr, h->userData);
  }
}

void ymra_pdc_async_pdc_reset_resp(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data,
                                   bxp_client_error err) {
  auto *h = static_cast<YMRA_PDC_HANDLE *>(data);
  if (h && h->pending) h->pending--;
  if (msg_id != PDC_RESET_REQ_V01) {
    PDC_TRACE(kInfo, "%s@%d: msg_id %#06x, error %d, handle %lX. - UNEXPECTED msg id", "ymra_pdc_async_pdc_reset_resp",
              __LINE__, (unsigned)msg_id, (int)err, (unsigned long)(uintptr_t)h);
    return free_resp(resp);
  }
  if (!h) {
    PDC_TRACE(kLevel, "%s@%d: error, handle is NULL.", "ymra_pdc_async_pdc_reset_resp", __LINE__);
    return free_resp(resp);
  }
  uint16_t result = 0;
  uint32_t error = 0;
  if (resp || err != BXP_NO_ERR) outcome(resp, err, &result, &error);
  if (h->cb) h->cb(h, YMRA_PDC_EV_RESET, result ? error : 0, nullptr, h->userData);
  if (resp) free_resp(resp);
}

// One request: 1 sent, 0 not (the answer buffer freed again).
int send(YMRA_PDC_HANDLE *h, uint32_t msg_id, const void *req, uint32_t req_len, uint32_t resp_len,
         const char *free_error) {
  void *resp = ymra_os_calloc(resp_len);
  if (!resp) return 0;
  bxp_txn_handle txn = nullptr;
  const bxp_client_recv_msg_async_cb cb =
      msg_id == PDC_RESET_REQ_V01 ? ymra_pdc_async_pdc_reset_resp : ymra_pdc_manage_async_resp;
  if (ymra_bxp_send_async_counted(h->bxpClient, msg_id, req, req_len, resp, resp_len, cb, h, &txn, &h->pending) ==
      BXP_NO_ERR)
    return 1;
  if (ymra_os_free(resp) != 0) PDC_TRACE(kLevel, "%s", free_error);
  return 0;
}

int send_type(YMRA_PDC_HANDLE *h, uint32_t msg_id, const char *free_error) {
  pdc_type_req_msg_v01 req{};
  req.config_type = PDC_CONFIG_TYPE_SW_V01;
  return send(h, msg_id, &req, sizeof req, sizeof(pdc_result_resp_msg_v01), free_error);
}

int send_empty(YMRA_PDC_HANDLE *h, uint32_t msg_id, uint32_t resp_len, const char *free_error) {
  pdc_empty_req_msg_v01 req{};
  return send(h, msg_id, &req, sizeof req, resp_len, free_error);
}

// The configuration record of an entry of mbnList.
int send_entry(YMRA_PDC_HANDLE *h, uint32_t msg_id, uint32_t index, const char *free_error) {
  const YMRA_PDC_MBN &e = mbnList->entries[index];
  pdc_config_req_msg_v01 req{};
  req.config.config_type = PDC_CONFIG_TYPE_SW_V01;
  req.config.config_id_len = e.idLen <= PDC_CONFIG_ID_MAX_V01 ? e.idLen : PDC_CONFIG_ID_MAX_V01;
  if (e.id) std::memcpy(req.config.config_id, e.id, req.config.config_id_len);
  return send(h, msg_id, &req, sizeof req, sizeof(pdc_result_resp_msg_v01), free_error);
}

// Creates the handle's messaging client, with the PDC indication handler.
bool ymra_pdc_open_client(YMRA_PDC_HANDLE *h) {
  h->bxpClient = ymra_bxp_init_client(YMRA_BXP_KIND_PDC, ymra_pdc_callback, h);
  if (!h->bxpClient) PDC_TRACE(kLevel, "Error: PDC not initialized.");
  return h->bxpClient != 0;
}

}  // namespace

extern "C" {

int ymra_pdc_init(YMRA_PDC_HANDLE **out, YMRA_PDC_CB cb, void *user_data) {
  if (!out) return -1;
  *out = nullptr;
  auto *h = static_cast<YMRA_PDC_HANDLE *>(ymra_os_calloc(sizeof(YMRA_PDC_HANDLE)));
  if (!h) {
    PDC_TRACE(kLevel, "ymra_pdc_init newHandler allocation error");
    return 0;
  }
  if (!ymra_pdc_open_client(h)) {
    ymra_os_free(h);
    return 0;
  }
  h->cb = cb;
  h->userData = user_data;
  if (ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    ymra_bxp_release_client(h->bxpClient);
    ymra_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

int ymra_pdc_deinit(YMRA_PDC_HANDLE *h) {
  if (!h) return -1;
  const int index = g_list ? ymra_FindHandleInList(g_list, h) : -1;
  if (index < 0) return 1;
  if (h->pending) return 0;
  const int rc = ymra_bxp_release_client(h->bxpClient);
  if (rc != 1) return rc;
  if (ymra_DeleteItemFromList(g_list, index) < 0) {
    PDC_TRACE(kLevel, "%s@%d: can't delete handle from list", "ymra_pdc_deinit", __LINE__);
    return 0;
  }
  return 1;
}

int ymra_pdc_reset(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  return send_empty(h, PDC_RESET_REQ_V01, sizeof(pdc_result_resp_msg_v01), "ymra_pdc_reset resp free error");
}

int ymra_pdc_get_supported_msgs(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  return send_empty(h, PDC_GET_SUPPORTED_MSGS_REQ_V01, sizeof(pdc_supported_msgs_resp_msg_v01),
                    "ymra_pdc_get_supported_msgs resp free error");
}

int ymra_pdc_indication_register(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  pdc_indication_register_req_msg_v01 req{};
  req.reg_config_change_valid = 1;
  req.reg_config_change = 1;
  return send(h, PDC_INDICATION_REGISTER_REQ_V01, &req, sizeof req, sizeof(pdc_result_resp_msg_v01),
              "ymra_pdc_reset resp free error");
}

int ymra_pdc_get_selected_config(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  return send_type(h, PDC_GET_SELECTED_CONFIG_REQ_V01, "ymra_pdc_reset resp free error");
}

int ymra_pdc_set_selected_config(YMRA_PDC_HANDLE *h, uint32_t index) {
  if (!listed(h)) return -1;
  if (!mbnList || !mbnList->entries || index >= mbnList->count) {
    PDC_TRACE(kLevel, "MBN list is empty or mbnIndex out of range!");
    return 0;
  }
  return send_entry(h, PDC_SET_SELECTED_CONFIG_REQ_V01, index, "ymra_pdc_reset resp free error");
}

int ymra_pdc_list_configs(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  pdc_list_configs_req_msg_v01 req{};
  req.config_type_valid = 1;
  req.config_type = PDC_CONFIG_TYPE_SW_V01;
  return send(h, PDC_LIST_CONFIGS_REQ_V01, &req, sizeof req, sizeof(pdc_result_resp_msg_v01),
              "ymra_pdc_list_configs resp free error");
}

int ymra_pdc_get_config_info(YMRA_PDC_HANDLE *h, uint32_t index) {
  if (!listed(h)) return -1;
  mbnIndex = -1;
  if (!mbnList || !mbnList->entries || index >= mbnList->count) return 0;
  mbnIndex = (int32_t)index;
  const int rc = send_entry(h, PDC_GET_CONFIG_INFO_REQ_V01, index, "ymra_pdc_get_config_info resp free error");
  if (rc != 1) mbnIndex = -1;
  return rc;
}

int ymra_pdc_get_default_config_info(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  return send_type(h, PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01, "ymra_pdc_get_default_config_info resp free error");
}

int ymra_pdc_deactivate_config(YMRA_PDC_HANDLE *h) {
  if (!listed(h)) return -1;
  return send_type(h, PDC_DEACTIVATE_CONFIG_REQ_V01, "ymra_pdc_get_config_info resp free error");
}

void sortMbnList(YMRA_PDC_MBN_LIST *l) {
  if (!l || !l->entries || l->count <= 1) return;
  if (l->count > YMRA_PDC_SORT_MAX) {
    PDC_TRACE(kLevel, "%s@%d: too much mbns (%d)", "sortMbnList", __LINE__, (int)l->count);
    return;
  }
  for (uint32_t i = 0; i < l->count; i++)
    if (l->entries[i].version == 0) return;
  // By bits 8-15; inside a run of equal bits 8-15 other than 0xFF, by bits
  // 0-7. Entries move whole; equal keys keep their order.
  std::stable_sort(l->entries, l->entries + l->count, [](const YMRA_PDC_MBN &a, const YMRA_PDC_MBN &b) {
    const uint32_t ha = (a.version >> 8) & 0xFFu, hb = (b.version >> 8) & 0xFFu;
    if (ha != hb) return ha < hb;
    return ha != 0xFFu && (a.version & 0xFFu) < (b.version & 0xFFu);
  });
}

}  // extern "C"
