#pragma once

#include <string>
#include <string_view>

// Message digests over OpenSSL's libcrypto.
namespace cr::digest {

// The SHA-256 of `data` as 64 lower-case hexadecimal digits. Pure; safe from any thread.
std::string Sha256Hex(std::string_view data);

}  // namespace cr::digest
