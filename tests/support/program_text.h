#pragma once

// The program text stackgen must write, as its README gives it, for the
// tests and the fuzz target alike. Written from that description, never
// from the program's own sources.

#include <cstdint>
#include <map>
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

// The short form, as the manual states it: a pair that can change no result
// writes nothing; a run of pairs with inputs a, a+1, ..., a+L-1 and one
// output b writes one block, when the pair after it does not go on with it
// or the case ends; the first lines of a block depend on the sums of the
// blocks written before it, the trailer on the sums at the end.
struct short_program {
  std::map<std::int64_t, std::int64_t> sums;  // start value: its outputs in blocks written
  std::int64_t first = 0, length = 0, output = 0;

  static std::string num(std::int64_t k) { return "NUM " + std::to_string(k) + "\n"; }

  std::string block_of(std::int64_t a, std::int64_t n, std::int64_t b) const {
    bool plain = true;  // every start value's sum 0..2097150
    for (const auto &[x, sum] : sums)
      plain = plain && sum >= 0 && sum <= 2097150;
    std::string s = plain ? "DUP\n" + num(1024 - a - n) + "ADD\nNUM 1024\nMOD\n"
                          : "DUP\nNUM 1024\nMOD\n" + num(2048 - a - n) + "ADD\nNUM 1024\nMOD\n";
    s += n <= 512 ? num(1024 - n) + "DIV\n" : num(n) + "ADD\nNUM 1024\nDIV\n";
    s += b >= -2097152 && b <= 2097151 ? num(1024 * b) + "MUL\nADD\n"
                                       : num(b) + "MUL\nNUM 1024\nMUL\nADD\n";
    return s;
  }

  // The text of the run held, which it takes into the sums.
  std::string cut() {
    if (length == 0)
      return "";
    std::string s = block_of(first, length, output);
    for (std::int64_t x = first; x < first + length; ++x)
      sums[x] += output;
    length = 0;
    return s;
  }

  // The text due once pair (a, b) is read.
  std::string take(std::int64_t a, std::int64_t b) {
    if (a < 0 || a > 1023 || b == 0)
      return "";
    if (length > 0 && b == output && a == first + length) {
      ++length;
      return "";
    }
    std::string s = cut();
    first = a, length = 1, output = b;
    return s;
  }

  // The rest of the case, its trailer and empty line; ready for the next.
  std::string close() {
    std::string s = cut();
    bool below = false;
    for (const auto &[x, sum] : sums)
      below = below || sum < 0;
    s += below ? "DUP\nNUM 1024\nMOD\nNUM 1024\nADD\nNUM 1024\nMOD\nSUB\nNUM 1024\nDIV\nEND\n\n"
               : "NUM 1024\nDIV\nEND\n\n";
    sums.clear();
    return s;
  }
};

// The text of a form written as its pairs come (every form but the table
// form), by the form's name as --form takes it: what is due once a pair is
// read, what is held when the input stops within a case, and a case's end.
struct streamed_program {
  std::string form;
  short_program shorter;
  bool stated;  // the manual's text of the form is stated here
  explicit streamed_program(std::string name)
      : form(std::move(name)), stated(form == "block" || form == "short") {}
  std::string take(std::int64_t a, std::int64_t b) {
    // The block form writes an input outside 0..1023 as -1 or 1024.
    return form == "block" ? block(a < 0 ? -1 : a > 1023 ? 1024 : a, b) : shorter.take(a, b);
  }
  std::string cut() { return form == "block" ? "" : shorter.cut(); }
  std::string close() { return form == "block" ? trailer : shorter.close(); }
};

// The short form of one case's pairs, closed.
inline std::string short_text(const pairs &ps) {
  short_program p;
  std::string s;
  for (const auto &[a, b] : ps)
    s += p.take(a, b);
  return s + p.close();
}
