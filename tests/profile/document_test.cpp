/*
 * Exercises the parsing, reading and editing of INI-style text kept as raw bytes, in plain 8-bit,
 * UTF-8 with a byte-order mark and UTF-16 little-endian form. The table cases pin exact inputs,
 * results and output bytes. The write sequences and random files compare a Document with two
 * independent answers instead: a fresh parse of its bytes, and ScanValue, which walks the decoded
 * text line by line. ExpectIndexAgrees joins the two and runs between writes, since an edit has to
 * leave the same index a new parse would build. A read may also start from the line after the last
 * read, so each test deliberately keeps one Document across reads or builds a fresh one.
 */
#include "profile/document.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "profile/encoding.h"
#include "support/profile_print.h"

namespace profile {
namespace {

using namespace std::string_literals;

// The lengths of these two marks, two bytes and three, are repeated as plain offsets in
// DecodeText.
const std::string kUtf16Bom = "\xFF\xFE";
const std::string kUtf8Bom = "\xEF\xBB\xBF";

// Writes each unit low byte first and adds no byte-order mark, so callers put kUtf16Bom in front
// themselves. Units are copied without a check, which lets a case hold a lone surrogate such as
// U+D800 that a strict converter would refuse. U+0141 becomes the bytes 41 01, whose first byte
// alone would look like the letter A.
std::string Utf16(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Plain and Utf8Bom give the same bytes here, because the mark is left to the caller. The text
// must be encodable: value() has nothing to return for a unit such as U+D800, while U+DC80 to
// U+DCFF stand for raw bytes and pass.
std::string EncodeAs(Encoding encoding, std::u16string_view text) {
  return encoding == Encoding::Utf16Le ? Utf16(text) : EncodeUtf8(text).value();
}

// The inverse of EncodeAs for a whole document, with the byte-order mark left out. It takes the
// encoding from the document but the text from its bytes, so ScanValue can work on it without
// touching the index.
std::u16string DecodeText(const Document& document) {
  const std::string& bytes = document.Bytes();
  if (document.TextEncoding() == Encoding::Plain) return DecodeUtf8(bytes);
  if (document.TextEncoding() == Encoding::Utf8Bom) return DecodeUtf8(std::string_view(bytes).substr(3));
  std::u16string text;
  // Starts after the two-byte mark and needs a full pair for each step, so a file of the mark
  // alone gives empty text and an odd last byte is dropped, as the document's own reads ignore it.
  for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
    // The casts to unsigned char matter where char is signed: the byte E9 would otherwise widen to
    // a negative number and set the upper half of the unit, turning E9 00 into U+FFE9 instead of
    // U+00E9.
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                         static_cast<unsigned char>(bytes[at + 1]) << 8));
  }
  return text;
}

struct RoundTripCase {
  const char* name;
  std::string bytes;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// the object. The other case types here have one for the same reason.
void PrintTo(const RoundTripCase& test, std::ostream* out) { *out << test.name; }

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// The document is built and asked for its bytes with no write in between, so whatever the parser
// makes of odd input, it must not normalise line breaks, marks or invalid sequences.
TEST_P(RoundTripTest, BytesComeBackIdentical) { EXPECT_EQ(Document(GetParam().bytes).Bytes(), GetParam().bytes); }

// Cases with NUL bytes need the s suffix on their literals. Without it the string would be built
// from a plain pointer and end at the first NUL, so the NulBytes case would quietly become an
// empty file.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RoundTripTest,
    testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"Utf16BomOnly", kUtf16Bom},
                    RoundTripCase{"Utf8BomOnly", kUtf8Bom}, RoundTripCase{"PartialUtf8Bom", "\xEF\xBB"},
                    RoundTripCase{"Utf16OddByte", kUtf16Bom + Utf16(u"[s]\r\nk=v") + "Z"},
                    RoundTripCase{"Utf16BomAndOddByte", kUtf16Bom + "\r"},
                    RoundTripCase{"Utf16BigEndianBom", "\xFE\xFF\0[\0s\0]"s},
                    RoundTripCase{"NulBytes", "\0\0[s]\0\r\nk\0=\0v\0"s},
                    RoundTripCase{"KeysBeforeSection", "k=v\r\nx\r\n[s]"},
                    RoundTripCase{"Duplicates", "[s]\r\na=1\r\na=2\r\n[S]\r\na=3"},
                    RoundTripCase{"NoFinalNewline", "[s]\r\nk=v"},
                    RoundTripCase{"LineBreakSoup", "\r\r\n\n\r\n\r\r\n\r"},
                    RoundTripCase{"LoneCrs", "[s]\rk=v\r\r"},
                    RoundTripCase{"InvalidUtf8", "[\xFF]\r\n\xC3=\xE2\x82\r\n\xED\xA0\x80"},
                    RoundTripCase{"BlanksOnly", " \t\v\r\n\t"},
                    RoundTripCase{"UnclosedHeaders", "[\r\n[[[\r\n]]]=["}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixed seed gives the same byte strings on each run. The alphabet holds the characters with a
// meaning in the syntax plus the single bytes of both marks, so whole, partial and swapped marks
// can turn up at the start. Lengths run from 0 to 23.
TEST(RoundTripRandomTest, RandomBytesComeBackIdentical) {
  std::mt19937 random(7);
  const std::string alphabet = "[]=;\"' \t\r\n\xFF\xFE\xEF\xBB\xBF\xC3\xA9k"s + '\0';
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(random() % 24, ' ');
    for (char& byte : bytes) byte = alphabet[random() % alphabet.size()];
    ASSERT_EQ(Document(bytes).Bytes(), bytes) << testing::PrintToString(bytes);
  }
}

// An absent value means the key was not found, which differs from an empty string: "k=" yields u""
// while a missing key yields nullopt.
struct ReadCase {
  const char* name;
  std::string file;
  std::u16string section;
  std::u16string key;
  std::optional<std::u16string> value;
};

void PrintTo(const ReadCase& test, std::ostream* out) { *out << test.name; }

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, FindsTheValue) {
  const ReadCase& test = GetParam();
  EXPECT_EQ(Document(test.file).ReadValue(test.section, test.key), test.value);
}

