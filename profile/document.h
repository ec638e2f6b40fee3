// A profile file held as its exact bytes and an index of its lines. Reads decode from the bytes; a write
// splices the bytes of one value, one key line or one new section, so every byte of every other line stays
// as it was and Document(x).Bytes() == x for any x, including bytes that are not text at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

// UTF-16LE with its byte-order mark, UTF-8 with its byte-order mark, or plain: UTF-8 where it is valid,
// any other byte kept as it is and seen as one character.
enum class Encoding { Plain, Utf8Bom, Utf16Le };

enum class EditResult {
  Unchanged,    // the key already had exactly this value text; no byte changed
  Replaced,     // the value of the key's line was replaced
  Inserted,     // a key line was added to the existing section
  Appended,     // the section and its key were appended at the end of the file
  Unencodable,  // the value (or a name) cannot be written in the file's encoding; no byte changed
};

// Whether the edit changed the document's bytes, so that there is something to publish.
inline bool ChangesBytes(EditResult result) {
  return result != EditResult::Unchanged && result != EditResult::Unencodable;
}

class Document;

namespace detail {
enum class LineKind : std::uint8_t { Blank, Comment, Section, Entry, Other };
struct Span;        // byte offsets of a stretch of text
struct UnitView;    // bytes read as the file's code units
struct LineLayout;  // a line's kind, where its name and value lie and where it ends

// Open-addressing table of 4-byte slots. A slot holds a value + 1 (0 marks an empty slot) in its low bits
// and, in the bits that the largest value leaves free, a few bits of the hash, which turn most wrong
// candidates away before `matches` reads their name from the file. It never grows on its own, so that an
// old and a new table are never held at once: its owner sizes it from counts and builds it again when it
// fills. Against std::unordered_set of offsets: bench/results/engine_index.md.
class NameTable {
 public:
  // Frees the slots; Find finds nothing and Room() is 0.
  void Clear();

  // Empties the table and gives it room for `count` values up to `largest`, at most three quarters full.
  void Reset(std::size_t count, std::uint32_t largest);

  // How many more values Insert can take, and the largest value it can take.
  std::size_t Room() const { return capacity_ - count_; }
  std::uint32_t Largest() const { return valueMask_ - 1; }
  std::size_t Count() const { return count_; }
  std::size_t MemoryBytes() const { return slots_.size() * sizeof(std::uint32_t); }

  // Asks for the memory of the slot where the probe path of `hash` starts, so that a later Find or Insert
  // with that hash need not wait for it.
  void Prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(hash)]);
  }

  // The first value on the probe path of `hash` that `matches` accepts; nullopt when none does.
  template <class Matches>
  std::optional<std::uint32_t> Find(std::uint32_t hash, Matches matches) const;

  // Adds `value` on the probe path of `hash` unless a value there already satisfies `matches`, and
  // says whether it did. Needs Room() > 0 and a value up to Largest().
  template <class Matches>
  bool Insert(std::uint32_t hash, std::uint32_t value, Matches matches);

  // Every value that is at least `first` grows by `by` (modulo 2^32, so a negative move wraps back); no
  // value may pass Largest(). Moves wait and reach the slots a few at a time, in one walk over them, so
  // that a run of replaced values does not walk the whole table for each one.
  void ShiftFrom(std::uint32_t first, std::uint32_t by);

  // The values held, in increasing order.
  std::vector<std::uint32_t> Values() const;

 private:
  struct Move {
    std::uint32_t first;
    std::uint32_t by;
  };

  // Any table size works: the high bits of the hash pick the slot, scaled to the size, so a table sized
  // from a count needs no power-of-two slack. The low bits make the tag.
  std::size_t Home(std::uint32_t hash) const { return (std::uint64_t{hash} * slots_.size()) >> 32; }
  std::size_t Next(std::size_t slot) const { return slot + 1 == slots_.size() ? 0 : slot + 1; }
  std::uint32_t Tag(std::uint32_t hash) const { return static_cast<std::uint32_t>(std::uint64_t{hash} << valueBits_); }
  std::uint32_t ValueOf(std::uint32_t slot) const;  // with the waiting moves
  void ApplyMoves();

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::uint32_t valueBits_ = 32;
  std::uint32_t valueMask_ = 0xFFFFFFFF;
  std::array<Move, 8> moves_{};
  std::size_t moveCount_ = 0;
};

