#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "profile/encoding.h"

bool WriteStandardOutput(LPCWSTR text) {
  std::optional<std::string> bytes;
  try {
    bytes = profile::EncodeUtf8(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!bytes) return false;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
