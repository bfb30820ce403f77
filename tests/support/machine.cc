/*
 * Turns program text into instructions and runs them on a checked stack model. The list that parse
 * builds is what execute walks, under a machine that machines_of can supply. Arithmetic is done in
 * 128 bits and each result is tested against the machine's width before the next instruction, so
 * an overflow shows up as nullopt instead of wrapping.
 */
#include "machine.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <utility>

std::vector<instr> parse(const std::string &program) {
  static const std::map<std::string, op> bare = {
      {"DUP", op::dup}, {"SWP", op::swp}, {"ADD", op::add}, {"SUB", op::sub},
      {"MUL", op::mul}, {"DIV", op::div}, {"MOD", op::mod}, {"END", op::end}};
  std::vector<instr> code;
  std::istringstream in(program);
  for (std::string line; std::getline(in, line);) {
    // Converting back catches what stoll tolerates: "007" reads as 7, whose text differs. An
    // operand with no number, or one beyond 64 bits, makes stoll throw.
    if (line.rfind("NUM ", 0) == 0) {
      code.push_back({op::num, std::stoll(line.substr(4))});
      EXPECT_EQ(line.substr(4), std::to_string(code.back().k)) << "operand not in plain form";
    } else {
      const auto it = bare.find(line);
      EXPECT_NE(it, bare.end()) << "unknown line '" << line << "'";
      // An unknown line fails the test but is left out of the result, and parsing goes on.
      if (it != bare.end())
        code.push_back({it->second});
    }
  }
  return code;
}

namespace {

__extension__ typedef __int128 wide;

// Needs t nonzero. Rounding down, -7 / 2 truncates to -3, leaves a remainder with signs differing,
// and becomes -4; -6 / 2 is exact and stays -3.
wide quotient(wide s, wide t, bool toward_zero) {
  const wide q = s / t;  // C++ rounds toward zero
  return !toward_zero && q * t != s && (s < 0) != (t < 0) ? q - 1 : q;
}

}  // namespace

std::optional<std::int64_t> execute(const std::vector<instr> &code, std::int64_t x,
                                    const machine &m, std::vector<std::int64_t> *trace) {
  // For 8 bits, top is 127 and bottom -128.
  const wide top = (wide{1} << (m.bits - 1)) - 1;
  const wide bottom = -top - 1;
  auto fits = [&](wide v) { return v >= bottom && v <= top; };
  std::vector<wide> s{x};
  if (!fits(x))
    return std::nullopt;
  // Every value fits the machine's width, of 64 bits at most.
  auto note = [&] {
    if (trace != nullptr && !s.empty())
      trace->push_back(static_cast<std::int64_t>(s.back()));
  };
  for (const instr &i : code) {
    if (i.code == op::num || i.code == op::dup) {
      if (s.size() == 3 || (i.code == op::dup && s.empty()))
        return std::nullopt;  // a fourth value: the blocks are built to need three at most
      s.push_back(i.code == op::num ? wide{i.k} : s.back());
      if (!fits(s.back()))
        return std::nullopt;
      note();
      continue;
    }
    if (i.code == op::end)
      return s.size() == 1 ? std::optional(static_cast<std::int64_t>(s.back())) : std::nullopt;
    if (s.size() < 2)
      return std::nullopt;
    if (i.code == op::swp) {
      std::swap(s[s.size() - 1], s[s.size() - 2]);
      note();
      continue;
    }
    const wide t = s.back();
    s.pop_back();
    // The result overwrites the left operand in place.
    wide &v = s.back();
    switch (i.code) {
      case op::add:
        v += t;
        break;
      case op::sub:
        v -= t;
        break;
      case op::mul:
        v *= t;  // both within 64 bits: the product fits
        break;
      case op::div:
      case op::mod: {
        if (t == 0)
          return std::nullopt;
        // With -7 and 2, MOD gives 1 when rounding down (q = -4) and -1 toward zero (q = -3).
        const wide q = quotient(v, t, i.code == op::div ? m.div_toward_zero : m.mod_toward_zero);
        v = i.code == op::div ? q : v - q * t;
        break;
      }
      default:
        break;
    }
    // Division can overflow too: in 8 bits, -128 / -1 is 128.
    if (!fits(v))
      return std::nullopt;
    note();
  }
  return std::nullopt;  // ran off the end without END
}

std::vector<machine> machines_of(int bits) {
  return {{bits, false, false}, {bits, false, true}, {bits, true, false}, {bits, true, true}};
}