// For tests and the fuzz target: how the index of `document` differs from the index of a fresh parse of
// its bytes, or an empty string when the two are the same.
std::string IndexDifference(const Document& document);
}  // namespace detail

class Document {
 public:
  // Parses any bytes; never fails. An empty document is a plain file whose new lines end in CRLF.
  // FF FE starts UTF-16LE (an odd last byte stays as it is, outside the text), EF BB BF starts UTF-8.
  // Offsets are 32-bit: callers refuse files above 256 MiB.
  explicit Document(std::string bytes = {});

  const std::string& Bytes() const { return bytes_; }
  Encoding TextEncoding() const { return encoding_; }

  // The value of the first `key` in the first section named `section`, trimmed of blanks and with one
  // pair of matching outer quotes (" or ') removed; nullopt when the section or the key is absent.
  // Names match case-insensitively, the arguments trimmed of spaces, the file's names of blanks.
  // Lines before the first header, comments and lines without '=' are never found. Not truncated.
  std::optional<std::u16string> ReadValue(std::u16string_view section, std::u16string_view key) const;

  // The same value decoded into `value`, whose storage is reused, so that reading entry after entry does
  // not allocate for every value. False, with `value` as it was, when the section or the key is absent.
  // Reading entry after entry of one section in file order looks at the next line instead of the index;
  // what makes that possible is kept between reads, so reads of one document from several threads at once
  // are not safe.
  bool ReadValue(std::u16string_view section, std::u16string_view key, std::u16string& value) const;

  // The same value decoded into `out`, as much of it as fits, so that a caller with a buffer of its own
  // needs no string between: its whole length in UTF-16 units, which may exceed out.size(). Nullopt when
  // the section or the key is absent.
  std::optional<std::size_t> ReadValue(std::u16string_view section, std::u16string_view key,
                                       std::span<char16_t> out) const;

  // Gives the first `key` of the first section named `section` the value text `value`, exactly as given:
  // replaces the value on its line (keeping the key's spelling and the spacing), or inserts
  // "key=value" right after the last entry line of the section, or appends "[section]" and the key line at
  // the end of the file (after a line break when the file does not end with one). New lines use the file's
  // own line ending. Names are written trimmed of spaces. Unencodable (nothing changed) when a name or the
  // value holds an unpaired surrogate that an 8-bit file cannot carry; Unchanged when no byte would change.
  EditResult WriteValue(std::u16string_view section, std::u16string_view key, std::u16string_view value);

  // The one stretch of the bytes that the last write changed: before it they were Bytes()[0, at) + replaced
  // + Bytes()[at + inserted, end). Meaningful after a write that changed them, until the next write.
  struct Edit {
    std::uint32_t at = 0;
    std::uint32_t inserted = 0;
    std::string replaced;
  };
  const Edit& LastEdit() const { return lastEdit_; }

 private:
  friend std::string detail::IndexDifference(const Document& document);

  // The first section of a name, as byte offsets: where its header line starts and where its last line
  // ends, past the line break.
  struct Section {
    std::uint32_t header;
    std::uint32_t end;
    friend bool operator==(const Section&, const Section&) = default;
  };
  // Upper bounds of what a parse indexes.
  struct Counts {
    std::size_t sections;
    std::size_t entries;
  };

  detail::UnitView CodeUnits() const;
  std::uint32_t TextBegin() const;
  std::uint32_t TextEnd() const;
  detail::LineLayout LayoutAt(std::uint32_t line) const;  // `line` is where a line starts
  std::uint32_t LineBefore(std::uint32_t stop) const;     // where the line that ends at `stop` starts
  bool EndsLine(std::uint32_t at) const;                  // whether a line break ends just before `at`

  // Names are given in the file's encoding.
  std::optional<std::uint32_t> FindSection(std::string_view name) const;
  std::optional<std::uint32_t> FindKey(std::uint32_t section, std::string_view name) const;
  bool IsHeaderOf(std::string_view name, std::uint32_t section) const;
  bool IsKeyOf(std::uint32_t section, std::string_view name, std::uint32_t line) const;
  // A key line a parse has found, with the hash of its name in its section.
  struct FoundKey {
    std::uint32_t section;
    std::string_view name;
    std::uint32_t line;
    std::uint32_t hash;
  };
  FoundKey KeyAt(std::uint32_t section, std::string_view name, std::uint32_t line) const;
  void AddKey(const FoundKey& key);

