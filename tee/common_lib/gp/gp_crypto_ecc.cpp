/*
 * GP elliptic-curve operations: ECDSA signing and verification of a digest
 * (the signature calls pass RSA and DSA operations on to gp_crypto_rsa.cpp
 * and gp_crypto_ffc.cpp) and
 * ECDH derivation, on the software ECC engine and the curve table
 * (NIST P-192 to P-521 of FIPS 186-4, the Brainpool curves of RFC 5639;
 * parameters as hexadecimal text, cofactor 1).
 *
 * Setting a key copies the curve and the key's values into the
 * operation's own key record with the curve's domain context; points
 * from outside are refused by the engine unless they lie on the curve.
 */
#include <string.h>

#include "gp_crypto_internal.h"

namespace {

// One row of the domain table. setAsymmetricKey and eccGenerate hand the six strings to the
// engine's init in the order they are declared here, so fields and initialisers must keep the same
// order.
struct Curve {
  // The id is matched against value a of TEE_ATTR_ECC_CURVE. The bit count is rounded up to whole
  // bytes and fixes the width of each coordinate, private value and signature half.
  uint32_t id, bits;
  // Hexadecimal text without a 0x prefix and with leading zeros dropped, so a string may be
  // shorter than the field: gy of P-192 has 47 digits instead of 48. Sizes must therefore come
  // from bits and not from the length of a string.
  const char *p, *a, *b, *gx, *gy, *n;
};
// Ids must be unique, because curve_of stops at the first match. The widest entry, 521 bits or 66
// bytes, also sets the size of the secret buffer in TEE_DeriveKey, so a wider curve added here
// needs a larger buffer there.
const Curve kCurves[] = {
    {0x00000001u, 192,  // NIST P-192
     "fffffffffffffffffffffffffffffffeffffffffffffffff",
     "fffffffffffffffffffffffffffffffefffffffffffffffc",
     "64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1",
     "188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012",
     "7192b95ffc8da78631011ed6b24cdd573f977a11e794811",
     "ffffffffffffffffffffffff99def836146bc9b1b4d22831"},
    {0x00000002u, 224,  // NIST P-224
     "ffffffffffffffffffffffffffffffff000000000000000000000001",
     "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
     "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
     "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
     "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
     "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d"},
    {0x00000003u, 256,  // NIST P-256
     "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    {0x00000004u, 384,  // NIST P-384
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
     "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"},
    {0x00000005u, 521,  // NIST P-521
     "1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc",
     "51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
     "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
     "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650",
     "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409"},
    {0x80000000u, 160,  // brainpoolP160r1
     "e95e4a5f737059dc60dfc7ad95b3d8139515620f",
     "340e7be2a280eb74e2be61bada745d97e8f7c300",
     "1e589a8595423412134faa2dbdec95c8d8675e58",
     "bed5af16ea3f6a4f62938c4631eb5af7bdbcdbc3",
     "1667cb477a1a8ec338f94741669c976316da6321",
     "e95e4a5f737059dc60df5991d45029409e60fc09"},
    {0x80000001u, 160,  // brainpoolP160t1
     "e95e4a5f737059dc60dfc7ad95b3d8139515620f",
     "e95e4a5f737059dc60dfc7ad95b3d8139515620c",
     "7a556b6dae535b7b51ed2c4d7daa7a0b5c55f380",
     "b199b13b9b34efc1397e64baeb05acc265ff2378",
     "add6718b7c7c1961f0991b842443772152c9e0ad",
     "e95e4a5f737059dc60df5991d45029409e60fc09"},
    {0x80000002u, 192,  // brainpoolP192r1
     "c302f41d932a36cda7a3463093d18db78fce476de1a86297",
     "6a91174076b1e0e19c39c031fe8685c1cae040e5c69a28ef",
     "469a28ef7c28cca3dc721d044f4496bcca7ef4146fbf25c9",
     "c0a0647eaab6a48753b033c56cb0f0900a2f5c4853375fd6",
     "14b690866abd5bb88b5f4828c1490002e6773fa2fa299b8f",
     "c302f41d932a36cda7a3462f9e9e916b5be8f1029ac4acc1"},
    {0x80000003u, 192,  // brainpoolP192t1
     "c302f41d932a36cda7a3463093d18db78fce476de1a86297",
     "c302f41d932a36cda7a3463093d18db78fce476de1a86294",
     "13d56ffaec78681e68f9deb43b35bec2fb68542e27897b79",
     "3ae9e58c82f63c30282e1fe7bbf43fa72c446af6f4618129",
     "97e2c5667c2223a902ab5ca449d0084b7e5b3de7ccc01c9",
     "c302f41d932a36cda7a3462f9e9e916b5be8f1029ac4acc1"},
    {0x80000004u, 224,  // brainpoolP224r1
     "d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff",
     "68a5e62ca9ce6c1c299803a6c1530b514e182ad8b0042a59cad29f43",
     "2580f63ccfe44138870713b1a92369e33e2135d266dbb372386c400b",
     "d9029ad2c7e5cf4340823b2a87dc68c9e4ce3174c1e6efdee12c07d",
     "58aa56f772c0726f24c6b89e4ecdac24354b9e99caa3f6d3761402cd",
     "d7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f"},
    {0x80000005u, 224,  // brainpoolP224t1
     "d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff",
     "d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0fc",
     "4b337d934104cd7bef271bf60ced1ed20da14c08b3bb64f18a60888d",
     "6ab1e344ce25ff3896424e7ffe14762ecb49f8928ac0c76029b4d580",
     "374e9f5143e568cd23f3f4d7c0d4b1e41c8cc0d1c6abd5f1a46db4c",
     "d7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f"},
    {0x80000006u, 256,  // brainpoolP256r1
     "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
     "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
     "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
     "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
     "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
     "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7"},
    {0x80000007u, 256,  // brainpoolP256t1
     "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
     "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5374",
     "662c61c430d84ea4fe66a7733d0b76b7bf93ebc4af2f49256ae58101fee92b04",
     "a3e8eb3cc1cfe7b7732213b23a656149afa142c47aafbc2b79a191562e1305f4",
     "2d996c823439c56d7f7b22e14644417e69bcb6de39d027001dabe8f35b25c9be",
     "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7"},
    {0x80000008u, 320,  // brainpoolP320r1
     "d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27",
     "3ee30b568fbab0f883ccebd46d3f3bb8a2a73513f5eb79da66190eb085ffa9f492f375a97d860eb4",
     "520883949dfdbc42d3ad198640688a6fe13f41349554b49acc31dccd884539816f5eb4ac8fb1f1a6",
     "43bd7e9afb53d8b85289bcc48ee5bfe6f20137d10a087eb6e7871e2a10a599c710af8d0d39e20611",
     "14fdd05545ec1cc8ab4093247f77275e0743ffed117182eaa9c77877aaac6ac7d35245d1692e8ee1",
     "d35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311"},
    {0x80000009u, 320,  // brainpoolP320t1
     "d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27",
     "d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e24",
     "a7f561e038eb1ed560b3d147db782013064c19f27ed27c6780aaf77fb8a547ceb5b4fef422340353",
     "925be9fb01afc6fb4d3e7d4990010f813408ab106c4f09cb7ee07868cc136fff3357f624a21bed52",
     "63ba3a7a27483ebf6671dbef7abb30ebee084e58a0b077ad42a5a0989d1ee71b1b9bc0455fb0d2c3",
     "d35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311"},
    {0x8000000Au, 384,  // brainpoolP384r1
     "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53",
     "7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f8aa5814a503ad4eb04a8c7dd22ce2826",
     "4a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57cb4390295dbc9943ab78696fa504c11",
     "1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8e826e03436d646aaef87b2e247d4af1e",
     "8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff99129280e4646217791811142820341263c5315",
     "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565"},
    {0x8000000Bu, 384,  // brainpoolP384t1
     "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53",
     "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec50",
     "7f519eada7bda81bd826dba647910f8c4b9346ed8ccdc64e4b1abd11756dce1d2074aa263b88805ced70355a33b471ee",
     "18de98b02db9a306f2afcd7235f72a819b80ab12ebd653172476fecd462aabffc4ff191b946a5f54d8d0aa2f418808cc",
     "25ab056962d30651a114afd2755ad336747f93475b7a1fca3b88f2b6a208ccfe469408584dc2b2912675bf5b9e582928",
     "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565"},
    {0x8000000Cu, 512,  // brainpoolP512r1
     "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f3",
     "7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94ca",
     "3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94cadc083e67984050b75ebae5dd2809bd638016f723",
     "81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098eff3b1f78e2d0d48d50d1687b93b97d5f7c6d5047406a5e688b352209bcb9f822",
     "7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111b2dcde494a5f485e5bca4bd88a2763aed1ca2b2fa8f0540678cd1e0f3ad80892",
     "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069"},
    {0x8000000Du, 512,  // brainpoolP512t1
     "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f3",
     "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f0",
     "7cbbbcf9441cfab76e1890e46884eae321f70c0bcb4981527897504bec3e36a62bcdfa2304976540f6450085f2dae145c22553b465763689180ea2571867423e",
     "640ece5c12788717b9c1ba06cbc2a6feba85842458c56dde9db1758d39c0313d82ba51735cdb3ea499aa77a7d6943a64f7a3f25fe26f06b51baa2696fa9035da",
     "5b534bd595f5af0fa2c892376c84ace1bb4e3019b71634c01131159cae03cee9d9932184beef216bd71df2dadf86a627306ecff96dbb8bace198b61e00f8b332",
     "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069"},
};

// Looks a curve up by linear search. The pointer refers to the static table, so it stays valid and
// is not to be freed.
const Curve *curve_of(uint32_t id) {
  for (const Curve &c : kCurves)
    if (c.id == id) return &c;
  // An unknown id is no panic at this point. Both callers test for null and panic themselves with
  // their own log message.
  return nullptr;
}

// Ties a signature algorithm to the byte length of its digest. The digest length does not depend
// on the curve, so nothing here stops a SHA-256 operation from being used with a P-521 key.
struct EcdsaRow {
  uint32_t algorithm, digest_length;
};
// Also serves as the list of supported ECDSA algorithms: one without a row here leaves the class
// at 0 in GPCrypto_allocateAsymmetric and is reported as not found.
constexpr EcdsaRow kEcdsa[] = {{TEE_ALG_ECDSA_SHA1, 20},
                               {TEE_ALG_ECDSA_SHA224, 28},
                               {TEE_ALG_ECDSA_SHA256, 32},
                               {TEE_ALG_ECDSA_SHA384, 48},
                               {TEE_ALG_ECDSA_SHA512, 64}};

// The operation's key: the curve's domain, the private value and the
// public point (whichever the mode needs), in CryptoObj's data buffer.
struct EccKey {
  // Must be initialised before the values below are filled in, since each conversion to or from a
  // big value takes the domain as an argument.
  SwEccContext domain;
  // Set for signing and derivation; left zero in a verify operation.
  SwEccBigval priv;
  // Set for verification; left zero in a sign or derive operation.
  SwEccAffinePoint pub;
  uint32_t bytes;  // the curve's byte length
};

// Reinterprets the raw data buffer with no check of the algorithm. The sign, verify and derive
// calls must therefore pass RSA, DSA and DH operations on before they come here, as those need not
// hold an EccKey.
EccKey *key_of(const CryptoObj *c) { return reinterpret_cast<EccKey *>(c->data); }

// Returns the first attribute with the given id, or null if there is none. The result points into
// the caller's array, so it lives no longer than that array.
const TEE_Attribute *find(const TEE_Attribute *attrs, uint32_t n, uint32_t id) {
  for (uint32_t i = 0; i < n; i++)
    if (attrs[i].attributeID == id) return &attrs[i];
  return nullptr;
}

// Converts one big-endian attribute into an engine value, with bytes and domain of k already set.
// A missing attribute (null from find), one longer than the curve's byte length or one the engine
// rejects all give false, which lets callers chain find and the conversion in one expression. A
// shorter value is passed on with its own length: 31 bytes are accepted for P-256, 33 are not.
bool to_bigval(const EccKey *k, SwEccBigval *out, const TEE_Attribute *a, uint32_t kind) {
  return a && a->content.ref.length <= k->bytes &&
         vesk_SW_GENERIC_ECC_binary_to_bigval(out, static_cast<const uint8_t *>(a->content.ref.buffer),
                                              a->content.ref.length, &k->domain, kind) == 0;
}

// Common entry check of signing, verification and derivation: a valid handle of the right class,
// the right mode and a key already set. A violation is a programming error of the caller, so it
// panics and no error code comes back; after the return the pointer can be used without further
// tests.
CryptoObj *asym_of(TEE_OperationHandle op, uint32_t cls, uint32_t mode) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(op, cls);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  CryptoObj *c = op->crypto;
  // The mode matters as much as the flag: a verify operation has only the public point, so signing
  // with it would run on the zero private value.
  if (c->mode != mode || !(c->handle_state & TEE_HANDLE_FLAG_KEY_SET)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return c;
}

}  // namespace

