#include "diag.h"

#include <limits.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "fdio.h"
#include "outfile.h"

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

// Room for a quoted token as put_token writes it.
constexpr std::size_t quoted_room = sizeof quoted::text * 4 + 4;

// A token as a diagnostic quotes it: its first bytes, as put_printable
// shows them, and "..." where it went on; NUL-terminated.
void put_token(char (&to)[quoted_room], const quoted &q) {
  std::snprintf(put_printable(to, q.text, q.len), 4, "%s", q.longer ? "..." : "");
}

// The longest argument Linux passes a program (MAX_ARG_STRLEN): names and
// option text come from there, so no diagnostic is ever cut.
constexpr std::size_t arg_most = std::size_t{32} * 4096;

// Where a diagnostic points, in three pieces for "%s%s%s": FILE:LINE, or
// line LINE for standard input (file null).
struct place {
  const char *file;
  const char *colon;
  char line[32];
};

place place_of(const char *file, std::uint64_t line) {
  place p{file == nullptr ? "" : printable(file), file == nullptr ? "" : ":", {}};
  std::snprintf(p.line, sizeof p.line, "%s%" PRIu64, file == nullptr ? "line " : "", line);
  return p;
}

}  // namespace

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

namespace {

// "FILE: cannot replace it atomically: WHY; write to it with '>' instead",
// WHY formatted from why and what follows. C-style, as say is.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 3, 4))) void say_not_atomic(int fd, const outfile &f, const char *why,
                                                          ...) {
  static char words[4 * PATH_MAX + 512];  // static: off a small stack
  std::va_list args;
  va_start(args, why);
  std::vsnprintf(words, sizeof words, why, args);
  va_end(args);
  say(fd, "%s: cannot replace it atomically: %s; write to it with '>' instead", printable(f.path),
      words);
}

// The words of the faults that name FILE alone: after "FILE: ", or, where
// not_atomic, as why it cannot be replaced atomically.
struct fixed_words {
  outfile_fault fault;
  bool not_atomic;
  const char *words;
};
constexpr fixed_words fixed[] = {
    {outfile_fault::mounted, true, "it is a mount point, which no rename replaces"},
    {outfile_fault::nameless, true, "no name reaches the file it stands for"},
    {outfile_fault::no_proc, true,
     "it is reached through a link, and /proc, which names its folder, is not mounted"},
    {outfile_fault::dangling, true, "it is a symbolic link to a file that does not exist"},
    {outfile_fault::no_exclusive, true,
     "its file system can neither make a file without a name nor rename one without replacing "
     "another"},
    {outfile_fault::appeared, false,
     "another file appeared there while the programs were made; it is left as it is"},
    {outfile_fault::moved, false,
     "is no longer the file that was opened (moved, removed or replaced meanwhile); nothing was "
     "written, and what is there is left as it is"},
    {outfile_fault::lost_race, false,
     "another file was put at its name as the programs were put there; it holds that file now"},
};

// Why -o FILE could not be made or put in place.
void say_output_file(int fd, const outcome &o) {
  const outfile &f = *o.output;
  const char *const reason = std::strerror(o.err);
  const char *const file = printable(f.path);
  const char *const folder = printable(f.folder, name_buffer::second);
  switch (f.fault) {
    default:  // words that name FILE alone
      for (const fixed_words &w : fixed) {
        if (w.fault != f.fault)
          continue;
        if (w.not_atomic)
          say_not_atomic(fd, f, "%s", w.words);
        else
          say(fd, "%s: %s", file, w.words);
      }
      break;
    case outfile_fault::file:
      say(fd, "%s: %s", file, reason);
      break;
    case outfile_fault::directory:
      say(fd, "%s: cannot create a file in %s: %s", file, folder, reason);
      break;
    case outfile_fault::links:
      say(fd,
          "%s: has %" PRIuMAX
          " hard links, which replacing it would split; write to it with '>' instead",
          file, static_cast<std::uintmax_t>(f.links));
      break;
    case outfile_fault::unwritable:
      say_not_atomic(fd, f, "%s is not writable", folder);
      break;
    case outfile_fault::sticky:
      say_not_atomic(fd, f, "%s is sticky, and the rename was refused there (%s)", folder, reason);
      break;
    case outfile_fault::pseudo:
      say_not_atomic(fd, f, "it is on %s, where no file can be made", f.what);
      break;
    case outfile_fault::owners:
      say_not_atomic(fd, f, "a new file cannot have its owner and group (%s)", reason);
      break;
    case outfile_fault::permissions:
      say_not_atomic(fd, f, "a new file cannot have its mode and ACL (%s)", reason);
      break;
    case outfile_fault::attribute:
      if (f.attribute[0] == '\0')
        say_not_atomic(fd, f, "its extended attributes cannot be listed (%s)", reason);
      else
        say_not_atomic(fd, f, "its extended attribute '%s' cannot be kept (%s)",
                       printable(f.attribute), reason);
      break;
    case outfile_fault::inode_flags:
      say_not_atomic(fd, f, "a new file cannot have %s%s (%s)",
                     f.what != nullptr && f.what[0] == '+' ? "its inode flag " : "", f.what,
                     reason);
      break;
    case outfile_fault::frozen:
      if (f.of_folder)
        say_not_atomic(fd, f, "its folder %s is %s, where no new file can be put in place", folder,
                       f.what);
      else
        say_not_atomic(fd, f, "it is %s, which no rename may replace", f.what);
      break;
    case outfile_fault::no_library:
      say_not_atomic(fd, f, "the libraries that copy its metadata cannot be loaded (%s)",
                     f.what != nullptr ? f.what : "unknown");
      break;
  }
}

