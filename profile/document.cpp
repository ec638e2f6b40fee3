// Invariant: bytes_ is the file, changed only by the one splice a write makes. The index holds byte offsets
// and no line list: sections_ records where the first section of each name starts and ends, and two hash
// tables lead from a name to it and to the first key of each name in it, so a read looks at a few lines
// instead of scanning the file. Every write keeps them equal to what parsing the new bytes gives.
#include "profile/document.h"

#include <algorithm>
#include <utility>

#include "profile/ascii_case.h"
#include "profile/encoding.h"

namespace profile {
namespace detail {

// Every character that shapes a line is ASCII, so lines are classified on code units, never decoded.
struct UnitView {
  std::string_view bytes;
  std::uint32_t width;  // 1 for 8-bit files, 2 for UTF-16LE

  char16_t At(std::uint32_t offset) const {
    auto low = static_cast<unsigned char>(bytes[offset]);
    if (width == 1) return low;
    return static_cast<char16_t>(low | static_cast<unsigned char>(bytes[offset + 1]) << 8);
  }
};

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  std::uint32_t size() const { return end - begin; }
};

struct LineLayout {
  LineKind kind = LineKind::Blank;
  Span name;             // section name or key, trimmed of blanks
  Span value;            // an entry's value, trimmed of blanks; empty: just after the blanks that follow '='
  std::uint32_t end = 0;  // where the content ends: at the line break, or at the end of the text
};

}  // namespace detail

