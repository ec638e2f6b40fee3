// Invariant: bytes_ is the file, changed only by the one splice a write makes. lines_ records where each
// line starts (its kind and spans are found again from its bytes when needed); sections_ and the two name
// indexes point at the first section of each name and the first key of each name in it, so a read looks up
// one line instead of scanning the file. Every write keeps them equal to what parsing the new bytes gives.
#include "profile/document.h"

#include <algorithm>
#include <utility>

#include "profile/encoding.h"

namespace profile {
namespace detail {

// Every character that shapes a line is ASCII, so lines are classified on code units, never decoded.
struct Units {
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

struct LineShape {
  LineKind kind = LineKind::Blank;
  Span name;   // section name or key, trimmed of blanks
  Span value;  // an entry's value, trimmed of blanks; empty: just after the blanks that follow '='
};

}  // namespace detail

namespace {

using detail::LineKind;
using detail::LineShape;
using detail::Span;
using detail::Units;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\v'; }
bool IsLineBreak(char16_t unit) { return unit == u'\r' || unit == u'\n'; }
bool IsQuote(char16_t unit) { return unit == u'"' || unit == u'\''; }

char16_t FoldCase(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

std::u16string_view TrimSpaces(std::u16string_view text) {
  std::size_t first = text.find_first_not_of(u' ');
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') + 1 - first);
}

// Offset of the first unit in `span` that `wanted` accepts, or span.end.
template <class Wanted>
std::uint32_t FindUnit(Units text, Span span, Wanted wanted) {
  std::uint32_t at = span.begin;
  while (at < span.end && !wanted(text.At(at))) at += text.width;
  return at;
}

Span TrimBlanks(Units text, Span span) {
  span.begin = FindUnit(text, span, [](char16_t unit) { return !IsBlank(unit); });
  while (span.end > span.begin && IsBlank(text.At(span.end - text.width))) span.end -= text.width;
  return span;
}

Span StripQuotes(Units text, Span span) {
  if (span.size() < 2 * text.width) return span;
  char16_t first = text.At(span.begin);
  if (!IsQuote(first) || text.At(span.end - text.width) != first) return span;
  return {span.begin + text.width, span.end - text.width};
}

// The line break that starts at `at` ends where this returns; CR LF is one break.
std::uint32_t SkipLineBreak(Units text, std::uint32_t at, std::uint32_t end) {
  if (at == end) return end;
  std::uint32_t next = at + text.width;
  if (text.At(at) == u'\r' && next < end && text.At(next) == u'\n') return next + text.width;
  return next;
}

LineShape ClassifyLine(Units text, Span line) {
  std::uint32_t start = FindUnit(text, line, [](char16_t unit) { return !IsBlank(unit); });
  if (start == line.end) return {LineKind::Blank, {}, {}};
  char16_t first = text.At(start);
  if (first == u';') return {LineKind::Comment, {}, {}};
  if (first == u'[') {
    Span name{start + text.width, line.end};
    name.end = FindUnit(text, name, [](char16_t unit) { return unit == u']'; });
    return {LineKind::Section, TrimBlanks(text, name), {}};
  }
  std::uint32_t equals = FindUnit(text, {start, line.end}, [](char16_t unit) { return unit == u'='; });
  if (equals == line.end) return {LineKind::Other, {}, {}};
  return {LineKind::Entry, TrimBlanks(text, {start, equals}), TrimBlanks(text, {equals + text.width, line.end})};
}

bool SameName(Units a, Span a_span, Units b, Span b_span) {
  if (a_span.size() != b_span.size()) return false;
  for (std::uint32_t i = 0; i < a_span.size(); i += a.width) {
    if (FoldCase(a.At(a_span.begin + i)) != FoldCase(b.At(b_span.begin + i))) return false;
  }
  return true;
}

// Spreads the bits so that the low ones, which pick the slot, depend on all of them.
std::uint32_t FinishHash(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ull;
  hash ^= hash >> 33;
  return static_cast<std::uint32_t>(hash);
}

std::uint64_t HashName(Units text, Span span) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint32_t at = span.begin; at < span.end; at += text.width) {
    hash = (hash ^ FoldCase(text.At(at))) * 0x100000001B3ull;
  }
  return hash;
}

std::uint32_t SectionHash(Units name) {
  return FinishHash(HashName(name, {0, static_cast<std::uint32_t>(name.bytes.size())}));
}

std::uint32_t KeyHash(std::uint32_t section, Units name) {
  std::uint64_t hash = HashName(name, {0, static_cast<std::uint32_t>(name.bytes.size())});
  return FinishHash(hash ^ (section + 1ull) * 0x9E3779B97F4A7C15ull);
}

std::string_view SpanBytes(std::string_view bytes, Span span) { return bytes.substr(span.begin, span.size()); }

template <class Text>
bool IsAscii(Text text) {
  return std::all_of(text.begin(), text.end(), [](auto unit) { return (unit & ~0x7F) == 0; });
}

}  // namespace

// ---- NameIndex

void Document::NameIndex::Reserve(std::size_t count) {
  std::size_t size = count / 3 * 4 + 16;
  if (size > slots_.size()) Resize(size);
}

void Document::NameIndex::Insert(std::uint32_t hash, std::uint32_t number) {
  // Grows at three quarters full, which keeps probe runs short.
  if ((count_ + 1ull) * 4 > slots_.size() * 3ull) Resize(std::max<std::size_t>(16, slots_.size() * 2));
  Place({hash, number + 1});
  ++count_;
}

// Any table size works: the hash scales to it, so a reserved table needs no power-of-two slack.
std::size_t Document::NameIndex::Home(std::uint32_t hash) const { return (std::uint64_t{hash} * slots_.size()) >> 32; }

std::size_t Document::NameIndex::Next(std::size_t slot) const { return slot + 1 == slots_.size() ? 0 : slot + 1; }

void Document::NameIndex::Resize(std::size_t size) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  for (const Slot& slot : old) {
    if (slot.number_plus_one != 0) Place(slot);
  }
}

