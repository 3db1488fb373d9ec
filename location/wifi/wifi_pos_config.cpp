// The Wi-Fi positioning engine's settings, its sealed key and the
// regulated areas.
//
// The key's life: AES_KEY found in "/location/location.conf" is decoded,
// sealed (the sealed copy written to WIFI_CONF_SEALED_KEY_PATH), and only
// then removed from the file; a failed seal leaves the file as it was, so
// the key is never lost. Later reads open the sealed copy, which wins over
// a key put in the file again only until that key is sealed in its turn.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "km_client.h"
#include "loc_cfg.h"
#include "loc_db.h"
#include "msg.h"
#include "tee_random.h"
#include "wifi_pos_engine.h"

// Turns the settings file into the WifiConfig that the positioning engine runs on, and answers
// which areas forbid Wi-Fi positioning. readWifiConfigItems drives the rest: it reads the embargo
// list through decodeEmbargoedList and parseEmbargoedList, then the server items and the key, then
// the tuning items. The key passes through g_sealer, a replaceable pair of seal and open functions
// whose default works with a key blob kept in a file. isDeviceInRegulatedArea later checks a
// serving cell against the parsed lists.
#define WIFI_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr char kDefaultEmbargo[] = "~460~250[32,33,34,60]~368~467~432~634~417";
// The embargo list's scrambling mask; the same mask writes the item.
constexpr uint8_t kEmbargoMask[16] = {0x5A, 0xC3, 0x19, 0x7E, 0x24, 0xB1, 0x68, 0xD5,
                                      0x0F, 0x93, 0x4C, 0xE7, 0x32, 0xA8, 0x71, 0x1D};
// Put in front of each sealed copy by km_seal; km_open refuses data that does not begin with these
// four bytes.
constexpr uint8_t kSealMark[4] = {'W', 'K', 'Y', '1'};

