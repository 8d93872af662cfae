#pragma once
// Texts of the runtime errors the cache throws: the function name followed directly by
// the message, with nothing between them ("GetSegmentBlock" + "Could not find electrode").
#include <string>

namespace kv {

inline std::string err(const char* function, const char* text) {
  std::string s(function ? function : "");
  s += text ? text : "";
  return s;
}

}  // namespace kv
