// UTF-8 and UTF-16 conversion that never loses a byte: a byte that is not part of valid UTF-8 is
// carried as the lone surrogate U+DC00 + byte, and turned back into that byte on the way out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace profile {

// Decodes UTF-8; each byte that is not part of a valid sequence becomes U+DC00 + byte (U+DC80..U+DCFF).
std::u16string DecodeUtf8(std::string_view bytes);

// Encodes UTF-16 as UTF-8; the lone surrogates U+DC80..U+DCFF become the byte they stand for.
// nullopt when the text holds any other unpaired surrogate.
std::optional<std::string> EncodeUtf8(std::u16string_view text);

// Whether a profile file's bytes are UTF-16LE text without the byte-order mark that alone makes such a file
// Unicode: no mark, and more than half of its 16-bit units ASCII characters (a NUL after each ASCII byte).
// Read as 8-bit text it would be neither what its writer meant nor what the IDE reads; no 8-bit text has
// a NUL after every other byte.
bool IsUtf16WithoutMark(std::string_view bytes);

}  // namespace profile
