// The use checks of an operation: the user binding and authorisation token
// of a key that needs an authenticated user, the rate and count limits per
// start of the application, and the validity dates.
//
// No request carries a token, so the token record of every operation stays
// zero and its MAC never verifies: a key created here (no authentication
// required) passes at once, a presented key that needs authentication is
// refused (-26). The token's MAC key is drawn once per start and kept.
#include "morvane_internal.h"

namespace {

constexpr int32_t kAuthFailed = -26;
constexpr int32_t kNotYetValid = -24, kExpired = -25, kTooFast = -54;
constexpr uint32_t kTokenMacAt = 37, kTokenMacBytes = 32;
// Token offsets: the 8-byte ids end at 25, the type takes 25 to 28 and the timestamp 29 to 36. The
// MAC follows at 37 and covers all bytes before it, giving 69 bytes in total.
constexpr uint32_t kChallengeAt = 1, kUserIdAt = 9, kAuthenticatorIdAt = 17, kAuthTypeAt = 25, kTimestampAt = 29;

uint64_t rd64(const uint8_t *p) { return km_rd64(p); }
uint32_t rd_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t rd_be64(const uint8_t *p) { return (uint64_t)rd_be32(p) << 32 | rd_be32(p + 4); }

// Usage limits of the key (minimum interval, uses per start), recorded per
// key id; the use is counted before the limits are checked.
int32_t verifyVelocity(km_operation *op, uint64_t now) {
  const KmTeeParams &p = op->keyblob.p;
  const uint64_t key_id = op->keyblob.key_id;
  if (KmUsage *u = km_find_usage(key_id)) {
    // With a limit of 3, the record is created with 1 by the first use, the next two raise it to 2
    // and 3, and the fourth makes it 4 and is refused. A refused attempt keeps its count.
    u->num_uses++;
    if (p.min_seconds_between_ops.present) {
      // Uptime is compared in milliseconds, and the 64-bit cast keeps the product from
      // overflowing. With a minimum of 5 and a last use at 10000, 14999 is refused and 15000
      // passes. The first test keeps the unsigned subtraction from wrapping.
      if (now < u->time_last_op || now - u->time_last_op < (uint64_t)p.min_seconds_between_ops.v * 1000) {
        KM_LOG("Time between operations failed");
        KM_LOG("Current uptime:%u", (unsigned)now);
        KM_LOG("checks->time_last_op:%u", (unsigned)u->time_last_op);
        KM_LOG("operation->keyblob.teeParams.minSecondsBetweenOps:%u", (unsigned)p.min_seconds_between_ops.v);
        return kTooFast;
      }
      KM_LOG("Current uptime:%u", (unsigned)now);
      KM_LOG("checks->time_last_op:%u", (unsigned)u->time_last_op);
      KM_LOG("operation->keyblob.teeParams.minSecondsBetweenOps:%u", (unsigned)p.min_seconds_between_ops.v);
    }
    if (p.max_uses_per_boot.present && u->num_uses > p.max_uses_per_boot.v) {
      KM_LOG("Uses per boot check failed");
      KM_LOG("checks->num_uses:%u", (unsigned)u->num_uses);
      KM_LOG("operation->keyblob.teeParams.maxUsesPerBoot:%u", (unsigned)p.max_uses_per_boot.v);
      return KM_E_KEY_MAX_OPS_EXCEEDED;
    }
    // Reached only by an accepted use, so refused attempts do not push the interval further out.
    u->time_last_op = now;
    return 0;
  }
  // From here on the key id has no record yet: this is its first use, which creates one.
  km_purge_usage(now);
  auto *u = static_cast<KmUsage *>(km_zalloc(sizeof(KmUsage)));
  if (!u) {
    km_log_fail("verifyVelocity", __LINE__, KM_E_MEMORY);
    return KM_E_MEMORY;
  }
  u->key_id = key_id;
  if (p.max_uses_per_boot.present) u->num_uses = 1;
  if (p.min_seconds_between_ops.present) u->time_last_op = now;
  // On success the table keeps the record; on failure it is still ours and is freed here, and the
  // operation is refused because its use could not be recorded.
  if (!km_add_handle_velocity(key_id, u)) {
    km_wipe_free(u, sizeof *u);
    km_log_fail("verifyVelocity", __LINE__, KM_E_TOO_MANY_OPERATIONS);
    return KM_E_TOO_MANY_OPERATIONS;
  }
  return 0;
}

int32_t check_dates(const km_operation *op) {
  const KmTeeParams &p = op->keyblob.p;
  // Keys without dates return before km_current_date is called, since the first call of that
  // function fixes the start of its clock.
  if (!p.active_date.present && !p.origination_expire.present && !p.usage_expire.present) return 0;
  const uint64_t date = km_current_date();
  const uint32_t purpose = op->alg.purpose.v;
  // The comparisons are strict: a date equal to the active date is already valid, and one equal to
  // an expiry date is not yet expired.
  if (p.active_date.present && date < p.active_date.v) {
    KM_LOG("Current date/ time less than active date");
    KM_LOG("curr_time_date: %llu", (unsigned long long)date);
    KM_LOG("genkey_key_header->header.active_date: %llu", (unsigned long long)p.active_date.v);
    return kNotYetValid;
  }
  // The origination date ends the making of new data (encrypt, sign) and the usage date below ends
  // the use of existing data (decrypt, verify), so a key past the first may still decrypt or
  // verify.
  if (p.origination_expire.present && p.origination_expire.v < date &&
      (purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_SIGN)) {
    KM_LOG("Key creation date expired");
    KM_LOG("curr_time_date: %llu", (unsigned long long)date);
    KM_LOG("genkey_key_header->header.origination_expire: %llu", (unsigned long long)p.origination_expire.v);
    return kExpired;
  }
  if (p.usage_expire.present && p.usage_expire.v < date &&
      (purpose == KM_PURPOSE_DECRYPT || purpose == KM_PURPOSE_VERIFY)) {
    KM_LOG("Key creation date expired");
    KM_LOG("curr_time_date: %llu", (unsigned long long)date);
    KM_LOG("genkey_key_header->header.usage_expire: %llu", (unsigned long long)p.usage_expire.v);
    return kExpired;
  }
  return 0;
}

}  // namespace

