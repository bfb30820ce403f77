#pragma once

// The fuzz targets' scratch files: set whole before a run, read whole after.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

// Everything written to fd.
inline std::string contents(int fd) {
  std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
    std::abort();
  return s;
}

// Sets fd's contents to text, with the offset at the start.
inline void fill(int fd, std::string_view text) {
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
}
