/*
 * Builds the text lines that describe a message value which could not be decoded or which the
 * database refused. Both quote the value through QuotedText, so its length in the line stays
 * bounded.
 */
#include "models/message_lines.h"

#include <span>

#include "platform/base/printf.h"
#include "platform/digest/sha256.h"

namespace cr::models {
namespace {

std::string_view Quoted(std::string_view value) { return value.substr(0, kQuotedValueBytes); }

std::string QuotedText(std::string_view value) {
  if (value.size() <= kQuotedValueBytes) return std::string(value);
  // The size and digest cover the whole value, so long values with the same beginning can still be
  // told apart.
  return Sprintf("%s... (%d bytes, sha256 %s)", Quoted(value), value.size(),
                 digest::Sha256Hex(value));
}

}  // namespace

std::string UndecodableLine(std::string_view value, const Error& err) {
  const std::string_view quoted = Quoted(value);
  // Views the same shortened prefix as raw bytes, without copying.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(quoted.data()),
                                             quoted.size());
  return Sprintf("msg json data: %s err %v  byte:%v ", QuotedText(value), err, bytes);
}

std::string RefusedLine(std::string_view value) {
  return Sprintf("msg rejected by the database, acknowledged without a row. data: %s",
                 QuotedText(value));
}

}  // namespace cr::models
