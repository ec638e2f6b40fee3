// Matching names whatever the case of their ASCII letters, as Windows matches section, key and file names;
// no other character is folded.
#pragma once

namespace profile {

// `unit` with an ASCII capital made small; a byte or a UTF-16 code unit alike.
template <typename Unit>
constexpr Unit FoldAsciiCase(Unit unit) {
  return unit >= Unit('A') && unit <= Unit('Z') ? static_cast<Unit>(unit - Unit('A') + Unit('a')) : unit;
}

}  // namespace profile
