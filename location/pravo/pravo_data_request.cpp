// One assistance file over HTTP or HTTPS: the servers in random order
// under daily limits, redirects, and a strict reading of the answer. Runs
// on the download task; the stream is closed on every path (PalNetIf's
// destructor).
#include <string.h>

#include "msg.h"
#include "pal_net_if.h"
#include "pravo_client.h"

#define PRAVO_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr size_t kAnswerMaxBytes = 2097152;
constexpr size_t kChunkBytes = 128;
constexpr int kRedirectsMax = 5;
constexpr uint32_t kServerDailyLimit = 2, kTotalDailyLimit = 6;
const char *const kIntegrityFile = "pravo3int.bin";

bool blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) a++;
  while (b > a && blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

// The decimal number after name in head, -1 when absent or not a number.
bool headerNumber(const std::string &head, const char *name, long long *out) {
  const size_t at = head.find(name);
  if (at == std::string::npos) return false;
  size_t i = at + strlen(name);
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) i++;
  bool neg = false;
  if (i < head.size() && head[i] == '-') {
    neg = true;
    i++;
  }
  long long v = 0;
  bool any = false;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9' && v < (1ll << 40)) {
    v = v * 10 + (head[i++] - '0');
    any = true;
  }
  if (!any) return false;
  *out = neg ? -v : v;
  return true;
}

const char *kindCounter(uint32_t kind) {
  return kind == PRAVO_KIND_INTEGRITY ? "pravo_int_request_retry" : "pravo_request_retry";
}

}  // namespace

int pravo_http_status_code(int status) {
  switch (status) {
    case 200: return PRAVO_DL_OK;
    case 301: case 302: case 303: case 304: case 307: case 308: return PRAVO_DL_REDIRECT;
    case 400: case 402: case 403: case 404: case 405: case 406: case 408: case 409: case 410: case 411:
    case 413: case 414: case 415: case 417: case 426: return PRAVO_DL_CLIENT_ERROR;
    case 500: case 501: case 502: case 503: case 504: case 505: return PRAVO_DL_SERVER_ERROR;
    default: return PRAVO_DL_PROTOCOL;
  }
}

int pravo_url_type(const std::string &path, bool regionUpdate) {
  if (!regionUpdate) return 0;
  const size_t p = path.find("pravo3");
  const size_t dot = path.find('.');
  if (p == std::string::npos || dot == std::string::npos || dot < p) {
    PRAVO_LOG("path unexpected [%s]", path.c_str());
    return 0;
  }
  const std::string mid = path.substr(p + 6, dot > p + 6 ? dot - p - 6 : 0);
  return mid.find_first_of("bc") != std::string::npos ? 2 : 1;
}

std::string pravo_path_with_duration(const std::string &path, uint32_t hours, bool durationUpdate) {
  if (!durationUpdate) return path;
  const char *suffix = "_72h";
  if (hours == 24)
    suffix = "_24h";
  else if (hours == 168)
    suffix = "";
  else if (hours != 72)
    PRAVO_LOG("file duration %u h unexpected", (unsigned)hours);
  const size_t dot = path.find('.');
  if (dot == std::string::npos) {
    PRAVO_LOG("No . char in fileName [%s]", path.c_str());
    return path;
  }
  return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string pravo_integrity_url(const std::string &url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos) {
    PRAVO_LOG("invalid url %s", url.c_str());
    return kIntegrityFile;
  }
  return url.substr(0, slash + 1) + kIntegrityFile;
}

PravoDataRequest::PravoDataRequest(PravoClient *client) : client_(client) {}

bool PravoDataRequest::withinLimit(const std::string &server, uint32_t kind) const {
  if (!client_->config().throttleEnabled) return true;
  const uint32_t limit = server.empty() ? kTotalDailyLimit : kServerDailyLimit;
  const uint32_t count = client_->nv().getCount(server.empty() ? kindCounter(kind) : server);
  const bool allow = count < limit;
  PRAVO_LOG("PRAVO retry throttle Server:%s retryLimit:%d CurCnt:%d limitAllow:%d type:%d",
            server.empty() ? "NULL" : server.c_str(), (int)limit, (int)count, (int)allow, (int)kind);
  return allow;
}

