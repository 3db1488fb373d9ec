// The modem as a client of this processor's file service (0xE5): the AT
// parser's host commands go out as request 4 (the sink installed at
// start, so AT&F and ATZ reach this processor as "restore profile_00" and
// "soft-reset profile_00" before their OK leaves), and the control
// sub-commands
//   modem host <text>                   any host command line ("result")
//   modem file open <path> [flags] [cookie]   ("result", "fd", "cookie")
//   modem file read <fd> [length]       ("result", "count", "data" as hex)
//   modem file write <fd> [text]        ("result")
//   modem file close <fd>               ("result")
//   modem file size <path>              ("result", "size")
// drive the file requests. All of them share the hosted services' one
// 0xE5 client (one port of the modem's router node).
//
// Threads: the sink runs on the AT worker thread with no lock of the AT
// state held and waits for the answer in host time; control commands run
// on the control thread. The request records are per call.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs_svc_v01.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kHostCommandTimeoutMs = 5000;
constexpr int kCallTimeoutMs = 10000;
constexpr char kHex[] = "0123456789abcdef";

std::string call_error(int rc) {
  return rc == -1 ? "no server of the service" : rc == -3 ? "no answer" : "request not sent";
}

bool copy_text(const std::string &s, char (&field)[FS_SVC_PATH_MAX_V01]) {
  if (s.size() >= sizeof field) return false;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, s.data(), s.size());
  return true;
}

int host_command(const std::string &text, modem_bxp_reply *rep, int timeout_ms) {
  modem_bxp_client *c = modem_internal::hosted_fs_client();
  if (!c) return -1;
  auto req = std::make_unique<fs_svc_command_req_msg_v01>();
  if (!copy_text(text, req->text)) return -2;
  fs_svc_result_resp_msg_v01 resp{};
  return modem_bxp_client_call(c, FS_SVC_COMMAND_V01, req.get(), &resp, sizeof resp, timeout_ms, rep);
}

// The AT parser's host commands: each goes to this processor and is
// answered before the command that sent it ends.
void sink(const char *line, void *) {
  modem_bxp_reply rep{};
  (void)host_command(line, &rep, kHostCommandTimeoutMs);
}

std::string joined(const Args &args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); i++) s += (i > from ? " " : "") + args[i];
  return s;
}

std::string host(const Args &args, std::string &error) {
  const std::string text = joined(args, 0);
  if (text.empty() || text.size() >= FS_SVC_PATH_MAX_V01) {
    error = "usage: modem host <text> (at most 767 characters)";
    return "";
  }
  modem_bxp_reply rep{};
  const int rc = host_command(text, &rep, kCallTimeoutMs);
  if (rc != 0) {
    error = call_error(rc);
    return "";
  }
  return "\"result\":" + std::to_string(rep.result);
}

bool number(const Args &args, size_t i, long lo, long hi, long &out) {
  return i < args.size() && modem_control::parse_int(args[i], lo, hi, out);
}

std::string file(const Args &args, std::string &error) {
  static const char kUsage[] =
      "usage: modem file open <path> [flags] [cookie] | read <fd> [length] | write <fd> [text] | close <fd> | "
      "size <path>";
  modem_bxp_client *c = modem_internal::hosted_fs_client();
  if (!c) {
    error = "modem not running";
    return "";
  }
  const std::string op = args.empty() ? "" : args[0];
  modem_bxp_reply rep{};
  int rc = -2;
  std::string out;
  long fd = 0, n = 0, flags = 0, cookie = 0;
  if (op == "open" && args.size() >= 2 && args.size() <= 4 &&
      (args.size() < 3 || number(args, 2, 0, 0xFFFFFFFFL, flags)) &&
      (args.size() < 4 || number(args, 3, 0, 0xFFFFFFFFL, cookie))) {
    auto req = std::make_unique<fs_svc_open_req_msg_v01>();
    fs_svc_open_resp_msg_v01 resp{};
    if (copy_text(args[1], req->path)) {
      req->flags = (uint32_t)flags;
      req->mode = (uint32_t)cookie;
      rc = modem_bxp_client_call(c, FS_SVC_OPEN_V01, req.get(), &resp, sizeof resp, kCallTimeoutMs, &rep);
      out = ",\"fd\":" + std::to_string((int32_t)resp.fd) + ",\"cookie\":" + std::to_string(resp.mode);
    }
  } else if (op == "read" && args.size() <= 3 && number(args, 1, -1, 0x7FFFFFFFL, fd) &&
             (args.size() < 3 || number(args, 2, 0, 0xFFFFFFFFL, n))) {
    fs_svc_read_req_msg_v01 req{(uint32_t)fd, (uint32_t)n};
    auto resp = std::make_unique<fs_svc_read_resp_msg_v01>();
    rc = modem_bxp_client_call(c, FS_SVC_READ_V01, &req, resp.get(), sizeof *resp, kCallTimeoutMs, &rep);
    const uint32_t count = resp->length < sizeof resp->data ? resp->length : (uint32_t)sizeof resp->data;
    std::string hex;
    for (uint32_t i = 0; i < count; i++) {
      hex += kHex[resp->data[i] >> 4];
      hex += kHex[resp->data[i] & 0xF];
    }
    out = ",\"count\":" + std::to_string(resp->length) + ",\"data\":\"" + hex + "\"";
  } else if (op == "write" && args.size() >= 2 && number(args, 1, -1, 0x7FFFFFFFL, fd)) {
    const std::string text = joined(args, 2);
    auto req = std::make_unique<fs_svc_write_req_msg_v01>();
    fs_svc_result_resp_msg_v01 resp{};
    if (text.size() <= sizeof req->data) {
      req->fd = (uint32_t)fd;
      req->length = (uint32_t)text.size();
      std::memcpy(req->data, text.data(), text.size());
      rc = modem_bxp_client_call(c, FS_SVC_WRITE_V01, req.get(), &resp, sizeof resp, kCallTimeoutMs, &rep);
    }
  } else if (op == "close" && args.size() == 2 && number(args, 1, -1, 0x7FFFFFFFL, fd)) {
    fs_svc_close_req_msg_v01 req{(uint32_t)fd, 0};
    fs_svc_close_resp_msg_v01 resp{};
    rc = modem_bxp_client_call(c, FS_SVC_CLOSE_V01, &req, &resp, sizeof resp, kCallTimeoutMs, &rep);
  } else if (op == "size" && args.size() == 2) {
    auto req = std::make_unique<fs_svc_stat_req_msg_v01>();
    fs_svc_stat_resp_msg_v01 resp{};
    if (copy_text(args[1], req->path)) {
      rc = modem_bxp_client_call(c, FS_SVC_STAT_V01, req.get(), &resp, sizeof resp, kCallTimeoutMs, &rep);
      out = ",\"size\":" + std::to_string(resp.size);
    }
  } else {
    error = kUsage;
    return "";
  }
  if (rc != 0) {
    error = rc == -2 ? std::string(kUsage) : call_error(rc);
    return "";
  }
  return "\"result\":" + std::to_string(rep.result) + out;
}

}  // namespace

namespace modem_internal {

int fs_client_start() {
  modem_at_set_host_command_sink(sink, nullptr);
  return 0;
}

void fs_client_stop() { modem_at_set_host_command_sink(nullptr, nullptr); }

void fs_client_control_register() {
  modem_control::add("host", "<text>", host);
  modem_control::add("file", "open|read|write|close|size ...", file);
}

}  // namespace modem_internal
