/*
 * Converts the whole text to UTF-8 before the first write, so a failed conversion outputs nothing.
 */
#include "platform/console.h"

#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "profile/encoding.h"
#include "profile/write_all.h"

bool WriteStandardOutput(LPCWSTR text, LPCWSTR) {
  std::optional<std::string> bytes;
  try {
    bytes = profile::EncodeUtf8(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Empty for an unpaired surrogate outside U+DC80..U+DCFF; a lone U+DCFF passes as byte FF.
  if (!bytes) return false;
  return profile::WriteAll(std::string_view(*bytes), profile::Uninterrupted([](const char* piece, std::size_t size) {
                             return write(STDOUT_FILENO, piece, size);
                           }));
}
