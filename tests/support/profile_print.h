// The engine's results by name in test failures, where GoogleTest would otherwise print their bytes.
// Declared in the engine's namespace, where GoogleTest looks for them.
#pragma once

#include <ostream>

#include "profile/document.h"

namespace profile {

inline void PrintTo(EditResult result, std::ostream* out) {
  switch (result) {
    case EditResult::Unchanged: *out << "Unchanged"; return;
    case EditResult::Replaced: *out << "Replaced"; return;
    case EditResult::Inserted: *out << "Inserted"; return;
    case EditResult::Appended: *out << "Appended"; return;
    case EditResult::Unencodable: *out << "Unencodable"; return;
  }
  *out << "EditResult(" << static_cast<int>(result) << ")";
}

}  // namespace profile
