#include "profile/encoding.h"

#include <iterator>

#include <utf8.h>

namespace profile {
namespace {

constexpr char16_t kByteEscapeBase = 0xDC00;

bool IsLeadSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsTrailSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsByteEscape(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// End of the well-formed UTF-16 run that starts at `begin`: it stops at the first unpaired surrogate.
std::size_t WellFormedEnd(std::u16string_view text, std::size_t begin) {
  std::size_t at = begin;
  while (at < text.size()) {
    if (IsLeadSurrogate(text[at]) && at + 1 < text.size() && IsTrailSurrogate(text[at + 1])) {
      at += 2;
    } else if (IsLeadSurrogate(text[at]) || IsTrailSurrogate(text[at])) {
      break;
    } else {
      ++at;
    }
  }
  return at;
}

}  // namespace

std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  auto run = bytes.begin();
  while (run != bytes.end()) {
    auto invalid = utf8::find_invalid(run, bytes.end());
    utf8::utf8to16(run, invalid, std::back_inserter(text));
    if (invalid == bytes.end()) break;
    // Restart right after one bad byte, so a valid character that follows it stays a character.
    text.push_back(static_cast<char16_t>(kByteEscapeBase + static_cast<unsigned char>(*invalid)));
    run = invalid + 1;
  }
  return text;
}

std::optional<std::string> EncodeUtf8(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t run = 0;
  while (run < text.size()) {
    std::size_t stop = WellFormedEnd(text, run);
    utf8::utf16to8(text.begin() + run, text.begin() + stop, std::back_inserter(bytes));
    if (stop == text.size()) break;
    if (!IsByteEscape(text[stop])) return std::nullopt;
    bytes.push_back(static_cast<char>(text[stop] - kByteEscapeBase));
    run = stop + 1;
  }
  return bytes;
}

bool IsUnreadableUtf16(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return true;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xEF\xBB\xBF")) return false;
  auto isAscii = [](char byte) { return byte != '\0' && static_cast<unsigned char>(byte) < 0x80; };
  // Either order: UTF-16BE, and UTF-16LE one byte off, pair a NUL with the character after it.
  std::size_t paired = 0;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    paired += (isAscii(bytes[at]) && bytes[at + 1] == '\0') || (bytes[at] == '\0' && isAscii(bytes[at + 1]));
  }
  return paired > 0 && paired * 2 > bytes.size() / 2;
}

}  // namespace profile
