// The modem's persistent-device-configuration service (0x24): the
// configuration packages it holds, the active and the pending one.
//
// Packages come from "<state>/modem/mbn.ini", read at start: one package a
// line, "<id> = <version>[/<type>], <description>" (version decimal or
// 0x-hexadecimal, type 1 when not given), and "active = <id>" for the
// active one; '#' starts a comment; a bad line is reported with its number
// and skipped. Without the file (or without a state folder) the modem has
// kDefaults. Nothing is written back: a selection lasts for the run.
//
// Every request is answered at once; those with an indication of their id
// send it afterwards (deferred) to the client that asked: get selected
// (error 16 when nothing is selected), set selected (the package becomes
// pending), list, get information, get default information, deactivate.
// "modem pdc activate" makes the pending package active and tells every
// client with indication 0x0021; "modem pdc" shows the packages.
//
// Locks: g_m guards the packages; it is a leaf (no send under it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "pdc_service_v01.h"
#include "run/control.h"

namespace {

constexpr uint16_t kErrInvalidId = 48;

struct Package {
  std::string id;
  uint32_t type = PDC_CONFIG_TYPE_SW_V01;
  uint32_t version = 0;
  std::string description;
};

struct Defaults {
  const char *id;
  uint32_t version;
  const char *description;
};
constexpr Defaults kDefaults[] = {
    {"ROW_Commercial", 0x0203, "Rest of world, commercial"},
    {"Lab_Conformance", 0x0105, "Conformance test laboratory"},
};

std::mutex g_m;
std::vector<Package> g_packages;
int g_active = -1, g_pending = -1;

std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool number(const std::string &v, uint32_t &out) {
  if (v.empty() || v.size() > 10) return false;
  char *end = nullptr;
  const unsigned long n = std::strtoul(v.c_str(), &end, 0);
  if (*end != 0 || n > 0xFFFFFFFFul) return false;
  out = (uint32_t)n;
  return true;
}

// One line; false when it is bad.
bool parse_line(const std::string &raw, std::vector<Package> &out, std::string &active) {
  std::string line = raw;
  if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  line = trim(line);
  if (line.empty()) return true;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
  if (key.empty() || key.size() > PDC_CONFIG_ID_MAX_V01) return false;
  if (key == "active") {
    active = value;
    return true;
  }
  const size_t comma = value.find(',');
  std::string ver = trim(value.substr(0, comma));
  Package p;
  p.id = key;
  if (const size_t slash = ver.find('/'); slash != std::string::npos) {
    if (!number(trim(ver.substr(slash + 1)), p.type)) return false;
    ver = trim(ver.substr(0, slash));
  }
  if (!number(ver, p.version)) return false;
  if (comma != std::string::npos) p.description = trim(value.substr(comma + 1));
  if (p.description.size() > PDC_CONFIG_DESC_MAX_V01 || out.size() >= PDC_CONFIG_LIST_MAX_V01) return false;
  out.push_back(p);
  return true;
}

void load() {
  std::string dir;
  {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    dir = st.dir;
  }
  std::vector<Package> pkgs;
  std::string active;
  std::ifstream in(dir.empty() ? std::string() : dir + "/modem/mbn.ini");
  if (in) {
    std::string line;
    for (int n = 1; std::getline(in, line); n++)
      if (!parse_line(line, pkgs, active)) std::fprintf(stderr, "modem: mbn.ini line %d ignored\n", n);
  } else {
    for (const Defaults &d : kDefaults) pkgs.push_back({d.id, PDC_CONFIG_TYPE_SW_V01, d.version, d.description});
    active = kDefaults[0].id;
  }
  std::lock_guard<std::mutex> l(g_m);
  g_packages = pkgs;
  g_active = g_pending = -1;
  for (size_t i = 0; i < g_packages.size(); i++)
    if (g_packages[i].id == active) g_active = (int)i;
}

// Index of the record's package, or -1.
int find(const pdc_config_info_v01 &c) {
  if (c.config_id_len > PDC_CONFIG_ID_MAX_V01) return -1;
  const std::string id(reinterpret_cast<const char *>(c.config_id), c.config_id_len);
  for (size_t i = 0; i < g_packages.size(); i++)
    if (g_packages[i].id == id && g_packages[i].type == c.config_type) return (int)i;
  return -1;
}

void fill_id(const std::string &id, uint32_t *len, uint8_t *out) {
  *len = (uint32_t)id.size();
  std::memcpy(out, id.data(), id.size());
}

// The indication goes to the client that asked, after the answer.
template <typename Ind>
void reply_later(uint16_t msg_id, const Ind &ind) {
  uint32_t node = 0, port = 0;
  modem_bxp_current_client(&node, &port);
  modem_internal::defer([=] { modem_bxp_send_ind_to(PDC_SERVICE_ID_V01, node, port, msg_id, &ind); });
}

template <typename Req>
void copy_token(const Req *q, uint8_t *valid, uint32_t *token) {
  *valid = q->token_valid;
  *token = q->token;
}

int32_t answer_only(void *, uint16_t, const void *, void *resp) {
  std::memset(resp, 0, sizeof(pdc_result_resp_msg_v01));
  return 0;
}

int32_t reset(void *ctx, uint16_t id, const void *req, void *resp) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_pending = -1;
  }
  return answer_only(ctx, id, req, resp);
}

