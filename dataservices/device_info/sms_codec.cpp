// Short-message PDUs (TS 23.040): SMS-SUBMIT built field by field with a
// bound check at every write, SMS-DELIVER and SMS-STATUS-REPORT read with
// a bound check at every read.
#include "sms_codec.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint8_t kDefaultFo = 0x11;  // SMS-SUBMIT, relative validity period
constexpr uint32_t kMaxDigits = 20;

struct Out {
  uint8_t *p;
  uint32_t cap, n = 0;
  bool ok = true;
  void put(uint8_t b) {
    if (n < cap) p[n++] = b;
    else ok = false;
  }
};

struct In {
  const uint8_t *p;
  uint32_t len, n = 0;
  bool ok = true;
  uint8_t get() {
    if (n < len) return p[n++];
    ok = false;
    return 0;
  }
};

bool digits_ok(const char *d, uint32_t count) {
  if (!d || count > kMaxDigits) return false;
  for (uint32_t i = 0; i < count; i++)
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

// Digits as semi-octets, low nibble first, 0xF filling the last octet.
void semi_octets(Out &o, const char *d, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 2) {
    const uint8_t lo = (uint8_t)(d[i] - '0');
    const uint8_t hi = i + 1 < count ? (uint8_t)(d[i + 1] - '0') : 0xF;
    o.put((uint8_t)(lo | hi << 4));
  }
}

// Semi-octets back to digit text; a filler nibble ends it.
void read_digits(In &in, uint32_t octets, char *text, uint32_t cap) {
  uint32_t t = 0;
  for (uint32_t i = 0; i < octets; i++) {
    const uint8_t b = in.get();
    for (uint8_t nib : {(uint8_t)(b & 0xF), (uint8_t)(b >> 4)})
      if (nib <= 9 && t + 1 < cap) text[t++] = (char)('0' + nib);
  }
  text[t] = 0;
}

uint8_t bcd_swapped(uint8_t b) { return (uint8_t)((b & 0xF) * 10 + (b >> 4)); }

// A time stamp of seven semi-octet pairs; the time zone's sign is bit 3.
void read_time(In &in, devinfo_sms_decoded *o) {
  o->year = (uint16_t)(2000 + bcd_swapped(in.get()));
  o->month = bcd_swapped(in.get());
  o->day = bcd_swapped(in.get());
  o->hour = bcd_swapped(in.get());
  o->minute = bcd_swapped(in.get());
  o->second = bcd_swapped(in.get());
  const uint8_t tz = in.get();
  const int quarters = (tz & 0x7) * 10 + (tz >> 4);
  o->tz_ms = (int64_t)(tz & 0x8 ? -quarters : quarters) * 900000;
  o->ts_valid = 1;
}

enum Alphabet { k7Bit, k8Bit, kUcs2 };
Alphabet alphabet(uint8_t dcs) {
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xF0) == 0xF0) {
    const uint8_t a = (dcs & 0xF0) == 0xF0 ? (dcs & 0x04) >> 1 : (dcs & 0x0C) >> 2;
    return a == 1 ? k8Bit : a == 2 ? kUcs2 : k7Bit;
  }
  return k8Bit;
}

}  // namespace