namespace {

using detail::LineKind;
using detail::LineLayout;
using detail::Span;
using detail::UnitView;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\v'; }
bool IsLineBreak(char16_t unit) { return unit == u'\r' || unit == u'\n'; }
bool IsQuote(char16_t unit) { return unit == u'"' || unit == u'\''; }

std::u16string_view TrimSpaces(std::u16string_view text) {
  std::size_t first = text.find_first_not_of(u' ');
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') + 1 - first);
}

std::string_view SpanBytes(std::string_view bytes, Span span) { return bytes.substr(span.begin, span.size()); }

// Offset of the first unit in `span` that `wanted` accepts, or span.end.
template <class Wanted>
std::uint32_t FindUnit(UnitView text, Span span, Wanted wanted) {
  std::uint32_t at = span.begin;
  while (at < span.end && !wanted(text.At(at))) at += text.width;
  return at;
}

// Offset of the first `unit` in `span`, or span.end; in an 8-bit file libc's memchr looks for it.
std::uint32_t FindUnit(UnitView text, Span span, char16_t unit) {
  if (text.width == 2) return FindUnit(text, span, [unit](char16_t other) { return other == unit; });
  std::size_t at = SpanBytes(text.bytes, span).find(static_cast<char>(unit));
  return at == std::string_view::npos ? span.end : span.begin + static_cast<std::uint32_t>(at);
}

// Where the line that holds `from` stops before its break.
std::uint32_t ContentEnd(UnitView text, std::uint32_t from, std::uint32_t limit) {
  std::uint32_t lf = FindUnit(text, {from, limit}, u'\n');
  return FindUnit(text, {from, lf}, u'\r');
}

Span TrimBlanks(UnitView text, Span span) {
  span.begin = FindUnit(text, span, [](char16_t unit) { return !IsBlank(unit); });
  while (span.end > span.begin && IsBlank(text.At(span.end - text.width))) span.end -= text.width;
  return span;
}

Span StripQuotes(UnitView text, Span span) {
  if (span.size() < 2 * text.width) return span;
  char16_t first = text.At(span.begin);
  if (!IsQuote(first) || text.At(span.end - text.width) != first) return span;
  return {span.begin + text.width, span.end - text.width};
}

// The line break that starts at `at` ends where this returns; CR LF is one break.
std::uint32_t SkipLineBreak(UnitView text, std::uint32_t at, std::uint32_t end) {
  if (at == end) return end;
  std::uint32_t next = at + text.width;
  if (text.At(at) == u'\r' && next < end && text.At(next) == u'\n') return next + text.width;
  return next;
}

// The line that starts at `begin` and runs to its line break or to `limit`, the end of the text.
LineLayout ClassifyLine(UnitView text, std::uint32_t begin, std::uint32_t limit) {
  std::uint32_t start = FindUnit(text, {begin, limit}, [](char16_t unit) { return !IsBlank(unit); });
  std::uint32_t end = ContentEnd(text, start, limit);
  if (start == end) return {LineKind::Blank, {}, {}, end};
  char16_t first = text.At(start);
  if (first == u';') return {LineKind::Comment, {}, {}, end};
  if (first == u'[') {
    Span name{start + text.width, end};
    name.end = FindUnit(text, name, u']');
    return {LineKind::Section, TrimBlanks(text, name), {}, end};
  }
  std::uint32_t equals = FindUnit(text, {start, end}, u'=');
  if (equals == end) return {LineKind::Other, {}, {}, end};
  return {LineKind::Entry, TrimBlanks(text, {start, equals}), TrimBlanks(text, {equals + text.width, end}), end};
}

bool SameName(UnitView a, Span aSpan, UnitView b, Span bSpan) {
  if (aSpan.size() != bSpan.size()) return false;
  for (std::uint32_t i = 0; i < aSpan.size(); i += a.width) {
    if (FoldAsciiCase(a.At(aSpan.begin + i)) != FoldAsciiCase(b.At(bSpan.begin + i))) return false;
  }
  return true;
}

Span WholeSpan(std::string_view bytes) { return {0, static_cast<std::uint32_t>(bytes.size())}; }

template <class Text>
bool IsAscii(Text text) {
  return std::all_of(text.begin(), text.end(), [](auto unit) { return (unit & ~0x7F) == 0; });
}

// The first value held for `hash` that `matches` accepts; values of one hash lie next to each other.
template <class Index, class Matches>
std::optional<std::uint32_t> FindIn(const Index& index, std::uint32_t hash, Matches matches) {
  for (auto at = index.find(hash); at != index.end() && at->first == hash; ++at) {
    if (matches(at->second)) return at->second;
  }
  return std::nullopt;
}

template <class Entries>
std::vector<std::pair<std::uint32_t, std::uint32_t>> Sorted(const Entries& entries) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

namespace detail {

// FNV-1a over `seed` and the units of `name`, their ASCII letters folded. Every candidate a hash leads to is
// compared with the name itself.
std::uint32_t NameHash(std::string_view name, std::uint32_t width, std::uint32_t seed) {
  const UnitView units{name, width};
  std::uint32_t hash = 2166136261u;
  auto mix = [&](std::uint32_t unit) { hash = (hash ^ unit) * 16777619u; };
  mix(seed);
  for (std::uint32_t at = 0; at < name.size(); at += width) mix(FoldAsciiCase(units.At(at)));
  return hash;
}

std::string IndexDifference(const Document& document) {
  const Document fresh(document.Bytes());
  if (document.sections_ != fresh.sections_) return "the sections differ";
  if (Sorted(document.sectionIndex_) != Sorted(fresh.sectionIndex_)) return "the section indexes differ";
  if (Sorted(document.keyIndex_) != Sorted(fresh.keyIndex_)) return "the key indexes differ";
  if (document.uniqueKeys_ != fresh.uniqueKeys_) return "whether a section names a key twice differs";
  return {};
}

}  // namespace detail

Document::Document(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.starts_with("\xFF\xFE")) {
    encoding_ = Encoding::Utf16Le;
  } else if (bytes_.starts_with("\xEF\xBB\xBF")) {
    encoding_ = Encoding::Utf8Bom;
  }
  Parse();
}

UnitView Document::CodeUnits() const { return {bytes_, encoding_ == Encoding::Utf16Le ? 2u : 1u}; }

std::uint32_t Document::TextBegin() const {
  switch (encoding_) {
    case Encoding::Utf16Le: return 2;
    case Encoding::Utf8Bom: return 3;
    case Encoding::Plain: break;
  }
  return 0;
}

std::uint32_t Document::TextEnd() const {
  auto size = static_cast<std::uint32_t>(bytes_.size());
  // An odd last byte of a UTF-16 file is not part of any unit.
  return encoding_ == Encoding::Utf16Le ? size - (size - TextBegin()) % 2 : size;
}

LineLayout Document::LayoutAt(std::uint32_t line) const { return ClassifyLine(CodeUnits(), line, TextEnd()); }

// Back over the break that ends the line (CR LF, or a lone CR or LF; a CR just before a line start never
// pairs with the LF after it), then back to the break of the line before.
std::uint32_t Document::LineBefore(std::uint32_t stop) const {
  UnitView text = CodeUnits();
  std::uint32_t first = TextBegin();
  std::uint32_t at = stop;
  if (at > first && text.At(at - text.width) == u'\n') at -= text.width;
  if (at > first && text.At(at - text.width) == u'\r') at -= text.width;
  while (at > first && !IsLineBreak(text.At(at - text.width))) at -= text.width;
  return at;
}

