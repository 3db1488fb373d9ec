// Chapter-9 and control-endpoint handling: every setup packet enters here,
// goes to the core's standard requests, to the class handler of the
// interface it names, or to the device's vendor callbacks; descriptors are
// built from the core's tables; SET_CONFIGURATION and SET_INTERFACE run
// against the function drivers and their pipes.
//
// Every reply and OUT data stage travels in the core's one EP0 request
// (512 bytes). A longer stage takes a temporary request and parks the EP0
// request in it until the stage completes. A reply carries the sequence
// number of the setup packet it answers; one posted after a newer packet
// arrived is dropped.
//
// A host's wLength never stops the system: a data stage larger than the
// buffer the core can offer is refused (the caller stalls), and the
// configuration value is checked before the controller driver hears of it.
#include <algorithm>
#include <cstring>

#include "core_internal.h"
#include "err.h"

namespace {

enum : uint8_t {
  kReqGetStatus = 0,
  kReqClearFeature = 1,
  kReqSetFeature = 3,
  kReqSetAddress = 5,
  kReqGetDescriptor = 6,
  kReqSetDescriptor = 7,
  kReqGetConfiguration = 8,
  kReqSetConfiguration = 9,
  kReqGetInterface = 10,
  kReqSetInterface = 11,
  kReqSynchFrame = 12,
  kReqSetSel = 48,
  kReqSetIsochDelay = 49,
};
enum : uint8_t { kTypeStandard = 0, kTypeClass = 1, kTypeVendor = 2, kTypeReserved = 3 };
enum : uint8_t { kRecipDevice = 0, kRecipInterface = 1, kRecipEndpoint = 2 };
enum : uint8_t {
  kDescDevice = 1,
  kDescConfig = 2,
  kDescString = 3,
  kDescInterface = 4,
  kDescEndpoint = 5,
  kDescQualifier = 6,
  kDescOtherSpeed = 7,
  kDescIad = 11,
  kDescBos = 15,
  kDescCap = 16,
  kDescSsCompanion = 48,
};
enum : uint16_t {
  kFeatEndpointHalt = 0,
  kFeatFunctionSuspend = 0,
  kFeatRemoteWakeup = 1,
  kFeatTestMode = 2,
  kFeatU1 = 48,
  kFeatU2 = 49,
  kFeatLtm = 50,
};
constexpr uint8_t kOsStringIndex = 0xEE;
constexpr uint32_t kMaxStringChars = 126;
constexpr uint8_t kStringKindConfig = 3;
constexpr uint8_t kStringKindNone = 255;
constexpr uint8_t kNoPreferred = 0xFF;

// Maximum packet size by transfer type and speed (low, full, high, super).
constexpr uint16_t kMaxPacket[4][4] = {
    {8, 64, 64, 512}, {0, 1023, 1024, 1024}, {0, 64, 512, 1024}, {8, 64, 1024, 1024}};

uint8_t type_of(const usb_ctrlrequest &s) { return (s.bmRequestType >> 5) & 3; }
uint8_t recip_of(const usb_ctrlrequest &s) { return s.bmRequestType & 0x1F; }
bool dir_in(const usb_ctrlrequest &s) { return (s.bmRequestType & 0x80) != 0; }

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint8_t *ep0_buf(core_t *c) { return static_cast<uint8_t *>(c->ep0_req->buffer); }

// Preferred string index per kind (product, manufacturer, serial number,
// configuration), from the platform record; 0xFF: none. Kinds above 3 have
// none.
constexpr uint8_t kPreferredIndex[4] = {kNoPreferred, kNoPreferred, kNoPreferred, kNoPreferred};
uint8_t preferred_index(uint8_t kind) { return kind <= 3 ? kPreferredIndex[kind] : kNoPreferred; }

bool is_preferred_of_any(uint8_t idx) {
  for (uint8_t k = 0; k <= 3; k++)
    if (preferred_index(k) == idx) return true;
  return false;
}

int status_stage(core_t *c, uint8_t seq) { return post_command_reply(c, 0, 1, seq); }

// Takes a temporary request for a stage longer than the EP0 request; the
// EP0 request waits in it until the stage completes.
int take_long_request(core_t *c, uint32_t size) {
  if (size <= c->ep0_req->buffer_size) return 0;
  request_t *tmp = core_request_alloc(size, nullptr);
  if (tmp == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, failed_allocate_long_req, %u byte", "take_long_request", size);
    return HSU_ENOMEM;
  }
  tmp->saved_ep0_req = c->ep0_req;
  c->ep0_req = tmp;
  return 0;
}

void release_long_request(core_t *c) {
  request_t *r = c->ep0_req;
  if (r->saved_ep0_req == nullptr) return;
  c->ep0_req = r->saved_ep0_req;
  r->saved_ep0_req = nullptr;
  core_request_free(r);
}

iface_slot_t *slot_by_number(core_t *c, config_t *cfg, uint8_t number) {
  for (uint8_t i = 0; cfg && i < cfg->iface_count; i++)
    if (cfg->ifaces[i].number == number) return &cfg->ifaces[i];
  (void)c;
  return nullptr;
}

iface_slot_t *slot_by_pipe(config_t *cfg, uint8_t ep_addr) {
  for (uint8_t i = 0; cfg && i < cfg->iface_count; i++) {
    fd_alt_desc *alt = cfg->ifaces[i].alt;
    for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
      const fd_pipe_desc &pipe = alt->pipes[p];
      const uint8_t addr = static_cast<uint8_t>(pipe.address | ((pipe.flags & PIPE_DIR_OUT) ? 0 : 0x80));
      if (addr == ep_addr) return &cfg->ifaces[i];
    }
  }
  return nullptr;
}

