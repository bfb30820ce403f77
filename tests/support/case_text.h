#pragma once

// Input text for cases of pairs, and the lines of a text: what the tests
// of the program forms give stackgen and count of what it writes.

#include <cstddef>
#include <string>
#include <vector>

#include "program_text.h"

// The cases, each a count and its pairs, then the end marker.
inline std::string input_of(const std::vector<pairs> &cases) {
  std::string in;
  for (const pairs &ps : cases) {
    in += std::to_string(ps.size());
    for (const auto &[a, b] : ps) {  // appended: "x" + to_string() trips g++ 12's -Wrestrict
      in += ' ';
      in += std::to_string(a);
      in += ' ';
      in += std::to_string(b);
    }
    in += "\n";
  }
  return in + "0\n";
}

inline std::size_t lines_in(const std::string &s) {
  std::size_t n = 0;
  for (const char c : s)
    n += c == '\n' ? 1 : 0;
  return n;
}