// Names in the file lose spaces, tabs and vertical tabs at both ends, but names passed as
// arguments lose spaces only: asking for "  s " finds [s], while asking for "k" with a tab after
// it finds nothing. In 8-bit files an invalid byte reads as one unit, U+DC00 plus its value, so
// the byte FF is asked for as U+DCFF. Only ASCII letters fold.
INSTANTIATE_TEST_SUITE_P(
    Matching, ReadTest,
    testing::Values(
        ReadCase{"CaseOfNamesIgnoredValueKept", "[Sec]\r\nKey=VaLue\r\n", u"sEC", u"kEY", u"VaLue"},
        ReadCase{"FileBlanksTrimmed", " \t[ \tSec\v ]\r\n \tKey \v=\t Value  x \t\r\n", u"Sec", u"Key", u"Value  x"},
        ReadCase{"ArgumentSpacesTrimmed", "[s]\r\nk=v", u"  s ", u" k  ", u"v"},
        ReadCase{"ArgumentTabInKeyKept", "[s]\r\nk=v", u"s", u"k\t", std::nullopt},
        ReadCase{"ArgumentTabInSectionKept", "[s]\r\nk=v", u"\ts", u"k", std::nullopt},
        ReadCase{"SpacesInsideNames", "[my sec]\r\nmy key = v", u"my sec", u"my key", u"v"},
        ReadCase{"DoubleQuotesStripped", "[s]\r\nk=\" a \"", u"s", u"k", u" a "},
        ReadCase{"SingleQuotesStripped", "[s]\r\nk='a'", u"s", u"k", u"a"},
        ReadCase{"OnlyOuterPairStripped", "[s]\r\nk=\"\"a\"\"", u"s", u"k", u"\"a\""},
        ReadCase{"MismatchedQuotesKept", "[s]\r\nk=\"a'", u"s", u"k", u"\"a'"},
        ReadCase{"LoneQuoteKept", "[s]\r\nk=\"", u"s", u"k", u"\""},
        ReadCase{"QuotesInsideBlanksStripped", "[s]\r\nk =  'a'  ", u"s", u"k", u"a"},
        ReadCase{"InnerQuotesKept", "[s]\r\nk=a\"b\"", u"s", u"k", u"a\"b\""},
        ReadCase{"EmptyValue", "[s]\r\nk=", u"s", u"k", u""},
        ReadCase{"BlankValue", "[s]\r\nk= \t ", u"s", u"k", u""},
        ReadCase{"EqualsInValue", "[s]\r\nk=a=b", u"s", u"k", u"a=b"},
        ReadCase{"EmptyKeyName", "[s]\r\n = v", u"s", u"", u"v"},
        ReadCase{"HashIsAnOrdinaryKey", "[s]\r\n#k=v", u"s", u"#k", u"v"},
        ReadCase{"SemicolonLineIsNeverAKey", "[s]\r\n;k=v", u"s", u";k", std::nullopt},
        ReadCase{"IndentedSemicolonLine", "[s]\r\n\t;k=v\r\nk=w", u"s", u"k", u"w"},
        ReadCase{"SemicolonInValueIsText", "[s]\r\nk=a ;b", u"s", u"k", u"a ;b"},
        ReadCase{"TextAfterBracketIgnored", "[s] junk ]\r\nk=v", u"s", u"k", u"v"},
        ReadCase{"NameEndsAtFirstBracket", "[a]b]\r\nk=v", u"a]b", u"k", std::nullopt},
        ReadCase{"HeaderWithoutBracket", "[ s \r\nk=v", u"s", u"k", u"v"},
        ReadCase{"HeaderWithEqualsIsAHeader", "[s]\r\n[t=u]\r\nk=v", u"t=u", u"k", u"v"},
        ReadCase{"NextHeaderEndsSection", "[s]\r\n[t]\r\nk=v", u"s", u"k", std::nullopt},
        ReadCase{"RepeatedSectionInvisible", "[s]\r\na=1\r\n[S]\r\nb=2", u"s", u"b", std::nullopt},
        ReadCase{"FirstSectionStillRead", "[s]\r\na=1\r\n[S]\r\na=2", u"s", u"a", u"1"},
        ReadCase{"FirstDuplicateKeyWins", "[s]\r\nk=1\r\n K =2", u"s", u"k", u"1"},
        ReadCase{"KeysBeforeFirstSectionUnseen", "k=v\r\n[s]\r\n", u"", u"k", std::nullopt},
        ReadCase{"EmptySectionName", "k=v\r\n[ ]\r\nk=w", u"", u"k", u"w"},
        ReadCase{"OtherLineIsNotAKey", "[s]\r\nword\r\nk=v", u"s", u"word", std::nullopt},
        ReadCase{"OtherLineDoesNotStopSection", "[s]\r\nword\r\nk=v", u"s", u"k", u"v"},
        ReadCase{"CrOnly", "[s]\rk=v\rj=w", u"s", u"j", u"w"},
        ReadCase{"LfOnly", "[s]\nk=v\nj=w\n", u"s", u"j", u"w"},
        ReadCase{"LfCrIsTwoBreaks", "[s]\n\rk=v", u"s", u"k", u"v"},
        ReadCase{"NulInOtherLine", "[s]\r\nx\0y\r\nk=v"s, u"s", u"k", u"v"},
        ReadCase{"NulInValue", "[s]\r\nk=a\0b"s, u"s", u"k", u"a\0b"s},
        ReadCase{"MissingSection", "[s]\r\nk=v", u"t", u"k", std::nullopt},
        ReadCase{"InvalidByteIsOneCharacter", "[s]\r\n\xFF=1\r\nk=\xFE", u"s", u"\xDCFF", u"1"},
        ReadCase{"InvalidByteInValue", "[s]\r\nk=a\xFE", u"s", u"k", u"a\xDCFE"},
        ReadCase{"NonAsciiNotFolded", "[s]\r\n\xC3\xA9=1", u"s", u"\u00C9", std::nullopt},
        ReadCase{"InvalidBytesNotFolded", "[s]\r\n\xE9=1", u"s", u"\xDCC9", std::nullopt},
        ReadCase{"Utf16NonAsciiNotFolded", kUtf16Bom + Utf16(u"[s]\r\n\u00E9=1"), u"s", u"\u00C9", std::nullopt},
        ReadCase{"NonAsciiMatched", "[\xC3\xA9]\r\n\xC3\xA9=1", u"\u00E9", u"\u00E9", u"1"},
        ReadCase{"UnpairedSurrogateArgument", "[s]\r\nk=v", u"s", u"\xD800", std::nullopt},
        ReadCase{"Utf8BomBeforeHeader", kUtf8Bom + "[s]\r\nk=\xC3\xA9", u"s", u"k", u"\u00E9"},
        ReadCase{"BigEndianBomIsPlainText", "\xFE\xFF[s]\r\nk=v", u"s", u"k", std::nullopt},
        ReadCase{"Utf16", kUtf16Bom + Utf16(u"[S]\r\nK = \"\u00E9\u4E2D\" \r\n"), u"s", u"k", u"\u00E9\u4E2D"},
        ReadCase{"Utf16UnitsNotBytes", kUtf16Bom + Utf16(u"[s]\r\n\u0141=1\r\n\u0161=2"), u"s", u"\u0161", u"2"},
        ReadCase{"Utf16LoneSurrogateName", kUtf16Bom + Utf16(u"[s]\r\n\xD800=1"), u"s", u"\xD800", u"1"},
        ReadCase{"Utf16OddByteIgnored", kUtf16Bom + Utf16(u"[s]\r\nk=v") + "\n", u"s", u"k", u"v"}),
    [](const auto& info) { return std::string(info.param.name); });

// The field after holds the whole file, not just the edited line, so a change to any byte outside
// the edit fails the case. For Unencodable it equals before.
struct WriteCase {
  const char* name;
  std::string before;
  std::u16string section;
  std::u16string key;
  std::u16string value;
  std::string after;
  EditResult result;
};

void PrintTo(const WriteCase& test, std::ostream* out) { *out << test.name; }

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, ChangesExactlyTheseBytes) {
  const WriteCase& test = GetParam();
  Document document(test.before);
  EXPECT_EQ(document.WriteValue(test.section, test.key, test.value), test.result);
  EXPECT_EQ(document.Bytes(), test.after);
}

