// Invariant: bytes_ is the file, changed only by the one splice a write makes. The index holds byte offsets
// and no line list: sections_ records where the first section of each name starts and ends, and the two
// name tables point at it and at the first key of each name in it, so a read looks up one line instead of
// scanning the file. Every write keeps them equal to what parsing the new bytes gives.
#include "profile/document.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "profile/ascii_case.h"
#include "profile/encoding.h"

namespace profile {
namespace detail {

// Code units of a width known when the code is compiled: the loops over a line then never test the width.
template <std::uint32_t Width>
struct FixedUnits {
  static constexpr std::uint32_t width = Width;
  std::string_view bytes;

  char16_t At(std::uint32_t offset) const {
    auto low = static_cast<unsigned char>(bytes[offset]);
    if constexpr (Width == 1) return low;
    return static_cast<char16_t>(low | static_cast<unsigned char>(bytes[offset + 1]) << 8);
  }
};

// Every character that shapes a line is ASCII, so lines are classified on code units, never decoded. The
// width is known only when the file is read; loops over many units dispatch to FixedUnits (WithFixedWidth).
struct UnitView {
  std::string_view bytes;
  std::uint32_t width;  // 1 for 8-bit files, 2 for UTF-16LE

  char16_t At(std::uint32_t offset) const {
    return width == 1 ? FixedUnits<1>{bytes}.At(offset) : FixedUnits<2>{bytes}.At(offset);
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

// Room that a parse leaves in the name tables for the keys and sections of a few later edits.
constexpr std::size_t kSpareNames = 16;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\v'; }
bool IsLineBreak(char16_t unit) { return unit == u'\r' || unit == u'\n'; }
bool IsQuote(char16_t unit) { return unit == u'"' || unit == u'\''; }

std::u16string_view TrimSpaces(std::u16string_view text) {
  std::size_t first = text.find_first_not_of(u' ');
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') + 1 - first);
}

using detail::FixedUnits;

template <class Use>
decltype(auto) WithFixedWidth(UnitView text, Use use) {
  if (text.width == 1) return use(FixedUnits<1>{text.bytes});
  return use(FixedUnits<2>{text.bytes});
}

// Offset of the first unit in `span` that `wanted` accepts, or span.end.
template <class Text, class Wanted>
std::uint32_t FindUnit(Text text, Span span, Wanted wanted) {
  std::uint32_t at = span.begin;
  while (at < span.end && !wanted(text.At(at))) at += text.width;
  return at;
}

template <class Text>
Span TrimBlanks(Text text, Span span) {
  span.begin = FindUnit(text, span, [](char16_t unit) { return !IsBlank(unit); });
  while (span.end > span.begin && IsBlank(text.At(span.end - text.width))) span.end -= text.width;
  return span;
}

template <class Text>
Span StripQuotes(Text text, Span span) {
  if (span.size() < 2 * text.width) return span;
  char16_t first = text.At(span.begin);
  if (!IsQuote(first) || text.At(span.end - text.width) != first) return span;
  return {span.begin + text.width, span.end - text.width};
}

// The line break that starts at `at` ends where this returns; CR LF is one break.
template <class Text>
std::uint32_t SkipLineBreak(Text text, std::uint32_t at, std::uint32_t end) {
  if (at == end) return end;
  std::uint32_t next = at + text.width;
  if (text.At(at) == u'\r' && next < end && text.At(next) == u'\n') return next + text.width;
  return next;
}

// Where in a block of sixteen bytes the first marked one is (a comparison marks a byte with all bits set);
// nullopt when none is.
using ByteBlock = unsigned char __attribute__((vector_size(16)));

std::optional<std::uint32_t> FirstMarked(ByteBlock marks) {
#if defined(__SSE2__)
  if (unsigned bits = _mm_movemask_epi8(std::bit_cast<__m128i>(marks))) return std::countr_zero(bits);
  return std::nullopt;
#else
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  for (std::uint32_t half = 0; half < 2; ++half) {
    if (halves[half] == 0) continue;
    std::uint32_t bits = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                                   : std::countl_zero(halves[half]);
    return half * 8 + bits / 8;
  }
  return std::nullopt;
#endif
}

// The first byte from `from` that is one of `Wanted`, or `limit`. Every line is looked at by a parse and
// again by each read, so it is searched sixteen bytes at a time for all of them at once.
template <unsigned char... Wanted>
std::uint32_t FindByte(std::string_view bytes, std::uint32_t from, std::uint32_t limit) {
  std::uint32_t at = from;
  for (; limit - at >= sizeof(ByteBlock); at += sizeof(ByteBlock)) {
    ByteBlock block;
    std::memcpy(&block, bytes.data() + at, sizeof block);
    const auto marks = reinterpret_cast<ByteBlock>(((block == Wanted) | ...));
    if (std::optional<std::uint32_t> first = FirstMarked(marks)) return at + *first;
  }
  for (; at < limit; ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (((byte == Wanted) || ...)) return at;
  }
  return limit;
}

// Where the line that holds `from` stops before its break.
template <class Text>
std::uint32_t ContentEnd(Text text, std::uint32_t from, std::uint32_t limit) {
  if constexpr (Text::width == 1) return FindByte<'\n', '\r'>(text.bytes, from, limit);
  return FindUnit(text, {from, limit}, IsLineBreak);
}

std::uint32_t ContentEnd(UnitView text, std::uint32_t from, std::uint32_t limit) {
  return WithFixedWidth(text, [&](auto units) { return ContentEnd(units, from, limit); });
}

// Where the name of an entry stops: at its '=', or at the line's break or `limit` when it has none.
template <class Text>
std::uint32_t NameEnd(Text text, std::uint32_t from, std::uint32_t limit) {
  if constexpr (Text::width == 1) return FindByte<'=', '\n', '\r'>(text.bytes, from, limit);
  return FindUnit(text, {from, limit}, [](char16_t unit) { return unit == u'=' || IsLineBreak(unit); });
}

// How much of a line ClassifyLine looks at: its name alone, its name and where it ends, or all of it.
enum class Scan { NameOnly, NameAndEnd, WholeLine };

// The line that starts at `begin` and runs to its line break or to `limit`, the end of the text. Reading
// stops at the '=' of an entry when only its name is wanted; `end` is then left at 0. An entry's value is
// found only for the whole line.
template <class Text>
LineLayout ClassifyLine(Text text, std::uint32_t begin, std::uint32_t limit, Scan scan) {
  std::uint32_t start = FindUnit(text, {begin, limit}, [](char16_t unit) { return !IsBlank(unit); });
  if (start == limit || IsLineBreak(text.At(start))) return {LineKind::Blank, {}, {}, start};
  char16_t first = text.At(start);
  if (first == u';') return {LineKind::Comment, {}, {}, ContentEnd(text, start, limit)};
  if (first == u'[') {
    Span name{start + text.width, limit};
    name.end = FindUnit(text, name, [](char16_t unit) { return unit == u']' || IsLineBreak(unit); });
    return {LineKind::Section, TrimBlanks(text, name), {}, ContentEnd(text, name.end, limit)};
  }
  std::uint32_t equals = NameEnd(text, start, limit);
  if (equals == limit || text.At(equals) != u'=') return {LineKind::Other, {}, {}, equals};
  Span name = TrimBlanks(text, {start, equals});
  if (scan == Scan::NameOnly) return {LineKind::Entry, name, {}, 0};
  std::uint32_t end = ContentEnd(text, equals + text.width, limit);
  if (scan == Scan::NameAndEnd) return {LineKind::Entry, name, {}, end};
  return {LineKind::Entry, name, TrimBlanks(text, {equals + text.width, end}), end};
}

LineLayout ClassifyLine(UnitView text, std::uint32_t begin, std::uint32_t limit, Scan scan) {
  return WithFixedWidth(text, [&](auto units) { return ClassifyLine(units, begin, limit, scan); });
}

bool SameName(UnitView a, Span aSpan, UnitView b, Span bSpan) {
  if (aSpan.size() != bSpan.size()) return false;
  for (std::uint32_t i = 0; i < aSpan.size(); i += a.width) {
    if (FoldAsciiCase(a.At(aSpan.begin + i)) != FoldAsciiCase(b.At(bSpan.begin + i))) return false;
  }
  return true;
}

// The same test against a name as a caller gives it, in UTF-16, before it is encoded: in an 8-bit file a name
// with a unit beyond ASCII is never taken for the line's here, as its bytes differ from its units.
template <class Text>
bool SameName(Text text, Span span, std::u16string_view name) {
  if (span.size() != name.size() * text.width) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (text.width == 1 && name[i] > 0x7F) return false;
    const char16_t unit = text.At(span.begin + i * text.width);
    if (unit != name[i] && FoldAsciiCase(unit) != FoldAsciiCase(name[i])) return false;  // mostly the same case
  }
  return true;
}

// Whether two short texts are the same, unit by unit: cheaper than a library comparison for a name.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Spreads the bits so that the high ones, which pick the slot, depend on all of them.
std::uint32_t FinishHash(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ull;
  hash ^= hash >> 33;
  return static_cast<std::uint32_t>(hash);
}

// Eight bytes with their ASCII capitals made small, all at once: a byte is a capital when its low seven
// bits lie in 'A'..'Z' and its high bit is clear. No sum carries into the next byte.
std::uint64_t FoldAsciiCase8(std::uint64_t bytes) {
  constexpr std::uint64_t kEach = 0x0101010101010101ull;
  const std::uint64_t low = bytes & 0x7F * kEach;
  const std::uint64_t fromA = low + (0x80 - 'A') * kEach;
  const std::uint64_t pastZ = low + (0x80 - 'Z' - 1) * kEach;
  const std::uint64_t capitals = fromA & ~pastZ & ~bytes & 0x80 * kEach;
  return bytes | capitals >> 2;
}

template <class Word>
Word Load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// An 8-bit name eight bytes at a time; its last bytes are read as two halves that may overlap, or as
// their first, middle and last byte, so that no byte past the name is ever read.
std::uint64_t HashBytes(std::string_view name) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = name.size() * kMultiplier;
  auto mix = [&](std::uint64_t chunk) {
    hash = (hash ^ FoldAsciiCase8(chunk)) * kMultiplier;
    hash ^= hash >> 32;
  };
  const char* at = name.data();
  std::size_t left = name.size();
  for (; left > 8; at += 8, left -= 8) mix(Load<std::uint64_t>(at));
  if (left >= 4) {
    mix(Load<std::uint32_t>(at) | std::uint64_t{Load<std::uint32_t>(at + left - 4)} << 32);
  } else if (left > 0) {
    auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])}; };
    mix(byte(0) | byte(left / 2) << 8 | byte(left - 1) << 16);
  }
  return hash;
}

