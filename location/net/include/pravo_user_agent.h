/*
 * The User-Agent text of every assistance download (`PravoUserAgent`) and
 * the platform identity it carries (`PravoPlatform`: release and board of
 * the chip-information device 0x0200006F, operations 9 and 13).
 *
 * Layout (fields joined as written, every space then becomes "#"):
 *   "KX/" rel "/" manufacturer "/" model "/" board "/" carrier "/VXP3/l" id
 *   "/" f7 "/-/" f8 "/" brand "/" now "/" sinceBoot "/" image "/2.5/0/" type
 *   "/" throttleOff
 * where rel, manufacturer, model, board, carrier and brand are encoded
 * ("/" "+" "|" "%" as %2F %2B %7C %25), f7 and f8 are the platform's two
 * further fields ("-" while empty), id the device's client id in decimal,
 * now the platform time in seconds, type "B" "W" "M" "A" for request types
 * 0 to 3 (else "NA"), throttleOff "1" when throttling is off.
 */
#ifndef PRAVO_USER_AGENT_H
#define PRAVO_USER_AGENT_H

#include <stdint.h>

#include <string>

/* The image version the user agent reports once per new version. */
#define PRAVO_IMAGE_VERSION "NOV.KX"

class PravoPlatform {
 public:
  virtual ~PravoPlatform() = default;
  virtual std::string release(const std::string &dflt);
  virtual std::string manufacturer(const std::string &dflt);
  virtual std::string model(const std::string &dflt);
  virtual std::string carrier(const std::string &dflt);
  virtual std::string board(const std::string &dflt);
  virtual std::string brand(const std::string &dflt);
  virtual std::string field7(const std::string &dflt);
  virtual std::string field8(const std::string &dflt);
  virtual uint64_t timeMs();

 private:
  void load();
  static std::string orDefault(const std::string &v, const std::string &dflt) { return v.empty() ? dflt : v; }
  bool loaded_ = false;
  std::string release_, manufacturer_, model_, carrier_, board_, brand_, f7_, f8_;
};

/* What the user agent says beyond the platform. */
struct PravoUserAgentInputs {
  bool testIdentity = false; /* the four test fields below instead of the platform's */
  std::string manufacturer = "-", model = "-", carrier = "-", brand = "-";
  uint64_t clientId = 0;
  uint64_t bootTimeSec = 0;
  uint32_t requestType = 0xFFFF;
  bool throttleEnabled = true;
  std::string storedImageVersion; /* the version sent last */
};

std::string pravo_ua_encode_field(const std::string &field);
const char *pravo_ua_request_type_name(uint32_t type);
std::string pravo_user_agent_build(PravoPlatform &platform, const PravoUserAgentInputs &in);

#endif