// ---- pipes of an alternate setting ----
int enable_pipes(core_t *c, fd_alt_desc *alt) {
  for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
    fd_pipe_desc &pipe = alt->pipes[p];
    const uint16_t size = c->speed == SPEED_SUPER  ? pipe.max_pkt_size_super
                          : c->speed == SPEED_HIGH ? pipe.max_pkt_size_high
                                                   : pipe.max_pkt_size_full;
    pipe.max_pkt_size = size;
    if (pipe.type == PIPE_ISOC || pipe.type == PIPE_INTR) {
      const uint16_t mult = static_cast<uint16_t>((pipe.ss_mult & 3) + 1);
      if (c->speed == SPEED_FULL && pipe.type == PIPE_ISOC) pipe.bytes_per_interval = pipe.max_pkt_size_full;
      if (c->speed == SPEED_HIGH) pipe.bytes_per_interval = static_cast<uint16_t>(mult * pipe.max_pkt_size_high);
      if (c->speed == SPEED_SUPER) {
        pipe.bytes_per_interval = static_cast<uint16_t>(mult * pipe.max_pkt_size_super);
        pipe.ss_max_burst = 0;
      }
    }
    const int rc = c->ops->enable_ep(c->dcd, &pipe);
    if (rc != 0) return rc;
  }
  return 0;
}

void disable_pipes(core_t *c, fd_alt_desc *alt) {
  for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
    fd_pipe_desc &pipe = alt->pipes[p];
    if (pipe.status == PIPE_ENABLED || pipe.status == PIPE_HALTED) c->ops->disable_ep(c->dcd, &pipe);
  }
}

void disable_config(core_t *c, config_t *cfg) {
  for (fd_t *fd = cfg->fd_list; fd != nullptr; fd = fd->next) {
    if (!fd->inactive && fd->ops->disable) fd->ops->disable(fd->ctx);
    fd->inactive = 1;
  }
  for (uint8_t i = 0; i < cfg->iface_count; i++) disable_pipes(c, cfg->ifaces[i].alt);
}

// ---- descriptors ----
class Writer {
 public:
  Writer(uint8_t *buf, uint32_t cap) : buf_(buf), cap_(cap) {}
  bool put(const uint8_t *p, uint32_t n) {
    if (len_ + n > cap_) return false;
    if (n) std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return true;
  }
  uint32_t len() const { return len_; }
  uint8_t *at(uint32_t off) { return buf_ + off; }

 private:
  uint8_t *buf_;
  uint32_t cap_;
  uint32_t len_ = 0;
};

uint32_t config_total(core_t *c, const config_t &cfg, uint8_t speed) {
  uint32_t total = 9;
  for (fd_t *fd = cfg.fd_list; fd; fd = fd->next) {
    if (fd->desc->iad) total += 8;
    for (uint8_t i = 0; i < fd->desc->interface_count; i++) {
      const fd_iface_desc &ifc = fd->desc->ifaces[i];
      for (uint8_t a = 0; a < ifc.alt_if_num; a++) {
        total += 9 + (a == 0 ? ifc.extra_desc_len : 0) + ifc.alt_ifs[a].extra_desc_len;
        for (uint8_t p = 0; p < ifc.alt_ifs[a].pipe_count; p++)
          total += 7 + ifc.alt_ifs[a].pipes[p].extra_desc_len + (speed == SPEED_SUPER ? 6 : 0);
      }
    }
  }
  (void)c;
  return total;
}

uint8_t speed_index(uint8_t speed) { return speed > SPEED_SUPER ? static_cast<uint8_t>(SPEED_FULL) : speed; }

bool put_pipe(Writer &w, const fd_pipe_desc &pipe, uint8_t alt_index, uint8_t speed) {
  uint8_t ep[7] = {7, kDescEndpoint, 0, 0, 0, 0, 0};
  ep[2] = static_cast<uint8_t>(pipe.address | ((pipe.flags & PIPE_DIR_OUT) ? 0 : 0x80));
  uint8_t attr = pipe.type;
  if (pipe.type == PIPE_ISOC) attr |= static_cast<uint8_t>(((pipe.flags >> 1) & 3) << 2 | ((pipe.flags >> 3) & 3) << 4);
  if (speed == SPEED_SUPER && pipe.type == PIPE_INTR) attr |= static_cast<uint8_t>(((pipe.flags >> 3) & 3) << 4);
  ep[3] = attr;
  uint16_t size = speed == SPEED_SUPER ? pipe.max_pkt_size_super
                  : speed == SPEED_HIGH ? pipe.max_pkt_size_high
                                        : pipe.max_pkt_size_full;
  if (pipe.type == PIPE_INTR && alt_index == 0) size = pipe.max_pkt_size_full;
  size = std::min<uint16_t>(size, kMaxPacket[pipe.type & 3][speed_index(speed)]);
  put16(&ep[4], size);
  uint8_t interval = 0;
  if (pipe.type == PIPE_ISOC || pipe.type == PIPE_INTR) {
    if ((speed == SPEED_HIGH || speed == SPEED_SUPER) && pipe.hs_interval != 0) {
      interval = pipe.hs_interval;
    } else if (pipe.type == PIPE_INTR && pipe.poll_interval != 0) {
      interval = pipe.poll_interval;
    } else {
      interval = 1;
    }
  }
  ep[6] = interval;
  if (!w.put(ep, 7)) return false;
  if (speed == SPEED_SUPER) {
    uint8_t comp[6] = {6, kDescSsCompanion, pipe.ss_max_burst, 0, 0, 0};
    comp[3] = pipe.type == PIPE_ISOC ? (pipe.ss_mult & 3) : pipe.type == PIPE_BULK ? pipe.ss_streams : 0;
    put16(&comp[4], pipe.ss_bytes_per_interval);
    if (!w.put(comp, 6)) return false;
  }
  return w.put(pipe.extra_desc, pipe.extra_desc_len);
}