std::uint64_t HashName(UnitView name) {
  if (name.width == 1) return HashBytes(name.bytes);
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint32_t at = 0; at < name.bytes.size(); at += name.width) {
    hash = (hash ^ FoldAsciiCase(name.At(at))) * 0x100000001B3ull;
  }
  return hash;
}

std::uint32_t SectionHash(UnitView name) { return FinishHash(HashName(name)); }

std::uint32_t KeyHash(std::uint32_t section, UnitView name) {
  return FinishHash(HashName(name) ^ (section + 1ull) * 0x9E3779B97F4A7C15ull);
}

Span WholeSpan(std::string_view bytes) { return {0, static_cast<std::uint32_t>(bytes.size())}; }

std::string_view SpanBytes(std::string_view bytes, Span span) { return bytes.substr(span.begin, span.size()); }

template <class Text>
bool IsAscii(Text text) {
  return std::all_of(text.begin(), text.end(), [](auto unit) { return (unit & ~0x7F) == 0; });
}

}  // namespace

namespace detail {

void NameTable::Clear() {
  slots_ = std::vector<std::uint32_t>();  // frees the slots, which clear() and "= {}" would keep
  count_ = 0;
  capacity_ = 0;
  valueBits_ = 32;
  valueMask_ = 0xFFFFFFFF;
  moveCount_ = 0;
}

void NameTable::Reset(std::size_t count, std::uint32_t largest) {
  Clear();
  slots_.resize(count + count / 3 + 1);
  capacity_ = slots_.size() * 3 / 4;
  valueBits_ = static_cast<std::uint32_t>(std::bit_width(std::uint64_t{largest} + 1));
  valueMask_ = static_cast<std::uint32_t>((std::uint64_t{1} << valueBits_) - 1);
}

void NameTable::ShiftFrom(std::uint32_t first, std::uint32_t by) {
  if (moveCount_ == moves_.size()) ApplyMoves();
  moves_[moveCount_++] = {first, by};
}

// A length-changing edit moves most values, so each move is a pass without branches that vectorizes, over
// one block of slots at a time while it stays in the nearest cache.
void NameTable::ApplyMoves() {
  constexpr std::size_t kBlock = 2048;
  for (std::size_t begin = 0; begin < slots_.size() && moveCount_ != 0; begin += kBlock) {
    std::size_t end = std::min(begin + kBlock, slots_.size());
    for (std::size_t i = 0; i < moveCount_; ++i) {
      // A slot holds value + 1, so `value >= first` reads `> first`; an empty slot, 0, never moves. A value
      // stays within its bits, so the tag above it never changes.
      const Move move = moves_[i];
      for (std::size_t at = begin; at < end; ++at) slots_[at] += (slots_[at] & valueMask_) > move.first ? move.by : 0;
    }
  }
  moveCount_ = 0;
}

std::vector<std::uint32_t> NameTable::Values() const {
  std::vector<std::uint32_t> values;
  for (std::uint32_t slot : slots_) {
    if (slot != 0) values.push_back(ValueOf(slot));
  }
  std::sort(values.begin(), values.end());
  return values;
}

std::string IndexDifference(const Document& document) {
  const Document fresh(document.Bytes());
  if (document.sections_ != fresh.sections_) return "the sections differ";
  if (document.sectionIndex_.Values() != fresh.sectionIndex_.Values()) return "the section tables differ";
  if (document.keyIndex_.Values() != fresh.keyIndex_.Values()) return "the key tables differ";
  return {};
}

}  // namespace detail

