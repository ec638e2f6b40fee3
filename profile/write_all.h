// Writing all of a text through a call that may take only part of it: the one loop that the file store and
// the console output share.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace profile {

// Calls `writeSome(units, count)` until every unit of `text` is written. `writeSome` returns how many units
// it took, or 0 or less when it cannot go on (the caller's error state says why); false then.
template <typename Unit, typename WriteSome>
bool WriteAll(std::basic_string_view<Unit> text, WriteSome writeSome) {
  while (!text.empty()) {
    const auto written = writeSome(text.data(), text.size());
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// `write` (a POSIX write of bytes) made again when a signal interrupted it. A write that took nothing and
// gave no reason sets EIO, so that no caller spins on it.
template <typename Write>
auto Uninterrupted(Write write) {
  return [write](const char* bytes, std::size_t size) {
    for (;;) {
      const auto written = write(bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written == 0) errno = EIO;
      return written;
    }
  };
}

}  // namespace profile
