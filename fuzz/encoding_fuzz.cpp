// Checks the byte-keeping UTF-8 conversion against a plain reference written from the contract: any bytes
// decode and encode back to themselves, and any UTF-16 text whose only unpaired surrogates are the byte
// escapes U+DC80..U+DCFF encodes to the bytes the reference gives. The input is used both as bytes and as
// UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "profile/encoding.h"

namespace {

using fuzz::Require;

bool IsLead(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsTrail(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsByteEscape(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct CodePoint {
  char32_t value = 0;
  std::size_t size = 0;  // 0: no well-formed sequence starts here
};

// 0 for a byte that cannot start a sequence: a continuation byte, C0, C1 (overlong only) or F5..FF.
std::size_t SizeAfterLead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The well-formed sequence at `at` as the Unicode standard's table defines it: shortest form only, no
// surrogates, nothing above U+10FFFF.
CodePoint SequenceAt(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t size = SizeAfterLead(lead);
  if (size == 0 || at + size > bytes.size()) return {};
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    if (!IsContinuation(byte)) return {};
    value = value << 6 | (byte & 0x3F);
  }
  const char32_t shortest = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
  if (value < shortest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return {};
  return {value, size};
}

void AppendUtf16(std::u16string& text, char32_t value) {
  if (value < 0x10000) {
    text.push_back(static_cast<char16_t>(value));
    return;
  }
  value -= 0x10000;
  text.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
  text.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
}

std::u16string ReferenceDecode(std::string_view bytes) {
  std::u16string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const CodePoint point = SequenceAt(bytes, at);
    if (point.size == 0) {
      text.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[at])));
      ++at;
      continue;
    }
    AppendUtf16(text, point.value);
    at += point.size;
  }
  return text;
}

void AppendUtf8(std::string& bytes, char32_t value) {
  if (value < 0x80) {
    bytes.push_back(static_cast<char>(value));
    return;
  }
  const std::size_t size = value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
  const unsigned char leadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes.push_back(static_cast<char>(leadMarks[size] | value >> 6 * (size - 1)));
  for (std::size_t i = size - 1; i-- > 0;) bytes.push_back(static_cast<char>(0x80 | (value >> 6 * i & 0x3F)));
}

std::optional<std::string> ReferenceEncode(std::u16string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (IsLead(unit) && at + 1 < text.size() && IsTrail(text[at + 1])) {
      AppendUtf8(bytes, 0x10000 + ((unit - 0xD800) << 10) + (text[at + 1] - 0xDC00));
      ++at;
    } else if (IsByteEscape(unit)) {
      bytes.push_back(static_cast<char>(unit - 0xDC00));
    } else if (IsLead(unit) || IsTrail(unit)) {
      return std::nullopt;
    } else {
      AppendUtf8(bytes, unit);
    }
  }
  return bytes;
}

bool IsWellFormed(std::u16string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (IsLead(text[at]) && at + 1 < text.size() && IsTrail(text[at + 1])) {
      ++at;
    } else if (IsLead(text[at]) || IsTrail(text[at])) {
      return false;
    }
  }
  return true;
}

void CheckBytes(std::string_view bytes) {
  const std::u16string text = profile::DecodeUtf8(bytes);
  Require(text == ReferenceDecode(bytes), "DecodeUtf8 differs from the reference");
  Require(profile::EncodeUtf8(text) == std::string(bytes), "EncodeUtf8(DecodeUtf8(x)) != x");
}

void CheckText(std::u16string_view text) {
  const std::optional<std::string> bytes = profile::EncodeUtf8(text);
  Require(bytes == ReferenceEncode(text), "EncodeUtf8 differs from the reference");
  if (!bytes) return;
  CheckBytes(*bytes);
  // Text with escapes may not come back: neighbouring escapes can spell UTF-8 and then decode as what they
  // spell. CheckBytes compared that decode with the reference; text without escapes must come back.
  if (IsWellFormed(text)) {
    Require(profile::DecodeUtf8(*bytes) == text, "DecodeUtf8(EncodeUtf8(t)) != t for well-formed t");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckBytes(bytes);
  CheckText(fuzz::UnitsOf(bytes));
  return 0;
}
