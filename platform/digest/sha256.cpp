/*
 * Hashes the bytes in one libcrypto call, then writes each digest byte as two digits, high four
 * bits first, so 0xba becomes "ba".
 */
#include "platform/digest/sha256.h"

#include <openssl/sha.h>

#include <array>

namespace cr::digest {

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * md.size());
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace cr::digest
