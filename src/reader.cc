#include "reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag.h"
#include "fdio.h"

void read_error::say_to(int fd) const {
  if (err == err_input_is_output)
    say(fd, "%s: input file is output file", file == nullptr ? "-" : printable(file));
  else if (file == nullptr)
    say(fd, "read error: %s", std::strerror(err));
  else
    say(fd, "%s: %s%s%s%s", printable(file), std::strerror(err), hint != nullptr ? " (" : "",
        hint != nullptr ? hint : "", hint != nullptr ? ")" : "");
}

namespace {

void set_empty(in_buf &in, cursor &at) {
  at.p = in.end = in.data;
  in.data[0] = '\0';
}

// Whether reading fd, which fstat shows as i, would read what is written
// to out: out's own pipe, or out's regular file with fd's offset before its
// end, which holds all the output so far (before_read has flushed it). So
// `stackgen f > f` reads an empty f, and `stackgen g f > f` is refused once
// g's program is in f.
bool reads_own_output(int fd, const struct stat &i, int out) {
  struct stat o {};
  if (out < 0 || fstat(out, &o) != 0 || i.st_dev != o.st_dev || i.st_ino != o.st_ino)
    return false;
  if (S_ISFIFO(o.st_mode))
    return true;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return S_ISREG(o.st_mode) && at >= 0 && at < i.st_size;
}

// Where the last byte read from the file being read lies, the cursor past it.
place_in_input last_byte(const in_buf &in, cursor at) {
  return {in.now.name, at.line - (in.now.last_nl && at.line > 1 ? 1 : 0)};
}

// Records that the operand being read failed with err.
void read_failed(const in_buf &in, int err) {
  record_ending(*in.record, read_error{err, in.now.name, nullptr});
}

// Opens the next operand. true when there is one to read; false at the end
// of the list (eof) or when it cannot be opened or is refused (err).
bool open_next(in_buf &in, cursor &at) {
  const char *name = *in.files;
  if (name == nullptr) {
    in.eof = true;
    return false;
  }
  if (in.now.got) {  // an empty file after it leaves the input's end here
    in.before.any = true;
    in.before.at = last_byte(in, at);
  }
  ++in.files;
  at.line = 1;
  in.now.last_nl = false;
  in.now.got = false;
  const bool standard = std::strcmp(name, "-") == 0;
  in.now.name = standard ? nullptr : name;
  in.now.fd = standard ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (in.now.fd < 0) {
    read_failed(in, errno);
    return false;
  }
  struct stat st {};
  const bool seen = fstat(in.now.fd, &st) == 0;
  // A name that reaches a standard descriptor closed at start (/dev/stdin)
  // fails as its use would; an input that would read the output is refused.
  const int refused = !seen                                           ? 0
                      : !standard && is_closed_std(st)                ? EBADF
                      : reads_own_output(in.now.fd, st, in.output_fd) ? err_input_is_output
                                                                      : 0;
  in.now.regular = seen && S_ISREG(st.st_mode);
  if (refused != 0) {
    read_failed(in, refused);
    if (!standard)
      close(in.now.fd);
    in.now.fd = -1;
    return false;
  }
  return true;
}

// 1 when bytes arrived, 0 at the end of the input, -1 on failure, which
// the record holds: the reader's own, or before_read's. Files that end are
// closed and the next one is opened.
int refill(in_buf &in, cursor &at) {
  set_empty(in, at);
  in.now.fresh = false;
  if (in.eof)
    return 0;
  if (in.before_read != nullptr && !in.before_read(in.ctx))
    return -1;
  for (bool opened = false;;) {
    if (in.now.fd < 0) {
      if (!open_next(in, at))
        return in.eof ? 0 : -1;
      opened = true;
    }
    ssize_t n = 0;
    if (opened && in.now.name == nullptr && in.kept.len > 0) {
      std::memcpy(in.data, in.kept.data, in.kept.len);
      n = static_cast<ssize_t>(in.kept.len);
      in.kept.len = 0;
    } else {
      n = safe_read(in.now.fd, in.data, in_chunk);
    }
    if (n < 0) {
      read_failed(in, errno);
      return -1;
    }
    if (n > 0) {
      in.now.fresh = opened;
      in.now.got = true;
      in.end = in.data + n;
      in.data[n] = '\0';
      in.now.last_nl = in.end[-1] == '\n';
      return 1;
    }
    reader_done(in);  // this file has ended
  }
}

// The byte at at.p, after a refill when the chunk is used up: the NUL
// sentinel at the end of the input. false when the refill failed.
inline bool peek(in_buf &in, cursor &at, unsigned char &c) {
  if (at.p == in.end && refill(in, at) < 0)
    return false;
  c = static_cast<unsigned char>(*at.p);
  return true;
}

// Skips white space from at to the next token's first byte, c. false at
// the end of the input, with t saying so (tok::end), or when a read
// failed (tok::fail, the record saying why).
bool skip_blanks(in_buf &in, cursor &at, unsigned char &c, token &t) {
  using reader_detail::is_blank;
  for (;; ++at.p) {
    if (!peek(in, at, c)) {
      t.kind = tok::fail;
      return false;
    }
    if (at.p == in.end) {
      // At the last byte of the input, even where empty files follow it.
      const place_in_input end = !in.now.got && in.before.any ? in.before.at : last_byte(in, at);
      t.kind = tok::end;
      t.file = end.file;
      t.line = end.line;
      return false;
    }
    if (!is_blank(c))
      return true;
    at.line += c == '\n';
  }
}

// The kind of a token of digits, read into t.lead and t.cut, that ended
// where a number may end: num with its value, or range.
void take_number(token &t) {
  const bool neg = t.sign == '-';
  if (t.cut || !reader_detail::in_range(t.lead, neg)) {
    t.kind = tok::range;
    return;
  }
  t.kind = tok::num;
  t.value = static_cast<std::int32_t>(neg ? 0 - t.lead : t.lead);
}

// Whether the token just read, up to at, ended in a file before the one
// being read: the reader has read nothing of this one yet, or only the
// chunk that showed that the token had ended.
bool ended_before(const in_buf &in, cursor at) {
  return in.before.any && (!in.now.got || (at.p == in.data && in.now.fresh));
}

// Whether an operand not yet opened is "-".
bool reads_stdin_again(const in_buf &in) {
  for (const char *const *f = in.files; *f != nullptr; ++f)
    if (std::strcmp(*f, "-") == 0)
      return true;
  return false;
}

// Looks past the marker in a named regular file, from at, for the first
// byte that is not white space and takes the token there into u, reading
// on where the chunk ends (nobody else will read it, and it cannot wait).
// false when a read failed, the record saying why.
bool look_past(in_buf &in, cursor at, unread &u) {
  using reader_detail::is_blank;
  u.any = false;
  bool failed = false;
  auto more = [&] {
    if (at.p != in.end)
      return true;
    // The one rule for every read: what was made is written out first.
    if (in.before_read != nullptr && !in.before_read(in.ctx)) {
      failed = true;
      return false;
    }
    const ssize_t n = safe_read(in.now.fd, in.data, in_chunk);
    if (n < 0) {
      read_failed(in, errno);
      failed = true;
    }
    if (n <= 0)
      return false;
    at.p = in.data;
    in.end = in.data + n;
    return true;
  };
  for (; more() && is_blank(static_cast<unsigned char>(*at.p)); ++at.p)
    at.line += *at.p == '\n';
  if (at.p == in.end)
    return !failed;
  u.any = true;
  u.at = {in.now.name, at.line};
  u.first.len = 0;
  u.first.longer = false;
  for (; more() && !is_blank(static_cast<unsigned char>(*at.p)); ++at.p) {
    if (u.first.len == sizeof u.first.text) {
      u.first.longer = true;
      break;
    }
    u.first.text[u.first.len++] = *at.p;
  }
  if (failed)
    u.any = false;  // the read error is the news
  return !failed;
}

}  // namespace

