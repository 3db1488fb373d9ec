// The SIM's files through the identity-module client of an information
// handle: the forbidden-networks file (EF 0x6F7B of the primary
// application) with its size, its content as "#FPLMN: <n>,\"<mcc><mnc>\""
// lines and its clearing, and the card's ICCID (EF 0x2FE2 under the master
// file) as its digits.
//
// The request and response records are module-wide (the read's answer
// alone is over 4 KiB); g_lock serialises the operations over them, so two
// tasks calling at once take turns rather than share them.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "uim_service_v01.h"
#include "ymra_info.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

constexpr const char *kFile = "ymra_info";
constexpr uint16_t kEfFplmn = 0x6F7B;
constexpr uint8_t kPath[4] = {0x00, 0x3F, 0xFF, 0x7F};  // 3F00 / 7FFF, little-endian
constexpr uint16_t kMinSize = 12;
constexpr uint16_t kDefaultSize = 12;
constexpr uint32_t kNoLimit = 0;

zelt_lazy_pimutex g_lock;
uim_read_transparent_req_msg_v01 g_read_req;
uim_read_transparent_resp_msg_v01 g_read_resp;
uim_write_transparent_req_msg_v01 g_write_req;
uim_card_resp_msg_v01 g_write_resp;
uim_get_file_attributes_req_msg_v01 g_attr_req;
uim_get_file_attributes_resp_msg_v01 g_attr_resp;

void info(uint32_t line, const char *fmt, int a = 0, int b = 0) {
  ymra_trace_log(kFile, line, TC_INFO, YMRA_TRACE_LEVEL_INFO, fmt, a, b);
}
void error(uint32_t line, const char *fmt, int a = 0, int b = 0) {
  ymra_trace_log(kFile, line, TC_INFO, YMRA_TRACE_LEVEL_ERROR, fmt, a, b);
}

constexpr uint16_t kEfIccid = 0x2FE2;
constexpr uint8_t kMasterPath[2] = {0x00, 0x3F};  // 3F00, little-endian

void address(uim_session_v01 &s, uim_file_id_v01 &f, uint16_t file = kEfFplmn) {
  std::memset(&s, 0, sizeof s);
  std::memset(&f, 0, sizeof f);
  f.file_id = file;
  if (file == kEfIccid) {
    f.path_len = sizeof kMasterPath;
    std::memcpy(f.path, kMasterPath, sizeof kMasterPath);
  } else {
    f.path_len = sizeof kPath;
    std::memcpy(f.path, kPath, sizeof kPath);
  }
}

// After a send: false for a transport failure, a card error 52 or 93, or a
// failed result.
bool answered(int32_t rc, const bxp_response_type_v01 &r, const char *sent, const char *got) {
  info(__LINE__, sent, rc);
  if (rc != BXP_NO_ERR) return false;
  info(__LINE__, got, r.error, r.result);
  return r.error != UIM_ERR_ACCESS_DENIED_V01 && r.error != UIM_ERR_SIM_FILE_NOT_FOUND_V01 && r.result == 0;
}

int get_size(uint16_t *size, YMRA_INFO_HANDLE *h) {
  address(g_attr_req.session, g_attr_req.file);
  const int32_t rc = bxp_client_send_msg_sync(h->uimClient, UIM_GET_FILE_ATTRIBUTES_REQ_V01, &g_attr_req,
                                              sizeof g_attr_req, &g_attr_resp, sizeof g_attr_resp, kNoLimit);
  if (!answered(rc, g_attr_resp.resp, "#FPLMN getEfFPLMNsize : bxp_client_send_msg_sync [%d]",
                "#FPLMN getEfFPLMNsize error %X result %d") ||
      !g_attr_resp.file_attributes_valid)
    return 0;
  if (g_attr_resp.file_size < kMinSize) {
    error(__LINE__, "#FPLMN getEfFPLMNsize check FAIL (file size=%d)", g_attr_resp.file_size);
    return 0;
  }
  info(__LINE__, "#FPLMN getEfFPLMNsize File size %d", g_attr_resp.file_size);
  *size = g_attr_resp.file_size;
  return 1;
}

}  // namespace