bool Document::EndsLine(std::uint32_t at) const {
  return at > TextBegin() && IsLineBreak(CodeUnits().At(at - CodeUnits().width));
}

std::optional<std::uint32_t> Document::FindSection(std::string_view name) const {
  return FindIn(sectionIndex_, detail::NameHash(name, CodeUnits().width, 0),
                [&](std::uint32_t section) { return IsHeaderOf(name, section); });
}

// The hash of a key mixes in its section; the line is checked to lie in it all the same, so that no property
// of the hash is relied on.
std::optional<LineLayout> Document::FindKey(std::uint32_t section, std::string_view name) const {
  UnitView text = CodeUnits();
  LineLayout layout;
  auto isKey = [&](std::uint32_t line) {
    if (!InSection(section, line)) return false;
    layout = LayoutAt(line);
    return layout.kind == LineKind::Entry && SameName(text, layout.name, {name, text.width}, WholeSpan(name));
  };
  if (!FindIn(keyIndex_, detail::NameHash(name, text.width, section), isKey)) return std::nullopt;
  return layout;
}

bool Document::IsHeaderOf(std::string_view name, std::uint32_t section) const {
  UnitView text = CodeUnits();
  return SameName(text, LayoutAt(sections_[section].header).name, {name, text.width}, WholeSpan(name));
}

bool Document::InSection(std::uint32_t section, std::uint32_t line) const {
  const Section& range = sections_[section];
  return line > range.header && line < range.end;
}

// Indexes the key line unless the section has a key of that name before it.
void Document::AddKey(std::uint32_t section, std::string_view name, std::uint32_t line) {
  if (FindKey(section, name)) {
    uniqueKeys_ = false;
  } else {
    keyIndex_.emplace(detail::NameHash(name, CodeUnits().width, section), line);
  }
}

void Document::Parse() {
  DropIndex();
  ParseLines(TextBegin());
}

void Document::ParseLines(std::uint32_t from) {
  UnitView text = CodeUnits();
  std::uint32_t end = TextEnd();
  for (std::uint32_t begin = from; begin < end;) {
    LineLayout shape = ClassifyLine(text, begin, end);
    std::uint32_t stop = SkipLineBreak(text, shape.end, end);
    AddLine(begin, stop, shape);
    begin = stop;
  }
}

// The last first-section is still open while it ends where the new line begins; a header of any name closes
// it, and a repeated section is never opened.
void Document::AddLine(std::uint32_t begin, std::uint32_t stop, const LineLayout& shape) {
  std::string_view name = SpanBytes(bytes_, shape.name);
  if (shape.kind == LineKind::Section) {
    if (FindSection(name)) return;
    const auto number = static_cast<std::uint32_t>(sections_.size());
    sectionIndex_.emplace(detail::NameHash(name, CodeUnits().width, 0), number);
    sections_.push_back({begin, stop});
    return;
  }
  if (sections_.empty() || sections_.back().end != begin) return;
  sections_.back().end = stop;
  if (shape.kind == LineKind::Entry) AddKey(static_cast<std::uint32_t>(sections_.size() - 1), name, begin);
}

// Assigning empty containers frees their memory, which clear() would keep, so that an index dropped before
// a parse is never held beside the new one.
void Document::DropIndex() {
  lastRead_ = {};
  uniqueKeys_ = true;
  sections_ = std::vector<Section>();
  sectionIndex_ = NameIndex();
  keyIndex_ = NameIndex();
}

std::optional<std::string> Document::Encode(std::u16string_view text) const {
  if (encoding_ == Encoding::Utf16Le) {
    std::string bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  }
  // ASCII, as names nearly always are, is its own UTF-8.
  if (IsAscii(text)) return std::string(text.begin(), text.end());
  return EncodeUtf8(text);
}

std::size_t Document::DecodeInto(Span span, std::span<char16_t> out) const {
  std::string_view bytes = SpanBytes(bytes_, span);
  if (encoding_ == Encoding::Utf16Le) {
    const UnitView units = CodeUnits();
    const std::size_t length = bytes.size() / 2;
    for (std::size_t i = 0; i < std::min(length, out.size()); ++i) out[i] = units.At(span.begin + 2 * i);
    return length;
  }
  if (IsAscii(bytes)) {
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return bytes.size();
  }
  const std::u16string decoded = DecodeUtf8(bytes);
  std::copy_n(decoded.begin(), std::min(decoded.size(), out.size()), out.begin());
  return decoded.size();
}

std::string Document::EncodeAscii(std::u16string_view ascii) const { return *Encode(ascii); }

