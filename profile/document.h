// A profile file held as its exact bytes and an index of its lines. Reads decode from the bytes; a write
// splices the bytes of one value, one key line or one new section, so every byte of every other line stays
// as it was and Document(x).Bytes() == x for any x, including bytes that are not text at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The hash under which the index files a name given as its bytes in a file of `width`-byte units: sections
// with `seed` 0, the keys of section n (in file order, from 0) with `seed` n. Equal for names that differ only
// in the case of their ASCII letters; unequal names may share it.
std::uint32_t NameHash(std::string_view name, std::uint32_t width, std::uint32_t seed);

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
  // What a read leaves for the next one is kept in the document, so reads of one document from several
  // threads at once are not safe.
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
  // A hash of a folded name to the section or the line that may hold it. Several names may share a hash, so
  // every candidate is checked against the name in the bytes.
  using NameIndex = std::unordered_multimap<std::uint32_t, std::uint32_t>;

  detail::UnitView CodeUnits() const;
  std::uint32_t TextBegin() const;
  std::uint32_t TextEnd() const;
  detail::LineLayout LayoutAt(std::uint32_t line) const;  // `line` is where a line starts
  std::uint32_t LineBefore(std::uint32_t stop) const;     // where the line that ends at `stop` starts
  bool EndsLine(std::uint32_t at) const;                  // whether a line break ends just before `at`

  // Names are given in the file's encoding.
  std::optional<std::uint32_t> FindSection(std::string_view name) const;
  std::optional<detail::LineLayout> FindKey(std::uint32_t section, std::string_view name) const;
  bool IsHeaderOf(std::string_view name, std::uint32_t section) const;
  bool InSection(std::uint32_t section, std::uint32_t line) const;
  void AddKey(std::uint32_t section, std::string_view name, std::uint32_t line);

  void Parse();
  void ParseLines(std::uint32_t from);
  void AddLine(std::uint32_t begin, std::uint32_t stop, const detail::LineLayout& shape);
  void DropIndex();

  std::optional<std::string> Encode(std::u16string_view text) const;
  std::optional<std::uint32_t> SectionOfRead(std::u16string_view section) const;
  std::optional<detail::LineLayout> NextLineKey(std::string_view name) const;
  std::optional<detail::Span> FindValue(std::u16string_view section, std::u16string_view key) const;
  std::size_t DecodeInto(detail::Span span, std::span<char16_t> out) const;  // the whole length
  std::string EncodeAscii(std::u16string_view ascii) const;
  std::string Eol() const;
  bool HasLineBreak(std::string_view encoded) const;

  EditResult ReplaceValue(detail::Span oldValue, const std::string& value);
  EditResult InsertEntry(std::uint32_t section, const std::string& key, const std::string& value);
  EditResult AppendSection(const std::string& section, const std::string& key, const std::string& value);
  std::uint32_t InsertionPoint(std::uint32_t section) const;
  void Splice(std::uint32_t at, std::uint32_t erase, std::string_view text);
  void NoteSplice(std::uint32_t at, std::uint32_t erase, std::size_t inserted);
  void SpliceAndParse(std::uint32_t at, std::uint32_t erase, std::string_view text);
  void Shift(std::uint32_t from, std::uint32_t by);

  // Where the last read left off: the section it asked for (as asked), and where the line after the key it
  // found starts. Forgotten at every write.
  struct LastRead {
    std::u16string name;
    std::uint32_t section = 0;
    std::optional<std::uint32_t> nextLine;
    bool valid = false;
  };

  std::string bytes_;
  Edit lastEdit_;
  Encoding encoding_ = Encoding::Plain;
  mutable LastRead lastRead_;
  bool uniqueKeys_ = true;  // no section has two keys of one name: a key's line is the index's, however found
  std::vector<Section> sections_;  // first sections only, in file order
  NameIndex sectionIndex_;         // folded section name -> index in sections_
  NameIndex keyIndex_;             // section index and folded key name -> offset of the key's line
};

}  // namespace profile
