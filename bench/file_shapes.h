// Files of the shapes that cost the engine's index the most per byte, and the peak memory of a process
// that parses one and then writes to it a few times. Used by bench/peak_memory, which reports the multiples
// at large sizes, and by tests/safety/memory_test, which checks the bound at a moderate size.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "profile/document.h"

namespace shapes {

enum class Form { Lf, CrLf, Utf16Lf, Utf16CrLf };

inline bool IsWide(Form form) { return form == Form::Utf16Lf || form == Form::Utf16CrLf; }

inline const char* FormName(Form form) {
  switch (form) {
    case Form::Lf: return "Lf";
    case Form::CrLf: return "CrLf";
    case Form::Utf16Lf: return "Utf16Lf";
    case Form::Utf16CrLf: return "Utf16CrLf";
  }
  return "";
}

// Units that may stand anywhere in a name: no blank, line break, bracket, '=' or ';', and no capital
// letter, which would fold onto a small one. Bytes above 0x7F are names too in an 8-bit file.
inline const std::u16string& NameUnits(Form form) {
  static const std::array<std::u16string, 2> units = [] {
    std::u16string narrow;
    std::u16string wide;
    for (char32_t unit = 0x21; unit < 0xD800; ++unit) {
      if (unit == u'[' || unit == u']' || unit == u'=' || unit == u';' || (unit >= u'A' && unit <= u'Z')) continue;
      if (unit <= 0xFF) narrow.push_back(static_cast<char16_t>(unit));
      wide.push_back(static_cast<char16_t>(unit));
    }
    return std::array<std::u16string, 2>{narrow, wide};
  }();
  return units[IsWide(form) ? 1 : 0];
}

// The index-th distinct name, shortest names first, so that a file holds as many names as its size allows.
inline void AppendName(std::uint64_t index, Form form, std::u16string& out) {
  const std::u16string& units = NameUnits(form);
  std::u16string name;
  for (std::uint64_t rest = index + 1; rest > 0; rest = (rest - 1) / units.size()) {
    name.push_back(units[(rest - 1) % units.size()]);
  }
  out.append(name.rbegin(), name.rend());
}

// Lines of "=", "a" or "[" are two bytes each and may each be a name as far as a count of lines can tell;
// five bytes hold a distinct header ("[abc" and a line break); three a distinct key, where every section has
// a key of each unit a name may hold (OneUnitKeysInManySections); Mix mixes headers, keys, comments and blanks.
struct Shape {
  const char* name;
  const char16_t* firstSection;  // a section the file has; nullptr when it has none
  void (*line)(std::uint64_t index, Form form, std::u16string& out);  // the text of a line, without its break
};

inline const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"BlankLines", nullptr, [](std::uint64_t, Form, std::u16string&) {}},
      {"EqualsLines", nullptr, [](std::uint64_t, Form, std::u16string& out) { out += u"="; }},
      {"HeaderThenEquals", u"s",
       [](std::uint64_t index, Form, std::u16string& out) { out += index == 0 ? u"[s]" : u"="; }},
      {"HeaderThenWords", u"s",
       [](std::uint64_t index, Form, std::u16string& out) { out += index == 0 ? u"[s]" : u"a"; }},
      {"HeaderThenDistinctKeys", u"s",
       [](std::uint64_t index, Form form, std::u16string& out) {
         if (index == 0) return void(out += u"[s]");
         AppendName(index, form, out);
         out += u"=";
       }},
      {"BracketLines", u"", [](std::uint64_t, Form, std::u16string& out) { out += u"["; }},
      {"DistinctHeaders", u"!",
       [](std::uint64_t index, Form form, std::u16string& out) {
         out += u"[";
         AppendName(index, form, out);
         out += u"]";
       }},
      {"DistinctOpenHeaders", u"!",
       [](std::uint64_t index, Form form, std::u16string& out) {
         out += u"[";
         AppendName(index, form, out);
       }},
      {"DistinctOpenHeadersWithEquals", u"!",
       [](std::uint64_t index, Form form, std::u16string& out) {
         if (index % 2 == 1) return void(out += u"=");
         out += u"[";
         AppendName(index / 2, form, out);
       }},
      {"OneUnitKeysInManySections", u"!",
       [](std::uint64_t index, Form form, std::u16string& out) {
         const std::u16string& units = NameUnits(form);
         const std::uint64_t place = index % (units.size() + 1);
         if (place != 0) return void(out.append(1, units[place - 1]).append(u"="));
         out += u"[";
         AppendName(index / (units.size() + 1), form, out);
       }},
      {"Mix", u"!",
       [](std::uint64_t index, Form form, std::u16string& out) {
         std::uint64_t pick = (index * 0x9E3779B97F4A7C15ull) >> 61;
         if (index == 0 || pick == 0) out += u"[";
         if (pick == 2) out += u";";
         if (pick == 3) out += u" ";
         if (pick <= 4) AppendName(index, form, out);
         if (pick >= 1 && pick <= 5) out += u"=";
       }},
  };
  return shapes;
}