int build_config(core_t *c, uint8_t index, uint8_t speed, uint8_t type, uint16_t wLength, uint8_t seq) {
  if (index >= c->config_count) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, CORE, attempt_get_inv_config, ind %u, config_cnt %u", "send_descriptor_config",
               index, c->config_count);
    return HSU_EINVAL;
  }
  config_t &cfg = c->configs[index];
  const uint32_t total = config_total(c, cfg, speed);
  int rc = take_long_request(c, total);
  if (rc != 0) return rc;
  Writer w(ep0_buf(c), total);
  if (cfg.string_index == 0) cfg.string_index = core_string_alloc(c, c->dev_info ? c->dev_info->configuration : nullptr, kStringKindConfig);
  if (cfg.string_index != 0 && c->dev_info && c->dev_info->configuration) core_string_set(c, cfg.string_index, c->dev_info->configuration);
  const config_param_t &cp = c->config_params[index];
  uint8_t hdr[9] = {9, type, 0, 0, cfg.iface_count, static_cast<uint8_t>(index + 1), cfg.string_index, 0x80, 0};
  if (cp.attributes & CONFIG_SELF_POWERED) hdr[7] |= 0x40;
  if (cp.attributes & CONFIG_REMOTE_WAKEUP) hdr[7] |= 0x20;
  hdr[8] = speed == SPEED_SUPER ? 0x70 : cp.max_power;
  bool ok = w.put(hdr, 9);
  fd_t *prev_fd = nullptr;
  for (uint8_t s = 0; ok && s < cfg.iface_count; s++) {
    const iface_slot_t &slot = cfg.ifaces[s];
    const fd_iface_desc &ifc = *slot.iface;
    if (slot.fd != prev_fd && slot.fd->desc->iad != nullptr) {
      const fd_iad &iad = *slot.fd->desc->iad;
      const uint8_t d[8] = {8, kDescIad, iad.first_interface, iad.interface_count, iad.function_class,
                            iad.function_subclass, iad.function_protocol, iad.function_string};
      ok = w.put(d, 8);
    }
    prev_fd = slot.fd;
    for (uint8_t a = 0; ok && a < ifc.alt_if_num; a++) {
      const fd_alt_desc &alt = ifc.alt_ifs[a];
      const uint8_t d[9] = {9, kDescInterface, ifc.number, a, alt.pipe_count, ifc.if_class, ifc.if_subclass,
                            ifc.if_protocol, ifc.if_string};
      ok = w.put(d, 9);
      if (ok && a == 0) ok = w.put(ifc.extra_desc, ifc.extra_desc_len);
      if (ok) ok = w.put(alt.extra_desc, alt.extra_desc_len);
      for (uint8_t p = 0; ok && p < alt.pipe_count; p++) ok = put_pipe(w, alt.pipes[p], a, speed);
    }
  }
  if (!ok) {
    release_long_request(c);
    return HSU_E2BIG;
  }
  put16(w.at(2), static_cast<uint16_t>(w.len()));
  rc = post_command_reply(c, w.len(), wLength, seq);
  if (rc != 0) release_long_request(c);
  return rc;
}

int send_device(core_t *c, uint16_t wLength, uint8_t seq) {
  const device_info_t *di = c->dev_info;
  uint8_t *d = ep0_buf(c);
  std::memset(d, 0, 18);
  d[0] = 18;
  d[1] = kDescDevice;
  // SuperSpeed is disabled on this platform: bcdUSB is the device's own.
  const uint16_t bcd = di ? di->bcd_usb : 0x0200;
  c->last_bcd_usb = bcd;
  put16(&d[2], bcd);
  if (di) {
    d[4] = di->dev_class;
    d[5] = di->dev_sub_class;
    d[6] = di->dev_protocol;
    put16(&d[8], di->vendor);
    put16(&d[10], di->product);
    put16(&d[12], di->release);
  }
  d[7] = static_cast<uint8_t>(c->ops->get_ep0_max_packet ? c->ops->get_ep0_max_packet(c->dcd) : 64);
  d[14] = c->i_manufacturer;
  d[15] = c->i_product;
  d[16] = c->i_serial;
  d[17] = c->config_count;
  return post_command_reply(c, 18, wLength, seq);
}

int send_qualifier(core_t *c, uint16_t wLength, uint8_t seq) {
  const device_info_t *di = c->dev_info;
  uint8_t *d = ep0_buf(c);
  std::memset(d, 0, 10);
  d[0] = 10;
  d[1] = kDescQualifier;
  put16(&d[2], di ? di->bcd_usb : 0x0200);
  if (di) {
    d[4] = di->dev_class;
    d[5] = di->dev_sub_class;
    d[6] = di->dev_protocol;
  }
  d[7] = static_cast<uint8_t>(c->ops->get_ep0_max_packet ? c->ops->get_ep0_max_packet(c->dcd) : 64);
  d[8] = c->config_count;
  return post_command_reply(c, 10, wLength, seq);
}

int send_string(core_t *c, uint8_t index, uint16_t lang, uint16_t wLength, uint8_t seq) {
  uint8_t *d = ep0_buf(c);
  if (index == 0) {
    const uint8_t langs[4] = {4, 3, 0x09, 0x04};
    std::memcpy(d, langs, 4);
    return post_command_reply(c, 4, wLength, seq);
  }
  if (index == kOsStringIndex && c->os_desc_enable) {
    const char *sig = "MSFT100";
    d[0] = 0x12;
    d[1] = 0x03;
    for (uint32_t i = 0; i < 7; i++) {
      d[2 + 2 * i] = static_cast<uint8_t>(sig[i]);
      d[3 + 2 * i] = 0;
    }
    d[16] = c->os_desc_vendor_code;
    d[17] = 0;
    return post_command_reply(c, 18, wLength, seq);
  }
  const char *s = core_string_get(c, index);
  if (s == nullptr && c->callbacks.get_string) s = c->callbacks.get_string(index, nullptr, lang, wLength);
  if (s == nullptr) return HSU_EINVAL;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::strlen(s)), kMaxStringChars);
  d[0] = static_cast<uint8_t>(2 * (n + 1));
  d[1] = kDescString;
  for (uint32_t i = 0; i < n; i++) {
    d[2 + 2 * i] = static_cast<uint8_t>(s[i]);
    d[3 + 2 * i] = 0;
  }
  return post_command_reply(c, d[0], wLength, seq);
}