// The first line break of the file decides.
std::string Document::Eol() const {
  UnitView text = CodeUnits();
  std::uint32_t end = TextEnd();
  std::uint32_t at = ContentEnd(text, TextBegin(), end);
  if (at == end) return EncodeAscii(u"\r\n");
  return bytes_.substr(at, SkipLineBreak(text, at, end) - at);
}

bool Document::HasLineBreak(std::string_view encoded) const {
  UnitView text{encoded, CodeUnits().width};
  return ContentEnd(text, 0, static_cast<std::uint32_t>(encoded.size())) != encoded.size();
}

std::optional<std::u16string> Document::ReadValue(std::u16string_view section, std::u16string_view key) const {
  std::u16string value;
  if (!ReadValue(section, key, value)) return std::nullopt;
  return value;
}

// No unit of text takes fewer bytes than one, or two in UTF-16.
bool Document::ReadValue(std::u16string_view section, std::u16string_view key, std::u16string& value) const {
  std::optional<Span> found = FindValue(section, key);
  if (!found) return false;
  value.resize(encoding_ == Encoding::Utf16Le ? found->size() / 2 : found->size());
  value.resize(DecodeInto(*found, value));
  return true;
}

std::optional<std::size_t> Document::ReadValue(std::u16string_view section, std::u16string_view key,
                                               std::span<char16_t> out) const {
  std::optional<Span> found = FindValue(section, key);
  if (!found) return std::nullopt;
  return DecodeInto(*found, out);
}

std::optional<Span> Document::FindValue(std::u16string_view section, std::u16string_view key) const {
  std::optional<std::uint32_t> foundSection = SectionOfRead(section);
  std::optional<std::string> keyName = Encode(TrimSpaces(key));
  if (!foundSection || !keyName) return std::nullopt;
  std::optional<LineLayout> line = NextLineKey(*keyName);
  if (!line) line = FindKey(*foundSection, *keyName);
  if (!line) return std::nullopt;
  lastRead_.nextLine = SkipLineBreak(CodeUnits(), line->end, TextEnd());
  return StripQuotes(CodeUnits(), line->value);
}

// A run reads entry after entry of one section: the section is looked up once, and each entry is found on
// the line after the one before.
std::optional<std::uint32_t> Document::SectionOfRead(std::u16string_view section) const {
  if (lastRead_.valid && lastRead_.name == section) return lastRead_.section;
  std::optional<std::string> name = Encode(TrimSpaces(section));
  std::optional<std::uint32_t> found = name ? FindSection(*name) : std::nullopt;
  lastRead_ = {std::u16string(section), found.value_or(0), std::nullopt, found.has_value()};
  return found;
}

// With no key named twice in a section, the key on the line after the last one read is the one the index
// would give. The line after a section's last line is a header or the end of the text, never a key.
std::optional<LineLayout> Document::NextLineKey(std::string_view name) const {
  const std::optional<std::uint32_t> next = lastRead_.nextLine;
  if (!uniqueKeys_ || !next) return std::nullopt;
  UnitView text = CodeUnits();
  LineLayout layout = LayoutAt(*next);
  if (layout.kind != LineKind::Entry || !SameName(text, layout.name, {name, text.width}, WholeSpan(name))) {
    return std::nullopt;
  }
  return layout;
}

EditResult Document::WriteValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  lastRead_ = {};
  std::optional<std::string> sectionName = Encode(TrimSpaces(section));
  std::optional<std::string> keyName = Encode(TrimSpaces(key));
  std::optional<std::string> encodedValue = Encode(value);
  if (!sectionName || !keyName || !encodedValue) return EditResult::Unencodable;
  std::optional<std::uint32_t> foundSection = FindSection(*sectionName);
  if (!foundSection) return AppendSection(*sectionName, *keyName, *encodedValue);
  std::optional<LineLayout> line = FindKey(*foundSection, *keyName);
  if (!line) return InsertEntry(*foundSection, *keyName, *encodedValue);
  return ReplaceValue(line->value, *encodedValue);
}

EditResult Document::ReplaceValue(Span oldValue, const std::string& value) {
  if (SpanBytes(bytes_, oldValue) == value) return EditResult::Unchanged;
  // A line break in the value makes new lines, maybe headers: only a fresh parse knows them.
  if (HasLineBreak(value)) {
    SpliceAndParse(oldValue.begin, oldValue.size(), value);
  } else {
    Splice(oldValue.begin, oldValue.size(), value);
  }
  return EditResult::Replaced;
}