Document::Document(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.starts_with("\xFF\xFE")) {
    encoding_ = Encoding::Utf16Le;
  } else if (bytes_.starts_with("\xEF\xBB\xBF")) {
    encoding_ = Encoding::Utf8Bom;
  }
  Parse(kSpareNames);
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

LineLayout Document::LayoutAt(std::uint32_t line) const {
  return ClassifyLine(CodeUnits(), line, TextEnd(), Scan::WholeLine);
}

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
  UnitView wanted{name, CodeUnits().width};
  return sectionIndex_.Find(SectionHash(wanted), [&](std::uint32_t section) { return IsHeaderOf(name, section); });
}

std::optional<std::uint32_t> Document::FindKey(std::uint32_t section, std::string_view name) const {
  UnitView wanted{name, CodeUnits().width};
  return keyIndex_.Find(KeyHash(section, wanted), [&](std::uint32_t line) { return IsKeyOf(section, name, line); });
}

bool Document::IsHeaderOf(std::string_view name, std::uint32_t section) const {
  UnitView text = CodeUnits();
  Span headerName = ClassifyLine(text, sections_[section].header, TextEnd(), Scan::NameOnly).name;
  return SameName(text, headerName, {name, text.width}, WholeSpan(name));
}

// The table holds keys of every section, so a key of the same name elsewhere may lie on the probe path.
bool Document::IsKeyOf(std::uint32_t section, std::string_view name, std::uint32_t line) const {
  return InSection(section, line) && IsKeyLine(ClassifyLine(CodeUnits(), line, TextEnd(), Scan::NameOnly), name);
}