extern "C" {

int sms_encode_submit(const devinfo_sms_message *m, uint8_t *out, uint32_t cap) {
  if (!m || !out || !digits_ok(m->dest, m->dest_len)) return -1;
  Out o{out, cap < SMS_PDU_MAX ? cap : SMS_PDU_MAX};
  if (m->smsc_valid) {
    if (!digits_ok(m->smsc, m->smsc_len)) return -1;
    o.put((uint8_t)((m->smsc_len + 1) / 2 + 1));
    o.put(m->smsc_type);
    semi_octets(o, m->smsc, m->smsc_len);
  } else {
    o.put(0);
  }
  const uint8_t fo = m->fo_valid ? m->fo : kDefaultFo;
  o.put(fo);
  o.put(m->mr_valid ? m->mr : 0);
  o.put(m->dest_len);
  o.put(m->dest_type);
  semi_octets(o, m->dest, m->dest_len);
  o.put(m->pid_valid ? m->pid : 0);
  const uint8_t dcs = m->dcs_valid ? m->dcs : 0;
  o.put(dcs);
  // The validity period follows the format bits 3-4 of the first octet:
  // relative one octet (0xFF when none is given), enhanced or absolute
  // seven (zeros when none is given).
  const uint8_t vpf = (uint8_t)((fo >> 3) & 0x3);
  if (vpf == 2) {
    o.put(m->vp_valid && m->vp_len ? m->vp[0] : 0xFF);
  } else if (vpf != 0) {
    for (uint32_t i = 0; i < 7; i++) o.put(m->vp_valid && i < m->vp_len && i < 7 ? m->vp[i] : 0);
  }
  const Alphabet a = alphabet(dcs);
  const uint32_t max = a == k7Bit ? 160 : 140;
  if (m->ud_len > max || (m->ud_len && !m->ud)) return -1;
  o.put(m->ud_len);
  if (a == k7Bit) {
    uint32_t acc = 0, bits = 0;
    for (uint32_t i = 0; i < m->ud_len; i++) {
      acc |= (uint32_t)(m->ud[i] & 0x7F) << bits;
      bits += 7;
      while (bits >= 8) {
        o.put((uint8_t)acc);
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits) o.put((uint8_t)acc);
  } else {
    for (uint32_t i = 0; i < m->ud_len; i++) o.put(m->ud[i]);
  }
  return o.ok ? (int)o.n : -1;
}

}  // extern "C"

namespace {

// User data by alphabet, after its length octet: at most 160 septets or
// 140 bytes, all of them present.
bool read_user_data(In &in, devinfo_sms_decoded *out) {
  const uint8_t udl = in.get();
  if (!in.ok) return false;
  const Alphabet a = alphabet(out->dcs);
  if (udl > (a == k7Bit ? 160 : 140)) return false;
  if (a == k7Bit) {
    const uint32_t octets = (udl * 7u + 7) / 8;
    if (in.len - in.n < octets) return false;
    sms_ud_unpack_7bit(in.p + in.n, octets, out->ud, udl);
    in.n += octets;
  } else {
    if (in.len - in.n < udl) return false;
    (a == kUcs2 ? sms_ud_copy_ucs2 : sms_ud_copy_8bit)(in.p + in.n, 0, out->ud, udl);
    in.n += udl;
  }
  out->ud_len = udl;
  return in.ok;
}

bool read_address(In &in, devinfo_sms_decoded *out) {
  const uint8_t digits = in.get();
  if (digits > kMaxDigits) return false;
  out->addr_type = in.get();
  read_digits(in, (digits + 1u) / 2, out->addr, sizeof out->addr);
  return in.ok;
}

// Any of the three types; an SMS-SUBMIT's reference and validity period
// go to ext when it is given, else the type is refused.
int decode(const uint8_t *pdu, uint32_t len, int with_smsc, devinfo_sms_decoded *out, devinfo_sms_read_out *ext) {
  if (!pdu || !out) return -1;
  std::memset(out, 0, sizeof *out);
  In in{pdu, len};
  if (with_smsc) {
    const uint8_t n = in.get();
    if (n > 11) return -1;
    if (n) {
      out->smsc_type = in.get();
      read_digits(in, n - 1u, out->smsc, sizeof out->smsc);
    }
  }
  out->first_octet = in.get();
  const uint8_t mti = out->first_octet & 0x3;
  if (mti == 2) {  // SMS-STATUS-REPORT
    out->mr = in.get();
    if (!read_address(in, out)) return -1;
    read_time(in, out);
    devinfo_sms_decoded discharge{};
    read_time(in, &discharge);
    out->dt_valid = 1;
    out->dt_year = discharge.year;
    out->dt_month = discharge.month;
    out->dt_day = discharge.day;
    out->dt_hour = discharge.hour;
    out->dt_minute = discharge.minute;
    out->dt_second = discharge.second;
    out->dt_tz_ms = discharge.tz_ms;
    out->status = in.get();
    return in.ok ? 0 : -1;
  }
  if (mti == 1 && ext) {  // SMS-SUBMIT, as stored
    out->mr = in.get();
    ext->mr_valid = 1;
    ext->mr = out->mr;
    if (!read_address(in, out)) return -1;
    out->pid = in.get();
    out->dcs = in.get();
    const uint8_t vpf = (uint8_t)((out->first_octet >> 3) & 0x3);
    ext->vp_len = vpf == 2 ? 1 : vpf ? 7 : 0;
    ext->vp_valid = ext->vp_len != 0;
    for (uint32_t i = 0; i < ext->vp_len; i++) ext->vp[i] = in.get();
    return read_user_data(in, out) ? 0 : -1;
  }
  if (mti != 0) return -1;
  if (!read_address(in, out)) return -1;
  out->pid = in.get();
  out->dcs = in.get();
  read_time(in, out);
  return read_user_data(in, out) ? 0 : -1;
}

}  // namespace

extern "C" {

uint32_t sms_ud_unpack_7bit(const uint8_t *packed, uint32_t packed_len, uint8_t *out, uint32_t max_septets) {
  if (!packed || !out) return 0;
  uint32_t n = 0;
  for (; n < max_septets; n++) {
    const uint32_t bit = n * 7u, at = bit / 8, shift = bit % 8;
    if (at >= packed_len || (shift > 1 && at + 1 >= packed_len)) break;  // only whole septets
    uint32_t v = packed[at] >> shift;
    if (shift > 1) v |= (uint32_t)packed[at + 1] << (8 - shift);
    out[n] = (uint8_t)(v & 0x7F);
  }
  return n;
}

int32_t sms_ud_copy_8bit(const uint8_t *in, uint32_t, uint8_t *out, int32_t n) {
  if (n < 1 || !in || !out) return 0;
  std::memcpy(out, in, (size_t)n);
  return n;
}

int32_t sms_ud_copy_ucs2(const uint8_t *in, uint32_t unused, uint8_t *out, int32_t n) {
  return sms_ud_copy_8bit(in, unused, out, n);
}

int sms_decode(const uint8_t *pdu, uint32_t len, int with_smsc, devinfo_sms_decoded *out) {
  return decode(pdu, len, with_smsc, out, nullptr);
}

int sms_decode_stored(const uint8_t *pdu, uint32_t len, devinfo_sms_read_out *out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  return decode(pdu, len, 1, &out->msg, out);
}

}  // extern "C"