void Document::NameIndex::Place(Slot slot) {
  std::size_t at = Home(slot.hash);
  while (slots_[at].number_plus_one != 0) at = Next(at);
  slots_[at] = slot;
}

template <class Matches>
std::optional<std::uint32_t> Document::NameIndex::Find(std::uint32_t hash, Matches matches) const {
  if (slots_.empty()) return std::nullopt;
  for (std::size_t at = Home(hash); slots_[at].number_plus_one != 0; at = Next(at)) {
    if (slots_[at].hash == hash && matches(slots_[at].number_plus_one - 1)) return slots_[at].number_plus_one - 1;
  }
  return std::nullopt;
}

void Document::NameIndex::ShiftFrom(std::uint32_t first, std::uint32_t by) {
  for (Slot& slot : slots_) {
    if (slot.number_plus_one > first) slot.number_plus_one += by;
  }
}

void Document::NameIndex::Clear() {
  slots_.clear();
  count_ = 0;
}

// ---- Parsing and the index

Document::Document(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.starts_with("\xFF\xFE")) {
    encoding_ = Encoding::Utf16Le;
  } else if (bytes_.starts_with("\xEF\xBB\xBF")) {
    encoding_ = Encoding::Utf8Bom;
  }
  Parse();
}

Units Document::Text() const { return {bytes_, encoding_ == Encoding::Utf16Le ? 2u : 1u}; }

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

std::uint32_t Document::LineStop(std::uint32_t line) const {
  return line + 1 < lines_.size() ? lines_[line + 1] : TextEnd();
}

Span Document::Content(std::uint32_t line) const {
  Units text = Text();
  Span span{lines_[line], LineStop(line)};
  if (span.end > span.begin && text.At(span.end - text.width) == u'\n') span.end -= text.width;
  if (span.end > span.begin && text.At(span.end - text.width) == u'\r') span.end -= text.width;
  return span;
}

LineShape Document::ShapeOf(std::uint32_t line) const { return ClassifyLine(Text(), Content(line)); }

bool Document::IsTerminated(std::uint32_t line) const { return Content(line).end != LineStop(line); }

std::optional<std::uint32_t> Document::FindSection(std::string_view name) const {
  Units text = Text();
  Units wanted{name, text.width};
  return section_index_.Find(SectionHash(wanted), [&](std::uint32_t section) {
    Span header_name = ShapeOf(sections_[section].header).name;
    return SameName(text, header_name, wanted, {0, static_cast<std::uint32_t>(name.size())});
  });
}

std::optional<std::uint32_t> Document::FindKey(std::uint32_t section, std::string_view name) const {
  Units text = Text();
  Units wanted{name, text.width};
  const Section& range = sections_[section];
  return key_index_.Find(KeyHash(section, wanted), [&](std::uint32_t line) {
    if (line <= range.header || line >= range.end) return false;
    LineShape shape = ShapeOf(line);
    return shape.kind == LineKind::Entry &&
           SameName(text, shape.name, wanted, {0, static_cast<std::uint32_t>(name.size())});
  });
}

