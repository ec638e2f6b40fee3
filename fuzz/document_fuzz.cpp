// Gives profile::Document any bytes as the file and up to four writes of any section, key and value, and
// stops on the first write that touches a line it does not own, loses a value, is not stable, or leaves
// the document unlike a fresh parse of its bytes. The file's lines are split here again, independently of
// the engine, so that a wrong line index cannot hide itself.
//
// Input: a flags byte; per write the section and key lengths (a byte each), the value length (two bytes,
// little endian, modulo 1024) and the three texts; the rest is the file. Flags bits 0-1: writes less one;
// bit 2: texts are UTF-16LE units (any unit, so unencodable text too), else UTF-8 with stray bytes kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "profile/document.h"
#include "profile/encoding.h"

namespace {

using fuzz::Require;
using profile::Document;
using profile::EditResult;
using profile::Encoding;

struct Write {
  std::u16string section;
  std::u16string key;
  std::u16string value;
};

struct Input {
  std::vector<Write> writes;
  std::string file;
};

struct Query {
  std::u16string section;
  std::u16string key;
};

using Reads = std::vector<std::optional<std::u16string>>;

constexpr std::size_t kMaxQueries = 24;

// Takes bytes from the front; a count past the end takes what is left.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t Byte() { return data_.empty() ? 0 : static_cast<unsigned char>(Take(1)[0]); }
  std::string_view Take(std::size_t count) {
    std::string_view taken = data_.substr(0, count);
    data_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

Input SplitInput(std::string_view data) {
  Reader reader(data);
  const std::size_t flags = reader.Byte();
  const std::size_t count = data.empty() ? 0 : 1 + (flags & 3);
  auto text = [&](std::size_t length) {
    std::string_view bytes = reader.Take(length);
    return flags & 4 ? fuzz::UnitsOf(bytes) : profile::DecodeUtf8(bytes);
  };
  Input input;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t section = reader.Byte();
    const std::size_t key = reader.Byte();
    const std::size_t low = reader.Byte();
    const std::size_t value = (low | reader.Byte() << 8) % 1024;
    Write write;
    write.section = text(section);
    write.key = text(key);
    write.value = text(value);
    input.writes.push_back(std::move(write));
  }
  input.file = reader.Rest();
  return input;
}

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\v'; }
bool IsLineBreak(char16_t unit) { return unit == u'\r' || unit == u'\n'; }
bool IsQuote(char16_t unit) { return unit == u'"' || unit == u'\''; }

std::u16string_view TrimSpaces(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool HasEdgeBlank(std::u16string_view text) { return !text.empty() && (IsBlank(text.front()) || IsBlank(text.back())); }
bool HasLineBreak(std::u16string_view text) { return std::ranges::any_of(text, IsLineBreak); }

std::optional<std::string> Encoded(Encoding encoding, std::u16string_view text) {
  if (encoding != Encoding::Utf16Le) return profile::EncodeUtf8(text);
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Names as the engine compares them: the bytes they encode to (escapes that spell UTF-8 are that UTF-8),
// ASCII letters folded.
std::optional<std::u16string> MatchForm(Encoding encoding, std::u16string_view name) {
  std::optional<std::string> bytes = Encoded(encoding, TrimSpaces(name));
  if (!bytes) return std::nullopt;
  std::u16string form = encoding == Encoding::Utf16Le ? fuzz::UnitsOf(*bytes) : profile::DecodeUtf8(*bytes);
  for (char16_t& unit : form) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return form;
}

// A header holds a section name, and a key line its key, only if each reads back as the same name.
bool NamesFit(const Write& write) {
  std::u16string_view section = TrimSpaces(write.section);
  std::u16string_view key = TrimSpaces(write.key);
  bool sectionFits = !HasEdgeBlank(section) && !HasLineBreak(section) && section.find(u']') == section.npos;
  bool keyFits = !HasEdgeBlank(key) && !HasLineBreak(key) && key.find(u'=') == key.npos &&
                 !key.starts_with(u';') && !key.starts_with(u'[');
  return sectionFits && keyFits;
}

// The value's line keeps it as written, so writing it again changes nothing.
bool StaysAsWritten(std::u16string_view value) { return !HasLineBreak(value) && !HasEdgeBlank(value); }

// ...and reading gives exactly it back: no outer quotes to strip, and, in an 8-bit file, no escapes that
// spell UTF-8 and so read back as the characters they spell.
bool ReadsBack(Encoding encoding, std::u16string_view value) {
  bool quoted = value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
  bool canonical = encoding == Encoding::Utf16Le || profile::DecodeUtf8(*Encoded(encoding, value)) == value;
  return StaysAsWritten(value) && !quoted && canonical;
}

struct Layout {
  std::size_t width = 1;
  std::string_view bom;
  std::vector<std::string_view> lines;  // each with its line break
  std::string_view tail;                // the odd last byte of a UTF-16 file
};

char16_t UnitAt(std::string_view text, std::size_t at, std::size_t width) {
  auto low = static_cast<unsigned char>(text[at]);
  return width == 1 ? low : static_cast<char16_t>(low | static_cast<unsigned char>(text[at + 1]) << 8);
}

// Bytes of the first line, its line break included; CR LF is one break.
std::size_t FirstLineSize(std::string_view text, std::size_t width) {
  for (std::size_t at = 0; at < text.size(); at += width) {
    char16_t unit = UnitAt(text, at, width);
    if (unit == u'\n') return at + width;
    if (unit != u'\r') continue;
    bool lfFollows = at + width < text.size() && UnitAt(text, at + width, width) == u'\n';
    return at + width * (lfFollows ? 2 : 1);
  }
  return text.size();
}

Layout LayoutOf(std::string_view bytes) {
  Layout layout;
  if (bytes.starts_with("\xFF\xFE")) {
    layout.width = 2;
    layout.bom = bytes.substr(0, 2);
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    layout.bom = bytes.substr(0, 3);
  }
  std::string_view text = bytes.substr(layout.bom.size());
  layout.tail = text.substr(text.size() - text.size() % layout.width);
  text.remove_suffix(layout.tail.size());
  while (!text.empty()) {
    std::size_t size = FirstLineSize(text, layout.width);
    layout.lines.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return layout;
}

std::string_view LineBreakOf(std::string_view line, std::size_t width) {
  std::size_t units = 0;
  if (line.size() >= width) {
    char16_t last = UnitAt(line, line.size() - width, width);
    bool crBefore = line.size() >= 2 * width && UnitAt(line, line.size() - 2 * width, width) == u'\r';
    units = last == u'\n' && crBefore ? 2 : IsLineBreak(last) ? 1 : 0;
  }
  return line.substr(line.size() - units * width);
}

std::u16string ContentOf(std::string_view line, std::size_t width) {
  line.remove_suffix(LineBreakOf(line, width).size());
  return width == 2 ? fuzz::UnitsOf(line) : profile::DecodeUtf8(line);
}

// The lines that differ: from line `front` on, `before` lost `removed` and `after` has `added` instead.
struct LineChange {
  std::size_t front;
  std::span<const std::string_view> removed;
  std::span<const std::string_view> added;
};

LineChange ChangedLines(const Layout& before, const Layout& after) {
  std::span<const std::string_view> oldLines = before.lines;
  std::span<const std::string_view> newLines = after.lines;
  std::size_t limit = std::min(oldLines.size(), newLines.size());
  std::size_t front = 0;
  while (front < limit && oldLines[front] == newLines[front]) ++front;
  std::size_t back = 0;
  while (front + back < limit && oldLines[oldLines.size() - 1 - back] == newLines[newLines.size() - 1 - back]) {
    ++back;
  }
  return {front, oldLines.subspan(front, oldLines.size() - front - back),
          newLines.subspan(front, newLines.size() - front - back)};
}

std::string CrLf(std::size_t width) { return width == 2 ? std::string("\r\0\n\0", 4) : "\r\n"; }

// New lines end with a line break the file already uses, or CR LF in a file that has none.
bool IsFileLineBreak(const Layout& before, std::string_view lineBreak) {
  bool hasBreaks = false;
  for (std::string_view line : before.lines) {
    std::string_view own = LineBreakOf(line, before.width);
    if (own == lineBreak) return true;
    hasBreaks = hasBreaks || !own.empty();
  }
  return !hasBreaks && lineBreak == CrLf(before.width);
}

// `after` is `before` plus the whole lines `texts`, all ended by one line break of the file; an unterminated
// last line in front of them gets that break too, and nothing else changes.
void CheckLinesAdded(const Layout& before, const Layout& after, std::vector<std::string> texts) {
  LineChange change = ChangedLines(before, after);
  Require(change.removed.size() <= 1, "an added line changed more than one existing line");
  if (change.removed.size() == 1) {
    Require(change.front + 1 == before.lines.size() && LineBreakOf(change.removed[0], before.width).empty(),
            "an added line changed a line other than an unterminated last line");
    texts.insert(texts.begin(), std::string(change.removed[0]));
  }
  Require(change.added.size() == texts.size(), "a write added an unexpected number of lines");
  std::string_view lineBreak = LineBreakOf(change.added.back(), after.width);
  Require(IsFileLineBreak(before, lineBreak), "an added line ends with a line break the file does not use");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Require(change.added[i] == texts[i] + std::string(lineBreak), "an added line is not the expected text");
  }
}

// `after` is `before` with bytes inserted at one place.
bool IsInsertion(std::string_view before, std::string_view after) {
  std::size_t same = static_cast<std::size_t>(std::ranges::mismatch(before, after).in1 - before.begin());
  return after.size() > before.size() && after.ends_with(before.substr(same));
}

void CheckReplacedLine(const Layout& before, const Layout& after, bool oneLine) {
  LineChange change = ChangedLines(before, after);
  Require(change.removed.size() <= 1, "a replaced value changed more than its own line");
  if (!oneLine) return;
  Require(change.removed.size() == 1 && change.added.size() == 1, "a replaced value changed the number of lines");
  Require(LineBreakOf(change.removed[0], before.width) == LineBreakOf(change.added[0], after.width),
          "a replaced value changed its line's break");
}

std::string Concat(Encoding encoding, std::u16string_view a, std::u16string_view b, std::u16string_view c) {
  return *Encoded(encoding, std::u16string(a) + std::u16string(b) + std::u16string(c));
}

// What a write may change: one value span, or whole new lines after an existing line or at the end of the
// text (in front of a UTF-16 file's odd byte). Names or values that hold line breaks make more lines, so
// for them only the bytes are checked.
void CheckLocality(EditResult result, const Write& write, Encoding encoding, std::string_view before,
                   std::string_view after) {
  const Layout oldLayout = LayoutOf(before);
  const Layout newLayout = LayoutOf(after);
  Require(oldLayout.bom == newLayout.bom && oldLayout.tail == newLayout.tail, "a write changed the BOM or odd byte");
  const bool oneLine = NamesFit(write) && !HasLineBreak(write.value);
  if (result == EditResult::Replaced) return CheckReplacedLine(oldLayout, newLayout, oneLine);
  Require(IsInsertion(before, after), "an insertion also removed or changed bytes");
  const std::string keyLine = Concat(encoding, TrimSpaces(write.key), u"=", write.value);
  if (result == EditResult::Inserted) {
    if (oneLine) CheckLinesAdded(oldLayout, newLayout, {keyLine});
    return;
  }
  std::size_t textEnd = before.size() - oldLayout.tail.size();
  Require(after.starts_with(before.substr(0, textEnd)) && after.ends_with(before.substr(textEnd)),
          "an appended section is not at the end of the text");
  if (!oneLine) return;
  std::vector<std::string> texts{Concat(encoding, u"[", TrimSpaces(write.section), u"]"), keyLine};
  // A byte-order mark counts as text that lacks its line break.
  if (oldLayout.lines.empty() && !oldLayout.bom.empty()) texts.insert(texts.begin(), std::string());
  CheckLinesAdded(oldLayout, newLayout, texts);
}

// The result names what happened to the bytes, and only an 8-bit file refuses text.
void CheckResult(EditResult result, const Write& write, Encoding encoding, std::string_view before,
                 std::string_view after) {
  bool unencodable = !Encoded(encoding, write.section) || !Encoded(encoding, write.key) ||
                     !Encoded(encoding, write.value);
  Require((result == EditResult::Unencodable) == unencodable, "Unencodable returned for the wrong text");
  bool unchanged = !profile::ChangesBytes(result);
  Require(unchanged == (before == after), "the result does not match whether the bytes changed");
}

// No more growth than a new section header, the key line and their line breaks (at most two units each).
void CheckGrowth(EditResult result, const Write& write, Encoding encoding, std::size_t before, std::size_t after) {
  const std::size_t unit = encoding == Encoding::Utf16Le ? 2 : 1;
  const std::size_t section = Encoded(encoding, TrimSpaces(write.section))->size();
  const std::size_t key = Encoded(encoding, TrimSpaces(write.key))->size();
  const std::size_t value = Encoded(encoding, write.value)->size();
  std::size_t limit = value;
  if (result == EditResult::Inserted) limit = key + unit + value + 2 * 2 * unit;
  if (result == EditResult::Appended) limit = section + 2 * unit + key + unit + value + 3 * 2 * unit;
  Require(after <= before + limit, "a write grew the file by more than its new text");
}

// The written names, and names as the file spells them so that reads hit existing keys too.
std::vector<Query> QueriesFor(const Input& input) {
  std::vector<Query> queries;
  for (const Write& write : input.writes) queries.push_back({write.section, write.key});
  const Layout layout = LayoutOf(input.file);
  std::optional<std::u16string> section;
  for (std::string_view line : layout.lines) {
    if (queries.size() >= kMaxQueries) break;
    std::u16string content = ContentOf(line, layout.width);
    std::u16string_view text = TrimBlanks(content);
    std::size_t equals = text.find(u'=');
    if (text.starts_with(u'[')) {
      section = TrimBlanks(text.substr(1, text.find(u']') - 1));
    } else if (section && equals != text.npos) {
      queries.push_back({*section, std::u16string(TrimBlanks(text.substr(0, equals)))});
    }
  }
  return queries;
}

Reads ReadAll(const Document& document, const std::vector<Query>& queries) {
  Reads reads;
  for (const Query& query : queries) reads.push_back(document.ReadValue(query.section, query.key));
  return reads;
}

bool SameNames(Encoding encoding, const Query& query, const Write& write) {
  std::optional<std::u16string> section = MatchForm(encoding, query.section);
  std::optional<std::u16string> key = MatchForm(encoding, query.key);
  return section && key && section == MatchForm(encoding, write.section) && key == MatchForm(encoding, write.key);
}

// The incremental index must give what a parse of the new bytes gives.
void CheckLikeFreshParse(const Document& document, const std::vector<Query>& queries) {
  const Document fresh(document.Bytes());
  Require(fresh.Bytes() == document.Bytes(), "a parse of the written bytes changed them");
  Require(fresh.TextEncoding() == document.TextEncoding(), "a write changed the encoding");
  Require(profile::detail::IndexDifference(document).empty(), "the index differs from a fresh parse's");
  Require(ReadAll(fresh, queries) == ReadAll(document, queries), "a read differs from a read of a fresh parse");
}

void CheckReads(const Document& document, const Write& write, const std::vector<Query>& queries, const Reads& before) {
  const Encoding encoding = document.TextEncoding();
  if (ReadsBack(encoding, write.value)) {
    Require(document.ReadValue(write.section, write.key) == write.value, "the written value does not read back");
  }
  const Reads after = ReadAll(document, queries);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (SameNames(encoding, queries[i], write)) continue;
    Require(after[i] == before[i], "a write changed the value of another key");
  }
}

void CheckSecondWrite(Document& document, const Write& write) {
  const std::string before = document.Bytes();
  Require(document.WriteValue(write.section, write.key, write.value) == EditResult::Unchanged,
          "a second identical write did not return Unchanged");
  Require(document.Bytes() == before, "a second identical write changed the bytes");
}

void CheckWrite(Document& document, const Write& write, const std::vector<Query>& queries) {
  const Encoding encoding = document.TextEncoding();
  const std::string before = document.Bytes();
  const Reads reads = ReadAll(document, queries);
  const EditResult result = document.WriteValue(write.section, write.key, write.value);
  const std::string& after = document.Bytes();
  CheckResult(result, write, encoding, before, after);
  CheckLikeFreshParse(document, queries);
  if (result == EditResult::Unencodable) return;
  if (before != after) {
    CheckGrowth(result, write, encoding, before.size(), after.size());
    CheckLocality(result, write, encoding, before, after);
  }
  if (!NamesFit(write) || HasLineBreak(write.value)) return;
  CheckReads(document, write, queries, reads);
  if (StaysAsWritten(write.value)) CheckSecondWrite(document, write);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = SplitInput({reinterpret_cast<const char*>(data), size});
  Document document(input.file);
  Require(document.Bytes() == input.file, "Document(x).Bytes() != x");
  const std::vector<Query> queries = QueriesFor(input);
  for (const Write& write : input.writes) CheckWrite(document, write, queries);
  return 0;
}
