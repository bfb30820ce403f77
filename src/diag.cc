#include "diag.h"

#include <limits.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "fdio.h"

namespace {

// Appends the n bytes at s to `to`, each outside printable ASCII as \xNN,
// and returns the end. `to` has room for 4 * n bytes.
char *put_printable(char *to, const char *s, std::size_t n) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= ' ' && c < 0x7f) {
      *to++ = static_cast<char>(c);
    } else {
      *to++ = '\\';
      *to++ = 'x';
      *to++ = hex[c >> 4];
      *to++ = hex[c & 15];
    }
  }
  return to;
}

// The longest argument Linux passes a program (MAX_ARG_STRLEN): names and
// option text come from there, so no diagnostic is ever cut.
constexpr std::size_t arg_most = std::size_t{32} * 4096;

}  // namespace

void put_token(char (&to)[quoted_room], const quoted &q) {
  std::snprintf(put_printable(to, q.text, q.len), 4, "%s", q.longer ? "..." : "");
}

place place_of(const char *file, std::uint64_t line) {
  place p{file == nullptr ? "" : printable(file), file == nullptr ? "" : ":", {}};
  std::snprintf(p.line, sizeof p.line, "%s%" PRIu64, file == nullptr ? "line " : "", line);
  return p;
}

const char *printable(const char *s, name_buffer in) {
  static char text[2][4 * arg_most + 4];
  char *const to = text[in == name_buffer::first ? 0 : 1];
  const std::size_t n = std::min(std::strlen(s), arg_most);
  *put_printable(to, s, n) = '\0';
  return to;
}

void report_unread(int fd, const unread &u, std::int32_t marker) {
  char text[quoted_room];
  put_token(text, u.first);
  const place p = place_of(u.at.file, u.at.line);
  say(fd,
      "%s%s%s: the end marker %" PRId32
      " leaves '%s' and what follows unread: a count of zero or less ends a FILE",
      p.file, p.colon, p.line, marker, text);
}

void report_summary(int fd, const check_state &c, std::uint64_t shown) {
  if (c.found == 0)
    return;  // nothing found: no line
  char shown_text[48] = "";
  if (shown < c.found)
    std::snprintf(shown_text, sizeof shown_text, " (%" PRIu64 " shown)", shown);
  char kinds[finding_kinds_most * 64] = "";
  std::size_t n = 0;
  std::size_t k = 0;
  for (const finding_kind_words &w : finding_kinds()) {
    const std::uint64_t of = c.found_of[k++];
    if (of == 0)
      continue;
    const int wrote = std::snprintf(kinds + n, sizeof kinds - n, "%s%" PRIu64 " %s",
                                    n == 0 ? " " : ", ", of, of == 1 ? w.one : w.many);
    n += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    n = std::min(n, sizeof kinds - 1);
  }
  say(fd, "--check=%d: %" PRIu64 " finding%s%s in %" PRIu64 " of %" PRIu64 " case%s:%s", c.bits,
      c.found, c.found == 1 ? "" : "s", shown_text, c.cases_found, c.case_number,
      c.case_number == 1 ? "" : "s", kinds);
}

int exit_status(const outcome &o, const check_state *check) {
  if (!ended_well(o))
    return 2;
  return (check == nullptr || check_faults(*check) == 0) && o.unread == 0 ? 0 : 1;
}

void report(int fd, const outcome &o) {
  if (o.words != nullptr)
    o.words(fd, o.fields);
  if (o.after != nullptr)
    o.after(fd, o.after_of);
}

namespace {

// The most a diagnostic's words may take: the longest name, shown as text,
// and the words around it.
constexpr std::size_t words_most = 4 * arg_most + 1024;

constexpr char prefix[] = "stackgen: ";

// The findings' lines not yet written, all for one descriptor: they leave in
// writes of whole lines, at most PIPE_BUF bytes each, which the kernel never
// mixes with another writer's (a line a write cost the check more than
// making its lines).
struct {
  int fd;
  std::size_t len;
  char data[PIPE_BUF];
} held;

void write_held() {
  if (held.len != 0)
    full_write(held.fd, held.data, held.len);
  held.len = 0;
}

// Makes one diagnostic line, "stackgen: ", the n bytes of words and a line
// feed, and writes it to fd in one write, so that lines from runs sharing a
// file do not mix, after the lines held; or, where `hold`, holds it with
// them. The form of a line lives here alone; what it says is the caller's.
void write_line(int fd, const char *words, std::size_t n, bool hold = false) {
  // Static: a diagnostic must not need more stack than a small `ulimit -s`;
  // its pages are touched only as far as a line reaches.
  static char line[sizeof prefix + words_most];
  n = std::min(n, words_most);
  const std::size_t size = sizeof prefix + n;
  if (!hold || held.fd != fd || held.len + size > sizeof held.data)
    write_held();
  hold = hold && size <= sizeof held.data;
  char *const to = hold ? held.data + held.len : line;
  std::memcpy(to, prefix, sizeof prefix - 1);
  std::memcpy(to + sizeof prefix - 1, words, n);
  to[size - 1] = '\n';
  if (!hold) {
    full_write(fd, line, size);
    return;
  }
  held.fd = fd;
  held.len += size;
}

// The words of a line, formatted: static, off a small stack.
char words[words_most + 1];

std::size_t format_words(const char *format, std::va_list args) {
  const int n = std::vsnprintf(words, sizeof words, format, args);
  return n > 0 ? std::min(static_cast<std::size_t>(n), words_most) : 0;
}

}  // namespace

// C-style, so that the compiler checks each call against its format.
void say(int fd, const char *format, ...) {  // NOLINT(cert-dcl50-cpp)
  std::va_list args;
  va_start(args, format);
  const std::size_t n = format_words(format, args);
  va_end(args);
  write_line(fd, words, n);
}

void report_held() { write_held(); }

// Made in place in the line's words, the place and case first: no copy
// of the words through a format, where the check tells many.
void report_finding(int fd, const check_state &c, const finding &f, std::uint64_t more,
                    place_in_input at, std::uint64_t case_number) {
  const place p = place_of(at.file, at.line);
  const int n = std::snprintf(words, sizeof words, "%s%s%s: case %" PRIu64 ": ", p.file, p.colon,
                              p.line, case_number);
  std::size_t len = n > 0 ? std::min(static_cast<std::size_t>(n), words_most) : 0;
  check_words(c, f, more, words + len, sizeof words - len);
  len += std::strlen(words + len);
  write_line(fd, words, len, true);
}