bool Document::InSection(std::uint32_t section, std::uint32_t line) const {
  const Section& range = sections_[section];
  return line > range.header && line < range.end;
}

bool Document::IsKeyLine(const LineLayout& layout, std::string_view name) const {
  UnitView text = CodeUnits();
  return layout.kind == LineKind::Entry && SameName(text, layout.name, {name, text.width}, WholeSpan(name));
}

Document::FoundKey Document::KeyAt(std::uint32_t section, std::string_view name, std::uint32_t line) const {
  return {section, name, line, KeyHash(section, {name, CodeUnits().width})};
}

// Indexes the key line unless the section has a key of that name before it.
void Document::AddKey(const FoundKey& key) {
  auto isKey = [&](std::uint32_t other) { return IsKeyOf(key.section, key.name, other); };
  if (!keyIndex_.Insert(key.hash, key.line, isKey)) uniqueKeys_ = false;
}

// The tables are sized once, from counts, so that no table is ever held beside a larger copy of itself.
void Document::Parse(std::size_t spare) {
  DropIndex();
  Counts counts = CountLines();
  sections_.reserve(counts.sections + spare);  // reserved pages cost no memory until used
  sectionIndex_.Reset(counts.sections + spare, static_cast<std::uint32_t>(counts.sections + spare));
  // Room for the file to double before edits outgrow the offsets; the fewer bits an offset takes, the more
  // bits of the hash each slot keeps.
  std::uint64_t largest = std::max<std::uint64_t>(2ull * bytes_.size(), bytes_.size() + 65536);
  keyIndex_.Reset(counts.entries + spare, static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, 0xFFFFFFFE)));
  ParseLines(TextBegin());
}