int send_bos(core_t *c, uint16_t wLength, uint8_t seq) {
  const uint8_t bos[12] = {5, kDescBos, 12, 0, 1, 7, kDescCap, 2, 0x06, 0, 0, 0};
  std::memcpy(ep0_buf(c), bos, sizeof bos);
  return post_command_reply(c, sizeof bos, wLength, seq);
}

int handle_get_descriptor(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(s.wValue);
  if (type <= kDescCap) {
    hsu_ulog_enum(HSU_LOG_BUS, "%s, wValue 0x%X, wLength %u", type, HSU_NAME_DESC + 1, 2, s.wValue, s.wLength, 0);
  } else {
    hsu_ulog_2(HSU_LOG_BUS, "%s, get_device_descriptor_out_range %u", "handle_get_descriptor", type);
  }
  switch (type) {
    case kDescDevice: return send_device(c, s.wLength, seq);
    case kDescConfig: return build_config(c, index, c->speed, kDescConfig, s.wLength, seq);
    case kDescString: return send_string(c, index, s.wIndex, s.wLength, seq);
    case kDescQualifier:
      if (c->full_speed_only || c->speed == SPEED_SUPER) return HSU_EINVAL;
      return send_qualifier(c, s.wLength, seq);
    case kDescOtherSpeed:
      if (c->full_speed_only) return HSU_EINVAL;
      if (c->max_speed == SPEED_FULL) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, no_other_speed_config, max_spd FULL_SPEED", "send_descriptor_other_speed");
        return HSU_EINVAL;
      }
      return build_config(c, 0, c->speed == SPEED_HIGH ? SPEED_FULL : SPEED_HIGH, kDescOtherSpeed, s.wLength, seq);
    case kDescBos:
      if (c->last_bcd_usb == 0x0200) return HSU_ENOTSUP;
      return send_bos(c, s.wLength, seq);
    default: return HSU_ENOTSUP;
  }
}

int handle_get_status(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  uint16_t status = 0;
  switch (recip_of(s)) {
    case kRecipDevice:
      if (c->dev_info && c->dev_info->self_powered) {
        if (c->dev_info->self_powered()) {
          c->dev_info->attributes |= 1;
        } else {
          c->dev_info->attributes &= ~1u;
        }
      }
      status = static_cast<uint16_t>((c->dev_info && (c->dev_info->attributes & 1) ? 1 : 0) |
                                     (c->remote_wakeup_enabled ? 2 : 0) | (c->u1_enable ? 4 : 0) |
                                     (c->u2_enable ? 8 : 0) | (c->ltm_enable ? 16 : 0));
      break;
    case kRecipInterface: {
      config_t *cfg = core_active_config(c);
      if (cfg == nullptr) return HSU_EINVAL;
      if (c->speed == SPEED_SUPER) {
        if (s.wIndex >= cfg->iface_count) {
          hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, invalid_iface %u", "handle_get_status", s.wIndex);
          return HSU_EINVAL;
        }
        iface_slot_t &slot = cfg->ifaces[s.wIndex];
        status = static_cast<uint16_t>(1 | (slot.func_remote_wakeup ? 2 : 0));
        slot.iface_request = 0;
      }
      break;
    }
    case kRecipEndpoint:
      if (c->configuration == 0 && s.wIndex != 0) return HSU_EINVAL;
      if (c->ops->get_pipe_status) c->ops->get_pipe_status(c->dcd, &status, static_cast<uint8_t>(s.wIndex));
      break;
    default: return HSU_EINVAL;
  }
  put16(ep0_buf(c), status);
  return post_command_reply(c, 2, s.wLength, seq);
}

void ep0_set_test_mode_complete(request_t *r) {
  auto *c = static_cast<core_t *>(r->context);
  r->status = REQUEST_IDLE;
  if (c->ops->set_test_mode) c->ops->set_test_mode(c->dcd, r->test_mode);
}

