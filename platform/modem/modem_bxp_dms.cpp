// The modem's device-management service: identity requests answered from
// a small profile (manufacturer, model, revision, IMEI) with defaults.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dms_service_v01.h"
#include "modem/modem_bxp.h"

namespace {

struct Profile {
  std::string manufacturer = "Simulated Modules";
  std::string model = "SIM-LTE-M1";
  std::string revision = "SIM.01.00.000";
  std::string imei = "356938035643809";
};

std::mutex g_m;
Profile g_profile;

void copy_field(char *dst, size_t cap, const std::string &src) {
  const size_t n = src.size() < cap ? src.size() : cap;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

int32_t get_identity(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *req = static_cast<const dms_get_device_identity_req_msg_v01 *>(req_v);
  auto *resp = static_cast<dms_get_device_identity_resp_msg_v01 *>(resp_v);
  const uint32_t want = req->fields_valid ? req->fields : 0xFFFFFFFFu;
  std::lock_guard<std::mutex> l(g_m);
  std::memset(resp, 0, sizeof *resp);
  if (want & DMS_IDENTITY_MANUFACTURER) {
    resp->manufacturer_valid = 1;
    copy_field(resp->manufacturer, DMS_MANUFACTURER_MAX_V01, g_profile.manufacturer);
  }
  if (want & DMS_IDENTITY_MODEL) {
    resp->model_valid = 1;
    copy_field(resp->model, DMS_MODEL_MAX_V01, g_profile.model);
  }
  if (want & DMS_IDENTITY_REVISION) {
    resp->revision_valid = 1;
    copy_field(resp->revision, DMS_REVISION_MAX_V01, g_profile.revision);
  }
  if (want & DMS_IDENTITY_IMEI) {
    resp->imei_valid = 1;
    copy_field(resp->imei, DMS_IMEI_MAX_V01, g_profile.imei);
  }
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {{DMS_GET_DEVICE_IDENTITY_REQ_V01, get_identity}};

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  const size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

extern "C" {

int modem_dms_load_profile(const char *path) {
  if (!path) return -1;
  FILE *f = std::fopen(path, "r");
  if (!f) return -1;
  char line[256];
  Profile p;
  {
    std::lock_guard<std::mutex> l(g_m);
    p = g_profile;
  }
  while (std::fgets(line, sizeof line, f)) {
    const std::string s(line);
    const size_t eq = s.find('=');
    if (s.empty() || s[0] == '#' || eq == std::string::npos) continue;
    const std::string k = trim(s.substr(0, eq)), v = trim(s.substr(eq + 1));
    if (k == "manufacturer") p.manufacturer = v;
    else if (k == "model") p.model = v;
    else if (k == "revision") p.revision = v;
    else if (k == "imei") p.imei = v;
  }
  std::fclose(f);
  std::lock_guard<std::mutex> l(g_m);
  g_profile = p;
  return 0;
}

void modem_dms_set_identity(const char *manufacturer, const char *model, const char *revision, const char *imei) {
  std::lock_guard<std::mutex> l(g_m);
  if (manufacturer) g_profile.manufacturer = manufacturer;
  if (model) g_profile.model = model;
  if (revision) g_profile.revision = revision;
  if (imei) g_profile.imei = imei;
}

int modem_dms_register(void) {
  modem_bxp_service s{};
  s.svc = dms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = 1;
  return modem_bxp_service_register(&s);
}

}  // extern "C"