// A replaced value gives up its quotes but keeps the blanks around it. A new key goes after the
// section's last key or other text line, ahead of closing blank and comment lines: in "a=1, ;c,
// blank" the key b lands between a=1 and ;c. New lines take the file's first kind of break. The
// exception is a CR file where the new line would meet a LF: CR and LF would merge into one break
// and swallow the blank line, so LF is used.
const std::vector<WriteCase> kWriteCases = {
    {"ReplaceKeepsSpellingAndSpacing", "[Sec]\r\n  Key \t= old  \r\n;c\r\n", u"SEC", u"KEY", u"new",
     "[Sec]\r\n  Key \t= new  \r\n;c\r\n", EditResult::Replaced},
    {"ReplaceQuotedValueWithItsQuotes", "[s]\r\nk = \"old\" \r\n", u"s", u"k", u"x", "[s]\r\nk = x \r\n",
     EditResult::Replaced},
    {"ReplaceEmptyValue", "[s]\r\nk=\r\n", u"s", u"k", u"v", "[s]\r\nk=v\r\n", EditResult::Replaced},
    {"ReplaceEmptyValueAfterBlanks", "[s]\r\nk = \t\r\n", u"s", u"k", u"v", "[s]\r\nk = \tv\r\n",
     EditResult::Replaced},
    {"ReplaceWithEmptyValue", "[s]\r\nk = v ;x\r\n", u"s", u"k", u"", "[s]\r\nk = \r\n", EditResult::Replaced},
    {"ReplaceUnterminatedLastLine", "[s]\r\nk=a", u"s", u"k", u"bcd", "[s]\r\nk=bcd", EditResult::Replaced},
    {"ReplaceFirstOfDuplicateKeys", "[s]\r\nk=1\r\nk=2\r\n", u"s", u"k", u"3", "[s]\r\nk=3\r\nk=2\r\n",
     EditResult::Replaced},
    {"ReplaceInTextAfterBracketSection", "[s] junk\r\nk=1\r\n", u"s", u"k", u"2", "[s] junk\r\nk=2\r\n",
     EditResult::Replaced},
    {"ValueWrittenVerbatim", "[s]\r\nk=v\r\n", u"s", u"k", u" \"q\" ;c\t", "[s]\r\nk= \"q\" ;c\t\r\n",
     EditResult::Replaced},
    {"InsertInCrFileBeforeLfLineKeepsBothLines", std::string("a\r[s]\nk=v\n\n"), u"s", u"x", u"1",
     std::string("a\r[s]\nk=v\nx=1\n\n"), EditResult::Inserted},
    {"UnchangedWhenEqual", "[s]\r\nK =  v \r\n", u"s", u"k", u"v", "[s]\r\nK =  v \r\n", EditResult::Unchanged},
    {"UnchangedQuotedWhenEqual", "[s]\r\nk=\"v\"", u"s", u"k", u"\"v\"", "[s]\r\nk=\"v\"", EditResult::Unchanged},
    {"InsertBeforeTrailingCommentAndBlank", "[s]\r\na=1\r\n;c\r\n\r\n[t]\r\n", u"s", u"b", u"2",
     "[s]\r\na=1\r\nb=2\r\n;c\r\n\r\n[t]\r\n", EditResult::Inserted},
    {"InsertAfterOtherLine", "[s]\r\nword\r\n\r\n", u"s", u"b", u"2", "[s]\r\nword\r\nb=2\r\n\r\n",
     EditResult::Inserted},
    {"InsertSkipsCommentedKey", "[s]\r\nz=\r\n;y=\r\n", u"s", u"a", u"", "[s]\r\nz=\r\na=\r\n;y=\r\n",
     EditResult::Inserted},
    {"InsertIntoEmptySection", "[s]\r\n\r\n;c\r\n[t]\r\nb=1\r\n", u"s", u"b", u"2",
     "[s]\r\nb=2\r\n\r\n;c\r\n[t]\r\nb=1\r\n", EditResult::Inserted},
    {"InsertAfterUnterminatedHeader", "[s]", u"s", u"k", u"v", "[s]\r\nk=v\r\n", EditResult::Inserted},
    {"InsertAfterUnterminatedKey", "[s]\nk=v", u"s", u"j", u"w", "[s]\nk=v\nj=w\n", EditResult::Inserted},
    {"InsertIntoFirstOfDuplicateSections", "[s]\r\na=1\r\n[S]\r\nb=2\r\n", u"s", u"b", u"3",
     "[s]\r\na=1\r\nb=3\r\n[S]\r\nb=2\r\n", EditResult::Inserted},
    {"InsertNamesTrimmedOfSpacesOnly", "[s]\r\n", u" s ", u"  \tk  ", u"v", "[s]\r\n\tk=v\r\n", EditResult::Inserted},
    {"LfFileGetsLf", "[s]\nk=v\n", u"s", u"j", u"w", "[s]\nk=v\nj=w\n", EditResult::Inserted},
    {"CrFileGetsCr", "[s]\rk=v", u"t", u"j", u"w", "[s]\rk=v\r[t]\rj=w\r", EditResult::Appended},
    {"FirstBreakDecides", "x\ny\r\n", u"t", u"k", u"v", "x\ny\r\n[t]\nk=v\n", EditResult::Appended},
    {"AppendAfterFinalNewline", "[s]\r\nk=v\r\n", u"t", u"a", u"1", "[s]\r\nk=v\r\n[t]\r\na=1\r\n",
     EditResult::Appended},
    {"AppendAfterTrailingBlankAndComment", "[s]\r\n\r\n;c\r\n", u"t", u"a", u"1", "[s]\r\n\r\n;c\r\n[t]\r\na=1\r\n",
     EditResult::Appended},
    {"AppendWithoutFinalNewline", "[s]\r\nk=v", u"t", u"a", u"1", "[s]\r\nk=v\r\n[t]\r\na=1\r\n",
     EditResult::Appended},
    {"AppendAfterNulBytes", "\0\0"s, u"t", u"a", u"1", "\0\0\r\n[t]\r\na=1\r\n"s, EditResult::Appended},
    {"AppendToEmptyFile", "", u" t ", u" a ", u" 1 ", "[t]\r\na= 1 \r\n", EditResult::Appended},
    {"KeysBeforeAnySectionAreNotSectionEmpty", "k=v\r\n", u"", u"k", u"2", "k=v\r\n[]\r\nk=2\r\n",
     EditResult::Appended},
    {"Utf16BomOnly", kUtf16Bom, u"s", u"k", u"v", kUtf16Bom + Utf16(u"\r\n[s]\r\nk=v\r\n"), EditResult::Appended},
    {"Utf16Replace", kUtf16Bom + Utf16(u"[S]\r\nK = \"old\"\r\n"), u"s", u"k", u"\u00E9\xD800",
     kUtf16Bom + Utf16(u"[S]\r\nK = \u00E9\xD800\r\n"), EditResult::Replaced},
    {"Utf16InsertLf", kUtf16Bom + Utf16(u"[s]\nk=v\n;c\n"), u"s", u"j", u"w", kUtf16Bom + Utf16(u"[s]\nk=v\nj=w\n;c\n"),
     EditResult::Inserted},
    {"Utf16OddByteStaysLast", kUtf16Bom + Utf16(u"[s]\r\nk=v") + "Z", u"t", u"j", u"w",
     kUtf16Bom + Utf16(u"[s]\r\nk=v\r\n[t]\r\nj=w\r\n") + "Z", EditResult::Appended},
    {"Utf8BomKept", kUtf8Bom + "[s]\r\nk=v\r\n", u"s", u"k", u"\u00E9", kUtf8Bom + "[s]\r\nk=\xC3\xA9\r\n",
     EditResult::Replaced},
    {"Utf8BomOnly", kUtf8Bom, u"s", u"k", u"v", kUtf8Bom + "\r\n[s]\r\nk=v\r\n", EditResult::Appended},
    {"InvalidBytesAroundKept", "\xFF[s]\r\n[s]\r\nk=\xFE\r\n\x80x\r\n", u"s", u"j", u"\xDC81",
     "\xFF[s]\r\n[s]\r\nk=\xFE\r\n\x80x\r\nj=\x81\r\n", EditResult::Inserted},
    {"InvalidByteValueReplaced", "[s]\r\nk=\xFE\r\n", u"s", u"k", u"\xDCFF" "a", "[s]\r\nk=\xFF" "a\r\n",
     EditResult::Replaced},
    {"UnencodableValue", "[s]\r\nk=v\r\n", u"s", u"k", u"a\xD800", "[s]\r\nk=v\r\n", EditResult::Unencodable},
    {"UnencodableKey", "[s]\r\nk=v\r\n", u"s", u"\xDC00", u"v", "[s]\r\nk=v\r\n", EditResult::Unencodable},
    {"UnencodableSection", "", u"\xDFFF", u"k", u"v", "", EditResult::Unencodable},
};