int handle_feature(core_t *c, const usb_ctrlrequest &s, uint8_t seq, bool set) {
  int rc = 0;
  const uint16_t feature = s.wValue;
  switch (recip_of(s)) {
    case kRecipDevice:
      if (feature == kFeatU1 || feature == kFeatU2 || feature == kFeatLtm) {
        if (c->configuration == 0) return HSU_EINVAL;
        uint32_t &flag = feature == kFeatU1 ? c->u1_enable : feature == kFeatU2 ? c->u2_enable : c->ltm_enable;
        flag = set ? 1 : 0;
      } else if (feature == kFeatRemoteWakeup) {
        if (c->speed == SPEED_SUPER)
          hsu_ulog_1(HSU_LOG_BUS, "%s, DEVICE, USB_DEVICE_REMOTE_WAKEUP, SS_NOT_ALLOW_DEV_RW", "handle_feature");
        config_t *cfg = core_active_config(c);
        if (cfg == nullptr || !(c->config_params[c->configuration - 1].attributes & CONFIG_REMOTE_WAKEUP))
          return HSU_EINVAL;
        hsu_ulog_2(HSU_LOG_BUS, "%s, hsu_device_remote_wakeup, set %u", "handle_feature", set ? 1 : 0);
        c->remote_wakeup_enabled = set && c->speed != SPEED_SUPER ? 1 : 0;
      } else if (feature == kFeatTestMode) {
        if (!set || c->ops->set_test_mode == nullptr) return HSU_EINVAL;
        request_t *r = c->ep0_req;
        if (r->status != REQUEST_IDLE) return HSU_EAGAIN;
        r->test_mode = static_cast<uint16_t>((s.wIndex >> 8) & 0xF);
        r->transfer_size = 0;
        r->complete = ep0_set_test_mode_complete;
        r->context = c;
        r->flags = (r->flags & ~0xFF00u) | (static_cast<uint32_t>(seq) << 8);
        return core_send_data(c, nullptr, r);
      } else {
        rc = c->ops->handle_feature ? c->ops->handle_feature(c->dcd, feature, s.wIndex, set) : HSU_EINVAL;
      }
      break;
    case kRecipInterface: {
      config_t *cfg = core_active_config(c);
      if (cfg == nullptr) return HSU_EINVAL;
      const uint8_t idx = static_cast<uint8_t>(s.wIndex);
      iface_slot_t *slot = idx < cfg->iface_count ? &cfg->ifaces[idx] : nullptr;
      if (slot) slot->iface_request = 0;
      if (feature == kFeatFunctionSuspend) {
        hsu_ulog_3(HSU_LOG_BUS, "%s, hsu_iface_function_suspend, index %u, iface %u", "handle_feature", s.wIndex, idx);
        if (c->speed == SPEED_SUPER && slot) {
          slot->func_remote_wakeup = (s.wIndex >> 9) & 1;
          if (s.wIndex & 0x100) {
            slot->func_suspended = 1;
          } else {
            slot->func_suspended = 0;
            slot->func_wake_pending = 0;
            jtask_stop(c->func_wake_task);
            c->func_wake_pending = 0;
          }
        }
      } else {
        rc = c->ops->handle_feature ? c->ops->handle_feature(c->dcd, feature, s.wIndex, set) : HSU_EINVAL;
      }
      break;
    }
    case kRecipEndpoint:
      if (feature == kFeatEndpointHalt && c->configuration == 0 && (s.wIndex & 0x7F) != 0) return HSU_EINVAL;
      rc = c->ops->handle_feature ? c->ops->handle_feature(c->dcd, feature, s.wIndex, set) : HSU_EINVAL;
      break;
    default:
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unrecognized_feature, recipient %u", "handle_feature", recip_of(s));
      break;
  }
  if (rc == 0) return status_stage(c, seq);
  hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, ret_err, ZLP_not_sent", "handle_feature");
  return rc;
}

void handle_set_sel(request_t *r) {
  auto *c = static_cast<core_t *>(r->context);
  r->status = REQUEST_IDLE;
  int rc = HSU_EFAIL;
  if (r->bytes_transferred == 6) {
    rc = c->ops->ioctl ? c->ops->ioctl(c->dcd, 0x1F, r->buffer) : 0;
    if (rc == 0) rc = status_stage(c, REQUEST_SEQ(r));
  } else {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE_CH9, failed_receive_data_stage_for_EP0", "handle_set_SEL");
  }
  if (rc != 0) core_stall_pipe(c, nullptr, 1);
}

int chp9_handle_set_interface(core_t *c, uint8_t number, uint8_t alt) {
  config_t *cfg = core_active_config(c);
  iface_slot_t *slot = slot_by_number(c, cfg, number);
  if (slot == nullptr || alt >= slot->iface->alt_if_num) return HSU_EINVAL;
  slot->iface_request = 0;
  fd_t *fd = slot->fd;
  if (!fd->inactive && fd->ops->disable) fd->ops->disable(fd->ctx);
  fd->inactive = 1;
  disable_pipes(c, slot->alt);
  slot->alt = &slot->iface->alt_ifs[alt];
  slot->iface->alt_if_curr = alt;
  int rc = enable_pipes(c, slot->alt);
  if (rc == 0) {
    fd->desc->current_speed = c->speed;
    rc = fd->ops->enable ? fd->ops->enable(fd->ctx) : 0;
  }
  if (rc != 0) {
    disable_pipes(c, slot->alt);
    return rc;
  }
  fd->inactive = 0;
  return 0;
}