// What -o left behind, after the line that says how the run ended.
void say_left_behind(int fd, const outcome &o) {
  if (o.output == nullptr)
    return;
  const outfile &f = *o.output;
  if (f.remove_err != 0)
    say(fd, "cannot remove %s/%s: %s", printable(f.folder), printable(f.temp, name_buffer::second),
        std::strerror(f.remove_err));
  if (f.sync_err != 0)
    say(fd, "%s: replaced, but its directory could not be synced: %s", printable(f.path),
        std::strerror(f.sync_err));
}

// Why an input could not be read.
void say_read_error(int fd, const outcome &o) {
  if (o.err == err_input_is_output)
    say(fd, "%s: input file is output file", o.file == nullptr ? "-" : printable(o.file));
  else if (o.file == nullptr)
    say(fd, "read error: %s", std::strerror(o.err));
  else
    say(fd, "%s: %s%s%s%s", printable(o.file), std::strerror(o.err), o.hint != nullptr ? " (" : "",
        o.hint != nullptr ? o.hint : "", o.hint != nullptr ? ")" : "");
}

// What was due, and what stood there instead.
void say_bad_input(int fd, const outcome &o) {
  const token &t = o.t;
  const place p = place_of(t.file, t.line);

  const char *word = o.what == wanted::count   ? "count"
                     : o.what == wanted::input ? "input"
                                               : "output";
  char where[96];
  if (o.what == wanted::count)
    std::snprintf(where, sizeof where, " of case %" PRIu64, o.case_number);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId64 " of %" PRId64 " in case %" PRIu64,
                  o.pair, o.pairs, o.case_number);

  if (t.kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped,
    // and how far a number may go on that side: 32 bits, signed.
    const char *const bound = t.sign == '-' ? "at least -2147483648" : "at most 2147483647";
    say(fd, "%s%s%s: %s %s%" PRIu64 "%s%s is out of range: %s %s is %s", p.file, p.colon, p.line,
        word, t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", where,
        o.what == wanted::count ? "a" : "an", word, bound);
  } else if (t.kind == tok::end) {
    say(fd, "%s%s%s: expected the %s%s, found end of input", p.file, p.colon, p.line, word, where);
  } else {
    char found[quoted_room];
    put_token(found, t.junk);
    // A byte-order mark is invisible in most editors: name it.
    const bool bom = t.junk.len >= 3 && std::memcmp(t.junk.text, "\xEF\xBB\xBF", 3) == 0;
    say(fd, "%s%s%s: expected the %s%s, found '%s'%s", p.file, p.colon, p.line, word, where, found,
        bom ? ", which starts with a UTF-8 byte-order mark" : "");
  }
}

}  // namespace

int exit_status(const outcome &o, const check_state *check) {
  if (o.how != ending::ok)
    return 2;
  return (check == nullptr || check_faults(*check) == 0) && o.unread == 0 ? 0 : 1;
}

void report(int fd, const outcome &o) {
  switch (o.how) {
    case ending::ok:
      break;
    case ending::bad_input:
      say_bad_input(fd, o);
      break;
    case ending::read_error:
      say_read_error(fd, o);
      break;
    case ending::write_error:
      if (o.output != nullptr)  // -o FILE, which the new file stands for
        say(fd, "%s: %s", printable(o.output->path), std::strerror(o.err));
      else
        say(fd, "write error: %s", std::strerror(o.err));
      break;
    case ending::output_file:
      say_output_file(fd, o);
      break;
  }
  say_left_behind(fd, o);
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
