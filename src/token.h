#pragma once

// What the reader hands out: the tokens it cuts from the input, where they
// lie, and what an end marker left unread.

#include <cstdint>

// Where a byte of the input lies: its file (null: standard input) and
// line, from 1 in each file.
struct place_in_input {
  const char *file;
  std::uint64_t line;
};

enum class tok : unsigned char {
  num,    // an integer in range
  end,    // only white space before the end of input
  junk,   // a token that is not an integer
  range,  // an integer outside the signed 32-bit range
  fail,   // a file could not be opened or read or was refused, or before_read failed
};

// The first bytes of a token, as a diagnostic quotes them.
struct quoted {
  std::uint8_t len;  // bytes kept in text
  bool longer;       // the token went on past text
  char text[24];     // its first bytes
};

// What read_int found. Apart from kind and value, filled in only when it
// is not a number, for the diagnostic.
struct token {
  tok kind;
  std::int32_t value;
  const char *file;    // where the token starts, the input ended or the file failed; null: stdin
  std::uint64_t line;  // likewise
  char sign;           // range: '+', '-' or 0
  bool cut;            // range: more digits followed those in lead
  std::uint64_t lead;  // range: the first significant digits, at most 18
  quoted junk;         // junk: the token
};

// What followed an end marker and will never be read: the first token
// after it, for the one line that says so.
struct unread {
  bool any;           // something but white space followed the marker
  place_in_input at;  // where that token starts
  quoted first;       // the token
};
