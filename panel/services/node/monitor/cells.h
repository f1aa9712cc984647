// Cells of the nodes table as the fleet code reads them: columns declared
// as integers may hold text in rows written by older panels, and the other
// way round.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/db/value.h"

namespace servermon {

inline std::string CellText(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    case db::Value::Kind::kReal:
      return fmt::format("{}", v.Real());
    default:
      return "";
  }
}

inline int64_t CellInt(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return v.Int();
    case db::Value::Kind::kReal:
      return static_cast<int64_t>(v.Real());
    case db::Value::Kind::kText:
      return std::atoll(v.Text().c_str());
    default:
      return 0;
  }
}

}  // namespace servermon
