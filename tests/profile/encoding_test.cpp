/*
 * Pins down a lossless mapping between arbitrary bytes and UTF-16 text, and the test that tells
 * 16-bit text from 8-bit text. Valid UTF-8 decodes to its characters, while a byte that belongs to
 * no valid sequence becomes a lone surrogate, U+DC00 plus the byte, so encoding can restore it.
 * Encoding yields an empty optional for text that no byte string could have produced. Fixed cases
 * state the exact mapping; exhaustive and random loops check only that decoding and then encoding
 * returns the input.
 */
#include "profile/encoding.h"

#include <optional>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace profile {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* name;
  // Values with an embedded NUL need the s suffix, since building from a plain literal stops at
  // the first NUL.
  std::string bytes;
  std::u16string text;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of a dump of
// the struct.
void PrintTo(const DecodeCase& test, std::ostream* out) { *out << test.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// Checking both directions matters for broken input: E2 82 before "A" must become DCE2 DC82, one
// unit per byte, and then turn back into the same two bytes.
TEST_P(DecodeTest, DecodesAndEncodesBack) {
  EXPECT_EQ(DecodeUtf8(GetParam().bytes), GetParam().text);
  EXPECT_EQ(EncodeUtf8(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(
        DecodeCase{"Empty", "", u""},
        DecodeCase{"AsciiWithNul", "a\0b"s, u"a\0b"s},
        DecodeCase{"TwoByte", "\xC3\xA9", u"\u00E9"},
        DecodeCase{"FourByteIsAPair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        DecodeCase{"LoneContinuation", "a\x80" "b", u"a\xDC80" "b"},
        DecodeCase{"TruncatedThenAscii", "\xE2\x82" "A", u"\xDCE2\xDC82" "A"},
        DecodeCase{"TruncatedAtEnd", "x\xE2\x82", u"x\xDCE2\xDC82"},
        DecodeCase{"Overlong", "\xC0\x80", u"\xDCC0\xDC80"},
        DecodeCase{"EncodedSurrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
        DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
        DecodeCase{"Latin1Bytes", "caf\xE9!", u"caf\xDCE9!"},
        DecodeCase{"ValidAfterInvalid", "\xFF\xC3\xA9", u"\xDCFF\u00E9"},
        DecodeCase{"PairThenInvalid", "\xF0\x9F\x98\x80\xFF", u"\U0001F600\xDCFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeUtf8Test, RefusesUnpairedSurrogatesThatStandForNoByte) {
  // Escapes span U+DC80 to U+DCFF, so DC7F and DD80 lie outside on either side. One bad unit
  // refuses the whole text, even beside a valid pair (DBFF DC00) or a valid escape (DC80).
  for (std::u16string text : {u"\xD800"s, u"a\xD800" "b"s, u"\xDE00"s, u"\xDC00"s, u"\xDC7F"s, u"\xDD80"s,
                              u"\xDBFF\xDBFF\xDC00"s, u"\xDC80\xD800"s}) {
    EXPECT_EQ(EncodeUtf8(text), std::nullopt) << testing::PrintToString(text);
  }
}

// D800 DC80 combines to U+10080, which is F0 90 82 80 in UTF-8; treating DC80 as an escape first
// would leave D800 unpaired.
TEST(EncodeUtf8Test, PairsEvenWhenTheTrailLooksLikeAByte) {
  // A lead surrogate followed by U+DC80 is a character, not an escaped byte.
  EXPECT_EQ(EncodeUtf8(u"\xD800\xDC80"), "\xF0\x90\x82\x80");
}

TEST(EncodingRoundTripTest, EveryShortByteStringComesBack) {
  for (int first = 0; first < 256; ++first) {
    // The value -1 means no second byte, so one-byte strings are covered too.
    for (int second = -1; second < 256; ++second) {
      std::string bytes(1, static_cast<char>(first));
      if (second >= 0) bytes.push_back(static_cast<char>(second));
      ASSERT_EQ(EncodeUtf8(DecodeUtf8(bytes)), bytes) << testing::PrintToString(bytes);
    }
  }
}

TEST(EncodingRoundTripTest, RandomByteStringsComeBack) {
  // The fixed seed repeats the same strings on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Lead bytes and continuation bytes are frequent, so most strings mix valid and broken sequences.
  const std::string alphabet = "a=\r\n\x80\x9F\xBF\xC2\xC3\xE2\xED\xEF\xF0\xF4\xF8\xFF"s + '\0';
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, so the empty string is included.
    std::string bytes(random() % 12, ' ');
    for (char& byte : bytes) byte = alphabet[random() % alphabet.size()];
    ASSERT_EQ(EncodeUtf8(DecodeUtf8(bytes)), bytes) << testing::PrintToString(bytes);
  }
}

// UTF-16 text that the engine does not read as such: UTF-16LE that lost its byte-order mark, UTF-16BE with
// its mark or without, either one byte off; and what only looks a little like it, which is 8-bit text.
TEST(UnreadableUtf16Test, TellsSuchTextFromEightBitText) {
  // The digit 2 is written \x32 after \0 because \02 would be read as a single octal escape.
  // MoreThanHalf has a NUL in three of its five byte pairs and is accepted; HalfExactly has one in
  // two of four and is not.
  const struct {
    std::string name;
    std::string bytes;
    // False also covers UTF-16LE that starts with its mark, as the engine can read that.
    bool utf16;
  } cases[] = {
      {"Ascii", "[\0U\0V\0\x32\0]\0\r\0\n\0C\0=\0x\0"s, true},
      {"WithChinese", "[\0C\0\x35\0\x31\0]\0\r\0\n\0P\0=\0\x2D\x4E\x87\x65"s, true},
      {"OneCharacter", "a\0"s, true},
      {"BigEndian", "\0[\0U\0V\0\x32\0]\0\r\0\n\0C\0=\0x"s, true},
      {"BigEndianWithItsMark", "\xFE\xFF\0[\0s\0]"s, true},
      {"BigEndianMarkAlone", "\xFE\xFF"s, true},
      {"OneByteOff", "x[\0U\0V\0\x32\0]\0\r\0\n\0"s, true},
      {"OneByteOffWithItsMark", "x\xFF\xFE[\0s\0]\0=\0x\0"s, true},
      {"BigEndianOneByteOff", "x\0[\0U\0V\0\x32\0]"s, true},
      {"MoreThanHalf", "a\0b\0c\0defg"s, true},
      {"HalfExactly", "a\0b\0cdef"s, false},
      {"HalfExactlyOneByteOff", "xa\0b\0cdef"s, false},
      {"Empty", "", false},
      {"EightBit", "[UV2]\r\nCDB0=x\r\n", false},
      {"EightBitWithANul", "[Tools]\r\nNul=\0!\r\nLast"s, false},
      {"EightBitWithNuls", "[T]\r\nA=\0\0\0\0\r\nB=\0x\0\r\nC=1234567890\r\n"s, false},
      {"Gbk", "[\xB9\xA4\xBE\xDF]\r\nA=\xD6\xD0\xCE\xC4\r\n", false},
      {"Gb18030FourBytes", "[T]\r\nA=\x81\x30\x81\x30\x95\x32\x82\x36\r\n", false},
      {"Latin1", "[T]\r\nA=caf\xE9 \xFC\xDF\r\n", false},
      {"WithItsMark", "\xFF\xFE[\0s\0]\0"s, false},
      {"Utf8Mark", "\xEF\xBB\xBF[\0s\0]\0"s, false},
      {"Nuls", std::string(8, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnreadableUtf16(c.bytes), c.utf16) << c.name;
}

}  // namespace
}  // namespace profile