int PravoDataRequest::download(uint32_t kind, std::string *data) {
  std::vector<std::string> urls = client_->config().pravoServers;
  int urlType = 0;
  if (kind == PRAVO_KIND_INTEGRITY) {
    for (auto &u : urls) u = pravo_integrity_url(u);
    if (!client_->config().pravoServers.empty()) {
      const std::string &first = client_->config().pravoServers[0];
      const size_t slash = first.rfind('/');
      urlType = pravo_url_type(slash == std::string::npos ? first : first.substr(slash + 1),
                               client_->config().urlRegionUpdate);
    }
  }
  urls = PravoConfig::shuffle(urls);
  int code = PRAVO_DL_THROTTLED;
  size_t skipped = 0;
  for (const auto &url : urls) {
    PRAVO_LOG("request type: %d, trying server %s...", (int)kind, url.c_str());
    if (!withinLimit(url, kind)) {
      PRAVO_LOG("check Pravo request retry limit for %s. out of limit. retry dropped.", url.c_str());
      skipped++;
      continue;
    }
    PRAVO_LOG("check Pravo request retry limit for %s. within limit. retry allowed.", url.c_str());
    if (!withinLimit("", kind)) {
      skipped++;
      continue;
    }
    std::string got;
    const int c = downloadWithRedirects(url, &got, kind, urlType);
    if (c == PRAVO_DL_CONNECT) return PRAVO_DL_CONNECT;
    if (c == PRAVO_DL_RESOLVE) {
      code = c;
      continue;
    }
    if (client_->config().throttleEnabled) {
      client_->nv().incrementCount(url);
      client_->nv().incrementCount(kindCounter(kind));
    }
    code = c;
    if (c == PRAVO_DL_OK || c == PRAVO_DL_BUFFER || c == PRAVO_DL_CLIENT_ERROR || c == PRAVO_DL_SERVER_ERROR) {
      if (c == PRAVO_DL_OK) data->swap(got);
      return c;
    }
  }
  if (skipped == urls.size()) return PRAVO_DL_THROTTLED;
  return code;
}

int PravoDataRequest::downloadWithRedirects(std::string url, std::string *data, uint32_t kind, int urlType) {
  int code = httpGet(url, data, kind, urlType);
  for (int redirects = 0; code == PRAVO_DL_REDIRECT; redirects++) {
    if (redirects == kRedirectsMax) {
      code = PRAVO_DL_PROTOCOL;
      break;
    }
    url = *data;
    data->clear();
    PRAVO_LOG("PRAVO download redirect to %s", url.c_str());
    code = httpGet(url, data, kind, urlType);
  }
  PRAVO_LOG("PRAVO download %s", code == PRAVO_DL_OK ? "success" : "fail");
  if (code != PRAVO_DL_OK) data->clear();
  return code;
}