int core_usb_command(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  if (s.bRequest <= kReqSynchFrame)
    hsu_ulog_enum(HSU_LOG_BUS, "%s, enter", s.bRequest, HSU_NAME_CHP9_REQ, 0, 0, 0, 0);
  int rc = HSU_ENOTSUP;
  switch (s.bRequest) {
    case kReqGetStatus: rc = handle_get_status(c, s, seq); break;
    case kReqClearFeature: rc = handle_feature(c, s, seq, false); break;
    case kReqSetFeature: rc = handle_feature(c, s, seq, true); break;
    case kReqSetAddress:
      rc = c->ops->set_address_state(c->dcd, s.wValue, 0);
      if (rc == 0) {
        hsu_ulog_2(HSU_LOG_BUS, "%s, hsu_chp9_req_set_address_send_zlp, wValue %u", "core_usb_command", s.wValue);
        rc = status_stage(c, seq);
      }
      break;
    case kReqGetDescriptor: rc = handle_get_descriptor(c, s, seq); break;
    case kReqSetDescriptor:
      hsu_ulog_1(HSU_LOG_BUS, "%s, CORE_CH9, set_descriptor_req_reached_core", "core_usb_command");
      break;
    case kReqGetConfiguration:
      if (c->unconfigured && c->configuration != 0)
        hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, unconfig_core_appear_configured", "core_usb_command");
      ep0_buf(c)[0] = c->configuration;
      rc = post_command_reply(c, 1, s.wLength, seq);
      break;
    case kReqSetConfiguration:
      rc = chp9_handle_set_configuration(c, static_cast<uint8_t>(s.wValue));
      if (rc == 0) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, hsu_chp9_req_set_configuration_send_zlp", "core_usb_command");
        rc = status_stage(c, seq);
      }
      break;
    case kReqGetInterface: {
      iface_slot_t *slot = slot_by_number(c, core_active_config(c), static_cast<uint8_t>(s.wIndex));
      if (slot == nullptr || s.wLength != 1) {
        rc = HSU_EINVAL;
        break;
      }
      ep0_buf(c)[0] = slot->iface->alt_if_curr;
      slot->iface_request = 0;
      rc = post_command_reply(c, 1, s.wLength, seq);
      break;
    }
    case kReqSetInterface:
      rc = chp9_handle_set_interface(c, static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue));
      if (rc == 0) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, hsu_chp9_req_set_iface_send_zlp", "core_usb_command");
        rc = status_stage(c, seq);
      }
      break;
    case kReqSynchFrame:
      hsu_ulog_2(HSU_LOG_BUS, "%s, CORE_CH9, sync_frame_req_reached_core, 0x%02X", "core_usb_command", s.wIndex);
      break;
    case kReqSetSel:
      hsu_ulog_1(HSU_LOG_BUS, "%s, USB_REQ_SET_SEL, core_usb_cmd", "core_usb_command");
      rc = s.wLength == 6 ? get_command_data(c, 6, handle_set_sel, seq) : HSU_EINVAL;
      break;
    case kReqSetIsochDelay:
      hsu_ulog_1(HSU_LOG_BUS, "%s, USB_REQ_SET_ISOCH_DELAY, core_usb_cmd", "core_usb_command");
      c->isoch_delay = s.wValue;
      rc = status_stage(c, seq);
      break;
    default:
      hsu_ulog_1(HSU_LOG_BUS, "%s, hsu_chp9_req_unsupported_request_recieved", "core_usb_command");
      break;
  }
  if (c->callbacks.std_request_notify)
    c->callbacks.std_request_notify(s.bmRequestType, s.bRequest, s.wValue, s.wIndex);
  return rc;
}

void vendor_out_complete(request_t *r, bool reserved) {
  auto *c = static_cast<core_t *>(r->context);
  const uint8_t seq = REQUEST_SEQ(r);
  r->status = REQUEST_IDLE;
  const bool done = r->bytes_transferred == r->transfer_size;
  vendor_out_data_cb cb = reserved ? c->callbacks.reserved_out_data : c->callbacks.vendor_out_data;
  int rc = HSU_EFAIL;
  if (done && cb) rc = cb(static_cast<uint8_t *>(r->buffer), static_cast<uint16_t>(r->bytes_transferred));
  if (!done) hsu_ulog_1(HSU_LOG_ERR, "%s, CORE_CH9, failed_to_receive_data_stage_for_ep0", "ep0_vendor_out_data_complete_callback");
  release_long_request(c);
  if (rc == 0) {
    status_stage(c, seq);
  } else {
    core_stall_pipe(c, nullptr, 1);
  }
}
void ep0_vendor_out_data_complete_callback(request_t *r) { vendor_out_complete(r, false); }
void ep0_reserved_out_data_complete_callback(request_t *r) { vendor_out_complete(r, true); }

int offer_to_interfaces(core_t *c, const usb_ctrlrequest &s, int stop_unless) {
  config_t *cfg = core_active_config(c);
  int rc = HSU_ENOTSUP;
  for (uint8_t i = 0; cfg && i < cfg->iface_count; i++) {
    if (cfg->ifaces[i].handler == nullptr) continue;
    rc = cfg->ifaces[i].handler(cfg->ifaces[i].fd->ctx, &s);
    if ((stop_unless == HSU_ENOTSUP && rc != HSU_ENOTSUP) || (stop_unless == 0 && rc == 0)) break;
  }
  return rc;
}

int device_vendor_request(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  const bool reserved = type_of(s) == kTypeReserved;
  vendor_in_cb in = reserved ? c->callbacks.reserved_in : c->callbacks.vendor_in;
  vendor_out_setup_cb out_setup = reserved ? c->callbacks.reserved_out_setup : c->callbacks.vendor_out_setup;
  vendor_out_data_cb out_data = reserved ? c->callbacks.reserved_out_data : c->callbacks.vendor_out_data;
  if (dir_in(s) ? in == nullptr : (out_setup == nullptr || out_data == nullptr)) {
    hsu_ulog_1(HSU_LOG_ERR,
               reserved ? "%s, CORE_CH9, received_reserve_cmd_but_no_handler_reg"
                        : "%s, CORE_CH9, vender_specific_cmd_but_no_handler_reg",
               "chp9_handle_vendor_request");
    return HSU_ENOTSUP;
  }
  int rc = take_long_request(c, s.wLength);
  if (rc != 0) return rc;
  if (!dir_in(s)) {
    rc = out_setup(s.bRequest, s.wValue, s.wIndex, s.wLength);
    if (rc != 0) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE_CH9, failed_to_handle_device_recipient_OUT_vendor_specific_req",
                 "chp9_handle_vendor_request");
      release_long_request(c);
      return rc;
    }
    if (s.wLength == 0) return status_stage(c, seq);
    rc = get_command_data(c, s.wLength,
                          reserved ? ep0_reserved_out_data_complete_callback : ep0_vendor_out_data_complete_callback, seq);
    if (rc != 0) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, CORE_CH9, failed_to_read_data_stage, rc %u", "chp9_handle_vendor_request",
                 static_cast<uint32_t>(rc));
      release_long_request(c);
    }
    return rc;
  }
  uint16_t reply = 0;
  rc = in(s.bRequest, s.wValue, s.wIndex, ep0_buf(c), s.wLength, &reply);
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE_CH9, failed_to_handle_device_recipitent_IN_vendor_specific_req",
               "chp9_handle_vendor_request");
    release_long_request(c);
    return rc;
  }
  reply = std::min<uint16_t>(reply, s.wLength);
  if (s.wLength != 0 && reply == 0) c->ep0_req->flags |= REQUEST_EMPTY_REPLY;
  rc = post_command_reply(c, reply, s.wLength, seq);
  if (rc != 0) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE_CH9, failed_to_reply_device_recipient_vendor_specific_req, rc %u",
               "chp9_handle_vendor_request", static_cast<uint32_t>(rc));
    release_long_request(c);
  }
  return rc;
}