INSTANTIATE_TEST_SUITE_P(Edits, WriteTest, testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Folds A to Z and nothing else, so U+00C9 and U+00E9 stay different, as the read cases demand.
// std::equal gets both end iterators and therefore also rejects names of different length instead
// of reading past the shorter one.
bool SameFolded(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// The blanks are a parameter because file text and arguments are trimmed by different sets. The
// result is a view into text and must not outlive it.
std::u16string_view Trim(std::u16string_view text, std::u16string_view blanks) {
  std::size_t first = text.find_first_not_of(blanks);
  // Covers empty and all-blank text. Going on with npos as the start would make substr throw.
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

// CR LF counts as one break, a lone CR or LF as one each, so "a", LF, CR, "b" gives three lines
// with an empty one in the middle. A break at the very end adds no further empty line.
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // With no break left, find_first_of gives npos, and the minimum turns that into the end of the
    // text so that an unterminated last line is still taken.
    std::size_t end = std::min(text.find_first_of(u"\r\n", begin), text.size());
    lines.push_back(text.substr(begin, end - begin));
    // On an unterminated last line end equals the size: substr there is legal and empty, one is
    // added, and begin passes the size, which ends the loop.
    begin = end + (text.substr(end, 2) == u"\r\n" ? 2 : 1);
  }
  return lines;
}

// The read rules applied line by line to the decoded text, with no index.
std::optional<std::u16string> ScanValue(std::u16string_view text, std::u16string_view section,
                                        std::u16string_view key) {
  const std::u16string_view blanks = u" \t\v";
  // Starts false and turns true at a matching header, so keys ahead of the first header stay
  // unseen even when the section asked for is the empty name.
  bool inside = false;
  for (std::u16string_view line : SplitLines(text)) {
    std::u16string_view trimmed = Trim(line, blanks);
    // Headers are tested before keys, so "[t=u]" is a header named t=u and not a key named [t.
    if (trimmed.starts_with(u'[')) {
      // The next header closes the section even if it repeats the same name, so keys under a
      // second [s] stay invisible and the scan can stop here.
      if (inside) return std::nullopt;
      // The name runs from after the bracket to the first closing one. In "[s] junk" the bracket
      // is at 2, which gives a count of 1 and the name s. Without a closing bracket find gives
      // npos, and npos minus 1 is still large enough for substr to take the rest of the line.
      inside = SameFolded(Trim(trimmed.substr(1, trimmed.find(u']') - 1), blanks), Trim(section, u" "));
    } else if (inside && !trimmed.starts_with(u';') && trimmed.find(u'=') != trimmed.npos &&
               SameFolded(Trim(trimmed.substr(0, trimmed.find(u'=')), blanks), Trim(key, u" "))) {
      // Splits at the first equals sign, so "k=a=b" has the value a=b. Trimming comes before the
      // quote test, which lets quotes that sit inside blanks be recognised.
      std::u16string_view value = Trim(trimmed.substr(trimmed.find(u'=') + 1), blanks);
      // Two characters are needed before a pair can be stripped: a lone quote is its own first and
      // last character and must stay. One pair goes at most, so a value in doubled quotes keeps
      // the inner ones.
      if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
      }
      return std::u16string(value);
    }
  }
  return std::nullopt;
}

// These lists serve both as names to look up and as names to write at random. They mix letter
// cases, a trailing space, the empty name and a non-ASCII letter. No header in kLines is called
// new, so the first write to that section has to append it.
const std::vector<std::u16string> kSections = {u"a", u"A ", u"b", u"", u"\u00E9", u"new"};
const std::vector<std::u16string> kKeys = {u"a", u"B", u"c", u"\u00E9", u"\xDCFF", u"fresh"};

// The edited document's index is that of a fresh parse of its bytes, and every read agrees with the
// plain scan.
void ExpectIndexAgrees(const Document& document) {
  // An empty string means no difference. A failed ASSERT in a helper leaves just the helper, so a
  // loop that calls this goes on unless it checks for failure itself.
  ASSERT_EQ(detail::IndexDifference(document), "") << testing::PrintToString(document.Bytes());
  // Six sections by six keys are asked three ways: of the edited document, of this fresh parse and
  // of the plain scan. The scan shares no code with the index, so a rule the parser gets wrong
  // both times still shows up.
  Document fresh(document.Bytes());
  std::u16string text = DecodeText(document);
  for (const std::u16string& section : kSections) {
    for (const std::u16string& key : kKeys) {
      std::optional<std::u16string> value = document.ReadValue(section, key);
      ASSERT_EQ(value, fresh.ReadValue(section, key)) << testing::PrintToString(document.Bytes());
      ASSERT_EQ(value, ScanValue(text, section, key)) << testing::PrintToString(document.Bytes());
    }
  }
}

TEST(IndexTest, AgreesWithScanAfterEachWrite) {
  Document document(
      "x=0\r\n[a]\r\na=1\r\n;c\r\n[b]\r\nc=2\r\n[A]\r\nb=3\r\n[b]\r\nB=4\r\n\r\n[\xC3\xA9]\r\n\xFF=5");
  struct Write {
    std::u16string section, key, value;
    EditResult result;
  };
  // The order matters, as each write acts on the file the earlier ones left. The value written to
  // c in [a] carries a [b] header and B=split, and that new [b] comes before the old one. The next
  // write to B in [b] is therefore a replacement; without the step before it, the first [b] would
  // hold no B and the result would be Inserted.
  const std::vector<Write> writes = {
      {u"a", u"B", u"inserted before later sections", EditResult::Inserted},
      {u"a", u"a", u"a much longer value that moves every later line", EditResult::Replaced},
      {u"b", u"c", u"", EditResult::Replaced},
      {u"\u00E9", u"\xDCFF", u"6", EditResult::Replaced},
      {u"\u00E9", u"fresh", u"unterminated line gets a break", EditResult::Inserted},
      {u"new", u"c", u"appended", EditResult::Appended},
      // A value with line breaks makes new lines, even a header.
      {u"a", u"c", u"one\r\n[b]\r\nB=split", EditResult::Inserted},
      {u"b", u"B", u"after the split", EditResult::Replaced},
      {u"a", u"[new", u"v", EditResult::Inserted},  // a key that makes a header line
      {u"new", u"a", u"w", EditResult::Inserted},
      {u"a", u";c", u"comment", EditResult::Inserted},
      {u"a ]x", u"fresh", u"header name ends at the bracket", EditResult::Appended},
      {u"A", u"fresh", u"found through the bracketed header", EditResult::Inserted},
      {u"b", u"c\r\n[b", u"v\nc=x", EditResult::Inserted},
  };
  // Checked once before the first write too, so that a fault in the initial parse is not blamed on
  // an edit.
  ExpectIndexAgrees(document);
  for (const Write& write : writes) {
    SCOPED_TRACE(testing::PrintToString(write.key));
    EXPECT_EQ(document.WriteValue(write.section, write.key, write.value), write.result);
    ExpectIndexAgrees(document);
  }
}

// A line break ends a value wherever it falls: values of every length up to 48 bytes, each ended by each
// kind of break, and the line after it found too.
TEST(LineBreakTest, EndsTheValueWhereverItFalls) {
  for (const std::string lineBreak : {"\r\n", "\n", "\r"}) {
    for (std::size_t length = 0; length <= 48; ++length) {
      SCOPED_TRACE(testing::PrintToString(lineBreak) + " " + std::to_string(length));
      const Document document("[s]\r\nk=" + std::string(length, 'v') + lineBreak + "next=1" + lineBreak);
      // At length 0 the break follows the equals sign directly, and the value must be present and
      // empty rather than missing.
      EXPECT_EQ(document.ReadValue(u"s", u"k"), std::u16string(length, u'v'));
      EXPECT_EQ(document.ReadValue(u"s", u"next"), u"1");
      EXPECT_EQ(detail::IndexDifference(document), "");
    }
  }
}