int PravoDataRequest::httpGet(const std::string &rawUrl, std::string *out, uint32_t kind, int urlType) {
  const PravoConfig &cfg = client_->config();
  const std::string url = trim(rawUrl);
  PRAVO_LOG("download from %s...", url.c_str());
  bool https;
  size_t schemeLen;
  if (url.compare(0, 7, "http://") == 0) {
    https = false;
    schemeLen = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    https = true;
    schemeLen = 8;
  } else {
    PRAVO_LOG("unsupported url %s", url.c_str());
    return PRAVO_DL_URL_REFUSED;
  }
  const size_t slash = url.find('/', schemeLen);
  if (slash == std::string::npos) {
    PRAVO_LOG("invalid url %s", url.c_str());
    return PRAVO_DL_URL_REFUSED;
  }
  std::string host = url.substr(schemeLen, slash - schemeLen);
  std::string path = url.substr(slash);
  if (cfg.forceHttp && cfg.forceHttps)
    PRAVO_LOG("both PRAVO_FORCE_HTTP and PRAVO_FORCE_HTTPS set: scheme kept");
  else if (https && cfg.forceHttp)
    https = false;
  else if (!https && cfg.forceHttps)
    https = true;
  if (!(kind == PRAVO_KIND_INTEGRITY && urlType != 0)) urlType = pravo_url_type(path, cfg.urlRegionUpdate);
  if (urlType == 1) https = false;
  if (urlType == 2) https = true;
  if (kind == PRAVO_KIND_DATA) path = pravo_path_with_duration(path, cfg.fileDurationHours(), cfg.urlDurationUpdate);
  uint32_t port = https ? 443 : 80;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = 0;
    for (size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9' && port < 65536; i++)
      port = port * 10 + (uint32_t)(host[i] - '0');
    host.resize(colon);
    if (port == 0 || port > 65535) {
      PRAVO_LOG("invalid url %s", url.c_str());
      return PRAVO_DL_URL_REFUSED;
    }
  }
  if (host.empty()) {
    PRAVO_LOG("invalid url %s", url.c_str());
    return PRAVO_DL_URL_REFUSED;
  }
  PRAVO_LOG("FINAL hostname:%s port:%d path:%s", host.c_str(), (int)port, path.c_str());

  PalNetIfOptions opt;
  opt.caPath = cfg.caPath.c_str();
  opt.caStoreName = "loc_pravo_ca_list";
  opt.receiveTimeoutSec = cfg.sockReceiveTimeout;
  opt.keepAlive = cfg.sockKeepAlive != 0;
  PalNetIf stream(https, &client_->net(), opt);
  int rc = stream.resolve(host.c_str(), (uint16_t)port);
  if (rc == 0) rc = stream.openSocket();
  if (rc == 0) rc = stream.connect();
  if (rc != 0) return rc;

  PravoUserAgentInputs ua;
  ua.testIdentity = cfg.testEnabled != 0;
  ua.manufacturer = cfg.uaManufacturer;
  ua.model = cfg.uaModel;
  ua.carrier = cfg.uaCarrier;
  ua.brand = cfg.uaBrand;
  ua.clientId = client_->binding()->clientId();
  ua.bootTimeSec = cfg.modemBootTimeSec;
  ua.requestType = client_->dataRequestType();
  ua.throttleEnabled = cfg.throttleEnabled != 0;
  ua.storedImageVersion = client_->nv().readItem("imageverions");
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              " \r\nAccept: */*, application/vnd.wap.mms-message, application/vnd.wap.sic\r\n"
                              "x-wap-profile: http://www.openmobilealliance.org/tech/profiles/UAPROF/"
                              "ccppschema-20021212#\r\nUser-Agent: " +
                              pravo_user_agent_build(platform_, ua) + "\r\n\r\n";
  if (stream.send(request.data(), (uint32_t)request.size()) != 0) return PRAVO_DL_SEND;

  std::string buf;
  char chunk[kChunkBytes];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    const int n = stream.receive(chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, (size_t)n);
    if (buf.size() > kAnswerMaxBytes) return PRAVO_DL_PROTOCOL;
  }
  const std::string head = buf.substr(0, headEnd == std::string::npos ? buf.size() : headEnd);
  if (head.empty()) return PRAVO_DL_PROTOCOL;
  if (head.compare(0, 8, "HTTP/1.1") != 0 && head.compare(0, 8, "HTTP/1.0") != 0) return PRAVO_DL_PROTOCOL;
  long long status = 0;
  {
    size_t i = 8;
    while (i < head.size() && head[i] == ' ') i++;
    while (i < head.size() && head[i] >= '0' && head[i] <= '9' && status < 1000) status = status * 10 + (head[i++] - '0');
  }
  const int mapped = pravo_http_status_code((int)status);
  if (mapped == PRAVO_DL_CLIENT_ERROR || mapped == PRAVO_DL_SERVER_ERROR) return mapped;
  if (mapped == PRAVO_DL_REDIRECT) {
    const size_t at = head.find("Location:");
    if (at == std::string::npos) return PRAVO_DL_PROTOCOL;
    size_t i = at + 9;
    while (i < head.size() && blank(head[i])) i++;
    size_t e = i;
    while (e < head.size() && !blank(head[e])) e++;
    const std::string location = head.substr(i, e - i);
    PRAVO_LOG("HTTP redirect %d, new location: %s", (int)status, location.c_str());
    const bool toHttp = location.compare(0, 7, "http://") == 0;
    const bool toHttps = location.compare(0, 8, "https://") == 0;
    // The scheme asked for on the wire decides (after the forced scheme
    // and the file name's region).
    if ((toHttp && https) || (toHttps && !https)) {
      PRAVO_LOG("cross redirection between http and https not allowed. HTTP new location: %s", location.c_str());
      return PRAVO_DL_CROSS_REDIRECT;
    }
    *out = location;
    return PRAVO_DL_REDIRECT;
  }
  if (mapped != PRAVO_DL_OK) return PRAVO_DL_PROTOCOL;
  if (headEnd == std::string::npos) return PRAVO_DL_PROTOCOL;
  long long length = -1;
  if (!headerNumber(head, "Content-Length:", &length)) {
    PRAVO_LOG("no Content-Length in the answer");
    return PRAVO_DL_PROTOCOL;
  }
  if (length < 0) return PRAVO_DL_PROTOCOL;
  if ((size_t)length > kAnswerMaxBytes || headEnd + (size_t)length > kAnswerMaxBytes) return PRAVO_DL_PROTOCOL;
  const size_t expected = headEnd + 4 + (size_t)length;
  while (buf.size() < expected) {
    const int n = stream.receive(chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, (size_t)n);
    if (buf.size() > kAnswerMaxBytes + headEnd + 4) return PRAVO_DL_PROTOCOL;
  }
  if (buf.size() - (headEnd + 4) != (size_t)length) {
    PRAVO_LOG("body of %u bytes, %lld announced", (unsigned)(buf.size() - headEnd - 4), length);
    return PRAVO_DL_PROTOCOL;
  }
  out->assign(buf, headEnd + 4, (size_t)length);
  const std::string stored = client_->nv().readItem("imageverions");
  if (stored != PRAVO_IMAGE_VERSION) client_->nv().saveItem("imageverions", PRAVO_IMAGE_VERSION);
  return PRAVO_DL_OK;
}