int chp9_handle_vendor_request(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, recip %u", "chp9_handle_vendor_request", recip_of(s));
  int rc = HSU_ENOTSUP;
  if (recip_of(s) == kRecipInterface && c->configuration != 0) {
    rc = offer_to_interfaces(c, s, HSU_ENOTSUP);
  } else if (recip_of(s) == kRecipDevice) {
    rc = device_vendor_request(c, s, seq);
  }
  if (rc != 0 && c->configuration != 0) rc = offer_to_interfaces(c, s, 0);
  return rc;
}

int chp9_handle_usb_command(core_t *c, const usb_ctrlrequest &s, uint8_t seq) {
  if (type_of(s) == kTypeStandard) {
    const int rc = core_usb_command(c, s, seq);
    if (rc != HSU_ENOTSUP) return rc;
  }
  config_t *cfg = core_active_config(c);
  iface_slot_t *target = nullptr;
  bool named = false;
  if (type_of(s) == kTypeVendor && recip_of(s) == kRecipDevice && c->os_desc_enable &&
      s.bRequest == c->os_desc_vendor_code) {
    named = true;
    target = slot_by_number(c, cfg, static_cast<uint8_t>(s.wValue));
  } else if (recip_of(s) == kRecipInterface) {
    if (cfg == nullptr) return HSU_EINVAL;
    named = true;
    target = slot_by_number(c, cfg, static_cast<uint8_t>(s.wIndex));
  } else if (recip_of(s) == kRecipEndpoint && (s.wIndex & 0x0F) != 0) {
    if (cfg == nullptr) return HSU_EINVAL;
    named = true;
    target = slot_by_pipe(cfg, static_cast<uint8_t>(s.wIndex & 0x8F));
  }
  (void)named;
  if (target != nullptr && target->handler != nullptr) return target->handler(target->fd->ctx, &s);
  if (type_of(s) == kTypeStandard || type_of(s) == kTypeClass) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE_CH9, req_referencing_non_existant_iface %u", "chp9_handle_usb_command",
               static_cast<uint8_t>(s.wIndex));
    return HSU_EINVAL;
  }
  hsu_ulog_1(HSU_LOG_BUS, "%s, cmd_to_chp9_handle_vendor_request", "chp9_handle_usb_command");
  return chp9_handle_vendor_request(c, s, seq);
}

void ep0_reply_complete_callback(request_t *r) {
  auto *c = static_cast<core_t *>(r->context);
  if (r->bytes_transferred != r->transfer_size)
    hsu_ulog_4(HSU_LOG_ERR, "%s, CORE, cmd_reply_incorrect %d [%d:%d]", "ep0_reply_complete_callback", r->status,
               r->bytes_transferred, r->transfer_size);
  r->status = REQUEST_IDLE;
  release_long_request(c);
  c->ep0_req->status = REQUEST_IDLE;
}

// The EP0 request must exist and be idle before a stage is posted on it.
int ep0_request_ready(const request_t *r, const char *fn, const char *busy_fmt) {
  if (r == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, core_req_struct_not_ready", fn);
    return HSU_EINVAL;
  }
  if (r->status != REQUEST_IDLE) {
    hsu_ulog_1(HSU_LOG_ERR, busy_fmt, fn);
    return HSU_EAGAIN;
  }
  return 0;
}

void tell_dev_app(core_t *c, uint8_t configured) {
  if (c->dev_app_hook != nullptr) c->dev_app_hook(c->dev_app_ctx, configured);
}

}  // namespace

extern "C" {

void usb_setup_decode(const uint8_t raw[8], usb_ctrlrequest *out) {
  out->bmRequestType = raw[0];
  out->bRequest = raw[1];
  out->wValue = static_cast<uint16_t>(raw[2] | raw[3] << 8);
  out->wIndex = static_cast<uint16_t>(raw[4] | raw[5] << 8);
  out->wLength = static_cast<uint16_t>(raw[6] | raw[7] << 8);
}

int core_handle_ep0(void *core, const uint8_t *setup, uint8_t speed) {
  auto *c = static_cast<core_t *>(core);
  const char *const fn = "core_handle_ep0";
  c->ep0_seq++;
  if (c->state != CORE_ENABLED) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, ep0_msg_at_wrong_core_state 0x%02X", fn, c->state);
    return HSU_EFAIL;
  }
  if (c->unconfigured > 1) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, ep0_msg_at_wrong_usb_device_state 0x%02X", fn, c->unconfigured);
    return HSU_EFAIL;
  }
  if (setup == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, bad_buffer(0x%08X) passed_to_handle_ep0", fn, 0);
    return HSU_EINVAL;
  }
  if (speed != c->speed) {
    c->speed = speed;
    hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_SPEED_CHANGE);
  }
  if (speed == SPEED_UNKNOWN) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, disc_skip_ep0_hndler", fn);
    return 0;
  }
  usb_ctrlrequest s;
  usb_setup_decode(setup, &s);
  if (c->ep0_override != nullptr) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, ep0_handler_not_empty", fn);
    return c->ep0_override(c, &s);
  }
  return chp9_handle_usb_command(c, s, c->ep0_seq);
}