// Upper bounds read from the first unit of each line: a header may open a section, and any other line
// after the first header that is neither blank nor a comment may be an entry.
Document::Counts Document::CountLines() const {
  return WithFixedWidth(CodeUnits(), [&](auto text) {
    std::uint32_t end = TextEnd();
    Counts counts{0, 0};
    for (std::uint32_t begin = TextBegin(); begin < end;) {
      std::uint32_t start = FindUnit(text, {begin, end}, [](char16_t unit) { return !IsBlank(unit); });
      std::uint32_t contentEnd = ContentEnd(text, start, end);
      if (start != contentEnd) {
        char16_t first = text.At(start);
        if (first == u'[') {
          ++counts.sections;
        } else if (first != u';' && counts.sections != 0) {
          ++counts.entries;
        }
      }
      begin = SkipLineBreak(text, contentEnd, end);
    }
    return counts;
  });
}

// Each key goes into the table one line late: its slot is fetched while the next line is read, so that the
// parse of a large file does not wait on memory at every key. Keys still go in in file order.
void Document::ParseLines(std::uint32_t from) {
  WithFixedWidth(CodeUnits(), [&](auto text) {
    std::uint32_t end = TextEnd();
    FoundKey waiting{};
    bool isWaiting = false;
    for (std::uint32_t begin = from; begin < end;) {
      LineLayout shape = ClassifyLine(text, begin, end, Scan::NameAndEnd);
      std::uint32_t stop = SkipLineBreak(text, shape.end, end);
      if (std::optional<FoundKey> key = AddLine(begin, stop, shape)) {
        keyIndex_.Prefetch(key->hash);
        if (isWaiting) AddKey(waiting);
        waiting = *key;
        isWaiting = true;
      }
      begin = stop;
    }
    if (isWaiting) AddKey(waiting);
  });
}

// Indexes one line, all but its key, which it gives back to be added. The last first-section is still open
// while it ends where the new line begins; a header of any name closes it, and a repeated section is never
// opened.
std::optional<Document::FoundKey> Document::AddLine(std::uint32_t begin, std::uint32_t stop, const LineLayout& shape) {
  std::string_view name = SpanBytes(bytes_, shape.name);
  if (shape.kind == LineKind::Section) {
    auto number = static_cast<std::uint32_t>(sections_.size());
    UnitView wanted{name, CodeUnits().width};
    auto isHeader = [&](std::uint32_t section) { return IsHeaderOf(name, section); };
    if (sectionIndex_.Insert(SectionHash(wanted), number, isHeader)) sections_.push_back({begin, stop});
    return std::nullopt;
  }
  if (sections_.empty() || sections_.back().end != begin) return std::nullopt;
  sections_.back().end = stop;
  if (shape.kind != LineKind::Entry) return std::nullopt;
  return KeyAt(static_cast<std::uint32_t>(sections_.size() - 1), name, begin);
}

