// The LKV WWAN client and its adapter (see lkv_client.h).
//
// Ownership: the adapter owns the client; the client owns its protocol
// object, records and network interface. Work posted to the download task
// carries the client pointer; the adapter's teardown sets lkvShuttingDown,
// after which results are only logged, and the client is deleted on the
// worker task behind what was posted to it.
#include "lkv_client.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lkv_cs_manager.h"
#include "lkv_protocol.h"
#include "lkv_settings.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "loc_download_task.h"
#include "loc_net_iface.h"
#include "loc_service_v02.h"
#include "msg.h"
#include "pal_net_if.h"

#define LKV_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

// Set by the adapter's teardown (and by the frame when the last client
// goes), cleared when an adapter is made again.
uint8_t lkvShuttingDown = 0;

namespace {

constexpr uint32_t kStatusCallUp = 1, kStatusCallFailed = 2, kStatusStart = 11, kStatusSuccess = 12,
                   kStatusFailed = 13, kStatusWifiStart = 14;
constexpr uint32_t kResultRefused = 1, kResultCells = 2, kResultEncode = 3, kResultCall = 4, kResultCa = 5,
                   kResultConnect = 6, kResultSend = 7, kResultAnswer = 8;
constexpr uint16_t kPort = 443;
constexpr uint32_t kHeaderMax = 1024, kBodyMax = 10240;
constexpr uint32_t kChunkMax = 4000;
constexpr uint32_t kDisconnectSec = 1;

enum class ReqState : uint8_t { Failed = 0, Idle = 1, InProgress = 2, Answered = 3 };

uint64_t now_sec() { return loc_engine_time_ms(false) / 1000u; }

bool ieq(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

class LkvWwanLumoAdapter;

class LkvWwanClient {
 public:
  explicit LkvWwanClient(LkvWwanLumoAdapter *a);
  ~LkvWwanClient();
  void onRequestBsObservedData(const LkvObsRequest &rq);
  void fdclListReceived(const loc_fdcl_ind_msg_v02 &list);
  void onLkvWwanDownloadResultInternal(uint32_t code, std::vector<uint8_t> answer);

 private:
  void status(uint32_t s);
  void dataCallStep();
  void sendMsgLkvWwanUploadRequest();
  void handleLkvWwanDataRequest();
  void reportResult(uint32_t code, std::vector<uint8_t> answer = {});
  int populateCSdata();
  uint32_t doDownloadLkvWwanData(std::vector<uint8_t> *answer);
  void sendMsgCbInjectLkvWwanData(const LocFdclData &data);
  bool initLkvWwanClient();
  void deinitLkvWwanClient();
  static void retryTimer(void *self);
  static void cellsTimer(void *self);
  // The download task's entries: the data-call step and the upload.
  static void LkvWwanStartDlTask(LkvWwanClient *c);
  static void LkvWwanUploadRequestThread(LkvWwanClient *c);

  LkvWwanLumoAdapter *adapter_;
  LkvWwanConfig cfg_;
  LkvWwanNvItems items_;
  LkvObsRequest request_{};
  std::unique_ptr<LkvObservedData> observed_;
  std::unique_ptr<FdclRecord> cells_;
  uint32_t fill_ = 0;
  bool listSeen_ = false;  // a cell list arrived for this request
  LkvProtocol protocol_;
  LocNetIface net_;
  LkvWwanTimer retry_{"lkv_data_retry"};
  LkvWwanTimer cellsWait_{"lkv_cells_wait"};
  ReqState state_ = ReqState::Idle;
  uint8_t callState_ = 0;
  uint32_t attempts_ = 0;
  uint64_t pcid_ = 0;
  uint8_t csCount_ = 0;                // data sets loaded for this request
  std::unique_ptr<CSManager> cs_;      // only while crowd-sourcing is enabled
  friend class LkvWwanLumoAdapter;
};

class LkvWwanLumoAdapter : public LocEngineAdapter {
 public:
  LkvWwanLumoAdapter(void *context, LumoApiBase *api, MsgTask *task)
      : LocEngineAdapter(LOC_API_ADAPTER_BIT_OBSERVED, context, api, task) {}
  ~LkvWwanLumoAdapter() override {
    lkvShuttingDown = 1;
    delete client_;
  }
  bool requestBsObservedData(const LocBsObsDataRequest &r) override {
    LkvObsRequest rq;
    rq.first = r.a;
    rq.second = r.b;
    std::memcpy(rq.text, r.url1, sizeof rq.text - 1);
    post([this, rq] {
      if (lkvShuttingDown) {
        LKV_LOG("LKV: shutting down, request dropped");
        return;
      }
      if (client_ == nullptr) client_ = new (std::nothrow) LkvWwanClient(this);
      if (client_ != nullptr) client_->onRequestBsObservedData(rq);
    });
    return true;
  }
  bool reportFdclList(const void *list) override {
    if (list == nullptr) return false;
    auto copy = std::make_shared<loc_fdcl_ind_msg_v02>(*static_cast<const loc_fdcl_ind_msg_v02 *>(list));
    post([this, copy] {
      if (client_ != nullptr && !lkvShuttingDown) client_->fdclListReceived(*copy);
    });
    return true;
  }
  // Final fixes and the modem's cell scans feed the crowd-sourcing manager
  // (when the client has one); every adapter hears them, none consumes them.
  bool reportPosition(const Location &location, const LocationInfo &, uint32_t status) override {
    post([this, location, status] {
      if (CSManager *cs = crowdSourcing()) cs->positionReport(location, status != 0);
    });
    return false;
  }
  bool reportWwanScanList(const void *list) override {
    if (list == nullptr) return false;
    auto copy = std::make_shared<loc_wwan_scan_ind_msg_v02>(*static_cast<const loc_wwan_scan_ind_msg_v02 *>(list));
    post([this, copy] {
      CSManager *cs = crowdSourcing();
      if (cs == nullptr) return;
      const uint8_t more = copy->e10_valid && copy->e10;
      const uint32_t n = copy->blob_len < sizeof copy->blob ? copy->blob_len : (uint32_t)sizeof copy->blob;
      cs->scanChunk(copy->blob, n, more, more, copy->blob_valid && n > 0);
    });
    return false;
  }
  // Wi-Fi answers (also failed ones: the manager then falls back to a GNSS
  // shot) and the engine statuses that drive the manager's fix requests:
  // 12 (a terrestrial position came) and 14 (a Wi-Fi request started).
  bool reportWifiPosition(const Location &location, uint8_t) override {
    post([this, location] {
      if (CSManager *cs = crowdSourcing()) cs->reportWifiFix(location);
    });
    return false;
  }
  bool reportEngineStatus(uint32_t status, uint32_t) override {
    if (status != kStatusSuccess && status != kStatusWifiStart) return false;
    post([this, status] {
      if (CSManager *cs = crowdSourcing()) cs->engineEvent(status);
    });
    return false;
  }
  CSManager *crowdSourcing() const;
  void post(std::function<void()> fn) const { loc_post_fn(msgTask(), std::move(fn)); }
  LkvWwanClient *client_ = nullptr;
};

CSManager *LkvWwanLumoAdapter::crowdSourcing() const {
  return client_ != nullptr && !lkvShuttingDown ? client_->cs_.get() : nullptr;
}

LkvWwanClient::LkvWwanClient(LkvWwanLumoAdapter *a)
    : adapter_(a), net_([](void *, int up) {
        if (!up) LKV_LOG("LkvWwanClient: onConnectionStatusChange. status=%d", up);
      }, nullptr) {
  retry_.set(cfg_.retryIntervalSec(), retryTimer, this);
  cellsWait_.set(cfg_.dataCallWaitSec() ? cfg_.dataCallWaitSec() : 1, cellsTimer, this);
  if (cfg_.crowdSourcing() == 1) {
    LKV_LOG("LkvWwanClient:MCS enabled");
    cs_.reset(new (std::nothrow) CSManager(a->api()));
  } else {
    LKV_LOG("LkvWwanClient:MCS disabled");
  }
}

int LkvWwanClient::populateCSdata() {
  csCount_ = 0;
  if (!cs_) {
    LKV_LOG("%s:mCsManager NULL", "populateCSdata");
    return -1;
  }
  csCount_ = (uint8_t)cs_->loadForUpload();
  return 0;
}

LkvWwanClient::~LkvWwanClient() {
  retry_.stop();
  cellsWait_.stop();
}

// Statuses reach the clients from the worker task, whichever task ends a step.
void LkvWwanClient::status(uint32_t s) {
  LumoApiBase *api = adapter_->api();
  if (api != nullptr) adapter_->post([api, s] { api->reportEngineStatus(s); });
}

void LkvWwanClient::onRequestBsObservedData(const LkvObsRequest &rq) {
  if (state_ != ReqState::Idle) {
    LKV_LOG("LKV: a request is in progress");
    return;
  }
  request_ = rq;
  std::strncpy(request_.oemId, cfg_.oemId().c_str(), sizeof request_.oemId - 1);
  std::strncpy(request_.modelId, cfg_.modelId().c_str(), sizeof request_.modelId - 1);
  const bool made = initLkvWwanClient();
  fill_ = 0;
  listSeen_ = false;
  pcid_ = lkv_pcid_get();
  LKV_LOG("LkvWwanClient:value of PCID %ld", (long)pcid_);
  status(kStatusStart);
  state_ = ReqState::InProgress;
  if (!made) {
    reportResult(kResultRefused);
    return;
  }
  const uint64_t now = now_sec();
  const uint64_t black = items_.blacklistTime();
  const std::string retry = items_.readItem("retryaftertime");
  const uint64_t retry_until = retry.empty() ? 0 : std::strtoull(retry.c_str(), nullptr, 10);
  if ((black != LKV_BLACKLIST_NOT_SET && now < black) || now < retry_until) {
    LKV_LOG("LKV: held back %llu s more",
            (unsigned long long)((black != LKV_BLACKLIST_NOT_SET && now < black ? black : retry_until) - now));
    reportResult(kResultRefused);
    return;
  }
  MsgTask *task = loc_download_task();
  if (task == nullptr || !loc_post_fn(task, [this] { LkvWwanStartDlTask(this); })) {
    LKV_LOG("LkvWwanClient:Failed to get MsgTask for LkvWwan download");
    reportResult(kResultRefused);
  }
}

void LkvWwanClient::retryTimer(void *self) {
  LKV_LOG("LKV: data-call retry");
  auto *c = static_cast<LkvWwanClient *>(self);
  MsgTask *task = loc_download_task();
  if (task) loc_post_fn(task, [c] { c->dataCallStep(); });
}

void LkvWwanClient::LkvWwanStartDlTask(LkvWwanClient *c) {
  if (c == nullptr) {
    LKV_LOG("%s:NULl pointer after static cast", "LkvWwanStartDlTask");
    return;
  }
  LKV_LOG("%s:Startd to handle data in data thread", "LkvWwanStartDlTask");
  c->dataCallStep();
}

void LkvWwanClient::LkvWwanUploadRequestThread(LkvWwanClient *c) {
  if (c == nullptr) {
    LKV_LOG("%s:NULl pointer after static cast", "LkvWwanUploadRequestThread");
    return;
  }
  LKV_LOG("%s:Startd to handle data in data thread", "LkvWwanUploadRequestThread");
  c->handleLkvWwanDataRequest();
}

// On the download task.
void LkvWwanClient::dataCallStep() {
  if (callState_ == 1) return;
  if (attempts_ >= cfg_.attemptLimit()) {
    LKV_LOG("LKV: data call not up after %u tries", attempts_);
    status(kStatusCallFailed);
    attempts_ = 0;
    reportResult(kResultCall);
    return;
  }
  if (net_.connect(cfg_.dataCallWaitSec()) != 0) {
    attempts_++;
    retry_.start();
    return;
  }
  callState_ = 1;
  status(kStatusCallUp);
  retry_.stop();
  attempts_ = 0;
  adapter_->post([this] { sendMsgLkvWwanUploadRequest(); });
}

// On the worker task.
void LkvWwanClient::sendMsgLkvWwanUploadRequest() {
  if (state_ != ReqState::InProgress) return;
  LumoApiBase *api = adapter_->api();
  if (api == nullptr) {
    reportResult(kResultCells);
    return;
  }
  if (!(request_.flagB && (request_.valueB & 0x50))) {
    LocBsObservedData raw{};
    if (api->getBsObservedData(&raw) != 0) LKV_LOG("LKV: no observed data");
    observed_->count = raw.count < LKV_CELLS_MAX ? raw.count : LKV_CELLS_MAX;
    for (uint32_t i = 0; i < observed_->count; i++) {
      const LocBsObservedEntry &r = raw.entries[i];
      LkvObservedEntry &e = observed_->entries[i];
      e.flags = r.validFlags;
      e.technology = r.technology;
      e.id1 = r.id1;
      e.id2 = r.id2;
      e.id3 = r.id3;
      e.cellId = r.cellId;
      e.value16 = r.value16;
      e.timeMs = r.value32b;
      std::memcpy(&e.latitude, &r.value64[0], 8);
      std::memcpy(&e.longitude, &r.value64[1], 8);
      std::memcpy(&e.hunc, &r.value32[0], 4);
      std::memcpy(&e.altitude, &r.value32[1], 4);
      std::memcpy(&e.altUnc, &r.value32[2], 4);
      std::memcpy(e.bytes, r.recordF, 6);
    }
  }
  if (api->requestFdclList() != 0) {
    reportResult(kResultCells);
    return;
  }
  cellsWait_.start();  // the list may never come: bounded
}

void LkvWwanClient::cellsTimer(void *self) {
  auto *c = static_cast<LkvWwanClient *>(self);
  c->adapter_->post([c] {
    // A list that came while this expiry was on its way has ended the wait.
    if (c->state_ == ReqState::InProgress && !c->listSeen_ && c->callState_ == 1) {
      LKV_LOG("LKV: no cell list in time");
      c->reportResult(kResultCells);
    }
  });
}

void LkvWwanClient::fdclListReceived(const loc_fdcl_ind_msg_v02 &list) {
  if (state_ != ReqState::InProgress) return;
  cellsWait_.stop();
  listSeen_ = true;
  FdclRecord &r = *cells_;
  const uint32_t n = list.cells_len < LKV_CELLS_MAX ? list.cells_len : LKV_CELLS_MAX;
  if (list.cells_len > LKV_CELLS_MAX) LKV_LOG("LKV: %u cells listed, %u kept", list.cells_len, LKV_CELLS_MAX);
  r.count = n;
  for (uint32_t i = 0; i < n; i++) {
    const loc_cell_ids_v02 &c = list.cells[i];
    r.cells[i] = {c.technology > 3 ? c.technology + 2 : c.technology, c.id1, c.id2, c.id3, c.cell_id};
  }
  const bool more = list.e10_valid && list.e10;
  if (list.blob_valid && list.blob_len > 0) {
    if (more && list.blob_len > kChunkMax) {
      LKV_LOG("LKV: chunk of %u bytes (%u free)", list.blob_len, LKV_MEAS_DATA_BYTES - fill_);
      reportResult(kResultCells);
      return;
    }
    const uint32_t room = LKV_MEAS_DATA_BYTES - fill_;
    const uint32_t take = list.blob_len < room ? list.blob_len : room;
    std::memcpy(r.data + fill_, list.blob, take);
    fill_ += take;
    if (!more) {
      r.dataComplete = 1;
      fill_ = 0;
    }
  }
  if (more) return;
  populateCSdata();
  if (!protocol_.prepare()) {
    reportResult(kResultEncode);
    return;
  }
  LkvEncodeInput in;
  in.pcid = pcid_;
  in.observed = observed_.get();
  in.cells = cells_.get();
  if (cs_ && csCount_ > 0) in.dataSets = &cs_->uploadList();
  if (!protocol_.encode(&request_, in)) {
    reportResult(kResultEncode);
    return;
  }
  MsgTask *task = loc_download_task();
  if (task == nullptr || !loc_post_fn(task, [this] { LkvWwanUploadRequestThread(this); })) reportResult(kResultRefused);
}

// On the download task.
void LkvWwanClient::handleLkvWwanDataRequest() {
  std::vector<uint8_t> answer;
  const uint32_t code = doDownloadLkvWwanData(&answer);
  protocol_.releaseEncoder();
  reportResult(code, std::move(answer));
}

uint32_t LkvWwanClient::doDownloadLkvWwanData(std::vector<uint8_t> *answer) {
  std::string host = cfg_.url();
  for (const char *scheme : {"https://", "http://"})
    if (host.rfind(scheme, 0) == 0) host = host.substr(std::strlen(scheme));
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host = host.substr(0, slash);
  if (LocFSIface::size(LKV_CA_LIST_PATH) <= 0) {
    LKV_LOG("LKV: no CA list %s", LKV_CA_LIST_PATH);
    return kResultCa;
  }
  PalNetIfOptions o;
  o.caPath = LKV_CA_LIST_PATH;
  o.caStoreName = LKV_CA_STORE_NAME;
  o.receiveTimeoutSec = 10;
  PalNetIf s(true, &net_, o);
  if (s.resolve(host.c_str(), kPort) != 0) return kResultConnect;
  if (s.openSocket() != 0) return kResultConnect;
  LKV_LOG("plix_Net_HTTPc_Connect start %s.", host.c_str());
  if (s.connect() != 0) return kResultConnect;
  const std::string path = "/uds/v4/pv5?" + cfg_.tag();
  LKV_LOG("Sending HTTPS request over URL %s", path.c_str());
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/octet-stream\r\nUser-Agent: LKV/2.0/UDSV4/PV5\r\nContent-Length: " +
                     std::to_string(protocol_.encodedLength()) + "\r\nConnection: close\r\n\r\n";
  std::vector<uint8_t> req(head.begin(), head.end());
  req.insert(req.end(), protocol_.encoded(), protocol_.encoded() + protocol_.encodedLength());
  if (s.send(req.data(), (uint32_t)req.size()) != 0) return kResultSend;
  std::vector<uint8_t> got(kHeaderMax + kBodyMax);
  uint32_t n = 0;
  while (n < got.size()) {
    const int r = s.receive(got.data() + n, (uint32_t)(got.size() - n));
    if (r <= 0) break;
    n += (uint32_t)r;
    int st;
    long ra;
    const uint8_t *body;
    uint32_t blen;
    // Stop at the end the header announced.
    std::string text(got.begin(), got.begin() + n);
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos && lkv_parse_http_answer(got.data(), n, &st, &ra, &body, &blen)) {
      const size_t cl = text.find("Content-Length:");
      const size_t cl2 = text.find("content-length:");
      const size_t at = cl != std::string::npos ? cl : cl2;
      if (at != std::string::npos && at < end) {
        const unsigned long want = std::strtoul(text.c_str() + at + 15, nullptr, 10);
        if (n - (end + 4) >= want) break;
      }
    }
  }
  got.resize(n);
  *answer = std::move(got);
  return 0;
}

void LkvWwanClient::reportResult(uint32_t code, std::vector<uint8_t> answer) {
  auto finish = [this, code, answer = std::move(answer)]() mutable {
    if (callState_ == 1) {
      net_.disconnect(kDisconnectSec);
      callState_ = 2;
    }
    adapter_->post([this, code, answer = std::move(answer)]() mutable {
      onLkvWwanDownloadResultInternal(code, std::move(answer));
    });
  };
  // The call is released on the task that brought it up.
  MsgTask *task = loc_download_task();
  if (callState_ == 1 && task != nullptr && loc_post_fn(task, finish)) return;
  finish();
}

void LkvWwanClient::onLkvWwanDownloadResultInternal(uint32_t code, std::vector<uint8_t> answer) {
  if (lkvShuttingDown) {
    LKV_LOG("LKV: result %u after shutdown", code);
    return;
  }
  auto data = std::make_unique<LocFdclData>();
  if (code == 0) {
    int st = 0;
    long ra = -1;
    const uint8_t *body = nullptr;
    uint32_t blen = 0;
    if (!lkv_parse_http_answer(answer.data(), (uint32_t)answer.size(), &st, &ra, &body, &blen)) {
      code = kResultAnswer;
    } else {
      LKV_LOG("LKV answer: HTTP %d, %u bytes", st, blen);
      if (st == 503 && ra >= 0) items_.saveItem("retryaftertime", std::to_string(now_sec() + (uint64_t)ra));
      if (st != 200 || blen == 0) {
        code = kResultAnswer;
      } else if (!protocol_.decode(body, blen, request_, *cells_, data.get(), &items_)) {
        LKV_LOG("LKV: answer not decoded");
      }
    }
  }
  status(code == 0 ? kStatusSuccess : kStatusFailed);
  if (cs_) {
    if (code != 0) cs_->uploadResult(false);
    else if (protocol_.requestFlags() & 0x40) cs_->uploadResult(true);
  }
  data->resultCode = code;
  if (code != 0) *data = LocFdclData{}, data->resultCode = code;
  sendMsgCbInjectLkvWwanData(*data);
  if (cs_ && code == 0) cs_->serverConfiguration(*data);
  deinitLkvWwanClient();
}

// A request's records, each made when missing: false when one cannot be.
bool LkvWwanClient::initLkvWwanClient() {
  if (!observed_) observed_.reset(new (std::nothrow) LkvObservedData);
  if (!cells_) cells_.reset(new (std::nothrow) FdclRecord);
  return observed_ && cells_;
}

// The request is over: its records go and the next request may come.
void LkvWwanClient::deinitLkvWwanClient() {
  LKV_LOG("%s", "deinitLkvWwanClient");
  state_ = ReqState::Idle;
  observed_.reset();
  cells_.reset();
}

void LkvWwanClient::sendMsgCbInjectLkvWwanData(const LocFdclData &data) {
  if (adapter_->api() == nullptr) return;
  const uint32_t r = adapter_->api()->injectFdclData(data);
  LKV_LOG("LKV injection: %u", r);
}

}  // namespace

