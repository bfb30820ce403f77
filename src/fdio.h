#pragma once

// The descriptor loops, after gnulib's safe_read and full_write: each rides
// out interrupted calls and descriptors that a parent left non-blocking, so
// that callers see only data, the end, or a real error.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Reads up to n bytes of fd into buf, waiting for them where fd is
// non-blocking. Returns how many arrived (0 at the end), or -1 with errno.
ssize_t safe_read(int fd, char *buf, std::size_t n);

// Writes all n bytes at p to fd, however many calls it takes. Returns 0,
// or the errno of the call that failed (EIO for a write that made no
// progress and gave no reason).
int full_write(int fd, const char *p, std::size_t n);

// Opens each of descriptors 0, 1 and 2 that is closed on a placeholder
// that cannot be read or written: a use of it fails with EBADF as the
// closed one would, and no file opened later can take its number and be
// read as input or written as output by mistake. Returns 0, or when one
// cannot be opened, the errno and its number in *which.
int keep_std_open(int *which);

// Whether a file just opened by a name, as its fstat shows it, is the
// placeholder of a standard descriptor that was closed: reached through
// /dev/stdin, /dev/fd/N or /proc/self/fd/N. Its opener reports EBADF, as a
// use of the closed descriptor would.
bool is_closed_std(const struct stat &st);