// A value beyond ASCII is decoded wherever its first such byte falls, in values of every length up to 40.
TEST(DecodeTest, ValueBeyondAsciiAnywhereIsDecoded) {
  for (std::size_t length = 0; length <= 40; ++length) {
    // The position runs up to and including length, so the two-byte character is also tried as the
    // very last one. For length 3 and position 3 the value is vvv followed by U+00E9.
    for (std::size_t at = 0; at <= length; ++at) {
      std::u16string value(length, u'v');
      value.insert(at, u"\u00E9");
      const Document document("[s]\r\nk=" + EncodeUtf8(value).value() + "\r\n");
      EXPECT_EQ(document.ReadValue(u"s", u"k"), value) << length << " " << at;
    }
  }
}

// A value read into a buffer of one's own fills as much of it as there is room for, in every encoding,
// and says how long it is; what lies past the room stays as it was.
TEST(DecodeTest, ValueReadIntoABufferFillsWhatFits) {
  for (const Encoding encoding : {Encoding::Plain, Encoding::Utf8Bom, Encoding::Utf16Le}) {
    const std::string bom = encoding == Encoding::Utf16Le ? kUtf16Bom : encoding == Encoding::Utf8Bom ? kUtf8Bom : "";
    // The second value has 21 units but takes 23 bytes in UTF-8, because U+00E9 needs two bytes
    // there. A length counted in bytes instead of units would fail on it, which the all-ASCII
    // value could not reveal.
    for (const std::u16string& value : {std::u16string(20, u'v'), u"\u00E9t\u00E9 " + std::u16string(17, u'v')}) {
      const Document document(bom + EncodeAs(encoding, u"[s]\r\nk=" + value + u"\r\n"));
      // Room goes from nothing to one unit more than the value needs, which covers the cut, the
      // exact fit and the spare unit.
      for (std::size_t room = 0; room <= value.size() + 1; ++room) {
        std::u16string out(value.size() + 2, u'#');
        // The result is the full length whatever the room, so a caller can tell a cut value by
        // comparing the two. With room 5 for the 20-unit value, the result is 20, five units are
        // filled and the other 17 of the 22 keep their marker.
        EXPECT_EQ(document.ReadValue(u"s", u"k", std::span(out.data(), room)), value.size()) << room;
        const std::size_t filled = std::min(room, value.size());
        EXPECT_EQ(out, value.substr(0, filled) + std::u16string(out.size() - filled, u'#')) << room;
      }
      std::u16string out(4, u'#');
      // A missing key must leave the buffer alone, so that nothing half-written is taken for a
      // value.
      EXPECT_EQ(document.ReadValue(u"s", u"absent", std::span(out)), std::nullopt);
      EXPECT_EQ(out, u"####");
    }
  }
}

// Names are looked up whatever the case of their ASCII letters, at every length up to 20 and with the capital
// at every place; the characters next to the letters in ASCII are not letters.
TEST(LookupTest, NamesMatchWhateverTheCaseOfTheirLetters) {
  for (std::size_t length = 1; length <= 20; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i % 26);
    // The four signs sit directly before and after the ASCII letter ranges. Folding by setting bit
    // 0x20 without a range check would turn @ into ` and [ into {, making "@[`{" and "`{@[" the
    // same name; the last two reads of this test rule that out. The line starts with @ because a
    // leading [ would make it a header.
    const Document document("[" + name + "]\r\n" + name + "=1\r\n@[`{=2\r\n");
    for (std::size_t capital = 0; capital < length; ++capital) {
      std::u16string asked(name.begin(), name.end());
      asked[capital] = static_cast<char16_t>(asked[capital] - u'a' + u'A');
      // Each read gets a new Document, so the answer comes through the index and not from the line
      // after an earlier read.
      EXPECT_EQ(Document(document.Bytes()).ReadValue(asked, asked), u"1") << length << " " << capital;
    }
    EXPECT_EQ(Document(document.Bytes()).ReadValue(std::u16string(name.begin(), name.end()), u"@[`{"), u"2");
    EXPECT_EQ(Document(document.Bytes()).ReadValue(std::u16string(name.begin(), name.end()), u"`{@["), std::nullopt);
  }
}

// Every ASCII letter folds, in 8-bit and UTF-16 files, both ways (a name written in capitals is found by one
// asked in small letters, and the other way round), at the start, the middle and the end of a name, through
// the index and on the line after the last read.
TEST(LookupTest, EveryLetterMatchesInEitherCase) {
  for (const Encoding encoding : {Encoding::Plain, Encoding::Utf16Le}) {
    const std::string mark = encoding == Encoding::Utf16Le ? kUtf16Bom : "";
    for (char16_t letter = u'a'; letter <= u'z'; ++letter) {
      // The name has 13 characters, and these are its first, one inside and its last. The
      // underscores around the letter have no other case, so a mismatch can come from that letter
      // alone.
      for (const std::size_t at : {0u, 5u, 12u}) {
        std::u16string small(13, u'_');
        small[at] = letter;
        std::u16string capital = small;
        capital[at] = static_cast<char16_t>(letter - u'a' + u'A');
        for (const auto& [written, asked] : {std::pair{small, capital}, std::pair{capital, small}}) {
          SCOPED_TRACE(testing::PrintToString(EncodeUtf8(written).value()) + " asked as " +
                       testing::PrintToString(EncodeUtf8(asked).value()));
          const std::string bytes = mark + EncodeAs(encoding, u"[" + written + u"]\r\nk0=0\r\n" + written + u"=1\r\n");
          EXPECT_EQ(Document(bytes).ReadValue(asked, asked), u"1");
          // Reading k0 first leaves the wanted key on the very next line, so the second read tests
          // the comparison used there. The fresh document above tests the same pair of names
          // through the index.
          const Document inOrder(bytes);
          EXPECT_EQ(inOrder.ReadValue(asked, u"k0"), u"0");
          EXPECT_EQ(inOrder.ReadValue(asked, asked), u"1");
        }
      }
    }
  }
}

// Two names under one hash are told apart by their bytes: as sections, as keys of one section, in 8-bit and
// UTF-16 files, in reads and in a write.
TEST(LookupTest, NamesOfOneHashAreToldApart) {
  // Guards the point of the test: if the hash function changes and these two names no longer
  // collide, the checks below would pass without proving anything, so the test stops here instead.
  ASSERT_EQ(detail::NameHash("tsdqlp", 1, 0), detail::NameHash("uqvmoj", 1, 0)) << "pick two names of one hash";
  for (const Encoding encoding : {Encoding::Plain, Encoding::Utf16Le}) {
    const std::string mark = encoding == Encoding::Utf16Le ? kUtf16Bom : "";
    // Each of the two names is used as a section, and the first section also holds both as keys,
    // so a lookup that trusted the hash alone would pick the wrong entry at either level.
    Document document(mark + EncodeAs(encoding, u"[tsdqlp]\r\nuqvmoj=1\r\ntsdqlp=2\r\n[uqvmoj]\r\nk=3\r\n"));
    EXPECT_EQ(Document(document.Bytes()).ReadValue(u"tsdqlp", u"uqvmoj"), u"1");
    EXPECT_EQ(Document(document.Bytes()).ReadValue(u"TSDQLP", u"tsdqlp"), u"2");
    EXPECT_EQ(Document(document.Bytes()).ReadValue(u"uqvmoj", u"k"), u"3");
    EXPECT_EQ(Document(document.Bytes()).ReadValue(u"uqvmoj", u"uqvmoj"), std::nullopt);
    // The key written is the second of the colliding pair. Had the write stopped at the first
    // entry with that hash, uqvmoj would hold 4 and the next read would not give 1.
    EXPECT_EQ(document.WriteValue(u"tsdqlp", u"tsdqlp", u"4"), EditResult::Replaced);
    EXPECT_EQ(document.ReadValue(u"tsdqlp", u"uqvmoj"), u"1");
    EXPECT_EQ(document.ReadValue(u"uqvmoj", u"k"), u"3");
    EXPECT_EQ(detail::IndexDifference(document), "");
  }
}

