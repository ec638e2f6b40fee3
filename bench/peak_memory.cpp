// Peak memory of parsing a file and writing to it a few times, as a multiple of the file's size, for each
// shape in file_shapes.h in each form (LF, CRLF, UTF-16LE with either), at each size given in MiB (default
// 64 and 200). Each case runs in a child process that does only that; the files go to a temporary folder.
//
// Usage: bench_peak_memory [SIZE_MIB...]
// Prints one line per case: size, shape, form, peak MiB, peak / file size, and whether the peak stays
// within the bound of file_shapes.h. Exit status 1 when a case fails or passes that bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/file_shapes.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

bool Report(std::uint64_t sizeMiB, const shapes::Shape& shape, shapes::Form form, const std::string& path) {
  if (!shapes::WriteFile(path, shape, form, sizeMiB << 20)) {
    std::printf("%4llu MiB  %-31s %-9s cannot write %s\n", static_cast<unsigned long long>(sizeMiB), shape.name,
                shapes::FormName(form), path.c_str());
    return false;
  }
  std::optional<shapes::Peak> peak = shapes::MeasurePeak(path, shape);
  std::filesystem::remove(path);
  if (!peak) {
    std::printf("%4llu MiB  %-31s %-9s the child failed\n", static_cast<unsigned long long>(sizeMiB), shape.name,
                shapes::FormName(form));
    return false;
  }
  const bool within = peak->peakBytes <= shapes::PeakBound(peak->fileBytes);
  std::printf("%4llu MiB  %-31s %-9s peak %7.1f MiB  %5.2fx  %s %llux + %llu MiB\n",
              static_cast<unsigned long long>(sizeMiB), shape.name, shapes::FormName(form), peak->peakBytes / kMiB,
              static_cast<double>(peak->peakBytes) / static_cast<double>(peak->fileBytes), within ? "within" : "OVER",
              static_cast<unsigned long long>(shapes::kPeakTimesFile), static_cast<unsigned long long>(shapes::kPeakSlackMiB));
  std::fflush(stdout);
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {64, 200};
  std::string folder = (std::filesystem::temp_directory_path() / "qvreg-peak-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 2;
  const std::string path = folder + "/shape.ini";
  bool allWithin = true;
  for (std::uint64_t size : sizes) {
    for (const shapes::Shape& shape : shapes::Shapes()) {
      for (shapes::Form form : {shapes::Form::Lf, shapes::Form::CrLf, shapes::Form::Utf16Lf, shapes::Form::Utf16CrLf}) {
        allWithin = Report(size, shape, form, path) && allWithin;
      }
    }
  }
  std::filesystem::remove_all(folder);
  return allWithin ? 0 : 1;
}