// kind is 0 at begin, 1 at update and 2 at finish. At begin only keys with a timeout are checked;
// the others are let through and must present a token bound to the operation's handle at update or
// finish.
int32_t validateAuthToken(uint32_t kind, km_operation *op) {
  const KmTeeParams &p = op->keyblob.p;
  if (p.no_auth_required) return 0;
  if (!p.user_auth_type.present || p.n_sids == 0) return kAuthFailed;
  bool per_use;
  if (kind == 1 || kind == 2) {
    // Set by an earlier successful check of the same operation, so one valid token serves for all
    // its later steps.
    if (op->authenticated) return 0;
    per_use = true;
  } else {
    if (!p.auth_timeout.present || p.auth_timeout.v == 0) return 0;
    per_use = false;
  }
  const uint64_t now = vesk_get_uptime();
  uint8_t *t = op->auth_token;
  uint8_t key[32], mac[32];
  const bool keyed = getDerivedKey(KM_KEY_AUTH_TOKEN_MAC, key, sizeof key) == 0;
  // The short circuits matter: mac is compared only after it has been computed. The comparison is
  // constant-time, and both secrets are wiped on either outcome.
  const bool ok = keyed && km_hmac_sha256(key, sizeof key, t, kTokenMacAt, mac) == 0 &&
                  vesk_memcmp_ct(mac, t + kTokenMacAt, kTokenMacBytes) == 0;
  km_wipe(key, sizeof key);
  km_wipe(mac, sizeof mac);
  if (!ok) {
    km_log_fail("validateAuthToken", __LINE__, kAuthFailed);
    return kAuthFailed;
  }
  // The authenticator type and the timestamp arrive big-endian: into the
  // processor's order, in place.
  const uint32_t auth_type = rd_be32(t + kAuthTypeAt);
  const uint64_t timestamp = rd_be64(t + kTimestampAt);
  // These bytes lie under the MAC, so rewriting them must come after its check; the stored token
  // no longer matches its MAC afterwards.
  km_wr32(t + kAuthTypeAt, auth_type);
  km_wr64(t + kTimestampAt, timestamp);
  if (per_use) {
    // The challenge must be this operation's handle, which ties the token to a single operation.
    if (rd64(t + kChallengeAt) != op->handle) {
      KM_LOG("Challenge did not match for Per-Use authentication");
      return kAuthFailed;
    }
  } else if (now < timestamp || now - timestamp > p.auth_timeout.v) {
    KM_LOG("Auth token verification failed");
    KM_LOG("Current uptime: %llu", (unsigned long long)now);
    KM_LOG("auth_token->timestamp: %llu", (unsigned long long)timestamp);
    KM_LOG("genkey_key_header->header.auth_timeout: %u", (unsigned)p.auth_timeout.v);
    return kAuthFailed;
  }
  const uint64_t user = rd64(t + kUserIdAt), authenticator = rd64(t + kAuthenticatorIdAt);
  // Either id may match one of the key's secure ids, and the types must share a bit: type 2
  // against a key allowing 3 gives 2 and passes, type 1 against 2 gives 0 and does not.
  for (uint32_t i = p.n_sids; i-- > 0;)
    if ((p.sids[i] == user || p.sids[i] == authenticator) && (auth_type & p.user_auth_type.v)) op->authenticated = 1;
  if (op->authenticated) return 0;
  KM_LOG("auth_token->user_id: %llu", (unsigned long long)user);
  KM_LOG("auth_token->authenticator_id: %llu", (unsigned long long)authenticator);
  KM_LOG("auth_token->authenticator_type: %u", (unsigned)auth_type);
  KM_LOG("operation->keyblob.teeParams.userAuthType: %u", (unsigned)p.user_auth_type.v);
  KM_LOG("auth_token->authenticator_type: %u", (unsigned)auth_type);
  return kAuthFailed;
}

