// The card client of the device-information service: file reads and
// writes, the IMSI and ICCID texts, the PIN operations with their result
// mapping, and raw APDUs. PINs and PUKs are never logged; an APDU is
// logged by its four header bytes only (a VERIFY carries the PIN in its
// data).
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "uim_service_v01.h"
#include "zelt_boot.h"

namespace {

devinfo::device_info_client_t g_card;
// A client of one boot's messaging layer: a later boot binds its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_card = {}; });

constexpr uint8_t kPathMf[] = {0x00, 0x3F};
constexpr uint8_t kPathAdf[] = {0x00, 0x3F, 0xFF, 0x7F};
constexpr uint16_t kEfImsi = 0x6F07, kEfIccid = 0x2FE2;
// The card file of a PLMN selector kind (0-2; the caller checks the kind).
constexpr uint16_t device_info_plmn_file_id(uint8_t kind) { return (uint16_t)(0x6F60 + kind); }

void file_id(uim_file_id_v01 &f, uint16_t id, const uint8_t *path, uint32_t len) {
  f.file_id = id;
  f.path_len = len;
  std::memcpy(f.path, path, len);
}

// A whole transparent file as a heap copy one byte longer than the data
// (that byte zero); -13 without a client, -1 when the card refused.
int read_transparent(uint16_t id, const uint8_t *path, uint32_t path_len, uint8_t **out, uint32_t *out_len) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  uim_read_transparent_req_msg_v01 req{};
  file_id(req.file, id, path, path_len);
  auto *r = static_cast<uim_read_transparent_resp_msg_v01 *>(std::calloc(1, sizeof(uim_read_transparent_resp_msg_v01)));
  if (!r) return DEVINFO_NO_MEMORY;
  int rc = DEVINFO_FAILED;
  const int e = bxp_client_send_msg_sync(g_card.handle, UIM_READ_TRANSPARENT_REQ_V01, &req, sizeof req, r, sizeof *r,
                                         devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || r->resp.result != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "card: read of 0x%x failed (%d, %u, %u)", id, e, r->resp.result, r->resp.error);
  } else if (r->read_result_valid && r->content_len <= UIM_CONTENT_MAX_V01) {
    auto *copy = static_cast<uint8_t *>(std::calloc(1, r->content_len + 1));
    if (!copy) {
      rc = DEVINFO_NO_MEMORY;
    } else {
      std::memcpy(copy, r->content, r->content_len);
      *out = copy;
      *out_len = r->content_len;
      rc = DEVINFO_OK;
    }
  }
  std::free(r);
  return rc;
}

char hex(uint8_t n) { return (char)(n < 10 ? '0' + n : 'a' + n - 10); }

// The result mapping of every PIN operation: 0 with the outcome in the
// status byte, -1 for a transport failure.
int pin_result(int e, const uim_pin_resp_msg_v01 &r, devinfo_pin_result *res) {
  if (e != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "card: PIN request failed (%d)", e);
    return DEVINFO_FAILED;
  }
  std::memset(res, 0, sizeof *res);
  res->status = 5;
  if (r.retries_left_valid) {
    res->pin_retries = r.retries_left.verify_left;
    res->puk_retries = r.retries_left.unblock_left;
  }
  if (r.resp.result == 0) {
    res->status = 0;
  } else {
    switch (r.resp.error) {
      case 0: res->status = 0; break;
      case 12: res->status = 1; break;
      case 35: res->status = 2; break;
      case 36: res->status = 3; break;
      case 82: res->status = 4; break;
      default: res->status = 5; break;
    }
  }
  return DEVINFO_OK;
}

template <typename Req>
int pin_send(uint32_t msg, const Req &req, devinfo_pin_result *res) {
  uim_pin_resp_msg_v01 r{};
  const int e = bxp_client_send_msg_sync(g_card.handle, msg, &req, sizeof req, &r, sizeof r, devinfo::kTimeoutMs);
  return pin_result(e, r, res);
}

void copy_pin(char *dst, const char *pin) { std::memcpy(dst, pin, std::strlen(pin) + 1); }

}  // namespace