int post_command_reply(core_t *c, uint32_t size, uint16_t wLength, uint8_t seq) {
  request_t *r = c->ep0_req;
  const int ready = ep0_request_ready(r, "post_command_reply", "%s, CORE, attempt_use_busy_req");
  if (ready != 0) return ready;
  if (seq != c->ep0_seq) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, attempt_answer_expired_ep0_req", "post_command_reply");
    return 0;
  }
  if (wLength > size) {
    r->flags |= REQUEST_SHORT;
  } else {
    r->flags &= ~REQUEST_SHORT;
  }
  r->flags = (r->flags & ~0xFF00u) | (static_cast<uint32_t>(seq) << 8);
  r->complete = ep0_reply_complete_callback;
  r->context = c;
  r->transfer_size = std::min<uint32_t>(size, wLength);
  if (wLength != 0) return core_send_data(c, nullptr, r);
  return core_read_data(c, nullptr, r);
}

int get_command_data(core_t *c, uint32_t size, request_complete_cb cb, uint8_t seq) {
  request_t *r = c->ep0_req;
  const int ready = ep0_request_ready(r, "get_command_data", "%s, CORE, attempt_to_use_a_busy_req");
  if (ready != 0) return ready;
  // The host chooses wLength: a stage the buffer cannot take is refused
  // (the control endpoint stalls) rather than stopping the system.
  if (size > r->buffer_size) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, data_stage_larger_than_buffer, %u byte", "get_command_data", size);
    return HSU_EINVAL;
  }
  r->flags &= ~(REQUEST_SHORT | 0xFF00u);
  r->flags |= static_cast<uint32_t>(seq) << 8;
  r->context = c;
  r->complete = cb;
  r->transfer_size = size;
  return core_read_data(c, nullptr, r);
}

void *core_ep0_buffer(core_t *c) { return c->ep0_req ? c->ep0_req->buffer : nullptr; }
uint8_t core_ep0_seq(core_t *c) { return c->ep0_seq; }

uint8_t core_string_alloc(core_t *c, const char *string, uint8_t kind) {
  if (string == nullptr || string[0] == '\0') return 0;
  const uint8_t pref = preferred_index(kind);
  if (pref >= 1 && pref <= 31 && c->strings[pref - 1] == nullptr) {
    c->strings[pref - 1] = string;
    return pref;
  }
  for (uint8_t idx = 1; idx <= kStringSlots; idx++) {
    if (c->strings[idx - 1] == nullptr && !is_preferred_of_any(idx)) {
      c->strings[idx - 1] = string;
      return idx;
    }
  }
  return 0;
}

// The text behind a string index: a set outside 1..kStringSlots is
// ignored, a get there reads null.
void core_string_set(core_t *c, uint8_t index, const char *string) {
  if (index >= 1 && index <= kStringSlots) c->strings[index - 1] = string;
}

const char *core_string_get(core_t *c, uint8_t index) {
  return index >= 1 && index <= kStringSlots ? c->strings[index - 1] : nullptr;
}

int chp9_handle_set_configuration(core_t *c, uint8_t v) {
  if (v == c->configuration) {
    hsu_ulog_2(HSU_LOG_BUS, "%s, req_filtered_redundant_set_configuration, config_idx %u",
               "chp9_handle_set_configuration", v);
    return 0;
  }
  // The value is checked before the controller driver is told: a value the
  // device does not have must not move the controller to configured.
  if (v > c->config_count) return HSU_EINVAL;
  if (c->ops->set_config_state) {
    const int rc = c->ops->set_config_state(c->dcd, v);
    if (rc != 0) return rc;
  }
  const bool was_active = c->configuration != 0;
  if (config_t *old = core_active_config(c)) {
    c->unconfigured = 1;
    c->u1_enable = c->u2_enable = c->ltm_enable = 0;
    disable_config(c, old);
  }
  if (v == 0) {
    if (was_active) {
      c->configuration = 0;
      c->u1_enable = c->u2_enable = c->ltm_enable = 0;
      hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_UNCONFIGURED);
      tell_dev_app(c, 0);
    }
    return 0;
  }
  config_t &cfg = c->configs[v - 1];
  int rc = 0;
  for (uint8_t i = 0; i < cfg.iface_count; i++) {
    cfg.ifaces[i].alt = cfg.ifaces[i].iface->alt_ifs;
    cfg.ifaces[i].iface->alt_if_curr = 0;
  }
  for (uint8_t i = 0; rc == 0 && i < cfg.iface_count; i++) rc = enable_pipes(c, cfg.ifaces[i].alt);
  if (rc == 0) {
    c->configuration = v;
    for (fd_t *fd = cfg.fd_list; rc == 0 && fd != nullptr; fd = fd->next) {
      fd->desc->current_speed = c->speed;
      rc = fd->ops->enable ? fd->ops->enable(fd->ctx) : 0;
      if (rc == 0) fd->inactive = 0;
    }
  }
  if (rc != 0) {
    disable_config(c, &cfg);
    c->configuration = 0;
    return rc;
  }
  c->unconfigured = 0;
  hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_CONFIGURED);
  tell_dev_app(c, 1);
  return 0;
}

}  // extern "C"

void core_assign_device_strings(core_t *c) {
  const device_info_t *di = c->dev_info;
  if (di == nullptr) return;
  if (c->i_product != 0) {
    core_string_set(c, c->i_product, di->product_name);
    return;
  }
  c->i_product = core_string_alloc(c, di->product_name, 0);
  if (c->i_manufacturer == 0) {
    c->i_manufacturer = core_string_alloc(c, di->product_manufacturer, 1);
  } else {
    core_string_set(c, c->i_manufacturer, di->product_manufacturer);
  }
  if (di->product_serial != nullptr && di->product_serial[0] != '\0') {
    if (c->i_serial == 0) c->i_serial = core_string_alloc(c, di->product_serial, 2);
  } else if (c->i_serial != 0) {
    core_string_free(c, c->i_serial);
    c->i_serial = 0;
  }
}
