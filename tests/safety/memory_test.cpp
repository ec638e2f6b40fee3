// The most memory a run holds at once stays within the bound of bench/file_shapes.h, for files of the shapes
// that cost the engine most per byte, in each line ending and encoding. Each file
// lacks both of the run's sections, so the run appends them: two writes, whose editing and publishing are
// part of the peak. Skipped under AddressSanitizer, whose shadow memory and quarantine inflate every figure.
#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "bench/file_shapes.h"
#include "support/scratch.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kFileBytes = 16 << 20;

using Case = std::tuple<std::size_t, shapes::Form>;  // index in shapes::Shapes(), form

class PeakMemoryTest : public testing::TestWithParam<Case> {};

TEST_P(PeakMemoryTest, StaysWithinTheBound) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer inflates memory";
  const shapes::Shape& shape = shapes::Shapes()[std::get<0>(GetParam())];
  testsupport::ScratchFolder folder;
  const std::string file = folder / "TOOLS.INI";
  ASSERT_TRUE(shapes::WriteFile(file, shape, std::get<1>(GetParam()), kFileBytes));
  const std::uint64_t size = std::filesystem::file_size(file);
  const testsupport::ProcessResult run = testsupport::RunProgram(QVREG_EXE, folder.Path());
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_GT(std::filesystem::file_size(file), size) << "the run wrote nothing";
  const std::uint64_t peak = static_cast<std::uint64_t>(run.peakKib) * 1024;
  RecordProperty("peak_times_file", std::to_string(static_cast<double>(peak) / static_cast<double>(size)));
  EXPECT_LE(peak, shapes::PeakBound(size)) << "peak " << static_cast<double>(peak) / static_cast<double>(size)
                                        << "x the file";
}

// The speed page states the bound that this test holds the program to.
TEST(PeakBoundTest, IsTheOneTheSpeedPageStates) {
  const std::string bound = "At most " + std::to_string(shapes::kPeakTimesFile) + " times the file plus " +
                            std::to_string(shapes::kPeakSlackMiB) + " MiB";
  EXPECT_NE(testsupport::DocText(PROJECT_SOURCE "/docs/speed.md").find(bound), std::string::npos) << bound;
}

// The benchmarks' own memory goal, as bench/run.py writes it in the results, is the one the speed page sets
// beside the bound, so that a reader can tell the two figures apart.
TEST(PeakBoundTest, TheResultsGoalIsTheOneTheSpeedPageNames) {
  const std::string results = testsupport::DocText(PROJECT_SOURCE "/bench/results/results.md");
  const std::size_t start = results.find("- **Peak memory");
  ASSERT_NE(start, std::string::npos) << "no memory goal in the results";
  const std::size_t end = results.find(" (", start);
  ASSERT_NE(end, std::string::npos);
  const std::string goal = results.substr(start + 4, end - start - 4);
  EXPECT_NE(testsupport::DocText(PROJECT_SOURCE "/docs/speed.md").find('"' + goal + '"'), std::string::npos) << goal;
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
