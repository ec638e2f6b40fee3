// The command line GetCommandLineW returns is made from the process's arguments; split again by Windows'
// rules it must give them back, whatever quotes and backslashes they hold.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line_posix.h"
#include "support/scratch.h"

namespace {

// Windows' rules for the arguments after the first: blanks separate outside quotes; 2n backslashes and a
// quote give n backslashes and open or close quotes, 2n+1 and a quote give n and a literal quote;
// backslashes elsewhere are literal.
std::vector<std::u16string> Split(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && (line[at] == u' ' || line[at] == u'\t')) ++at;
    if (at == line.size()) return arguments;
    std::u16string argument;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != u' ' && line[at] != u'\t'))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == u'\\') ++backslashes, ++at;
      if (at < line.size() && line[at] == u'"') {
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument += u'"';
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, u'\\');
        if (at < line.size() && (quoted || (line[at] != u' ' && line[at] != u'\t'))) argument += line[at++];
      }
    }
    arguments.push_back(argument);
  }
}

struct QuoteCase {
  std::string name;
  std::vector<std::u16string> arguments;
  std::u16string line;
};

void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(CommandLineTest, QuotesByWindowsRules) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(QuoteCommandLine(c.arguments), c.line);
  EXPECT_EQ(Split(c.line), c.arguments);
}

const QuoteCase kQuoteCases[] = {
    {"Plain", {u"qvreg", u"a", u"b"}, u"qvreg a b"},
    {"Empty", {u"qvreg", u""}, u"qvreg \"\""},
    {"Blank", {u"qvreg", u"a b"}, u"qvreg \"a b\""},
    {"Tab", {u"qvreg", u"a\tb"}, u"qvreg \"a\tb\""},
    {"Quote", {u"qvreg", u"a\"b"}, u"qvreg \"a\\\"b\""},
    {"BackslashesAlone", {u"qvreg", u"C:\\a\\b\\"}, u"qvreg C:\\a\\b\\"},
    {"BackslashBeforeQuote", {u"qvreg", u"a\\\"b"}, u"qvreg \"a\\\\\\\"b\""},
    {"BackslashAtQuotedEnd", {u"qvreg", u"a b\\"}, u"qvreg \"a b\\\\\""},
    {"TwoBackslashesAtQuotedEnd", {u"qvreg", u"a b\\\\"}, u"qvreg \"a b\\\\\\\\\""},
    {"NotAscii", {u"qvreg", u"错误 x"}, u"qvreg \"错误 x\""},
};

INSTANTIATE_TEST_SUITE_P(All, CommandLineTest, testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return info.param.name; });

TEST(CommandLineRoundTripTest, RandomArgumentsComeBack) {
  std::mt19937 random(testsupport::TestSeed());
  const std::u16string alphabet = u"ab \t\"\\\\\\";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::u16string> arguments = {u"qvreg"};
    for (int n = random() % 4; n > 0; --n) {
      std::u16string argument;
      for (int length = random() % 8; length > 0; --length) argument += alphabet[random() % alphabet.size()];
      arguments.push_back(argument);
    }
    ASSERT_EQ(Split(QuoteCommandLine(arguments)), arguments);
  }
}

}  // namespace