extern "C" {

void formatEfFPLMN(char *dst, size_t cap, const uint8_t *content, uint32_t len) {
  if (!dst || cap == 0) return;
  size_t at = std::strlen(dst);
  const uint32_t entries = (len / 3) % 256;
  for (uint32_t i = 0; i < entries; i++) {
    const uint8_t *e = content + 3 * i;
    if (e[0] == 0xFF && e[1] == 0xFF && e[2] == 0xFF) continue;
    const unsigned mcc = (unsigned)((e[0] & 0x0F) << 8 | (e[0] >> 4) << 4 | (e[1] & 0x0F));
    const unsigned mnc3 = e[1] >> 4;
    const unsigned mnc12 = (unsigned)((e[2] & 0x0F) << 4 | e[2] >> 4);
    char line[32];
    if (mnc3 == 0xF) std::snprintf(line, sizeof line, "#FPLMN: %u,\"%03X%02X\"\n", (unsigned)(i + 1), mcc, mnc12);
    else std::snprintf(line, sizeof line, "#FPLMN: %u,\"%03X%03X\"\n", (unsigned)(i + 1), mcc, mnc12 << 4 | mnc3);
    const size_t n = std::strlen(line);
    if (at + 1 >= cap) break;
    const size_t take = n < cap - 1 - at ? n : cap - 1 - at;
    std::memcpy(dst + at, line, take);
    at += take;
    dst[at] = 0;
  }
  if (at > 0 && dst[at - 1] == '\n') dst[--at] = 0;
}

int getEfFPLMNsize(uint16_t *size, YMRA_INFO_HANDLE *h) {
  if (!size || !h) return 0;
  zelt_pimutex_guard g(g_lock.get());
  return get_size(size, h);
}

int getEfFPLMN(char **text, uint16_t max_len, YMRA_INFO_HANDLE *h) {
  if (!text || !h) return 0;
  zelt_pimutex_guard g(g_lock.get());
  address(g_read_req.session, g_read_req.file);
  g_read_req.offset = 0;
  g_read_req.length = 0;  // the whole file
  const int32_t rc = bxp_client_send_msg_sync(h->uimClient, UIM_READ_TRANSPARENT_REQ_V01, &g_read_req,
                                              sizeof g_read_req, &g_read_resp, sizeof g_read_resp, kNoLimit);
  if (!answered(rc, g_read_resp.resp, "#FPLMN getEfFPLMN : bxp_client_send_msg_sync [%d]",
                "#FPLMN getEfFPLMN error %X result %d") ||
      !g_read_resp.read_result_valid)
    return 0;
  if (g_read_resp.content_len < kMinSize) {
    error(__LINE__, "#FPLMN getEfFPLMN check FAIL (len=%d)", (int)g_read_resp.content_len);
    return 0;
  }
  info(__LINE__, "#FPLMN getEfFPLMN read content_len=%d", (int)g_read_resp.content_len);
  if (!ymra_info_ensure_buffer(h, (uint16_t)(max_len + 1))) return 0;
  std::memset(h->buf, 0, (size_t)max_len + 1);
  formatEfFPLMN(h->buf, (size_t)max_len + 1, g_read_resp.content, g_read_resp.content_len);
  *text = h->buf;
  return 1;
}

int getEfIccid(char *dst, size_t cap, YMRA_INFO_HANDLE *h) {
  if (!dst || cap == 0 || !h) return 0;
  zelt_pimutex_guard g(g_lock.get());
  address(g_read_req.session, g_read_req.file, kEfIccid);
  g_read_req.offset = 0;
  g_read_req.length = 0;
  const int32_t rc = bxp_client_send_msg_sync(h->uimClient, UIM_READ_TRANSPARENT_REQ_V01, &g_read_req,
                                              sizeof g_read_req, &g_read_resp, sizeof g_read_resp, kNoLimit);
  if (rc != BXP_NO_ERR || g_read_resp.resp.result != 0 || !g_read_resp.read_result_valid) return 0;
  // BCD, low nibble first; 0xF pads an odd count and ends the digits.
  size_t n = 0;
  const uint32_t len = g_read_resp.content_len < UIM_CONTENT_MAX_V01 ? g_read_resp.content_len : UIM_CONTENT_MAX_V01;
  for (uint32_t i = 0; i < len; i++) {
    for (const uint8_t d : {uint8_t(g_read_resp.content[i] & 0x0F), uint8_t(g_read_resp.content[i] >> 4)}) {
      if (d > 9) {
        dst[n] = 0;
        return n > 0;
      }
      if (n + 1 >= cap) return 0;
      dst[n++] = char('0' + d);
    }
  }
  dst[n] = 0;
  return n > 0;
}

int clearEfFPLMN(YMRA_INFO_HANDLE *h) {
  if (!h) return 0;
  zelt_pimutex_guard g(g_lock.get());
  uint16_t size = 0;
  if (!get_size(&size, h)) {
    error(__LINE__, "#FPLMN clearEfFPLMN Error getting file size - set default file size");
    size = kDefaultSize;
  }
  if (size > UIM_CONTENT_MAX_V01) size = UIM_CONTENT_MAX_V01;
  address(g_write_req.session, g_write_req.file);
  g_write_req.write.offset = 0;
  g_write_req.write.data_len = size;
  std::memset(g_write_req.write.data, 0xFF, size);
  const int32_t rc = bxp_client_send_msg_sync(h->uimClient, UIM_WRITE_TRANSPARENT_REQ_V01, &g_write_req,
                                              sizeof g_write_req, &g_write_resp, sizeof g_write_resp, kNoLimit);
  return answered(rc, g_write_resp.resp, "#FPLMN clearEfFPLMN : bxp_client_send_msg_sync [%d]",
                  "#FPLMN clearEfFPLMN error %X result %d")
             ? 1
             : 0;
}

int EF_FPLMN_Read(char *dst, size_t size) {
  if (!dst || size == 0) return 0;
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1) return 0;
  char *text = nullptr;
  int ok = getEfFPLMN(&text, (uint16_t)(size > 0xFFFE ? 0xFFFE : size), h);
  if (!ok) {
    error(__LINE__, "#FPLMN EF_FPLMN_Read error");
  } else if (!text[0]) {
    info(__LINE__, "#FPLMN EF_FPLMN_Read EF_FPLMN is EMPTY");
  } else {
    std::strncpy(dst, text, size - 1);
    dst[size - 1] = 0;
  }
  ymra_info_deinit(h);
  return ok;
}

int EF_FPLMN_Clear(void) {
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1) return 0;
  const int ok = clearEfFPLMN(h);
  if (ok != 1) error(__LINE__, "#FPLMN EF_FPLMN_Clear error");
  ymra_info_deinit(h);
  return ok;
}

}  // extern "C"
