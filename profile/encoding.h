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

// Whether a profile file's bytes are UTF-16 text other than the one kind the engine reads as such, UTF-16LE
// with its byte-order mark: UTF-16BE with its mark (FE FF), or text without a mark of which more than half
// of the 16-bit units are an ASCII character and a NUL, in either order (UTF-16LE, UTF-16BE, and either one
// byte off: a file cut or joined one byte off). Read as 8-bit text it would be neither what its writer
// meant nor what the IDE reads, and the platform's own calls do not read UTF-16BE either; no 8-bit text
// has a NUL beside every other byte.
bool IsUnreadableUtf16(std::string_view bytes);

}  // namespace profile
