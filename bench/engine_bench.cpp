// The engine's calls at list lengths 10..100,000: parsing, reading and writing a document in memory, and
// the two platform calls on a file in a temporary folder. Each file has [UV2] with CDB0.. and [C51] with
// TDRV0.. of N entries, CRLF, between other sections, as run.py's case files have.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "profile/document.h"
#include "toolreg/toolreg.h"

namespace {

// What the run writes to a driver entry, from the program's step table.
const std::u16string kDriverValue = kTargetDriver.written;

std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::u16string DriverKey(std::int64_t index) { return Wide("TDRV" + std::to_string(index)); }

std::string RegistryBytes(std::int64_t entries) {
  std::string text = "; Tool registry of an embedded-software IDE (benchmark)\r\n\r\n[UV2]\r\nNAME = J\xc3\xbcrgen\r\n";
  for (std::int64_t i = 0; i < entries; ++i) {
    text += "CDB" + std::to_string(i) + "=UV4\\DB" + std::to_string(i) + ".CDB(\"Acme Device Database\")\r\n";
  }
  text += "\r\n[ARM]\r\nTDRV0 = BIN\\ULINK.dll(\"Not a C51 driver\")\r\n\r\n[C51]\r\nPATH = C:\\Tools\\C51\\\r\n";
  for (std::int64_t i = 0; i < entries; ++i) {
    text += "TDRV" + std::to_string(i) + "=BIN\\ZZ" + std::to_string(i) + "-LINK.dll(\"ZZ-Link Debugger\")\r\n";
  }
  return text + "RTOS0=Dummy.DLL(\"Dummy\")\r\n\r\n[Extensions]\r\nc51=*.c\r\n";
}

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->RangeMultiplier(10)->Range(10, 100'000)->Unit(benchmark::kMicrosecond);
}

void BM_Parse(benchmark::State& state) {
  std::string bytes = RegistryBytes(state.range(0));
  for (auto _ : state) {
    profile::Document document(bytes);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Parse)->Apply(Sizes);

// The last key of the list, and the absent key after it where every search ends.
void BM_ReadValue(benchmark::State& state) {
  profile::Document document(RegistryBytes(state.range(0)));
  std::u16string last = DriverKey(state.range(0) - 1);
  std::u16string absent = DriverKey(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(document.ReadValue(u"C51", last));
    benchmark::DoNotOptimize(document.ReadValue(u"C51", absent));
  }
}
BENCHMARK(BM_ReadValue)->Apply(Sizes);

// The program's search: key 0, 1, 2, ... up to the absent one. Items are reads.
void BM_ReadWholeList(benchmark::State& state) {
  profile::Document document(RegistryBytes(state.range(0)));
  for (auto _ : state) {
    for (std::int64_t i = 0; i <= state.range(0); ++i) {
      benchmark::DoNotOptimize(document.ReadValue(u"C51", DriverKey(i)));
    }
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_ReadWholeList)->Apply(Sizes);

// A value replaced in the middle of the list, alternating so every write changes bytes.
void BM_WriteValueReplace(benchmark::State& state) {
  profile::Document document(RegistryBytes(state.range(0)));
  std::u16string key = DriverKey(state.range(0) / 2);
  const std::u16string values[] = {kDriverValue, u""};
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(document.WriteValue(u"C51", key, values[turn ^= 1]));
  }
}
BENCHMARK(BM_WriteValueReplace)->Apply(Sizes);

// The clearing pass: each write is followed by the read of the next key, so a write that drops the
// index makes the read rebuild it.
void BM_WriteThenRead(benchmark::State& state) {
  profile::Document document(RegistryBytes(state.range(0)));
  std::u16string key = DriverKey(state.range(0) / 2);
  std::u16string next = DriverKey(state.range(0) / 2 + 1);
  const std::u16string values[] = {kDriverValue, u""};
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(document.WriteValue(u"C51", key, values[turn ^= 1]));
    benchmark::DoNotOptimize(document.ReadValue(u"C51", next));
  }
}
BENCHMARK(BM_WriteThenRead)->Apply(Sizes);

// A key added after the list, on a fresh copy of the document each time (the copy is not timed).
void BM_WriteValueInsert(benchmark::State& state) {
  const profile::Document original(RegistryBytes(state.range(0)));
  std::u16string key = DriverKey(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    profile::Document document = original;
    state.ResumeTiming();
    benchmark::DoNotOptimize(document.WriteValue(u"C51", key, kDriverValue));
  }
}
BENCHMARK(BM_WriteValueInsert)->Apply(Sizes);

// A temporary folder holding registry files of one length; removed with its contents at the end.
class ScratchRegistry {
 public:
  explicit ScratchRegistry(std::int64_t entries) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvreg-engine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    std::string bytes = RegistryBytes(entries);
    for (const char* name : {"A.INI", "B.INI"}) std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  ~ScratchRegistry() { std::filesystem::remove_all(folder_); }
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  std::u16string Path(const char* name) const { return Wide((folder_ / name).string()); }