EditResult Document::InsertEntry(std::uint32_t section, const std::string& key, const std::string& value) {
  std::uint32_t at = InsertionPoint(section);
  std::string eol = Eol();
  // A lone CR right before the LF of the next line would join them into one CR LF break.
  if (eol == EncodeAscii(u"\r") && at < TextEnd() && CodeUnits().At(at) == u'\n') eol = EncodeAscii(u"\n");
  // The break added after an unterminated last line belongs to that line.
  std::string text = EndsLine(at) ? std::string() : eol;
  auto begin = static_cast<std::uint32_t>(at + text.size());
  std::string line = key + EncodeAscii(u"=") + value;
  text += line + eol;
  const UnitView lineUnits{line, CodeUnits().width};
  const LineLayout layout = ClassifyLine(lineUnits, 0, static_cast<std::uint32_t>(line.size()));
  // Line breaks in the text make more lines, and a key that starts with '[' a header: a fresh parse finds them.
  if (HasLineBreak(line) || layout.kind == LineKind::Section) {
    SpliceAndParse(at, 0, text);
    return EditResult::Inserted;
  }
  Splice(at, 0, text);
  // An earlier key of the same name (say "k" for the key "\tk") keeps the index entry.
  if (layout.kind == LineKind::Entry) AddKey(section, SpanBytes(line, layout.name), begin);
  return EditResult::Inserted;
}

std::uint32_t Document::InsertionPoint(std::uint32_t section) const {
  const Section& range = sections_[section];
  std::uint32_t stop = range.end;
  for (std::uint32_t line = LineBefore(stop); line > range.header; line = LineBefore(line)) {
    LineKind kind = LayoutAt(line).kind;
    if (kind == LineKind::Entry || kind == LineKind::Other) break;
    stop = line;
  }
  return stop;
}

EditResult Document::AppendSection(const std::string& section, const std::string& key, const std::string& value) {
  std::uint32_t at = TextEnd();
  std::string eol = Eol();
  // A lone byte-order mark counts as text that lacks its line break.
  std::string text = bytes_.empty() || EndsLine(at) ? std::string() : eol;
  // The break added after an unterminated last line belongs to that line; after a lone BOM it is a line.
  std::uint32_t firstNewLine = at > TextBegin() ? static_cast<std::uint32_t>(at + text.size()) : at;
  std::string lines = EncodeAscii(u"[") + section + EncodeAscii(u"]") + eol + key + EncodeAscii(u"=") + value;
  text += lines + eol;
  if (HasLineBreak(section + key + value)) {
    SpliceAndParse(at, 0, text);
    return EditResult::Appended;
  }
  // Nothing the index holds lies after the text; the two new lines, each of which may be a header (a key
  // may start with '['), are parsed.
  NoteSplice(at, 0, text.size());
  bytes_.insert(at, text);
  if (!sections_.empty() && sections_.back().end == at) sections_.back().end = firstNewLine;
  ParseLines(firstNewLine);
  return EditResult::Appended;
}

// Kept before the bytes change: what the write replaced, so that the store can tell the bytes taken from the
// new ones (LastEdit).
void Document::NoteSplice(std::uint32_t at, std::uint32_t erase, std::size_t inserted) {
  lastEdit_ = {at, static_cast<std::uint32_t>(inserted), bytes_.substr(at, erase)};
}

// Offsets at or after the end of the erased bytes move with the text after them: a section's end that
// equals `at` too, for text inserted at a line start belongs to the line before it.
void Document::Splice(std::uint32_t at, std::uint32_t erase, std::string_view text) {
  NoteSplice(at, erase, text.size());
  bytes_.replace(at, erase, text);
  Shift(at + erase, static_cast<std::uint32_t>(text.size() - erase));  // wraps for a shorter text, as intended
}

// The old index is dropped before the bytes change, so it is never held beside two copies of the bytes.
void Document::SpliceAndParse(std::uint32_t at, std::uint32_t erase, std::string_view text) {
  DropIndex();
  NoteSplice(at, erase, text.size());
  bytes_.replace(at, erase, text);
  Parse();
}

void Document::Shift(std::uint32_t from, std::uint32_t by) {
  // Sections lie in file order, so those that end before `from` stay where they are.
  auto moved = std::partition_point(sections_.begin(), sections_.end(),
                                    [&](const Section& section) { return section.end < from; });
  for (auto section = moved; section != sections_.end(); ++section) {
    if (section->header >= from) section->header += by;
    section->end += by;
  }
  for (auto& [hash, line] : keyIndex_) line += line >= from ? by : 0;
}

}  // namespace profile
