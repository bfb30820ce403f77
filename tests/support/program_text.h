#pragma once

// The program text stackgen must write, as its README gives it, for the
// tests and the fuzz target alike. Written from that description, never
// from the program's own sources.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The 99-line block for a pair, with the operands as they must appear on
// lines 4 and 95.
inline std::string block(std::int64_t a, std::int64_t b) {
  std::string s = "DUP\nNUM 1024\nMOD\nNUM " + std::to_string(a) + "\nSUB\nDUP\nMUL\n";
  for (int i = 0; i < 21; ++i)
    s += "NUM 1\nADD\nNUM 2\nDIV\n";
  s += "NUM 1\nSWP\nSUB\nNUM " + std::to_string(b) + "\nMUL\nNUM 1024\nMUL\nADD\n";
  return s;
}

inline const std::string trailer = "NUM 1024\nDIV\nEND\n\n";

using pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The text of one case whose blocks carry the given operands, with its
// trailer unless it was cut short.
inline std::string program(const pairs &ps, bool closed = true) {
  std::string s;
  for (const auto &[a, b] : ps)
    s += block(a, b);
  return closed ? s + trailer : s;
}