void Document::DropIndex() {
  lastRead_ = {};
  uniqueKeys_ = true;
  sections_ = std::vector<Section>();
  sectionIndex_.Clear();
  keyIndex_.Clear();
}

// Whether an edit that leaves `size` bytes may update the index in place. Growing the bytes past their
// capacity holds the old and the new copy at once; beside an index larger than the bytes that could pass
// four times the file, so such an index is dropped and parsed again instead, as is one whose offsets
// would outgrow the key table's.
bool Document::CanKeepIndex(std::size_t size) const {
  std::size_t index = sections_.size() * sizeof(Section) + sectionIndex_.MemoryBytes() + keyIndex_.MemoryBytes();
  return size <= keyIndex_.Largest() && (size <= bytes_.capacity() || index <= bytes_.size());
}

// Once edits have filled a table, the next parse leaves room for an eighth more, so that a long run of
// inserts parses the file a few times rather than once every few inserts.
std::size_t Document::GrownRoom() const {
  return kSpareNames + std::max(sectionIndex_.Count(), keyIndex_.Count()) / 8;
}

std::optional<std::string> Document::Encode(std::u16string_view text) const {
  std::string bytes;
  if (!EncodeInto(text, bytes)) return std::nullopt;
  return bytes;
}

bool Document::EncodeInto(std::u16string_view text, std::string& bytes) const {
  if (encoding_ != Encoding::Utf16Le) {
    // Names are nearly always ASCII, which UTF-8 keeps as it is: none of its checks are needed.
    if (IsAscii(text)) {
      bytes.assign(text.begin(), text.end());  // in place: no allocation once the storage is large enough
      return true;
    }
    std::optional<std::string> encoded = EncodeUtf8(text);
    if (encoded) bytes = std::move(*encoded);
    return encoded.has_value();
  }
  bytes.clear();
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return true;
}

namespace {

// Values are nearly always ASCII: widened as they are, sixteen bytes at a time, and checked on the way.
// `out` has room for every byte; false when a byte was beyond ASCII.
bool WidenAscii(std::string_view bytes, char16_t* out) {
  using UnitBlock = std::uint16_t __attribute__((vector_size(2 * sizeof(ByteBlock))));
  if (bytes.size() < sizeof(ByteBlock)) {
    unsigned char high = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      const auto byte = static_cast<unsigned char>(bytes[at]);
      high |= byte;
      out[at] = byte;
    }
    return (high & 0x80) == 0;
  }
  ByteBlock high{};
  auto widenBlock = [&](std::size_t at) {
    ByteBlock block;
    std::memcpy(&block, bytes.data() + at, sizeof block);
    high |= block;
    const auto units = __builtin_convertvector(block, UnitBlock);
    std::memcpy(out + at, &units, sizeof units);
  };
  for (std::size_t at = 0; bytes.size() - at >= sizeof(ByteBlock); at += sizeof(ByteBlock)) widenBlock(at);
  widenBlock(bytes.size() - sizeof(ByteBlock));  // the last bytes, again where the blocks overlap
  return !FirstMarked(reinterpret_cast<ByteBlock>(high >= 0x80));
}

}  // namespace

std::size_t Document::DecodeInto(Span span, std::span<char16_t> out) const {
  std::string_view bytes = SpanBytes(bytes_, span);
  if (encoding_ == Encoding::Utf16Le) {
    const UnitView units = CodeUnits();
    const std::size_t length = bytes.size() / 2;
    for (std::size_t i = 0; i < std::min(length, out.size()); ++i) out[i] = units.At(span.begin + 2 * i);
    return length;
  }
  if (bytes.size() <= out.size() ? WidenAscii(bytes, out.data()) : IsAscii(bytes)) {
    if (bytes.size() > out.size()) WidenAscii(bytes.substr(0, out.size()), out.data());
    return bytes.size();
  }
  const std::u16string decoded = DecodeUtf8(bytes);
  std::copy_n(decoded.begin(), std::min(decoded.size(), out.size()), out.begin());
  return decoded.size();
}