int32_t supported(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<pdc_supported_msgs_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  constexpr uint16_t kServed[] = {PDC_RESET_REQ_V01,
                                  PDC_GET_SUPPORTED_MSGS_REQ_V01,
                                  PDC_INDICATION_REGISTER_REQ_V01,
                                  PDC_GET_SELECTED_CONFIG_REQ_V01,
                                  PDC_SET_SELECTED_CONFIG_REQ_V01,
                                  PDC_LIST_CONFIGS_REQ_V01,
                                  PDC_GET_CONFIG_INFO_REQ_V01,
                                  PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01,
                                  PDC_DEACTIVATE_CONFIG_REQ_V01};
  r->supported_valid = 1;
  for (uint16_t m : kServed) {
    r->supported[m / 8] |= (uint8_t)(1u << (m % 8));
    if (m / 8 + 1u > r->supported_len) r->supported_len = m / 8 + 1u;
  }
  return 0;
}

int32_t get_selected(void *, uint16_t id, const void *req_v, void *resp) {
  pdc_get_selected_config_ind_msg_v01 ind{};
  copy_token(static_cast<const pdc_type_req_msg_v01 *>(req_v), &ind.token_valid, &ind.token);
  {
    std::lock_guard<std::mutex> l(g_m);
    if (g_active >= 0) {
      ind.active_valid = 1;
      fill_id(g_packages[(size_t)g_active].id, &ind.active_len, ind.active);
    }
    if (g_pending >= 0) {
      ind.pending_valid = 1;
      fill_id(g_packages[(size_t)g_pending].id, &ind.pending_len, ind.pending);
    }
    if (g_active < 0 && g_pending < 0) ind.error = PDC_ERR_NO_CONFIG_SELECTED_V01;
  }
  reply_later(id, ind);
  return answer_only(nullptr, id, nullptr, resp);
}

int32_t set_selected(void *, uint16_t id, const void *req_v, void *resp) {
  const auto *q = static_cast<const pdc_config_req_msg_v01 *>(req_v);
  pdc_result_ind_msg_v01 ind{};
  copy_token(q, &ind.token_valid, &ind.token);
  {
    std::lock_guard<std::mutex> l(g_m);
    const int i = find(q->config);
    if (i < 0) ind.error = kErrInvalidId;
    else g_pending = i;
  }
  reply_later(id, ind);
  return answer_only(nullptr, id, nullptr, resp);
}

int32_t list(void *, uint16_t id, const void *req_v, void *resp) {
  const auto *q = static_cast<const pdc_list_configs_req_msg_v01 *>(req_v);
  pdc_list_configs_ind_msg_v01 ind{};
  copy_token(q, &ind.token_valid, &ind.token);
  {
    std::lock_guard<std::mutex> l(g_m);
    ind.list_valid = 1;
    for (const Package &p : g_packages) {
      pdc_config_info_v01 &c = ind.list[ind.list_len++];
      c.config_type = p.type;
      fill_id(p.id, &c.config_id_len, c.config_id);
    }
  }
  reply_later(id, ind);
  return answer_only(nullptr, id, nullptr, resp);
}

