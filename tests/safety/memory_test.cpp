// Parsing a file of each costly shape and then writing to it a few times peaks within four times the file
// plus 8 MiB. Each case runs in a child process (bench/file_shapes.h). Skipped under AddressSanitizer,
// whose shadow memory and quarantine inflate every figure.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "bench/file_shapes.h"
#include "support/scratch.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kFileBytes = 16 << 20;

using Case = std::tuple<std::size_t, shapes::Form>;  // index in shapes::Shapes(), form

class PeakMemoryTest : public testing::TestWithParam<Case> {};

TEST_P(PeakMemoryTest, StaysWithinFourTimesTheFilePlus8MiB) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer inflates memory";
  const shapes::Shape& shape = shapes::Shapes()[std::get<0>(GetParam())];
  testsupport::ScratchFolder folder;
  const std::string path = folder / "shape.ini";
  ASSERT_TRUE(shapes::WriteFile(path, shape, std::get<1>(GetParam()), kFileBytes));
  std::optional<shapes::Peak> peak = shapes::MeasurePeak(path, shape);
  ASSERT_TRUE(peak) << "the child that parses and writes failed";
  EXPECT_LE(peak->peakBytes, 4 * peak->fileBytes + (8 << 20))
      << "peak " << peak->peakBytes / double(peak->fileBytes) << "x the file";
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(shapes::Shapes()[std::get<0>(info.param)].name) + shapes::FormName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PeakMemoryTest,
                         testing::Combine(testing::Range<std::size_t>(0, shapes::Shapes().size()),
                                          testing::Values(shapes::Form::Lf, shapes::Form::CrLf,
                                                          shapes::Form::Utf16Lf, shapes::Form::Utf16CrLf)),
                         CaseName);

}  // namespace
