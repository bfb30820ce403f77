#pragma once

// A model of the target machine, written from the README's description of
// it: a stack of signed integers of a given width, whose arithmetic must
// not overflow, and whose DIV and MOD each round down or toward zero.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class op { num, dup, swp, add, sub, mul, div, mod, end };

struct instr {
  op code;
  std::int64_t k = 0;
};

struct machine {
  int bits = 64;                 // every value is a signed integer of this many bits
  bool div_toward_zero = false;  // else DIV rounds down
  bool mod_toward_zero = false;  // else MOD takes the sign of the divisor
};

// The instructions of a program text, one a line. Lines that are not
// instructions, or operands not in plain decimal, fail the calling test.
std::vector<instr> parse(const std::string &program);

// Runs code on a stack holding x; nullopt when the machine faults: a value
// outside its width, a stack of more than three values or too few for an
// instruction, a division by zero, or no END. With trace, the value on top
// of the stack after each instruction run is appended to it.
std::optional<std::int64_t> execute(const std::vector<instr> &code, std::int64_t x,
                                    const machine &m = {},
                                    std::vector<std::int64_t> *trace = nullptr);

// The four machines of a width: DIV and MOD each rounding down or toward zero.
std::vector<machine> machines_of(int bits);
