// The assistance server's User-Agent text and the platform identity in it.
#include "pravo_user_agent.h"

#include <stdio.h>
#include <string.h>

#include "DalChipInfo.h"
#include "loc_lumo_api.h"
#include "msg.h"

#define NET_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

void PravoPlatform::load() {
  if (loaded_) return;
  DalDeviceHandle *h = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &h) != 0 || h == nullptr) {
    NET_LOG("pravo platform: chip information not attached");
    return;
  }
  uint32_t version = 0;
  if (DalChipInfo_Get(h, CHIPINFO_SLOT_VERSION, &version) == 0) {
    release_ = std::to_string(version);
    NET_LOG("pravo platform release [%s]", release_.c_str());
  }
  char name[CHIPINFO_NAME_BYTES + 1] = {};
  if (h->table != nullptr &&
      h->table[CHIPINFO_SLOT_NAME]((uintptr_t)h, (uintptr_t)name, CHIPINFO_NAME_BYTES, 0) == 0) {
    board_ = name;
    NET_LOG("pravo platform board [%s]", board_.c_str());
  }
  if (DAL_DeviceDetach(h) != 0) NET_LOG("pravo platform: detach failed");
  loaded_ = true;
}

std::string PravoPlatform::release(const std::string &d) { return load(), orDefault(release_, d); }
std::string PravoPlatform::manufacturer(const std::string &d) { return load(), orDefault(manufacturer_, d); }
std::string PravoPlatform::model(const std::string &d) { return load(), orDefault(model_, d); }
std::string PravoPlatform::carrier(const std::string &d) { return load(), orDefault(carrier_, d); }
std::string PravoPlatform::board(const std::string &d) { return load(), orDefault(board_, d); }
std::string PravoPlatform::brand(const std::string &d) { return load(), orDefault(brand_, d); }
std::string PravoPlatform::field7(const std::string &d) { return load(), orDefault(f7_, d); }
std::string PravoPlatform::field8(const std::string &d) { return load(), orDefault(f8_, d); }
uint64_t PravoPlatform::timeMs() {
  loc_time_of_day now{};
  time_get_of_day(&now);
  return now.seconds * 1000 + now.microseconds / 1000;
}

std::string pravo_ua_encode_field(const std::string &field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '/': out += "%2F"; break;
      case '+': out += "%2B"; break;
      case '|': out += "%7C"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

const char *pravo_ua_request_type_name(uint32_t type) {
  static const char *const kNames[] = {"B", "W", "M", "A"};
  return type < 4 ? kNames[type] : "NA";
}

std::string pravo_user_agent_build(PravoPlatform &p, const PravoUserAgentInputs &in) {
  const std::string dash = "-";
  const std::string manufacturer = in.testIdentity ? in.manufacturer : p.manufacturer(dash);
  const std::string model = in.testIdentity ? in.model : p.model(dash);
  const std::string carrier = in.testIdentity ? in.carrier : p.carrier(dash);
  const std::string brand = in.testIdentity ? in.brand : p.brand(dash);
  const uint64_t nowSec = p.timeMs() / 1000;
  NET_LOG("SOC_VERSIONS:%s", PRAVO_IMAGE_VERSION);
  const std::string image = in.storedImageVersion == PRAVO_IMAGE_VERSION ? dash : PRAVO_IMAGE_VERSION;
  std::string ua = "KX/" + pravo_ua_encode_field(p.release(dash)) + "/" + pravo_ua_encode_field(manufacturer) + "/" +
                   pravo_ua_encode_field(model) + "/" + pravo_ua_encode_field(p.board(dash)) + "/" +
                   pravo_ua_encode_field(carrier) + "/VXP3" + "/l" + std::to_string(in.clientId) + "/" +
                   p.field7(dash) + "/" + "-" + "/" + p.field8(dash) + "/" + pravo_ua_encode_field(brand) + "/" +
                   std::to_string(nowSec) + "/" + std::to_string(nowSec - in.bootTimeSec) + "/" + image + "/2.5" +
                   "/" + "0" + "/" + pravo_ua_request_type_name(in.requestType) + "/" +
                   (in.throttleEnabled ? "0" : "1");
  for (char &c : ua)
    if (c == ' ') c = '#';
  NET_LOG("user agent string:%s", ua.c_str());
  return ua;
}
