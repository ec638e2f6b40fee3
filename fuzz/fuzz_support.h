// What both fuzz targets need: a check that names the broken property before it stops the run (a bare
// trap leaves only an address), and UTF-16 text made of any units, unpaired surrogates included.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Pairs of bytes as UTF-16LE units; an odd last byte is dropped.
inline std::u16string UnitsOf(std::string_view bytes) {
  std::u16string units;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8));
  }
  return units;
}

}  // namespace fuzz