// Writes about `size` bytes of the shape to `path`, a line at a time, holding little memory.
inline bool WriteFile(const std::string& path, const Shape& shape, Form form, std::uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool wide = IsWide(form);
  const std::u16string lineBreak = form == Form::CrLf || form == Form::Utf16CrLf ? u"\r\n" : u"\n";
  std::string bytes = wide ? std::string("\xFF\xFE") : std::string();
  std::u16string text;
  std::uint64_t written = 0;
  for (std::uint64_t index = 0; written + bytes.size() < size; ++index) {
    text.clear();
    shape.line(index, form, text);
    text += lineBreak;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      if (wide) bytes.push_back(static_cast<char>(unit >> 8));
    }
    if (bytes.size() >= (1 << 20)) {
      written += std::fwrite(bytes.data(), 1, bytes.size(), file);
      bytes.clear();
    }
  }
  written += std::fwrite(bytes.data(), 1, bytes.size(), file);
  return std::fclose(file) == 0;
}

// The most memory a run holds at once, for a file of any shape: the bound memory_test proves, the peak
// memory benchmark reports against, and docs/speed.md states. The index gives each distinct section and key
// name a node of a standard hash table, 32 bytes, and a bucket that the table doubles as it grows; a line of
// three bytes holds a name ("a=" and its break), so the index alone may reach some 19 times the file.
inline constexpr std::uint64_t kPeakTimesFile = 20;
inline constexpr std::uint64_t kPeakSlackMiB = 8;
inline constexpr std::uint64_t PeakBound(std::uint64_t fileBytes) { return kPeakTimesFile * fileBytes + (kPeakSlackMiB << 20); }

// What a process costs that reads the file into a string of its exact size, parses it, and makes four
// writes: a key inserted and then replaced in the first section, and a section appended and given a second
// key. It is a fork of this process, so this process must be small: a child's peak starts at its parent's.
struct Peak {
  std::uint64_t fileBytes = 0;
  std::uint64_t peakBytes = 0;
};

inline void ParseAndWrite(const std::string& path, const Shape& shape) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) _exit(2);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t count = read(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) _exit(2);
    done += static_cast<std::size_t>(count);
  }
  close(fd);
  profile::Document document(std::move(bytes));
  const char16_t* section = shape.firstSection != nullptr ? shape.firstSection : u"qvreg-first";
  bool written = document.WriteValue(section, u"qvreg-key", u"value") != profile::EditResult::Unchanged &&
                 document.WriteValue(section, u"qvreg-key", u"a longer value") == profile::EditResult::Replaced &&
                 document.WriteValue(u"qvreg-new", u"key", u"value") == profile::EditResult::Appended &&
                 document.WriteValue(u"qvreg-new", u"other", u"value") == profile::EditResult::Inserted &&
                 document.ReadValue(u"qvreg-new", u"key") == u"value";
  _exit(written ? 0 : 3);
}

inline std::optional<Peak> MeasurePeak(const std::string& path, const Shape& shape) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) ParseAndWrite(path, shape);
  int exitStatus = 0;
  rusage usage{};
  if (wait4(child, &exitStatus, 0, &usage) != child || !WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0) {
    return std::nullopt;
  }
  return Peak{static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
}

}  // namespace shapes