// A read that goes on with the next entry finds it on the next line; where a section names a key twice (as
// parsed, or after a write), the first of them is the value all the same.
TEST(SequentialReadTest, TakesTheFirstOfTwoKeysOfOneName) {
  // After z is read, the next line is K=second, which matches k when case is ignored. Taking it
  // without asking whether k occurs earlier would return second.
  const Document parsed("[S]\r\nk=first\r\nz=0\r\nK=second\r\n");
  EXPECT_EQ(parsed.ReadValue(u"S", u"z"), u"0");
  EXPECT_EQ(parsed.ReadValue(u"S", u"k"), u"first");
  Document edited("[S]\r\nk=first\r\nz=0\r\n");
  // Arguments lose spaces only, so a tab before k matches no existing key and the line is
  // inserted. Once in the file the tab counts as a blank and is trimmed, which gives the section
  // two keys named k.
  ASSERT_EQ(edited.WriteValue(u"S", u"\tk", u"second"), EditResult::Inserted);  // its line's name is k again
  EXPECT_EQ(edited.ReadValue(u"S", u"z"), u"0");
  EXPECT_EQ(edited.ReadValue(u"S", u"k"), u"first");
  EXPECT_EQ(detail::IndexDifference(edited), "");
}

// Each read after the one before looks at the next line first; a fresh document answers the same read
// through its index. Names beyond ASCII (in 8-bit and UTF-16 files), a raw byte, other letter cases and
// names with blanks come out the same both ways.
TEST(SequentialReadTest, NextLineAnswersAsTheIndexDoes) {
  struct Case {
    std::string bytes;
    std::vector<std::u16string> keys;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF[S]\r\n\xC3\xA9=1\r\nb=2\r\n\xC3\xA9x=3\r\nd=4\r\n",
       {u"\u00E9", u"b", u"\u00E9x", u"\u00C9", u"d", u"B"}},
      {"[S]\na=0\n\xE9=1\nb=2\n\tc\t=3\nd =4\ne=5\n",
       {u"a", u"\u00E9", u"\xDCE9", u"b", u"c", u"c\t", u"d", u"D ", u" e"}},
      {kUtf16Bom + Utf16(u"[S]\r\n\u00E9=1\r\nb=2\r\n\u00E9x=3\r\nd=4\r\n"),
       {u"\u00E9", u"b", u"\u00E9X", u"\u00C9x", u"D"}},
  };
  for (const Case& test : cases) {
    // This one document answers the whole key list in order, so the place where a read ended
    // carries over to the next. The lists include names that must not be found, such as U+00C9,
    // since a false match on the next line is as wrong as a miss.
    const Document inOrder(test.bytes);
    for (const std::u16string& key : test.keys) {
      SCOPED_TRACE(testing::PrintToString(test.bytes) + " " + testing::PrintToString(key));
      EXPECT_EQ(inOrder.ReadValue(u"S", key), Document(test.bytes).ReadValue(u"S", key));
    }
  }
}

// A write moves the lines after it: the line after the last read is looked for again, not at its old
// offset, where a shorter value now leaves XB's "B=2".
TEST(SequentialReadTest, AWriteMovesTheNextLine) {
  // The line XB=2 starts at offset 10, right after A=1 and its break. Emptying A takes one byte
  // away and moves that line to 9, so offset 10 now points at its B. A read that trusted the old
  // offset would return 2 instead of 3.
  Document document("[S]\r\nA=1\r\nXB=2\r\nB=3\r\n");
  EXPECT_EQ(document.ReadValue(u"S", u"A"), u"1");
  ASSERT_EQ(document.WriteValue(u"S", u"A", u""), EditResult::Replaced);
  EXPECT_EQ(document.ReadValue(u"S", u"B"), u"3");
}

TEST(IndexTest, GrowsThroughManyWrites) {
  // Keys go round the sections, so most writes insert a line in the middle of the file.
  auto name = [](char16_t letter, int number) {
    std::string digits = std::to_string(number);
    return letter + std::u16string(digits.begin(), digits.end());
  };
  Document document;
  // The first round over the sections appends all 40 of them; the 29 rounds after that insert 1160
  // keys, and a key for any section but the last pushes all later sections along.
  for (int key = 0; key < 30; ++key) {
    for (int section = 0; section < 40; ++section) {
      ASSERT_NE(document.WriteValue(name(u'S', section), name(u'k', key), name(u'v', section + key)),
                EditResult::Unchanged);
    }
  }
  EXPECT_EQ(detail::IndexDifference(document), "");
  Document fresh(document.Bytes());
  for (int key = 0; key < 30; ++key) {
    for (int section = 0; section < 40; ++section) {
      // Names were written as S and k and are asked for as s and K, so the lookups must fold case
      // in an index grown by edits as well as in a freshly parsed one.
      ASSERT_EQ(document.ReadValue(name(u's', section), name(u'K', key)), name(u'v', section + key));
      ASSERT_EQ(fresh.ReadValue(name(u's', section), name(u'K', key)), name(u'v', section + key));
    }
  }
}

// Writes whose offsets move in ways that a wrong shift rule gets wrong: at a section's end, after an
// unterminated last line, before a UTF-16 file's odd byte, across CR-only and LF CR breaks, and before the
// blank and comment lines that close a section.
struct IndexWrite {
  // The test reads each value back and expects it unchanged, so values given here must not start
  // or end with blanks or sit in a pair of quotes, which a read would strip.
  std::u16string section, key, value;
};

struct IndexCase {
  const char* name;
  std::string before;
  // Applied in order to one document; after is the file once the last of them is done.
  std::vector<IndexWrite> writes;
  std::string after;
};

void PrintTo(const IndexCase& test, std::ostream* out) { *out << test.name; }

class IndexWritesTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexWritesTest, IndexStaysThatOfAFreshParse) {
  const IndexCase& test = GetParam();
  Document document(test.before);
  ExpectIndexAgrees(document);
  for (const IndexWrite& write : test.writes) {
    SCOPED_TRACE(testing::PrintToString(write.section) + " " + testing::PrintToString(write.key));
    // Each write must differ from what the file holds at that point, so a case that repeats a
    // stored value would fail here.
    EXPECT_NE(document.WriteValue(write.section, write.key, write.value), EditResult::Unchanged);
    EXPECT_EQ(document.ReadValue(write.section, write.key), write.value);
    ExpectIndexAgrees(document);
  }
  EXPECT_EQ(document.Bytes(), test.after);
}