namespace devinfo {

bool valid_pin(const char *pin) {
  if (!pin) return false;
  size_t n = 0;
  for (; n <= UIM_PIN_MAX_V01 && pin[n]; n++)
    if (pin[n] < '0' || pin[n] > '9') return false;
  return n >= 1 && n <= UIM_PIN_MAX_V01;
}

void card_client_connect() {
  client_start(g_card, uim_get_service_object_v01(), nullptr, "card");
}

void card_release() {
  if (g_card.users == 0 || --g_card.users != 0 || !g_card.handle) return;
  if (bxp_client_release(g_card.handle) == BXP_NO_ERR) g_card.handle = 0;
}

// IMSI: two digits a byte, low nibble first, at most 9 bytes; a low nibble
// of 0xF ends the text, one above 9 fails; the length byte and the parity
// nibble (the first three characters) are dropped.
char *card_imsi() {
  uint8_t *f = nullptr;
  uint32_t n = 0;
  if (read_transparent(kEfImsi, kPathAdf, sizeof kPathAdf, &f, &n) != 0) return nullptr;
  char text[19] = {};
  uint32_t len = 0;
  bool ok = true;
  for (uint32_t i = 0; i < n && i < 9 && ok; i++) {
    const uint8_t lo = f[i] & 0xF, hi = f[i] >> 4;
    if (lo == 0xF) break;
    if (lo > 9) {
      ok = false;
      break;
    }
    text[len++] = (char)('0' + lo);
    if (hi == 0xF) break;
    text[len++] = hi <= 9 ? (char)('0' + hi) : hex(hi);
  }
  std::free(f);
  if (!ok) return nullptr;
  const uint32_t skip = len < 3 ? len : 3;
  char *out = static_cast<char *>(std::malloc(len - skip + 1));
  if (!out) return nullptr;
  std::memcpy(out, text + skip, len - skip);
  out[len - skip] = 0;
  return out;
}

// ICCID: two lower-case hexadecimal characters a byte, low nibble first,
// at most 60 characters (filler nibbles appear as f).
char *card_iccid() {
  uint8_t *f = nullptr;
  uint32_t n = 0;
  if (read_transparent(kEfIccid, kPathMf, sizeof kPathMf, &f, &n) != 0) return nullptr;
  if (n > 30) n = 30;
  char *out = static_cast<char *>(std::malloc(2 * n + 1));
  if (out) {
    for (uint32_t i = 0; i < n; i++) {
      out[2 * i] = hex(f[i] & 0xF);
      out[2 * i + 1] = hex(f[i] >> 4);
    }
    out[2 * n] = 0;
  }
  std::free(f);
  return out;
}

int card_pin_verify(uint8_t pin_id, const char *pin, devinfo_pin_result *res) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  if (!valid_pin(pin) || !res) return DEVINFO_BAD_ARG;
  DEVINFO_LOG(DEVINFO_MED, "card: verify PIN %u", pin_id);
  uim_verify_pin_req_msg_v01 req{};
  req.pin.pin_id = pin_id;
  copy_pin(req.pin.pin_value, pin);
  const int rc = pin_send(UIM_VERIFY_PIN_REQ_V01, req, res);
  std::memset(&req, 0, sizeof req);  // the PIN does not stay on the stack
  return rc;
}

int card_pin_change(uint32_t msg, uint8_t pin_id, const char *a, const char *b, devinfo_pin_result *res) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  if (!valid_pin(a) || !valid_pin(b) || !res) return DEVINFO_BAD_ARG;
  DEVINFO_LOG(DEVINFO_MED, "card: %s PIN %u", msg == UIM_UNBLOCK_PIN_REQ_V01 ? "unblock" : "change", pin_id);
  uim_pin_pair_req_msg_v01 req{};
  req.pins.pin_id = pin_id;
  copy_pin(req.pins.first, a);
  copy_pin(req.pins.second, b);
  const int rc = pin_send(msg, req, res);
  std::memset(&req, 0, sizeof req);
  return rc;
}