void Document::Parse() {
  lines_.clear();
  sections_.clear();
  section_index_.Clear();
  key_index_.Clear();
  // Sized once: growing by doubling would hold twice the room at the peak.
  Counts counts = CountLines();
  lines_.reserve(counts.lines);
  key_index_.Reserve(counts.entries);
  ParseLines(TextBegin());
}

// Upper bounds: every line but the last ends in a break, and an entry has a '='.
Document::Counts Document::CountLines() const {
  Units text = Text();
  std::uint32_t end = TextEnd();
  Counts counts{1, 0};
  for (std::uint32_t at = TextBegin(); at < end; at += text.width) {
    char16_t unit = text.At(at);
    // The CR of a CR LF pair is counted with its LF.
    counts.lines += unit == u'\n' || (unit == u'\r' && (at + text.width == end || text.At(at + text.width) != u'\n'));
    counts.entries += unit == u'=';
  }
  counts.entries = std::min(counts.entries, counts.lines);
  return counts;
}

void Document::ParseLines(std::uint32_t from) {
  Units text = Text();
  std::uint32_t end = TextEnd();
  for (std::uint32_t begin = from; begin < end;) {
    std::uint32_t content_end = FindUnit(text, {begin, end}, IsLineBreak);
    AddLine(begin, content_end);
    begin = SkipLineBreak(text, content_end, end);
  }
}

// Appends one line and indexes it. The last first-section is still open while its end is the new line's
// number; a header of any name closes it, and a repeated section is never opened.
void Document::AddLine(std::uint32_t begin, std::uint32_t content_end) {
  auto number = static_cast<std::uint32_t>(lines_.size());
  LineShape shape = ClassifyLine(Text(), {begin, content_end});
  lines_.push_back(begin);
  std::string_view name = SpanBytes(bytes_, shape.name);
  if (shape.kind == LineKind::Section) {
    if (FindSection(name)) return;
    section_index_.Insert(SectionHash({name, Text().width}), static_cast<std::uint32_t>(sections_.size()));
    sections_.push_back({number, number + 1});
    return;
  }
  if (sections_.empty() || sections_.back().end != number) return;
  ++sections_.back().end;
  auto section = static_cast<std::uint32_t>(sections_.size() - 1);
  if (shape.kind == LineKind::Entry && !FindKey(section, name)) {
    key_index_.Insert(KeyHash(section, {name, Text().width}), number);
  }
}

// ---- Text

std::optional<std::string> Document::Encode(std::u16string_view text) const {
  if (encoding_ != Encoding::Utf16Le) {
    // Names are nearly always ASCII, which UTF-8 keeps as it is: none of its checks are needed.
    if (IsAscii(text)) return std::string(text.begin(), text.end());
    return EncodeUtf8(text);
  }
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

void Document::Decode(Span span, std::u16string& text) const {
  std::string_view bytes = SpanBytes(bytes_, span);
  if (encoding_ == Encoding::Utf16Le) {
    Units units = Text();
    text.clear();
    for (std::uint32_t at = span.begin; at < span.end; at += 2) text.push_back(units.At(at));
  } else if (IsAscii(bytes)) {
    text.assign(bytes.begin(), bytes.end());  // in place: no allocation once the storage is large enough
  } else {
    text = DecodeUtf8(bytes);
  }
}

std::string Document::Literal(std::u16string_view ascii) const { return *Encode(ascii); }

// The terminator of the first line is the first line break of the file.
std::string Document::Eol() const {
  if (lines_.empty() || !IsTerminated(0)) return Literal(u"\r\n");
  Span content = Content(0);
  return bytes_.substr(content.end, LineStop(0) - content.end);
}

bool Document::HasLineBreak(std::string_view encoded) const {
  Units text{encoded, Text().width};
  return FindUnit(text, {0, static_cast<std::uint32_t>(encoded.size())}, IsLineBreak) != encoded.size();
}

// ---- Reading and writing

std::optional<std::u16string> Document::ReadValue(std::u16string_view section, std::u16string_view key) const {
  std::u16string value;
  if (!ReadValue(section, key, value)) return std::nullopt;
  return value;
}

bool Document::ReadValue(std::u16string_view section, std::u16string_view key, std::u16string& value) const {
  std::optional<std::string> section_name = Encode(TrimSpaces(section));
  std::optional<std::string> key_name = Encode(TrimSpaces(key));
  if (!section_name || !key_name) return false;
  std::optional<std::uint32_t> found_section = FindSection(*section_name);
  if (!found_section) return false;
  std::optional<std::uint32_t> line = FindKey(*found_section, *key_name);
  if (!line) return false;
  Decode(StripQuotes(Text(), ShapeOf(*line).value), value);
  return true;
}

EditResult Document::WriteValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  std::optional<std::string> section_name = Encode(TrimSpaces(section));
  std::optional<std::string> key_name = Encode(TrimSpaces(key));
  std::optional<std::string> encoded_value = Encode(value);
  if (!section_name || !key_name || !encoded_value) return EditResult::Unencodable;
  std::optional<std::uint32_t> found_section = FindSection(*section_name);
  if (!found_section) return AppendSection(*section_name, *key_name, *encoded_value);
  std::optional<std::uint32_t> line = FindKey(*found_section, *key_name);
  if (!line) return InsertEntry(*found_section, *key_name, *encoded_value);
  return ReplaceValue(*line, *encoded_value);
}