int32_t config_info(void *, uint16_t id, const void *req_v, void *resp) {
  const auto *q = static_cast<const pdc_config_req_msg_v01 *>(req_v);
  pdc_get_config_info_ind_msg_v01 ind{};
  copy_token(q, &ind.token_valid, &ind.token);
  {
    std::lock_guard<std::mutex> l(g_m);
    const int i = find(q->config);
    if (i < 0) {
      ind.error = kErrInvalidId;
    } else {
      const Package &p = g_packages[(size_t)i];
      ind.size_valid = 1;
      ind.size = (uint32_t)(p.id.size() + p.description.size()) * 1024u;  // the package's bytes, made up
      ind.desc_valid = 1;
      ind.desc_len = (uint32_t)p.description.size();
      std::memcpy(ind.desc, p.description.data(), p.description.size());
      ind.version_valid = 1;
      ind.version = p.version;
      ind.base_version_valid = 1;
      ind.base_version = p.version;
      ind.text_valid = 1;
      for (size_t k = 0; k < p.description.size() && k < PDC_CONFIG_TEXT_MAX_V01; k++)
        ind.text[k] = (uint8_t)p.description[k];
      ind.storage_valid = 1;
      ind.storage = 0;
    }
  }
  reply_later(id, ind);
  return answer_only(nullptr, id, nullptr, resp);
}

int32_t result_ind(void *, uint16_t id, const void *req_v, void *resp) {
  pdc_result_ind_msg_v01 ind{};
  copy_token(static_cast<const pdc_type_req_msg_v01 *>(req_v), &ind.token_valid, &ind.token);
  if (id == PDC_DEACTIVATE_CONFIG_REQ_V01) {
    std::lock_guard<std::mutex> l(g_m);
    g_active = g_pending = -1;
  }
  reply_later(id, ind);
  return answer_only(nullptr, id, nullptr, resp);
}

const modem_bxp_msg_handler kHandlers[] = {
    {PDC_RESET_REQ_V01, reset, 0},
    {PDC_GET_SUPPORTED_MSGS_REQ_V01, supported, 0},
    {PDC_INDICATION_REGISTER_REQ_V01, answer_only, 0},
    {PDC_GET_SELECTED_CONFIG_REQ_V01, get_selected, 0},
    {PDC_SET_SELECTED_CONFIG_REQ_V01, set_selected, 0},
    {PDC_LIST_CONFIGS_REQ_V01, list, 0},
    {PDC_GET_CONFIG_INFO_REQ_V01, config_info, 0},
    {PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01, result_ind, 0},
    {PDC_DEACTIVATE_CONFIG_REQ_V01, result_ind, 0},
};

using Args = std::vector<std::string>;

std::string pdc_command(const Args &a, std::string &error) {
  if (a.size() == 1 && a[0] == "activate") {
    pdc_config_change_ind_msg_v01 ind{};
    {
      std::lock_guard<std::mutex> l(g_m);
      if (g_pending < 0) {
        error = "no package pending";
        return "";
      }
      g_active = g_pending;
      g_pending = -1;
      const Package &p = g_packages[(size_t)g_active];
      ind.config.config_type = p.type;
      fill_id(p.id, &ind.config.config_id_len, ind.config.config_id);
    }
    modem_internal::defer([ind] { modem_bxp_send_ind(PDC_SERVICE_ID_V01, PDC_CONFIG_CHANGE_IND_V01, &ind); });
  } else if (!a.empty()) {
    error = "usage: modem pdc [activate]";
    return "";
  }
  std::lock_guard<std::mutex> l(g_m);
  std::string out = "\"packages\":[";
  for (size_t i = 0; i < g_packages.size(); i++) {
    const Package &p = g_packages[i];
    char ver[16];
    std::snprintf(ver, sizeof ver, "0x%04X", p.version);
    out += std::string(i ? "," : "") + "{\"id\":\"" + control::json_escape(p.id) + "\",\"version\":\"" + ver + "\",\"active\":" +
           ((int)i == g_active ? "true" : "false") + ",\"pending\":" + ((int)i == g_pending ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace

namespace modem_internal {

int pdc_start() {
  load();
  modem_bxp_service s{};
  s.svc = pdc_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void pdc_control_register() { modem_control::add("pdc", "[activate]", pdc_command); }

}  // namespace modem_internal