int card_pin_protect(uint8_t pin_id, const char *pin, uint8_t enable, devinfo_pin_result *res) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  if (!valid_pin(pin) || !res) return DEVINFO_BAD_ARG;
  DEVINFO_LOG(DEVINFO_MED, "card: PIN %u protection %u", pin_id, enable);
  uim_set_pin_protection_req_msg_v01 req{};
  req.pin.pin_id = pin_id;
  req.pin.enable = enable ? 1 : 0;
  copy_pin(req.pin.pin_value, pin);
  const int rc = pin_send(UIM_SET_PIN_PROTECTION_REQ_V01, req, res);
  std::memset(&req, 0, sizeof req);
  return rc;
}

int card_apdu(const uint8_t *apdu, uint32_t len, uint8_t **out, uint16_t *out_len) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  if (!apdu || !len || len > UIM_APDU_MAX_V01 || !out || !out_len) return DEVINFO_BAD_ARG;
  DEVINFO_LOG(DEVINFO_MED, "card: APDU %02x %02x %02x %02x, %u bytes", apdu[0], len > 1 ? apdu[1] : 0,
              len > 2 ? apdu[2] : 0, len > 3 ? apdu[3] : 0, (unsigned)len);
  auto *req = static_cast<uim_send_apdu_req_msg_v01 *>(std::calloc(1, sizeof(uim_send_apdu_req_msg_v01)));
  auto *r = static_cast<uim_send_apdu_resp_msg_v01 *>(std::calloc(1, sizeof(uim_send_apdu_resp_msg_v01)));
  int rc = DEVINFO_NO_MEMORY;
  if (req && r) {
    req->slot = 1;
    req->apdu_len = len;
    std::memcpy(req->apdu, apdu, len);
    const int e = bxp_client_send_msg_sync(g_card.handle, UIM_SEND_APDU_REQ_V01, req, sizeof *req, r, sizeof *r,
                                           kTimeoutMs);
    *out = nullptr;
    *out_len = 0;
    if (e != BXP_NO_ERR || (r->resp.result != 0 && !r->status_error_valid)) {
      DEVINFO_LOG(DEVINFO_ERR, "card: APDU failed (%d, %u)", e, r->resp.error);
      rc = DEVINFO_FAILED;
    } else if (r->status_error_valid) {
      DEVINFO_LOG(DEVINFO_ERR, "card: APDU status 0x%04x", r->status_error);
      rc = DEVINFO_UNSUPPORTED;
    } else if (r->apdu_valid && r->apdu_len) {
      rc = DEVINFO_NO_MEMORY;
      if ((*out = static_cast<uint8_t *>(std::malloc(r->apdu_len)))) {
        std::memcpy(*out, r->apdu, r->apdu_len);
        *out_len = (uint16_t)r->apdu_len;
        rc = DEVINFO_OK;
      }
    } else {
      rc = DEVINFO_OK;
    }
  }
  if (req) std::memset(req, 0, sizeof *req);
  std::free(req);
  std::free(r);
  return rc;
}

int card_plmn_read(uint8_t kind, uint8_t **buf, uint32_t *len) {
  return read_transparent(device_info_plmn_file_id(kind), kPathAdf, sizeof kPathAdf, buf, len);
}

int card_plmn_write(uint8_t kind, uint8_t index, const uint8_t entry[5]) {
  if (!g_card.handle) return DEVINFO_NOT_READY;
  auto *req = static_cast<uim_write_transparent_req_msg_v01 *>(std::calloc(1, sizeof(uim_write_transparent_req_msg_v01)));
  if (!req) return DEVINFO_NO_MEMORY;
  file_id(req->file, device_info_plmn_file_id(kind), kPathAdf, sizeof kPathAdf);
  req->write.offset = (uint16_t)(5 * index);
  req->write.data_len = 5;
  std::memcpy(req->write.data, entry, 5);
  uim_card_resp_msg_v01 r{};
  const int e = bxp_client_send_msg_sync(g_card.handle, UIM_WRITE_TRANSPARENT_REQ_V01, req, sizeof *req, &r,
                                         sizeof r, kTimeoutMs);
  std::free(req);
  if (e != BXP_NO_ERR || r.resp.result != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "card: PLMN selector write failed (%d, %u, %u)", e, r.resp.result, r.resp.error);
    return DEVINFO_FAILED;
  }
  return DEVINFO_OK;
}

}  // namespace devinfo
