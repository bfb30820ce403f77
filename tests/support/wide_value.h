#pragma once

// A value too wide for 64 bits, as the models of the check handle it: its
// decimal text, and the width a signed integer needs to hold it.

#include <string>

__extension__ typedef __int128 wide;

inline std::string decimal(wide v) {
  if (v < 0)
    return "-" + decimal(-v);
  std::string d;
  do {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return d;
}

// The least n with -2^(n-1) <= v < 2^(n-1).
inline int bits_for(wide v) {
  int n = 1;
  while (v < -(wide{1} << (n - 1)) || v >= (wide{1} << (n - 1)))
    ++n;
  return n;
}