// No unit of text takes fewer bytes than one, or two in UTF-16.
void Document::Decode(Span span, std::u16string& text) const {
  text.resize(encoding_ == Encoding::Utf16Le ? span.size() / 2 : span.size());
  text.resize(DecodeInto(span, text));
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

bool Document::ReadValue(std::u16string_view section, std::u16string_view key, std::u16string& value) const {
  std::optional<Span> found = FindValue(section, key);
  if (found) Decode(*found, value);
  return found.has_value();
}

std::optional<std::size_t> Document::ReadValue(std::u16string_view section, std::u16string_view key,
                                               std::span<char16_t> out) const {
  std::optional<Span> found = FindValue(section, key);
  if (!found) return std::nullopt;
  return DecodeInto(*found, out);
}

std::optional<Span> Document::FindValue(std::u16string_view section, std::u16string_view key) const {
  std::optional<std::uint32_t> foundSection = SectionOfRead(section);
  if (!foundSection) return std::nullopt;
  key = TrimSpaces(key);
  LineLayout layout;
  if (!NextLineHoldsKey(*foundSection, key, layout)) {
    if (!EncodeInto(key, readKey_)) return std::nullopt;
    std::optional<std::uint32_t> line = FindKey(*foundSection, readKey_);
    if (!line) return std::nullopt;
    layout = LayoutAt(*line);
  }
  UnitView text = CodeUnits();
  lastRead_.nextLine = SkipLineBreak(text, layout.end, TextEnd());
  return StripQuotes(text, layout.value);
}

// The section of the last read again, without encoding or looking up its name.
std::optional<std::uint32_t> Document::SectionOfRead(std::u16string_view section) const {
  if (lastRead_.valid && SameUnits(lastRead_.sectionName, section)) return lastRead_.section;
  lastRead_.valid = false;
  std::optional<std::string> name = Encode(TrimSpaces(section));
  std::optional<std::uint32_t> found = name ? FindSection(*name) : std::nullopt;
  if (found) lastRead_ = {std::u16string(section), *found, std::nullopt, true};
  return found;
}

// A read that goes on with the next entry of the section finds it on the next line. With no key named twice
// in a section, that line is the one the index holds.
bool Document::NextLineHoldsKey(std::uint32_t section, std::u16string_view name, LineLayout& layout) const {
  const std::optional<std::uint32_t> next = lastRead_.nextLine;
  if (!uniqueKeys_ || !next || !InSection(section, *next)) return false;
  return WithFixedWidth(CodeUnits(), [&](auto text) {
    layout = ClassifyLine(text, *next, TextEnd(), Scan::WholeLine);
    return layout.kind == LineKind::Entry && SameName(text, layout.name, name);
  });
}

EditResult Document::WriteValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  lastRead_ = {};
  std::optional<std::string> sectionName = Encode(TrimSpaces(section));
  std::optional<std::string> keyName = Encode(TrimSpaces(key));
  std::optional<std::string> encodedValue = Encode(value);
  if (!sectionName || !keyName || !encodedValue) return EditResult::Unencodable;
  std::optional<std::uint32_t> foundSection = FindSection(*sectionName);
  if (!foundSection) return AppendSection(*sectionName, *keyName, *encodedValue);
  std::optional<std::uint32_t> line = FindKey(*foundSection, *keyName);
  if (!line) return InsertEntry(*foundSection, *keyName, *encodedValue);
  return ReplaceValue(*line, *encodedValue);
}

