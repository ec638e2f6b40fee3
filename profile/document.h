// A profile file held as its exact bytes and an index of its lines. Reads decode from the bytes; a write
// splices the bytes of one value, one key line or one new section, so every byte of every other line stays
// as it was and Document(x).Bytes() == x for any x, including bytes that are not text at all.
#pragma once

#include <cstdint>
#include <optional>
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

namespace detail {
enum class LineKind : std::uint8_t { Blank, Comment, Section, Entry, Other };
struct Span;       // byte offsets of a stretch of text
struct Units;      // bytes read as the file's code units
struct LineShape;  // a line's kind and where its name and value lie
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
  bool ReadValue(std::u16string_view section, std::u16string_view key, std::u16string& value) const;

  // Gives the first `key` of the first section named `section` the value text `value`, exactly as given:
  // replaces the value on its line (keeping the key's spelling and the spacing), or inserts
  // "key=value" right after the last entry line of the section, or appends "[section]" and the key line at
  // the end of the file (after a line break when the file does not end with one). New lines use the file's
  // own line ending. Names are written trimmed of spaces. Unencodable (nothing changed) when a name or the
  // value holds an unpaired surrogate that an 8-bit file cannot carry; Unchanged when no byte would change.
  EditResult WriteValue(std::u16string_view section, std::u16string_view key, std::u16string_view value);

 private:
  // The first section of a name: its header line and one past its last line.
  struct Section {
    std::uint32_t header;
    std::uint32_t end;
  };
  // Open-addressing table from 32-bit hashes to numbers. A hash may hold several numbers, so a lookup
  // confirms each candidate with `matches`.
  class NameIndex {
   public:
    void Reserve(std::size_t count);  // room for `count` numbers without growing
    void Insert(std::uint32_t hash, std::uint32_t number);
    template <class Matches>
    std::optional<std::uint32_t> Find(std::uint32_t hash, Matches matches) const;
    void ShiftFrom(std::uint32_t first, std::uint32_t by);  // numbers >= first grow by `by`
    void Clear();

   private:
    struct Slot {
      std::uint32_t hash = 0;
      std::uint32_t number_plus_one = 0;  // 0 marks an empty slot
    };
    std::size_t Home(std::uint32_t hash) const;
    std::size_t Next(std::size_t slot) const;
    void Resize(std::size_t size);
    void Place(Slot slot);
    std::vector<Slot> slots_;
    std::uint32_t count_ = 0;
  };

  detail::Units Text() const;
  std::uint32_t TextBegin() const;
  std::uint32_t TextEnd() const;
  std::uint32_t LineStop(std::uint32_t line) const;  // past the terminator
  detail::Span Content(std::uint32_t line) const;    // without the terminator
  detail::LineShape ShapeOf(std::uint32_t line) const;
  bool IsTerminated(std::uint32_t line) const;

  // Names are given in the file's encoding.
  std::optional<std::uint32_t> FindSection(std::string_view name) const;
  std::optional<std::uint32_t> FindKey(std::uint32_t section, std::string_view name) const;

  void Parse();
  struct Counts {
    std::size_t lines;    // at least the number of lines
    std::size_t entries;  // at least the number of entry lines
  };
  Counts CountLines() const;
  void ParseLines(std::uint32_t from);
  void AddLine(std::uint32_t begin, std::uint32_t content_end);

  std::optional<std::string> Encode(std::u16string_view text) const;
  void Decode(detail::Span span, std::u16string& text) const;
  std::string Literal(std::u16string_view ascii) const;
  std::string Eol() const;
  bool HasLineBreak(std::string_view encoded) const;

  EditResult ReplaceValue(std::uint32_t line, const std::string& value);
  EditResult InsertEntry(std::uint32_t section, const std::string& key, const std::string& value);
  EditResult AppendSection(const std::string& section, const std::string& key, const std::string& value);
  void Splice(std::uint32_t at, std::uint32_t erase, std::string_view text, std::uint32_t first_moved_line);
  void InsertLine(std::uint32_t number, std::uint32_t begin);

  std::string bytes_;
  Encoding encoding_ = Encoding::Plain;
  std::vector<std::uint32_t> lines_;  // byte offset where each line starts
  std::vector<Section> sections_;  // first sections only, in file order
  NameIndex section_index_;        // folded section name -> index in sections_
  NameIndex key_index_;            // section index + folded key name -> line number
};

}  // namespace profile