 private:
  std::filesystem::path folder_;
};

DWORD ReadDriver(const std::u16string& path, const std::u16string& key) {
  WCHAR buffer[260];
  return GetPrivateProfileStringW(u"C51", key.c_str(), u"", buffer, 260, path.c_str());
}

// The file unchanged since the last call: one stat, then a read from the kept document. The platform
// benchmarks read once before timing, so the parse that a run's first call pays is not in their figures.
void BM_GetPrivateProfileStringKept(benchmark::State& state) {
  ScratchRegistry scratch(state.range(0));
  std::u16string path = scratch.Path("A.INI");
  std::u16string key = DriverKey(state.range(0) - 1);
  ReadDriver(path, key);
  for (auto _ : state) benchmark::DoNotOptimize(ReadDriver(path, key));
}
BENCHMARK(BM_GetPrivateProfileStringKept)->Apply(Sizes);

// Two files in turn, so every call reads and parses its file: the first call of a run.
void BM_GetPrivateProfileStringFirst(benchmark::State& state) {
  ScratchRegistry scratch(state.range(0));
  const std::u16string paths[] = {scratch.Path("A.INI"), scratch.Path("B.INI")};
  std::u16string key = DriverKey(state.range(0) - 1);
  std::size_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReadDriver(paths[turn ^= 1], key));
}
BENCHMARK(BM_GetPrivateProfileStringFirst)->Apply(Sizes);

// A write that changes the file: the whole file replaced and flushed.
void BM_WritePrivateProfileString(benchmark::State& state) {
  ScratchRegistry scratch(state.range(0));
  std::u16string path = scratch.Path("A.INI");
  std::u16string key = DriverKey(state.range(0) / 2);
  const std::u16string values[] = {kDriverValue, u""};
  std::size_t turn = 0;
  ReadDriver(path, key);
  for (auto _ : state) {
    if (!WritePrivateProfileStringW(u"C51", key.c_str(), values[turn ^= 1].c_str(), path.c_str())) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_WritePrivateProfileString)->Apply(Sizes);

// A write of the value already there, as a second run makes: must not touch the disk.
void BM_WritePrivateProfileStringUnchanged(benchmark::State& state) {
  ScratchRegistry scratch(state.range(0));
  std::u16string path = scratch.Path("A.INI");
  std::u16string key = DriverKey(state.range(0) / 2);
  std::u16string value = u"BIN\\ZZ" + Wide(std::to_string(state.range(0) / 2)) + u"-LINK.dll(\"ZZ-Link Debugger\")";
  ReadDriver(path, key);
  for (auto _ : state) {
    if (!WritePrivateProfileStringW(u"C51", key.c_str(), value.c_str(), path.c_str())) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_WritePrivateProfileStringUnchanged)->Apply(Sizes);

}  // namespace

// The timed loops are inline here, so they are compiled as this program is. Debian builds libbenchmark
// optimised but without NDEBUG, which is all the warning it prints about a DEBUG build means.
int main(int argc, char** argv) {
  benchmark::AddCustomContext("engine_bench build", QVREG_BUILD_TYPE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