EditResult Document::ReplaceValue(std::uint32_t line, const std::string& value) {
  Span oldValue = LayoutAt(line).value;
  if (SpanBytes(bytes_, oldValue) == value) return EditResult::Unchanged;
  // A line break in the value makes new lines, maybe headers: only a fresh parse knows them.
  if (HasLineBreak(value) || !CanKeepIndex(bytes_.size() - oldValue.size() + value.size())) {
    SpliceAndParse(oldValue.begin, oldValue.size(), value, kSpareNames);
  } else {
    Splice(oldValue.begin, oldValue.size(), value);
  }
  return EditResult::Replaced;
}

// Puts `text` in at `at`. Lines the index cannot follow (a line break inside a value, a header where a key
// goes) or a file the index could not hold have the whole file parsed again; an index without room for the
// new names is built again with more; otherwise `inPlace` splices the text in and brings the index along.
template <typename InPlace>
void Document::Insert(std::uint32_t at, const std::string& text, bool newStructure, bool indexHasRoom,
                      InPlace inPlace) {
  if (newStructure || !CanKeepIndex(bytes_.size() + text.size())) {
    SpliceAndParse(at, 0, text, kSpareNames);
  } else if (!indexHasRoom) {
    SpliceAndParse(at, 0, text, GrownRoom());
  } else {
    inPlace();
  }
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
  UnitView lineUnits{line, CodeUnits().width};
  LineLayout layout = ClassifyLine(lineUnits, 0, static_cast<std::uint32_t>(line.size()), Scan::WholeLine);
  std::string_view name = SpanBytes(line, layout.name);
  // An earlier key of the same name (say "k" for the key "\tk") keeps the index entry.
  bool newKey = layout.kind == LineKind::Entry && !FindKey(section, name);
  if (layout.kind == LineKind::Entry && !newKey) uniqueKeys_ = false;
  Insert(at, text, HasLineBreak(line) || layout.kind == LineKind::Section, !newKey || keyIndex_.Room() > 0, [&] {
    Splice(at, 0, text);
    if (newKey) AddKey(KeyAt(section, name, begin));
  });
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
  // Two new lines, each of which may be a header (a key may start with '['), and one key at most.
  bool indexHasRoom = sectionIndex_.Room() >= 2 && keyIndex_.Room() >= 1 && sections_.capacity() - sections_.size() >= 2;
  Insert(at, text, HasLineBreak(section + key + value), indexHasRoom, [&] {
    NoteSplice(at, 0, text.size());
    bytes_.insert(at, text);
    if (!sections_.empty() && sections_.back().end == at) sections_.back().end = firstNewLine;
    ParseLines(firstNewLine);
  });
  return EditResult::Appended;
}

// Offsets at or after the end of the erased bytes move with the text after them: a section's end that
// equals `at` too, for text inserted at a line start belongs to the line before it.
void Document::NoteSplice(std::uint32_t at, std::uint32_t erase, std::size_t inserted) {
  lastEdit_ = {at, static_cast<std::uint32_t>(inserted), bytes_.substr(at, erase)};
}

void Document::Splice(std::uint32_t at, std::uint32_t erase, std::string_view text) {
  NoteSplice(at, erase, text.size());
  bytes_.replace(at, erase, text);
  Shift(at + erase, static_cast<std::uint32_t>(text.size() - erase));  // wraps for a shorter text, as intended
}

// The old index is dropped before the bytes change, so it is never held beside two copies of the bytes.
void Document::SpliceAndParse(std::uint32_t at, std::uint32_t erase, std::string_view text, std::size_t spare) {
  DropIndex();
  NoteSplice(at, erase, text.size());
  bytes_.replace(at, erase, text);
  Parse(spare);
}

void Document::Shift(std::uint32_t from, std::uint32_t by) {
  // Sections lie in file order, so those that end before `from` stay where they are.
  auto moved = std::partition_point(sections_.begin(), sections_.end(),
                                    [&](const Section& section) { return section.end < from; });
  for (auto section = moved; section != sections_.end(); ++section) {
    if (section->header >= from) section->header += by;
    section->end += by;
  }
  keyIndex_.ShiftFrom(from, by);
}

}  // namespace profile