// The checks run in order and stop at the first failure. The use is counted before the dates are
// checked, so a use refused for its date is still counted. Public-key operations skip everything.
int32_t user_auth_begin(km_operation *op, uint8_t is_public) {
  if (is_public) return 0;
  const KmTeeParams &p = op->keyblob.p;
  int32_t r = 0;
  if (p.user_id.present && !p.all_users && (!op->begin_user_id.present || op->begin_user_id.v != p.user_id.v))
    r = kAuthFailed;
  if (!r) r = validateAuthToken(0, op);
  // Only keys with a limit get a usage record, so the others take no room in the table.
  if (!r && (p.min_seconds_between_ops.present || p.max_uses_per_boot.present))
    r = verifyVelocity(op, vesk_get_uptime());
  if (!r) r = check_dates(op);
  if (r) km_log_fail("user_auth_begin", __LINE__, r);
  return r;
}

int32_t user_auth_update(km_operation *op, uint8_t is_public) {
  if (is_public) return 0;
  // Per-use keys have their first token check here, or at finish when no update came before; an
  // operation already authenticated passes at once.
  const int32_t r = validateAuthToken(1, op);
  if (r) km_log_fail("user_auth_update", __LINE__, r);
  return r;
}

int32_t user_auth_finish(km_operation *op, uint8_t is_public) {
  if (is_public) return 0;
  const int32_t r = validateAuthToken(2, op);
  if (r) km_log_fail("user_auth_finish", __LINE__, r);
  return r;
}
