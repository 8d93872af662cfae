#pragma once
// Inputs for the stimulation, recording, impedance and transceiver command tests: argument
// lists built in one expression, and struct arrays of any length.
#include <string>
#include <utility>
#include <vector>

#include "MexTestHost.h"

namespace stimtest {

using mexhost::Array;
using Fields = std::vector<std::pair<std::string, Array>>;

inline void Push(std::vector<Array>&) {}
template <typename... Rest>
void Push(std::vector<Array>& v, Array first, Rest... rest) {
  v.push_back(std::move(first));
  Push(v, std::move(rest)...);
}
template <typename... A>
std::vector<Array> In(A... inputs) {
  std::vector<Array> v;
  Push(v, std::move(inputs)...);
  return v;
}

inline mexhost::Result CallWith(int nlhs, const std::vector<Array>& inputs) {
  std::vector<const mxArray*> raw;
  for (const auto& a : inputs) raw.push_back(a.get());
  return mexhost::Call(nlhs, raw);
}

// A 1xN struct array; element k has the fields of elements[k] (the field set is the union,
// in order of first appearance; a field an element lacks stays empty, i.e. null).
inline Array StructArray(std::vector<Fields> elements) {
  std::vector<std::string> names;
  for (const Fields& e : elements)
    for (const auto& f : e) {
      bool seen = false;
      for (const auto& n : names) seen = seen || n == f.first;
      if (!seen) names.push_back(f.first);
    }
  std::vector<const char*> raw;
  for (const auto& n : names) raw.push_back(n.c_str());
  Array out(mxCreateStructMatrix(1, elements.size(), static_cast<int>(raw.size()), raw.data()));
  for (size_t k = 0; k < elements.size(); ++k)
    for (auto& f : elements[k]) mxSetField(out.get(), k, f.first.c_str(), f.second.release());
  return out;
}

// A list of element field sets (field sets move only, so no braces).
template <typename... F>
std::vector<Fields> List(F... f) {
  std::vector<Fields> v;
  (v.push_back(std::move(f)), ...);
  return v;
}

// Fields holding numbers.
inline Fields Numbers(const std::vector<std::pair<std::string, double>>& numbers) {
  Fields f;
  for (const auto& n : numbers) f.emplace_back(n.first, mexhost::Double(n.second));
  return f;
}

// One sequence item with the seven fields in their usual order.
inline Fields Item(double length, double pol, double ampl, double enable = 1, double ampSelect = 0, double fs = 0,
                   double delay = 0) {
  Fields f;
  f.emplace_back("length", mexhost::Double(length));
  f.emplace_back("pol", mexhost::Double(pol));
  f.emplace_back("ampl", mexhost::Double(ampl));
  f.emplace_back("enable", mexhost::Double(enable));
  f.emplace_back("ampSelect", mexhost::Double(ampSelect));
  f.emplace_back("fs", mexhost::Double(fs));
  f.emplace_back("delay", mexhost::Double(delay));
  return f;
}

}  // namespace stimtest