EditResult Document::ReplaceValue(std::uint32_t line, const std::string& value) {
  Span old_value = ShapeOf(line).value;
  if (SpanBytes(bytes_, old_value) == value) return EditResult::Unchanged;
  Splice(old_value.begin, old_value.size(), value, line + 1);
  // A line break in the value makes new lines, maybe headers: only a fresh parse knows them.
  if (HasLineBreak(value)) Parse();
  return EditResult::Replaced;
}

// The new line goes after the section's last entry or other line, so comments and blank lines that close
// the section stay in front of the next header.
EditResult Document::InsertEntry(std::uint32_t section, const std::string& key, const std::string& value) {
  std::uint32_t after = sections_[section].end - 1;
  for (; after > sections_[section].header; --after) {
    LineKind kind = ShapeOf(after).kind;
    if (kind == LineKind::Entry || kind == LineKind::Other) break;
  }
  std::string eol = Eol();
  // A lone CR right before the LF of the next line would join them into one CR LF break.
  std::uint32_t next = LineStop(after);
  if (eol == Literal(u"\r") && next < TextEnd() && Text().At(next) == u'\n') eol = Literal(u"\n");
  std::string text = IsTerminated(after) ? std::string() : eol;
  auto begin = static_cast<std::uint32_t>(LineStop(after) + text.size());
  std::string line = key + Literal(u"=") + value;
  text += line + eol;
  Splice(LineStop(after), 0, text, after + 1);
  InsertLine(after + 1, begin);
  LineShape shape = ShapeOf(after + 1);
  if (HasLineBreak(line) || shape.kind == LineKind::Section) {
    Parse();
  } else if (shape.kind == LineKind::Entry) {
    // An earlier key of the same name (say "k" for the key "\tk") keeps the index entry.
    std::string_view name = SpanBytes(bytes_, shape.name);
    if (!FindKey(section, name)) key_index_.Insert(KeyHash(section, {name, Text().width}), after + 1);
  }
  return EditResult::Inserted;
}

EditResult Document::AppendSection(const std::string& section, const std::string& key, const std::string& value) {
  std::uint32_t at = TextEnd();
  std::string eol = Eol();
  // A lone byte-order mark counts as text that lacks its line break.
  bool ends_line = at > TextBegin() && IsLineBreak(Text().At(at - Text().width));
  std::string text = bytes_.empty() || ends_line ? std::string() : eol;
  // The break added after an unterminated last line belongs to that line; after a lone BOM it is a line.
  std::uint32_t first_new_line = lines_.empty() ? at : static_cast<std::uint32_t>(at + text.size());
  text += Literal(u"[") + section + Literal(u"]") + eol + key + Literal(u"=") + value + eol;
  bytes_.insert(at, text);
  ParseLines(first_new_line);
  return EditResult::Appended;
}

void Document::Splice(std::uint32_t at, std::uint32_t erase, std::string_view text, std::uint32_t first_moved_line) {
  bytes_.replace(at, erase, text);
  auto delta = static_cast<std::uint32_t>(text.size() - erase);  // wraps for a shorter text, as intended
  for (std::size_t line = first_moved_line; line < lines_.size(); ++line) lines_[line] += delta;
}

// Records a line spliced in at `number`, in the section that ends at or after it.
void Document::InsertLine(std::uint32_t number, std::uint32_t begin) {
  lines_.insert(lines_.begin() + number, begin);
  for (Section& section : sections_) {
    if (section.header >= number) ++section.header;
    if (section.end >= number) ++section.end;
  }
  key_index_.ShiftFrom(number, 1);
}

}  // namespace profile