// In the first case [b] starts at offset 10. Inserting c=3 with its break adds 5 bytes and moves
// it to 15; fresh=5 later adds 9 more and moves it to 24. An index that missed either shift would
// look for the keys of [b] in the wrong place. In the UTF-16 cases ending in Z, the odd byte has
// to stay last while lines go in ahead of it.
INSTANTIATE_TEST_SUITE_P(
    Offsets, IndexWritesTest,
    testing::Values(
        IndexCase{"InsertAtSectionEndMovesNextHeader",
                  "[a]\r\na=1\r\n[b]\r\na=2\r\n",
                  {{u"a", u"c", u"3"}, {u"b", u"c", u"4"}, {u"a", u"fresh", u"5"}},
                  "[a]\r\na=1\r\nc=3\r\nfresh=5\r\n[b]\r\na=2\r\nc=4\r\n"},
        IndexCase{"LongerValueOnUnterminatedLastLineMovesSectionEnd",
                  "[a]\r\nc=1\r\n[b]\r\na=",
                  {{u"b", u"a", u"longer"}, {u"b", u"c", u"2"}, {u"a", u"a", u"3"}},
                  "[a]\r\nc=1\r\na=3\r\n[b]\r\na=longer\r\nc=2\r\n"},
        IndexCase{"ShorterValueOnUnterminatedLastLineMovesSectionEnd",
                  "[b]\r\na=a long value",
                  {{u"b", u"a", u""}, {u"b", u"c", u"2"}},
                  "[b]\r\na=\r\nc=2\r\n"},
        IndexCase{"AppendAfterUnterminatedLineGivesItsBreakToThatLine",
                  "[a]\r\na=1",
                  {{u"new", u"a", u"2"}, {u"a", u"c", u"3"}, {u"new", u"c", u"4"}},
                  "[a]\r\na=1\r\nc=3\r\n[new]\r\na=2\r\nc=4\r\n"},
        IndexCase{"InsertAfterUnterminatedHeader",
                  "[a]\n[b]",
                  {{u"b", u"a", u"1"}, {u"a", u"a", u"2"}, {u"b", u"B", u"3"}},
                  "[a]\na=2\n[b]\na=1\nB=3\n"},
        IndexCase{"Utf16OddByteStaysAfterEveryWrite",
                  kUtf16Bom + Utf16(u"[a]\r\na=1") + "Z",
                  {{u"a", u"c", u"2"}, {u"new", u"a", u"3"}, {u"a", u"a", u"longer"}, {u"new", u"c", u"4"}},
                  kUtf16Bom + Utf16(u"[a]\r\na=longer\r\nc=2\r\n[new]\r\na=3\r\nc=4\r\n") + "Z"},
        IndexCase{"Utf16UnterminatedLastLine",
                  kUtf16Bom + Utf16(u"[b]\na="),
                  {{u"b", u"a", u"1"}, {u"b", u"c", u"2"}, {u"new", u"a", u"3"}},
                  kUtf16Bom + Utf16(u"[b]\na=1\nc=2\n[new]\na=3\n")},
        IndexCase{"CrOnlyFile",
                  "[a]\ra=1\r[b]\ra=2",
                  {{u"a", u"c", u"3"}, {u"b", u"c", u"4"}, {u"a", u"a", u"longer"}},
                  "[a]\ra=longer\rc=3\r[b]\ra=2\rc=4\r"},
        IndexCase{"LfCrBreaksAreTwoBreaks",
                  "[a]\n\ra=1\n\r\n\r[b]\n\r",
                  {{u"a", u"c", u"2"}, {u"b", u"a", u"3"}, {u"a", u"fresh", u"4"}},
                  "[a]\n\ra=1\nc=2\nfresh=4\n\r\n\r[b]\na=3\n\r"},
        IndexCase{"KeyGoesBeforeTrailingBlankAndCommentLines",
                  "[a]\r\na=1\r\n\r\n;c\r\n\r\n[b]\r\na=2\r\n;d",
                  {{u"a", u"c", u"3"}, {u"b", u"c", u"4"}, {u"a", u"fresh", u"5"}},
                  "[a]\r\na=1\r\nc=3\r\nfresh=5\r\n\r\n;c\r\n\r\n[b]\r\na=2\r\nc=4\r\n;d"},
        IndexCase{"RepeatedSectionAfterInsertPoint",
                  "[a]\r\na=1\r\n[A]\r\nc=2\r\n[b]\r\n",
                  {{u"a", u"c", u"3"}, {u"b", u"a", u"4"}, {u"A", u"B", u"5"}},
                  "[a]\r\na=1\r\nc=3\r\nB=5\r\n[A]\r\nc=2\r\n[b]\r\na=4\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Replaced values of every length change move the keys after them, in both sections, and an insert after.
TEST(IndexTest, ManyReplacedValuesMoveTheKeysAfterThem) {
  Document document("[a]\r\na=1\r\nc=2\r\n[b]\r\na=3\r\nc=4\r\n");
  for (int round = 0; round < 20; ++round) {
    // With the added mark the lengths run from 1 to 7. Each section is written every second round,
    // so its length steps 1, 3, 5, 7, 2, 4, 6 in [a] and likewise in [b]: the value both grows and
    // shrinks and is never equal to the one it replaces.
    std::u16string value(static_cast<std::size_t>(round % 7), u'x');
    ASSERT_NE(document.WriteValue(round % 2 == 0 ? u"a" : u"b", u"a", value + u"!"), EditResult::Unchanged);
    ExpectIndexAgrees(document);
  }
  ASSERT_EQ(document.WriteValue(u"b", u"fresh", u"5"), EditResult::Inserted);
  ExpectIndexAgrees(document);
}

TEST(IndexTest, ValueWithLineBreaksIsWrittenAsGiven) {
  Document document("[s]\r\nk=1\r\nj=2\r\n");
  // The value is not escaped or refused. Its middle line becomes a real header, so j, which
  // belonged to [s], now follows [t] and is found there and no longer in [s]. A caller that needs
  // one value to stay one line must keep breaks out of it.
  EXPECT_EQ(document.WriteValue(u"s", u"k", u"a\n[t]\nx=y"), EditResult::Replaced);
  EXPECT_EQ(document.Bytes(), "[s]\r\nk=a\n[t]\nx=y\r\nj=2\r\n");
  EXPECT_EQ(document.ReadValue(u"t", u"x"), u"y");
  EXPECT_EQ(document.ReadValue(u"t", u"j"), u"2");
  EXPECT_EQ(document.ReadValue(u"s", u"j"), std::nullopt);
}

// Several lines share a name once case and blanks are ignored, such as "a=1" and " A = 2 ", so
// random files get repeated keys and sections. Others are near misses: a comment holding a key, a
// header without its closing bracket, a value with mismatched quotes.
const std::vector<std::u16string> kLines = {
    u"[a]", u"[ A ]", u"[b]x", u"[b", u"[]", u"[\u00E9]", u"a=1", u" A = 2 ", u"b=", u"b\t=\t\"q\"", u";a=3",
    u"#a=4", u"c", u"", u"\t", u"a=x=y", u"\u00E9='5'", u"\xDCFF=6", u"fresh=\"7'",
};
// CR LF is listed twice to make it the likeliest. The empty entry joins a line to the next one, or
// leaves the last line unterminated.
const std::vector<std::u16string> kBreaks = {u"\r\n", u"\r\n", u"\n", u"\r", u""};

std::u16string RandomFile(std::mt19937& random) {
  std::u16string text;
  for (std::size_t lines = random() % 8; lines > 0; --lines) {
    text += kLines[random() % kLines.size()] + kBreaks[random() % kBreaks.size()];
  }
  return text;
}

// Up to five units with no line break among them, so that one write stays on one line and IsSplice
// can require it. Every unit can be encoded, U+DC80 standing for the raw byte 80 in 8-bit files,
// which is why ExpectConfinedEdit treats Unencodable as a failure.
std::u16string RandomValue(std::mt19937& random) {
  const std::u16string alphabet = u"aZ =;\"'[]#\t\u00E9\xDC80";
  std::u16string value(random() % 6, u' ');
  for (char16_t& unit : value) unit = alphabet[random() % alphabet.size()];
  return value;
}

// Tells whether a read returns the value exactly as written, which is not so when the file rules
// trim its ends or strip its quotes. Empty is settled first because front and back need at least
// one unit. Vertical tabs are left out of the test because RandomValue does not produce them.
bool ReadsBack(std::u16string_view value) {
  if (value.empty()) return true;
  auto blank = [](char16_t unit) { return unit == u' ' || unit == u'\t'; };
  bool quoted = value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0];
  return !blank(value.front()) && !blank(value.back()) && !quoted;
}

// Works out the break an edit should use, independently of the document: the first one in the
// text, or CR LF if there is none. LF followed by CR counts as LF alone. The result is in the
// file's encoding, so CR LF takes four bytes in UTF-16.
std::string FirstBreak(std::u16string_view text, Encoding encoding) {
  std::size_t at = text.find_first_of(u"\r\n");
  if (at == text.npos) return EncodeAs(encoding, u"\r\n");
  return EncodeAs(encoding, text.substr(at, text.substr(at, 2) == u"\r\n" ? 2 : 1));
}

// Both ends are passed to std::mismatch, so the count stops at the shorter string. Prefix and
// suffix are counted separately and may overlap: for "aa" and "aaa" both are 2.
std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

std::size_t CommonSuffix(std::string_view a, std::string_view b) {
  return std::mismatch(a.rbegin(), a.rend(), b.rbegin(), b.rend()).first - a.rbegin();
}

// Whether `after` is `before` with one stretch that holds no line break replaced by `block`.
bool IsSplice(const std::string& before, const std::string& after, const std::string& block) {
  // Keeps the unsigned subtraction below from wrapping round when after is longer than before and
  // block together, which no splice can produce.
  if (before.size() + block.size() < after.size()) return false;
  // The sizes alone fix how much was taken out. From "k=1" to "k=23" with the block "23", that is
  // 3 + 2 - 4 = 1 character.
  std::size_t erased = before.size() + block.size() - after.size();
  std::size_t prefix = CommonPrefix(before, after);
  std::size_t suffix = CommonSuffix(before, after);
  // Each start up to the common prefix is tried, because the block may begin like the text it
  // replaced. From "k=vx" to "k=vy" the prefix is 3 long, yet the value starts at 2, and the block
  // "vy" fits only there.
  for (std::size_t at = 0; at <= prefix && at + erased <= before.size(); ++at) {
    // What follows the block in after must lie within the common suffix. The subtraction cannot
    // wrap, since the loop bound at + erased <= before.size() is the same as at + block.size() <=
    // after.size(). The erased stretch may hold no break, or an edit that swallowed a neighbouring
    // line would pass.
    if (after.size() - at - block.size() <= suffix && after.compare(at, block.size(), block) == 0 &&
        before.substr(at, erased).find_first_of("\r\n") == std::string::npos) {
      return true;
    }
  }
  return false;
}

struct RandomWrite {
  std::u16string section, key, value;
};

// The bytes of `after` differ from `before` only by what `result` says the write did.
void ExpectConfinedEdit(const std::string& before, const std::string& after, EditResult result,
                        const RandomWrite& write, Encoding encoding, std::size_t oddBytes) {
  std::string eol = FirstBreak(DecodeText(Document(before)), encoding);
  // Builds the line the write should have made: the key trimmed of spaces only, as arguments are,
  // and the value untouched.
  std::string line = EncodeAs(encoding, std::u16string(Trim(write.key, u" ")) + u"=" + write.value) + eol;
  std::u16string header = u"[";
  header.append(Trim(write.section, u" ")).append(u"]");
  std::string section = EncodeAs(encoding, header) + eol;
  // Splits off the odd last byte of a UTF-16 file, so that an appended section can be expected
  // before it. With oddBytes at 0 the tail is empty and head is the whole file.
  std::string head = before.substr(0, before.size() - oddBytes);
  std::string tail = before.substr(before.size() - oddBytes);
  switch (result) {
    case EditResult::Unchanged: EXPECT_EQ(after, before); break;
    case EditResult::Replaced: EXPECT_TRUE(IsSplice(before, after, EncodeAs(encoding, write.value))); break;
    case EditResult::Inserted: {
      // In a file whose first break is a lone CR, a line inserted before a LF ends with LF instead.
      std::string lfLine = line.substr(0, line.size() - eol.size()) + EncodeAs(encoding, u"\n");
      // The form with a leading break covers a line added after an unterminated one: "[s]" becomes
      // "[s]", break, "k=v", break.
      EXPECT_TRUE(IsSplice(before, after, line) || IsSplice(before, after, eol + line) ||
                  (eol == EncodeAs(encoding, u"\r") && IsSplice(before, after, lfLine)));
      break;
    }
    case EditResult::Appended:
      // Nothing is erased here, so the whole result can be compared. The second form puts a break
      // first, needed when the file does not end in one.
      EXPECT_TRUE(after == head + section + line + tail || after == head + eol + section + line + tail);
      break;
    case EditResult::Unencodable: ADD_FAILURE() << "every name and value here is encodable"; break;
  }
}

class RandomFileTest : public testing::TestWithParam<Encoding> {};

TEST_P(RandomFileTest, WritesTouchOnlyTheirBytesAndReadBack) {
  const Encoding encoding = GetParam();
  const std::string bom = encoding == Encoding::Utf16Le ? kUtf16Bom : encoding == Encoding::Utf8Bom ? kUtf8Bom : "";
  // A fixed seed for each encoding, so a failure comes back when the same build is run again,
  // while the three encodings draw different files.
  std::mt19937 random(1234 + static_cast<int>(encoding));
  // HasFailure ends the run at the first bad file, because the helpers' failures do not stop this
  // loop by themselves.
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    // In UTF-16 a single byte 0A at the end is half a unit and no line break. Choosing that byte
    // shows up code that looks for breaks by byte instead of by unit.
    std::string oddByte = encoding == Encoding::Utf16Le && round % 5 == 0 ? "\n" : "";
    Document document(bom + EncodeAs(encoding, RandomFile(random)) + oddByte);
    for (int count = 0; count < 3; ++count) {
      // The parts of a braced list are evaluated left to right, so section, key and value take
      // their random numbers in this order.
      RandomWrite write{kSections[random() % kSections.size()], kKeys[random() % kKeys.size()], RandomValue(random)};
      std::string before = document.Bytes();
      SCOPED_TRACE(testing::PrintToString(before) + " " + testing::PrintToString(write.section) + " " +
                   testing::PrintToString(write.key) + " " + testing::PrintToString(write.value));
      EditResult result = document.WriteValue(write.section, write.key, write.value);
      ExpectConfinedEdit(before, document.Bytes(), result, write, encoding, oddByte.size());
      // A value that reads back differently has had its bytes checked by now. Just the comparison
      // with the read value and the repeated write are left out for it; the index check after the
      // loop still covers the file.
      if (!ReadsBack(write.value)) continue;
      EXPECT_EQ(document.ReadValue(write.section, write.key), write.value);
      std::string once = document.Bytes();
      // Writing the same value again has to be recognised as no change and must leave the bytes as
      // they are.
      EXPECT_EQ(document.WriteValue(write.section, write.key, write.value), EditResult::Unchanged);
      EXPECT_EQ(document.Bytes(), once);
    }
    ExpectIndexAgrees(document);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, RandomFileTest,
                         testing::Values(Encoding::Plain, Encoding::Utf8Bom, Encoding::Utf16Le),
                         [](const auto& info) {
                           // With no default case, a compiler that warns about unhandled
                           // enumerators will point here when Encoding gains one. The return after
                           // the switch gives the function a result on that path too.
                           switch (info.param) {
                             case Encoding::Plain: return std::string("Plain");
                             case Encoding::Utf8Bom: return std::string("Utf8Bom");
                             case Encoding::Utf16Le: return std::string("Utf16Le");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace profile