// Characters that are not hex digits are skipped, so "1A:2b" gives the bytes 1A 2B. A last digit
// without a partner is dropped: "1A2" gives 1A alone. max bounds the bytes returned, which lets
// read_key copy the result into a fixed array.
std::vector<uint8_t> hex_decode(const std::string &text, size_t max) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (out.size() >= max) break;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back((uint8_t)(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The stores go through a volatile pointer so that they are not optimized away when the buffer is
// not read again afterwards.
void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

// An empty file, one over 4096 bytes and a short read count as failures. After a short read *out
// keeps its new size, so the caller must go by the return value.
bool read_file(const char *path, std::vector<uint8_t> *out) {
  const int64_t n = LocFSIface::size(path);
  if (n <= 0 || n > 4096) return false;
  out->resize((size_t)n);
  return LocFSIface::read(out->data(), (uint32_t)n, (uint32_t)n, path) == (uint32_t)n;
}

bool write_file(const char *path, const std::vector<uint8_t> &data) {
  efs_unlink(path);
  return LocFSIface::write(data.data(), (uint32_t)data.size(), path, false) == data.size();
}

// The secure world's key blob, made on first use.
bool key_blob(std::vector<uint8_t> *blob) {
  if (read_file(WIFI_CONF_KEY_BLOB_PATH, blob)) return true;
  uint8_t *fresh = nullptr;
  uint32_t n = 0;
  if (km_generate_key_blob(&fresh, &n) != 0 || n == 0) {
    std::free(fresh);
    return false;
  }
  blob->assign(fresh, fresh + n);
  std::free(fresh);
  // A blob that could not be stored counts as a failure: a key sealed under it could not be opened
  // after the blob left memory.
  return write_file(WIFI_CONF_KEY_BLOB_PATH, *blob);
}

// Sealed form: "WKY1", a 12-byte nonce, the ciphertext and its tag.
bool km_seal(const uint8_t key[16], std::vector<uint8_t> *sealed) {
  std::vector<uint8_t> blob;
  uint8_t nonce[KM_NONCE_BYTES];
  // Each seal draws a new nonce, since the same blob serves for every seal and a nonce must not
  // repeat under one key.
  if (!key_blob(&blob) || vesk_prng_get_data(sizeof nonce, nonce) != 0) return false;
  uint8_t *out = nullptr;
  uint32_t len = 0;
  if (km_cipher_with_blob(blob.data(), (uint32_t)blob.size(), nonce, key, 16, &out, &len, KM_MODE_ENCRYPT) != 0) {
    std::free(out);
    return false;
  }
  sealed->assign(kSealMark, kSealMark + 4);
  // The nonce is stored in the clear beside the ciphertext because km_open needs the same one to
  // decrypt.
  sealed->insert(sealed->end(), nonce, nonce + sizeof nonce);
  sealed->insert(sealed->end(), out, out + len);
  std::free(out);
  return true;
}

bool km_open(const std::vector<uint8_t> &sealed, uint8_t key[16]) {
  // The length check comes first, so that the mark, the nonce and a whole tag are present before
  // the pointer arithmetic below and the subtraction cannot wrap.
  if (sealed.size() < 4 + KM_NONCE_BYTES + KM_TAG_BYTES || std::memcmp(sealed.data(), kSealMark, 4) != 0)
    return false;
  std::vector<uint8_t> blob;
  // Uses read_file and not key_blob: a newly made blob could not open a copy sealed under an
  // earlier one.
  if (!read_file(WIFI_CONF_KEY_BLOB_PATH, &blob)) return false;
  uint8_t *out = nullptr;
  uint32_t len = 0;
  const uint8_t *body = sealed.data() + 4 + KM_NONCE_BYTES;
  const int r = km_cipher_with_blob(blob.data(), (uint32_t)blob.size(), sealed.data() + 4, body,
                                    (uint32_t)(sealed.size() - 4 - KM_NONCE_BYTES), &out, &len, KM_MODE_DECRYPT);
  // The length must be exactly 16 before the copy, as key has room for no more and a shorter
  // result would leave part of it unset.
  const bool ok = r == 0 && len == 16;
  if (ok) std::memcpy(key, out, 16);
  if (out) {
    // The plaintext key is cleared before its buffer goes back to the heap, also when the length
    // was wrong.
    wipe(out, len);
    std::free(out);
  }
  return ok;
}

const WifiKeySealer kKmSealer = {km_seal, km_open};
const WifiKeySealer *g_sealer = &kKmSealer;

// Rewrites the settings file without the lines of key (the same way the
// key database updates a key: the new file beside it, renamed over).
bool remove_key_line(const char *path, const char *key) {
  std::vector<uint8_t> data;
  const int64_t n = LocFSIface::size(path);
  if (n <= 0) return false;
  data.resize((size_t)n);
  if (LocFSIface::read(data.data(), (uint32_t)n, (uint32_t)n, path) != (uint32_t)n) return false;
  std::string text(data.begin(), data.end()), out;
  wipe(data.data(), data.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // end points past the newline, so a kept line carries its own; a last line without one runs to
    // the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    const bool match = eq != std::string::npos && LocDBIface::trim(line.substr(0, eq)) == key;
    if (!match) out += line;
    at = end;
  }
  wipe(&text[0], text.size());
  const std::string tmp = std::string(path) + ".new";
  efs_unlink(tmp.c_str());
  // The old file stays untouched until the new one is completely written; a failure here leaves
  // the key where it was.
  if (LocFSIface::write(out.data(), (uint32_t)out.size(), tmp.c_str(), false) != out.size()) return false;
  return efs_rename(tmp.c_str(), path) == 0;
}

// The 16-byte key: the sealed copy, or the file's AES_KEY sealed now.
bool read_key(const char *path, uint8_t key[16]) {
  std::vector<uint8_t> sealed;
  std::string text;
  const bool in_file = LocDBIface::get(path, "AES_KEY", &text) == 0;
  if (in_file) {
    const std::vector<uint8_t> k = hex_decode(text, 16);
    wipe(&text[0], text.size());
    uint8_t fresh[16] = {};
    // hex_decode was limited to 16 bytes, which keeps this copy inside fresh.
    std::memcpy(fresh, k.data(), k.size());
    std::vector<uint8_t> wiped = k;
    wipe(wiped.data(), wiped.size());
    // The order matters: the line is removed only after the sealed copy has been written.
    if (g_sealer->seal(fresh, &sealed) && write_file(WIFI_CONF_SEALED_KEY_PATH, sealed)) {
      if (!remove_key_line(path, "AES_KEY")) WIFI_LOG("Wi-Fi key sealed; the settings file kept its copy");
    } else {
      WIFI_LOG("Wi-Fi key could not be sealed; the settings file keeps it");
    }
    std::memcpy(key, fresh, 16);
    wipe(fresh, sizeof fresh);
    return true;
  }
  return read_file(WIFI_CONF_SEALED_KEY_PATH, &sealed) && g_sealer->open(sealed, key);
}

bool get(const char *path, const char *key, std::string *v) { return LocDBIface::get(path, key, v) == 0; }

}  // namespace

// A null pointer brings back the default sealer. The object is not copied, so it must outlive its
// use here.
void wifi_pos_set_key_sealer(const WifiKeySealer *s) { g_sealer = s ? s : &kKmSealer; }

// Undoes encodeEmbargoedList: hex to bytes, XOR with the mask repeated every 16 bytes, then text
// up to the first zero byte, which drops the padding.
std::string decodeEmbargoedList(const std::string &hex) {
  std::vector<uint8_t> b = hex_decode(hex, hex.size() / 2);
  for (size_t i = 0; i < b.size(); i++) b[i] ^= kEmbargoMask[i % 16];
  std::string out;
  for (uint8_t c : b) {
    if (c == 0) break;
    out.push_back((char)c);
  }
  return out;
}

std::string encodeEmbargoedList(const std::string &text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  // One zero is added even to text that already fills its blocks, so the decoder finds an end. The
  // 41 characters of kDefaultEmbargo become 42 bytes, are padded to 48 and give 96 hex digits.
  b.push_back(0);
  while (b.size() % 16) b.push_back(0);
  std::string out;
  char h[3];
  for (size_t i = 0; i < b.size(); i++) {
    std::snprintf(h, sizeof h, "%02X", b[i] ^ kEmbargoMask[i % 16]);
    out += h;
  }
  return out;
}

// Entries are separated by '~'. A bare number bars a whole country; a number with a bracketed list
// bars just those networks. "~460~250[32,33]" gives countries {460} and networks {{250, 32, 33}}.
// Earlier contents of both lists are replaced.
void parseEmbargoedList(const std::string &text, WifiConfig *cfg) {
  cfg->countries.clear();
  cfg->networks.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('~', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    // When no '~' is left, end is the text size, so at becomes one more than it and the loop ends.
    at = end + 1;
    // A leading or doubled '~' yields an empty entry, which would otherwise be read as country 0.
    if (entry.empty()) continue;
    const size_t open = entry.find('[');
    if (open == std::string::npos) {
      cfg->countries.push_back((uint32_t)std::strtoul(entry.c_str(), nullptr, 10));
      continue;
    }
    // The first element is the country and the rest are its networks; isDeviceInRegulatedArea
    // relies on this layout.
    std::vector<uint32_t> list = {(uint32_t)std::strtoul(entry.substr(0, open).c_str(), nullptr, 10)};
    const size_t close = entry.find(']', open);
    std::string mncs = entry.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t p = 0;
    while (p < mncs.size()) {
      size_t c = mncs.find(',', p);
      if (c == std::string::npos) c = mncs.size();
      if (c > p) list.push_back((uint32_t)std::strtoul(mncs.substr(p, c - p).c_str(), nullptr, 10));
      p = c + 1;
    }
    cfg->networks.push_back(list);
  }
}

bool isDeviceInRegulatedArea(const WifiConfig &cfg, const WifiServingCell &cell) {
  // An unknown position counts as regulated, so positioning stays off until a cell has been read.
  if (!cell.valid) return true;
  for (uint32_t mcc : cfg.countries)
    if (mcc == cell.mcc) return true;
  for (const std::vector<uint32_t> &n : cfg.networks)
    if (!n.empty() && n[0] == cell.mcc)
      for (size_t i = 1; i < n.size(); i++)
        if (n[i] == cell.mnc) return true;
  return false;
}

// Channel 6 gives 2407 + 30 = 2437 and channel 36 gives 5000 + 180 = 5180. Channel 14 lies off the
// 5 MHz grid of the lower band and needs its own case.
uint32_t wifiChannelToMhz(uint32_t ch) {
  if (ch >= 1 && ch <= 13) return 2407 + 5 * ch;
  if (ch == 14) return 2484;
  return 5000 + 5 * ch;
}

// Items that are absent leave their fields in cfg as they were, apart from the embargo lists,
// which fall back to the default. Returns -1 when a server item is missing, yet the tuning items
// after it are still read.
int readWifiConfigItems(WifiConfig *cfg, const char *conf) {
  const char *path = conf ? conf : LOC_CONF_PATH;
  std::string v;
  if (get(path, "WIFI_POSITIONING_MODE", &v)) cfg->mode = v == "SERVER_BASED" ? 1 : 0;
  if (get(path, "EMBARGOED_MCC_LIST", &v)) parseEmbargoedList(decodeEmbargoedList(v), cfg);
  else parseEmbargoedList(kDefaultEmbargo, cfg);
  std::string partner, key_id, url, port;
  uint8_t key[16] = {};
  // Counts how far the chain got, not how many items exist: without PARTNER_ID it stays 0 even if
  // the rest are set. read_key, and with it the sealing, runs only once both ids are present.
  int found = 0;
  if (get(path, "PARTNER_ID", &partner)) {
    found++;
    if (get(path, "AES_KEY_ID", &key_id)) {
      found++;
      if (read_key(path, key)) {
        found++;
        if (get(path, "SERVER_URL", &url)) {
          found++;
          cfg->serverUrl = url;
          if (get(path, "PORT", &port)) found++;
        }
      }
    }
  }
  int result = 0;
  if (found == 5) {
    cfg->partnerId = (uint32_t)loc_util_string_to_uint64(partner.c_str());
    cfg->keyId = (uint32_t)loc_util_string_to_uint64(key_id.c_str());
    cfg->port = (uint16_t)loc_util_string_to_uint64(port.c_str());
    std::memcpy(cfg->key, key, 16);
    WIFI_LOG("Wi-Fi server %s:%u partner %u key id %u", cfg->serverUrl.c_str(), cfg->port, cfg->partnerId, cfg->keyId);
  } else {
    WIFI_LOG("Wi-Fi server settings incomplete (%d of 5)", found);
    result = -1;
  }
  wipe(key, sizeof key);
  if (get(path, "WIFI_LIBRARY_LOG_LEVEL", &v)) {
    // A name that is not in the table leaves logLevel unchanged.
    static const struct {
      const char *name;
      uint8_t level;
    } kLevels[] = {{"DISABLED", 0}, {"CRITICAL", 1}, {"ERROR", 2}, {"WARNING", 3}, {"DEBUG", 4}, {"ALL", 4}};
    for (const auto &l : kLevels)
      if (v == l.name) cfg->logLevel = l.level;
  }
  if (get(path, "WIFI_SENSOR_OPTIMIZATION", &v)) cfg->sensorOptimization = v == "ENABLED";
  // Hours to milliseconds in 64 bits: 2 gives 7200000.
  if (get(path, "MOTION_AGE_HOURS", &v)) cfg->motionAgeMs = loc_util_string_to_uint64(v.c_str()) * 3600000ull;
  if (get(path, "POSITION_AGE_HOURS", &v)) cfg->positionAgeMs = loc_util_string_to_uint64(v.c_str()) * 3600000ull;
  if (get(path, "WIFI_UART_PORT", &v)) cfg->uartPort = (uint8_t)loc_util_string_to_uint64(v.c_str());
  if (get(path, "NO_CACHE_POS_THRESHOLD", &v)) cfg->cachedAnswerLimit = (uint32_t)loc_util_string_to_uint64(v.c_str());
  return result;
}