extern "C" {

// Creates an ECDSA or ECDH operation. The algorithm decides the class and the digest length, then
// the mode is checked against the class, and GPCrypto_newAsymmetric gets the size of EccKey as the
// size of the key record.
TEE_Result GPCrypto_allocateAsymmetric(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                       uint32_t maxKeySize) {
  // A class of 0 means no match so far. The digest length stays 0 for ECDH, which takes no digest.
  uint32_t cls = 0, digest = 0;
  for (const EcdsaRow &r : kEcdsa)
    if (r.algorithm == algorithm) cls = TEE_OPERATION_ASYMMETRIC_SIGNATURE, digest = r.digest_length;
  if (algorithm == TEE_ALG_ECDH_DERIVE_SHARED_SECRET) cls = TEE_OPERATION_KEY_DERIVATION;
  // An unknown algorithm has its own result, distinct from the TEE_ERROR_NOT_SUPPORTED given when
  // the algorithm is known but the mode does not fit.
  if (!cls) return TEE_ERROR_ITEM_NOT_FOUND;
  // The conditional operator binds more loosely than the comparisons, so this reads: for a
  // signature class the mode must be sign or verify, otherwise it must be derive. ECDSA with
  // TEE_MODE_DERIVE is refused, for example.
  if (cls == TEE_OPERATION_ASYMMETRIC_SIGNATURE ? mode != TEE_MODE_SIGN && mode != TEE_MODE_VERIFY
                                                : mode != TEE_MODE_DERIVE)
    return TEE_ERROR_NOT_SUPPORTED;
  return GPCrypto_newAsymmetric(algorithm, cls, mode, maxKeySize, digest, sizeof(EccKey), operation);
}

// Loads a key object into the operation's record in a fixed order: type check, curve lookup,
// domain, byte length, then the values. The operation is dereferenced without a check, so the
// caller must have validated it. Each failure panics. The key-set flag that asym_of tests is not
// raised here.
void GPCrypto_setAsymmetricKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  CryptoObj *c = operation->crypto;
  EccKey *k = key_of(c);
  const bool derive = c->cls == TEE_OPERATION_KEY_DERIVATION, sign = c->mode == TEE_MODE_SIGN;
  const uint32_t family = key->type & 0xFF;
  // The low byte of the type must be 0x42 for ECDH and 0x41 for ECDSA. Signing and derivation need
  // the private value, so they also require bit 0x01000000: type 0xA1000041 can sign, while
  // 0xA0000041 can only verify. A key pair is accepted for verification too.
  if (family != (derive ? 0x42u : 0x41u) || ((sign || derive) && !(key->type & 0x01000000u))) {
    vesk_log(VESK_LOG_FATAL, derive ? "Bad ECDH mode" : "Bad ECDSA mode");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  const TEE_Attribute *curve = find(key->attrs, key->attr_capacity, TEE_ATTR_ECC_CURVE);
  // The curve is a value attribute, so its id sits in content.value.a and not behind a buffer
  // pointer. A missing attribute and an unknown id both end in the same panic.
  const Curve *cv = curve ? curve_of(curve->content.value.a) : nullptr;
  if (!cv) {
    vesk_log(VESK_LOG_FATAL, "Failed to find TEE_ATTR_ECC_CURVE");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The last argument is the cofactor, 1 for each curve of the table. This has to come before the
  // to_bigval calls below, which pass the domain on.
  if (vesk_SW_GENERIC_ECC_init(&k->domain, cv->p, cv->a, cv->b, cv->gx, cv->gy, cv->n, 1) != 0) {
    vesk_log(VESK_LOG_FATAL, derive ? "ECDH domain init fail" : "ECDSA domain init fail");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Rounds up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66. to_bigval
  // uses this as its upper limit, so it must be set first.
  k->bytes = (cv->bits + 7) / 8;
  // Only one of the two is loaded below. Clearing both keeps a value from a previously set key
  // from staying behind in the other.
  memset(&k->pub, 0, sizeof k->pub);
  memset(&k->priv, 0, sizeof k->priv);
  const TEE_Attribute *a = key->attrs;
  const uint32_t n = key->attr_capacity;
  // Loads only what the mode needs: the private value for signing and derivation, both public
  // coordinates for verification. The public point of a key pair is not read when signing.
  const bool ok = sign || derive ? to_bigval(k, &k->priv, find(a, n, TEE_ATTR_ECC_PRIVATE_VALUE), SW_ECC_KIND_PRIVATE)
                                 : to_bigval(k, &k->pub.x, find(a, n, TEE_ATTR_ECC_PUBLIC_VALUE_X), SW_ECC_KIND_X) &&
                                       to_bigval(k, &k->pub.y, find(a, n, TEE_ATTR_ECC_PUBLIC_VALUE_Y), SW_ECC_KIND_Y);
  if (!ok) {
    vesk_log(VESK_LOG_FATAL, "attribute copy fail");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Reached only when domain and values have been accepted, since each failure above panics.
  c->words[0] = cv->id;
}

// Generates a key pair straight into the attributes of an object. The object must already have
// slots for the curve, the private value and both coordinates, and the last three must have
// buffers with room for n bytes; nothing is allocated for them here.
TEE_Result GPCrypto_eccGenerate(TEE_ObjectHandle object, uint32_t curve) {
  // May be null for an unknown curve; that is tested further down, together with the size.
  const Curve *cv = curve_of(curve);
  TEE_Attribute *slots[4] = {};
  static const uint32_t kIds[4] = {TEE_ATTR_ECC_CURVE, TEE_ATTR_ECC_PRIVATE_VALUE, TEE_ATTR_ECC_PUBLIC_VALUE_X,
                                   TEE_ATTR_ECC_PUBLIC_VALUE_Y};
  // Locates the slots by id, so their order in the object does not matter. slots[i] corresponds to
  // kIds[i], and the later code relies on this order: 0 curve, 1 private value, 2 x, 3 y.
  for (uint32_t i = 0; i < 4; i++)
    for (uint32_t j = 0; j < object->attr_capacity; j++)
      if (object->attrs[j].attributeID == kIds[i]) slots[i] = &object->attrs[j];
  if (!slots[0] || !slots[1] || !slots[2] || !slots[3]) {
    vesk_log(VESK_LOG_FATAL, "Required attrib missing");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The object's size in bytes must equal that of the curve. A 521-bit object gives 66 and fits
  // P-521 only, while a 256-bit object gives 32 and fits P-256 as well as the two 256-bit
  // Brainpool curves.
  const uint32_t n = (object->max_size + 7) / 8;
  // A temporary record that borrows the EccKey layout for domain, private value and point. Its
  // bytes field is not used here; n takes its place.
  EccKey *k = static_cast<EccKey *>(TEE_Malloc(sizeof(EccKey), 0));
  if (!k) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  // The null test must come first, as the other two conditions dereference cv. No key exists yet
  // at this stage, so the record is freed without being cleared.
  if (!cv || (cv->bits + 7) / 8 != n ||
      vesk_SW_GENERIC_ECC_init(&k->domain, cv->p, cv->a, cv->b, cv->gx, cv->gy, cv->n, 1) != 0) {
    TEE_Free(k);
    vesk_log(VESK_LOG_FATAL, "Failed to init ECC Curve Domain");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The chain stops at the first failure, so buffers may be partly written by then. That does not
  // reach the caller as a result, because a failure panics below.
  const bool ok = vesk_SW_GENERIC_ECC_keypair_generate(&k->priv, &k->pub, &k->domain) == 0 &&
                  vesk_SW_GENERIC_ECC_bigval_to_binary(static_cast<uint8_t *>(slots[1]->content.ref.buffer), n,
                                                       &k->priv, &k->domain, SW_ECC_KIND_PRIVATE) == 0 &&
                  vesk_SW_GENERIC_ECC_bigval_to_binary(static_cast<uint8_t *>(slots[2]->content.ref.buffer), n,
                                                       &k->pub.x, &k->domain, SW_ECC_KIND_X) == 0 &&
                  vesk_SW_GENERIC_ECC_bigval_to_binary(static_cast<uint8_t *>(slots[3]->content.ref.buffer), n,
                                                       &k->pub.y, &k->domain, SW_ECC_KIND_Y) == 0;
  // Clears the private value before the memory goes back to the heap. It runs before ok is looked
  // at, so the failing path is covered as well.
  TEE_MemFill(k, 0, sizeof(EccKey));
  TEE_Free(k);
  if (!ok) {
    vesk_log(VESK_LOG_FATAL, "Failed to generate ECC key pair");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  // Curve and lengths are entered only after success. Each value counts as the full n bytes, which
  // is just the limit to_bigval allows when this object is later set as a key on the same curve.
  slots[0]->content.value = {curve, 0};
  for (uint32_t i = 1; i < 4; i++) slots[i]->content.ref.length = n;
  return TEE_SUCCESS;
}

// Overwrites the key record, private value included, but does not free it. An operation with no
// data buffer is left alone. The size must match the one given to GPCrypto_newAsymmetric.
void GPCrypto_wipeAsymmetric(CryptoObj *c) {
  if (c->data) TEE_MemFill(c->data, 0, sizeof(EccKey));
}

// Checks the arguments for all signature algorithms in one place, then branches to RSA, DSA or the
// ECDSA code below. Wrong use panics; too small an output buffer is the one error the ECDSA path
// returns.
TEE_Result TEE_AsymmetricSignDigest(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                    const void *digest, uint32_t digestLen, void *signature,
                                    uint32_t *signatureLen) {
  CryptoObj *c = asym_of(operation, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_MODE_SIGN);
  // The digest must have exactly the length of the algorithm, 32 bytes for TEE_ALG_ECDSA_SHA256
  // for instance; it is neither cut nor padded. signatureLen is both input and output, so it may
  // not be null.
  if (!digest || !signature || !signatureLen || digestLen != c->digest_length) {
    vesk_log(VESK_LOG_FATAL, "Invalid parameter");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // At most one parameter is allowed, and a count of 1 needs an array. Only the RSA call receives
  // it; DSA and ECDSA ignore it.
  if (paramCount >= 2 || (!params && paramCount)) {
    vesk_log(VESK_LOG_FATAL, "Missing parameter");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // These branches must stay ahead of key_of, which would otherwise read another algorithm's key
  // data as an EccKey.
  if (GPCrypto_isRsa(c->algorithm))
    return GPCrypto_rsaSign(operation, params, paramCount, digest, digestLen, signature, signatureLen);
  if (GPCrypto_isFfc(c->algorithm)) return GPCrypto_dsaSign(operation, digest, digestLen, signature, signatureLen);
  EccKey *k = key_of(c);
  // Reports the needed size, 64 bytes for P-256 or 132 for P-521, before anything is signed. The
  // caller can repeat the call with a larger buffer on the same operation.
  if (*signatureLen < 2 * k->bytes) {
    *signatureLen = 2 * k->bytes;
    return TEE_ERROR_SHORT_BUFFER;
  }
  SwEccSignature sig;
  if (vesk_SW_GENERIC_ECDSA_sign(static_cast<const uint8_t *>(digest), digestLen, &k->priv, &sig, &k->domain) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  // The signature is r followed by s, each at the full byte length of the curve, with no DER
  // wrapping. For P-256, r fills bytes 0 to 31 and s bytes 32 to 63; verification splits the input
  // the same way.
  auto *out = static_cast<uint8_t *>(signature);
  if (vesk_SW_GENERIC_ECC_bigval_to_binary(out, k->bytes, &sig.r, &k->domain, SW_ECC_KIND_R) != 0 ||
      vesk_SW_GENERIC_ECC_bigval_to_binary(out + k->bytes, k->bytes, &sig.s, &k->domain, SW_ECC_KIND_S) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  *signatureLen = 2 * k->bytes;
  return TEE_SUCCESS;
}

// Mirrors the signing call, with the same checks and branches. Wrong use by the caller panics,
// whereas a signature that is merely bad gives TEE_ERROR_SIGNATURE_INVALID, since it may come from
// outside and is an expected outcome.
TEE_Result TEE_AsymmetricVerifyDigest(TEE_OperationHandle operation, const TEE_Attribute *params,
                                      uint32_t paramCount, const void *digest, uint32_t digestLen,
                                      const void *signature, uint32_t signatureLen) {
  CryptoObj *c = asym_of(operation, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_MODE_VERIFY);
  if (!digest || !signature || digestLen != c->digest_length) {
    vesk_log(VESK_LOG_FATAL, "Invalid parameter");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (paramCount >= 2 || (!params && paramCount)) {
    vesk_log(VESK_LOG_FATAL, "Missing parameter");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (GPCrypto_isRsa(c->algorithm))
    return GPCrypto_rsaVerify(operation, params, paramCount, digest, digestLen, signature, signatureLen);
  if (GPCrypto_isFfc(c->algorithm))
    return GPCrypto_DSAVerifyDigest(operation, digest, digestLen, signature, signatureLen);
  EccKey *k = key_of(c);
  // The length must match exactly, because the halves are found by position alone. This also
  // guarantees that reading k->bytes at offset k->bytes stays inside the signature.
  if (signatureLen != 2 * k->bytes) return TEE_ERROR_SIGNATURE_INVALID;
  SwEccSignature sig;
  const auto *in = static_cast<const uint8_t *>(signature);
  // r and s out of the range of the order are a signature that does not verify.
  if (vesk_SW_GENERIC_ECC_binary_to_bigval(&sig.r, in, k->bytes, &k->domain, SW_ECC_KIND_R) != 0 ||
      vesk_SW_GENERIC_ECC_binary_to_bigval(&sig.s, in + k->bytes, k->bytes, &k->domain, SW_ECC_KIND_S) != 0)
    return TEE_ERROR_SIGNATURE_INVALID;
  // Every nonzero engine result counts as an invalid signature, so success is reported for 0
  // alone.
  return vesk_SW_GENERIC_ECDSA_verify(static_cast<const uint8_t *>(digest), digestLen, &k->pub, &sig, &k->domain) == 0
             ? TEE_SUCCESS
             : TEE_ERROR_SIGNATURE_INVALID;
}

// Derives a shared secret from the operation's private value and the peer's public point and
// stores it in derivedKey. There is no return value, so each failure panics.
void TEE_DeriveKey(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                   TEE_ObjectHandle derivedKey) {
  // The algorithm has to be known before asym_of runs, so handle and crypto pointer are tested
  // first, before they are followed. An invalid handle is not reported here; it falls through to
  // asym_of, which panics.
  if (operation && gp_check_object_handle(operation) == TEE_SUCCESS && operation->crypto &&
      GPCrypto_isFfc(operation->crypto->algorithm)) {
    GPCrypto_dhDerive(operation, params, paramCount, derivedKey);
    return;
  }
  CryptoObj *c = asym_of(operation, TEE_OPERATION_KEY_DERIVATION, TEE_MODE_DERIVE);
  EccKey *k = key_of(c);
  SwEccAffinePoint peer;
  memset(&peer, 0, sizeof peer);
  // Exactly two parameters are required, which makes the bound of 2 in find correct. They may come
  // in either order; two x coordinates without a y fail, because find then returns null for y.
  if (paramCount != 2 || !params || !derivedKey ||
      !to_bigval(k, &peer.x, find(params, 2, TEE_ATTR_ECC_PUBLIC_VALUE_X), SW_ECC_KIND_X) ||
      !to_bigval(k, &peer.y, find(params, 2, TEE_ATTR_ECC_PUBLIC_VALUE_Y), SW_ECC_KIND_Y))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  SwEccBigval shared;
  // Holds the widest curve of the table, P-521 with 66 bytes; shorter curves use only the first
  // k->bytes.
  uint8_t secret[66];
  // A peer point off the curve is refused by the engine.
  if (vesk_SW_GENERIC_ECDH_shared_key_derive(&shared, &k->priv, &peer, &k->domain) != 0 ||
      vesk_SW_GENERIC_ECC_bigval_to_binary(secret, k->bytes, &shared, &k->domain, SW_ECC_KIND_X) != 0)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // The attribute only points at the local buffer, so the buffer may be cleared only after the
  // object has been populated. The secret is the plain x coordinate at full curve width, with no
  // key derivation function applied.
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, secret, k->bytes);
  // The result is held back until the secret and the shared value have been cleared, so that the
  // panic for a refusing object comes after the wipe.
  const TEE_Result r = TEE_PopulateTransientObject(derivedKey, &a, 1);
  TEE_MemFill(secret, 0, sizeof secret);
  TEE_MemFill(&shared, 0, sizeof shared);
  if (r != TEE_SUCCESS) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

}  // extern "C"
