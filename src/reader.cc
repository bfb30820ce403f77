#include "reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ready.h"

namespace {

void set_empty(in_buf &in) {
  in.at.p = in.end = in.data;
  in.data[0] = '\0';
}

// Opens the next operand. true when there is one to read; false at the end
// of the list (eof) or when it cannot be opened (err).
bool open_next(in_buf &in) {
  const char *name = *in.files;
  if (name == nullptr) {
    in.eof = true;
    return false;
  }
  ++in.files;
  in.at.line = 1;
  in.last_nl = false;
  if (std::strcmp(name, "-") == 0) {
    in.fd = STDIN_FILENO;
    in.name = nullptr;
    return true;
  }
  in.name = name;
  in.fd = open(name, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0)
    in.err = errno;
  return in.fd >= 0;
}

// 1 when bytes arrived, 0 at the end of the input, -1 on failure. Files
// that end are closed and the next one is opened.
int refill(in_buf &in) {
  set_empty(in);
  if (in.eof)
    return 0;
  if (in.flush_first != nullptr && !flush(*in.flush_first))
    return -1;
  for (;;) {
    if (in.fd < 0 && !open_next(in))
      return in.eof ? 0 : -1;
    const ssize_t n = read(in.fd, in.data, in_chunk);
    if (n > 0) {
      in.end = in.data + n;
      in.data[n] = '\0';
      in.last_nl = in.end[-1] == '\n';
      return 1;
    }
    if (n == 0) {
      if (in.name != nullptr)
        close(in.fd);
      in.fd = -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((in.err = wait_ready(in.fd, POLLIN)) != 0)
        return -1;
    } else if (errno != EINTR) {
      in.err = errno;
      return -1;
    }
  }
}

// The byte at in.at.p, after a refill when the chunk is used up: the NUL
// sentinel at the end of the input. false when the refill failed.
inline bool peek(in_buf &in, unsigned char &c) {
  if (in.at.p == in.end && refill(in) < 0)
    return false;
  c = static_cast<unsigned char>(*in.at.p);
  return true;
}

}  // namespace

tok read_slow(in_buf &in, token &t) {
  using reader_detail::in_range;
  using reader_detail::is_blank;
  using reader_detail::is_sign;
  auto is_digit = [](unsigned char c) { return static_cast<unsigned>(c - '0') < 10; };
  unsigned char c = 0;
  auto failed = [&] {
    t.file = in.name;  // the file that failed
    return tok::fail;
  };
  for (;; ++in.at.p) {
    if (!peek(in, c))
      return failed();
    if (in.at.p == in.end) {
      // A final line feed ends the last line rather than starting another.
      t.file = in.name;
      t.line = in.at.line - (in.last_nl && in.at.line > 1 ? 1 : 0);
      return tok::end;
    }
    if (!is_blank(c))
      break;
    in.at.line += c == '\n';
  }

  t.file = in.name;
  t.line = in.at.line;
  t.len = 0;
  t.longer = false;
  // Takes the byte c into the token and moves on to the next one.
  auto take = [&] {
    if (t.len < sizeof t.text)
      t.text[t.len++] = static_cast<char>(c);
    else
      t.longer = true;
    ++in.at.p;
    return peek(in, c);
  };

  t.sign = is_sign(c) ? static_cast<char>(c) : '\0';
  if (t.sign != 0 && !take())
    return failed();
  // Leading zeros leave lead at 0 however many there are; past 18
  // significant digits the value is out of range and only its start is kept.
  bool digits = false;
  t.lead = 0;
  t.cut = false;
  for (; in.at.p != in.end && is_digit(c); digits = true) {
    if (t.lead < 100'000'000'000'000'000u)
      t.lead = t.lead * 10 + (c - '0');
    else
      t.cut = true;
    if (!take())
      return failed();
  }

  if (digits && (in.at.p == in.end || is_blank(c) || is_sign(c))) {
    const bool neg = t.sign == '-';
    if (t.cut || !in_range(t.lead, neg))
      return tok::range;
    t.value = static_cast<std::int32_t>(neg ? 0 - t.lead : t.lead);
    return tok::num;
  }
  while (in.at.p != in.end && !is_blank(c)) {
    if (!take())
      return failed();
  }
  return tok::junk;
}

void reader_init(in_buf &in, const char *const *files, out_buf *flush_first) {
  static const char *const standard_input[] = {"-", nullptr};
  in.fd = -1;
  in.err = 0;
  in.eof = false;
  in.last_nl = false;
  in.at.line = 1;
  in.name = nullptr;
  in.files = files != nullptr && *files != nullptr ? files : standard_input;
  in.flush_first = flush_first;
  set_empty(in);
}

void give_back(const in_buf &in) {
  if (in.name == nullptr && in.fd == STDIN_FILENO && in.end != in.at.p)
    lseek(in.fd, -static_cast<off_t>(in.end - in.at.p), SEEK_CUR);
}
