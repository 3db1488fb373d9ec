// teesign: signs a trusted-environment image.
//
//   teesign KEYFILE NAME IN.so OUT.mbn
//
// Wraps the ELF shared object IN.so under NAME (what the trusted OS loads
// it as: "Farrow", or the application's name, which its metadata n= must
// repeat) and tags it with HMAC-SHA-256 under the key (secure/tee_image.h
// has the layout). KEYFILE: 64 hexadecimal digits; lines starting with '#'
// are comments. An object that carries Farrow's integrity record gets it
// filled first (integrity.h). Exit status 0, or 1 with a message on a bad
// argument or file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "integrity.h"
#include "secure/secure_auth.h"
#include "secure/tee_image.h"

namespace {

bool read_file(const char *path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

int fail(const char *what, const char *arg) {
  std::fprintf(stderr, "teesign: %s: %s\n", what, arg);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: teesign KEYFILE NAME IN.so OUT.mbn\n");
    return 1;
  }
  std::string key_text, elf;
  if (!read_file(argv[1], key_text)) return fail("cannot read the key file", argv[1]);
  uint8_t key[TEE_IMAGE_KEY_BYTES];
  if (secure_auth_parse_key(key_text.c_str(), key) != 0) return fail("not a key file (64 hexadecimal digits)", argv[1]);
  if (!read_file(argv[3], elf)) return fail("cannot read", argv[3]);
  std::vector<uint8_t> object(elf.begin(), elf.end());
  std::string why;
  if (teesign_write_integrity(object, &why) < 0) return fail(why.c_str(), argv[3]);
  elf.assign(object.begin(), object.end());
  std::vector<uint8_t> out(tee_image_wrapped_size(elf.size()));
  if (tee_image_wrap(key, argv[2], reinterpret_cast<const uint8_t *>(elf.data()), elf.size(), out.data()) != 0)
    return fail("cannot wrap (name empty or longer than 32 characters, or the object too large)", argv[2]);
  std::ofstream o(argv[4], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char *>(out.data()), (std::streamsize)out.size());
  o.close();
  if (o.fail()) return fail("cannot write", argv[4]);
  return 0;
}