cursor read_slow(in_buf &in, cursor at, token &t) {
  using reader_detail::is_blank;
  using reader_detail::is_sign;
  auto is_digit = [](unsigned char c) { return static_cast<unsigned>(c - '0') < 10; };
  unsigned char c = 0;
  if (!skip_blanks(in, at, c, t))
    return at;

  t.file = in.now.name;
  t.line = at.line;
  t.junk.len = 0;
  t.junk.longer = false;
  // Takes the byte c into the token and moves on to the next one; false
  // when the read for it failed.
  auto take = [&] {
    if (t.junk.len < sizeof t.junk.text)
      t.junk.text[t.junk.len++] = static_cast<char>(c);
    else
      t.junk.longer = true;
    ++at.p;
    if (peek(in, at, c))
      return true;
    t.kind = tok::fail;  // the record says why
    return false;
  };

  t.sign = is_sign(c) ? static_cast<char>(c) : '\0';
  if (t.sign != 0 && !take())
    return at;
  // Leading zeros leave lead at 0 however many there are; past 18
  // significant digits the value is out of range and only its start is kept.
  bool digits = false;
  t.lead = 0;
  t.cut = false;
  for (; at.p != in.end && is_digit(c); digits = true) {
    if (t.lead < 100'000'000'000'000'000u)
      t.lead = t.lead * 10 + (c - '0');
    else
      t.cut = true;
    if (!take())
      return at;
  }
  if (digits && (at.p == in.end || is_blank(c) || is_sign(c))) {
    take_number(t);
    return at;
  }
  while (at.p != in.end && !is_blank(c)) {
    if (!take())
      return at;
  }
  t.kind = tok::junk;
  return at;
}

cursor reader_init(in_buf &in, const char *const *files, int output_fd, before_read_fn before_read,
                   void *ctx, outcome &record) {
  static const char *const standard_input[] = {"-", nullptr};
  in.now.fd = -1;
  in.record = &record;
  in.output_fd = output_fd;
  in.now.got = false;
  in.before.any = false;
  in.eof = false;
  in.now.fresh = false;
  in.now.last_nl = false;
  in.now.name = nullptr;
  in.kept.len = 0;
  in.files = files != nullptr && *files != nullptr ? files : standard_input;
  in.before_read = before_read;
  in.ctx = ctx;
  cursor at{nullptr, 1};
  set_empty(in, at);
  return at;
}

place_in_input token_end(const in_buf &in, cursor at) {
  return ended_before(in, at) ? in.before.at : place_in_input{in.now.name, at.line};
}

void reader_done(in_buf &in) {
  if (in.now.fd >= 0 && in.now.name != nullptr)
    close(in.now.fd);
  in.now.fd = -1;
}

bool end_file(in_buf &in, cursor &at, unread &u) {
  u.any = false;
  if (ended_before(in, at))
    return true;  // the file after it is read from its start, where at is
  bool read_ok = true;
  if (in.now.name == nullptr && in.now.fd == STDIN_FILENO && in.end != at.p &&
      lseek(in.now.fd, -static_cast<off_t>(in.end - at.p), SEEK_CUR) < 0) {
    if (reads_stdin_again(in)) {
      in.kept.len = static_cast<std::size_t>(in.end - at.p);
      std::memcpy(in.kept.data, at.p, in.kept.len);
    }
  } else if (in.now.name != nullptr && in.now.regular && in.now.fd >= 0) {  // not yet at its end
    read_ok = look_past(in, at, u);
  }
  reader_done(in);
  set_empty(in, at);
  in.eof = !read_ok || *in.files == nullptr;
  return !in.eof;
}