  void Parse(std::size_t spare);
  Counts CountLines() const;
  void ParseLines(std::uint32_t from);
  std::optional<FoundKey> AddLine(std::uint32_t begin, std::uint32_t stop, const detail::LineLayout& shape);
  void DropIndex();
  bool CanKeepIndex(std::size_t size) const;
  std::size_t GrownRoom() const;

  std::optional<std::string> Encode(std::u16string_view text) const;
  bool EncodeInto(std::u16string_view text, std::string& bytes) const;  // false: unencodable
  std::optional<std::uint32_t> SectionOfRead(std::u16string_view section) const;
  bool NextLineHoldsKey(std::uint32_t section, std::u16string_view name, detail::LineLayout& layout) const;
  bool InSection(std::uint32_t section, std::uint32_t line) const;
  bool IsKeyLine(const detail::LineLayout& layout, std::string_view name) const;
  std::optional<detail::Span> FindValue(std::u16string_view section, std::u16string_view key) const;
  std::size_t DecodeInto(detail::Span span, std::span<char16_t> out) const;  // the whole length
  void Decode(detail::Span span, std::u16string& text) const;
  std::string EncodeAscii(std::u16string_view ascii) const;
  std::string Eol() const;
  bool HasLineBreak(std::string_view encoded) const;

  EditResult ReplaceValue(std::uint32_t line, const std::string& value);
  EditResult InsertEntry(std::uint32_t section, const std::string& key, const std::string& value);
  EditResult AppendSection(const std::string& section, const std::string& key, const std::string& value);
  std::uint32_t InsertionPoint(std::uint32_t section) const;
  template <typename InPlace>
  void Insert(std::uint32_t at, const std::string& text, bool newStructure, bool indexHasRoom, InPlace inPlace);
  void Splice(std::uint32_t at, std::uint32_t erase, std::string_view text);
  void NoteSplice(std::uint32_t at, std::uint32_t erase, std::size_t inserted);
  void SpliceAndParse(std::uint32_t at, std::uint32_t erase, std::string_view text, std::size_t spare);
  void Shift(std::uint32_t from, std::uint32_t by);

  // Where the last read left off: the section it asked for (as asked), and where the line after the key it
  // found starts. Forgotten at every change of the bytes.
  struct LastRead {
    std::u16string sectionName;
    std::uint32_t section = 0;
    std::optional<std::uint32_t> nextLine;
    bool valid = false;
  };

  std::string bytes_;
  Edit lastEdit_;
  Encoding encoding_ = Encoding::Plain;
  bool uniqueKeys_ = true;  // no section has two keys of one name: a key's line is the index's, however found
  mutable LastRead lastRead_;
  mutable std::string readKey_;  // the key of the last read that was looked up, encoded; its storage serves them all
  std::vector<Section> sections_;  // first sections only, in file order
  detail::NameTable sectionIndex_;  // folded section name -> index in sections_
  detail::NameTable keyIndex_;      // section index + folded key name -> offset of the key's line
};

namespace detail {

inline std::uint32_t NameTable::ValueOf(std::uint32_t slot) const {
  std::uint32_t value = (slot & valueMask_) - 1;
  for (std::size_t i = 0; i < moveCount_; ++i) value += value >= moves_[i].first ? moves_[i].by : 0;
  return value;
}

template <class Matches>
std::optional<std::uint32_t> NameTable::Find(std::uint32_t hash, Matches matches) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t tag = Tag(hash);
  for (std::size_t at = Home(hash); slots_[at] != 0; at = Next(at)) {
    if ((slots_[at] & ~valueMask_) != tag) continue;
    std::uint32_t value = ValueOf(slots_[at]);
    if (matches(value)) return value;
  }
  return std::nullopt;
}

template <class Matches>
bool NameTable::Insert(std::uint32_t hash, std::uint32_t value, Matches matches) {
  if (moveCount_ != 0) ApplyMoves();
  const std::uint32_t tag = Tag(hash);
  std::size_t at = Home(hash);
  for (; slots_[at] != 0; at = Next(at)) {
    if ((slots_[at] & ~valueMask_) == tag && matches((slots_[at] & valueMask_) - 1)) return false;
  }
  slots_[at] = tag | (value + 1);
  ++count_;
  return true;
}

}  // namespace detail
}  // namespace profile