int lkv_parse_http_answer(const uint8_t *data, uint32_t length, int *status, long *retryAfter, const uint8_t **body,
                          uint32_t *bodyLength) {
  if (data == nullptr || length < 12) return 0;
  const std::string text(reinterpret_cast<const char *>(data), length);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.compare(0, 5, "HTTP/") != 0) return 0;
  const size_t sp = text.find(' ');
  if (sp == std::string::npos || sp > end) return 0;
  *status = std::atoi(text.c_str() + sp + 1);
  *retryAfter = -1;
  long content_length = -1;
  size_t at = text.find("\r\n") + 2;
  while (at < end) {
    size_t eol = text.find("\r\n", at);
    const std::string line = text.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    // One space after the colon, as the server writes it; the value a number.
    const std::string value = line.substr(colon + 1);
    if (ieq(name, "Retry-After") && value.size() > 1 && value[0] == ' ')
      *retryAfter = std::strtol(value.c_str() + 1, nullptr, 10);
    if (ieq(name, "Content-Length")) content_length = std::strtol(value.c_str(), nullptr, 10);
  }
  const uint32_t have = length - (uint32_t)(end + 4);
  uint32_t n = have;
  if (content_length >= 0 && (uint64_t)content_length < have) n = (uint32_t)content_length;
  if (content_length >= 0 && (uint64_t)content_length > have) return 0;  // cut short
  *body = data + end + 4;
  *bodyLength = n;
  return 1;
}

LocEngineAdapter *lkv_wwan_adapter_create(void *context, LumoApiBase *api, MsgTask *task) {
  return new (std::nothrow) LkvWwanLumoAdapter(context, api, task);
}
