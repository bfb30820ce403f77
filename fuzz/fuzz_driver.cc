// Arbitrary bytes, delivered in arbitrary read sizes, through the real reader
// and driver. The text, status and diagnostic must equal those of the plain
// model of the input rules below, which shares no code with the program.
// Standard input is the read end of a socket the harness feeds.
//
// With --check the findings are compared too, against a model of the
// README's rules for them.
//
// Layout of a fuzz input: byte 0 picks the read sizes, byte 1 the write
// piece size and the check's width (or none), the rest is standard input.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "check.h"
#include "driver.h"
#include "gen.h"
#include "program_text.h"
#include "reader.h"
#include "writer.h"

namespace {

struct expected {
  std::string out;
  int status = 0;
  std::string err;  // every line, "stackgen: " and all
};

__extension__ typedef __int128 wide;

std::string decimal(wide v) {
  if (v < 0)
    return "-" + decimal(-v);
  std::string d;
  do {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return d;
}

// The bits a signed integer needs to hold v: the least n with
// -2^(n-1) <= v < 2^(n-1).
int bits_for(wide v) {
  int n = 1;
  while (v < -(wide{1} << (n - 1)) || v >= (wide{1} << (n - 1)))
    ++n;
  return n;
}

// The check's findings for one case, as the README's table gives them: an
// input outside 0..1023 (once a case); an input listed again; 1024 x output
// or x + 1024 x (outputs so far) wider than bits; that value negative for
// x > 0. One of each kind for an input.
struct checker {
  int bits = 0;  // 0: no check
  std::map<long long, long long> sum;
  std::set<std::pair<long long, int>> told;
  bool outside_told = false;

  void new_case() {
    sum.clear();
    told.clear();
    outside_told = false;
  }

  std::string pair(const std::string &at, long long a, long long b) {
    std::string lines;
    auto tell = [&](int kind, const std::string &what) {
      if (told.insert({a, kind}).second)
        lines += "stackgen: " + at + what + "\n";
    };
    if (a < 0 || a > 1023) {
      if (!outside_told)
        lines += "stackgen: " + at + "input " + std::to_string(a) +
                 " is outside 0..1023: this pair never matches\n";
      outside_told = true;
      return lines;
    }
    const bool again = sum.count(a) != 0;
    const long long s = sum[a] += b;
    if (again)
      tell(1, "input " + std::to_string(a) +
                  " is listed again: its program ends with the sum of its outputs, " +
                  std::to_string(s) + " so far");
    const wide product = wide{1024} * b;
    const wide value = a + wide{1024} * s;
    const std::string x = "with start value " + std::to_string(a) + " the program";
    if (bits_for(product) > bits)
      tell(2, x + " computes 1024 * " + std::to_string(b) + " = " + decimal(product) +
                  ", which needs " + std::to_string(bits_for(product)) + " bits");
    else if (bits_for(value) > bits)
      tell(2, x + "'s value reaches " + decimal(value) + ", which needs " +
                  std::to_string(bits_for(value)) + " bits");
    if (value < 0 && a > 0)
      tell(3, x + "'s value goes negative, to " + decimal(value) +
                  ": where DIV and MOD round toward zero it can end with a wrong result");
    return lines;
  }
};

// The input rules as the README states them: tokens are separated by white
// space; a number is an optional sign and one or more digits, and ends at
// white space, a sign or the end of the input; anything else, up to the
// next white space, is one bad token, quoted in full up to 24 bytes, and
// named when it starts with a UTF-8 byte-order mark.
expected model(std::string_view s, int bits) {
  expected r;
  checker check;
  check.bits = bits;
  std::size_t i = 0;
  unsigned long long line = 1;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto signed_ = [](char c) { return c == '+' || c == '-'; };
  long long value = 0;
  std::string shown;  // the bad token, or the out-of-range number
  bool bom = false;   // the bad token starts with a UTF-8 byte-order mark
  enum { ok, end, junk, range };
  auto next = [&] {
    while (i < s.size() && blank(s[i]))
      line += s[i++] == '\n';
    if (i == s.size())
      return end;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j]))
      ++j;
    const std::string_view word = s.substr(i, j - i);
    const std::size_t from = signed_(word[0]) ? 1 : 0;
    std::size_t to = from;
    while (to < word.size() && digit(word[to]))
      ++to;
    if (to == from || (to < word.size() && !signed_(word[to]))) {
      shown.clear();
      for (const char ch : word.substr(0, 24)) {
        const auto c = static_cast<unsigned char>(ch);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += c > ' ' && c < 0x7f ? std::string(1, ch) : std::string(hex);
      }
      if (word.size() > 24)
        shown += "...";
      bom = word.substr(0, 3) == "\xEF\xBB\xBF";
      return junk;
    }
    i += to;
    const bool neg = word[0] == '-';
    std::string d(word.substr(from, to - from));
    d.erase(0, std::min(d.find_first_not_of('0'), d.size() - 1));
    const std::string limit = neg ? "2147483648" : "2147483647";
    if (d.size() > 10 || (d.size() == 10 && d > limit)) {
      shown = (neg ? "-" : "") + (d.size() > 18 ? d.substr(0, 18) + "..." : d);
      return range;
    }
    value = std::stoll(d) * (neg ? -1 : 1);
    return ok;
  };
  auto fail = [&](int kind, const std::string &word, const std::string &where) {
    r.status = 2;
    std::string msg;
    if (kind == range) {
      msg = "line " + std::to_string(line) + ": " + word + " " + shown + where + " is out of range";
    } else if (kind == end) {
      const bool final_nl = !s.empty() && s.back() == '\n';
      msg = "line " + std::to_string(line - (final_nl && line > 1)) + ": expected the " + word +
            where + ", found end of input";
    } else {
      msg = "line " + std::to_string(line) + ": expected the " + word + where + ", found '" +
            shown + "'" + (bom ? ", which starts with a UTF-8 byte-order mark" : "");
    }
    r.err += "stackgen: " + msg + "\n";
    return r;
  };

  for (unsigned long long kase = 1;; ++kase) {
    int kind = next();
    if (kind == end)
      return r;
    if (kind != ok)
      return fail(kind, "count", " of case " + std::to_string(kase));
    if (value <= 0)
      return r;
    const long long n = value;
    check.new_case();
    for (long long pair = 1; pair <= n; ++pair) {
      const std::string where = " of pair " + std::to_string(pair) + " of " + std::to_string(n) +
                                " in case " + std::to_string(kase);
      if ((kind = next()) != ok)
        return fail(kind, "input", where);
      const long long input = value;
      const long long a = value < 0 ? -1 : value > 1023 ? 1024 : value;
      if ((kind = next()) != ok)
        return fail(kind, "output", where);
      if (bits != 0) {
        const std::string told = check.pair(
            "line " + std::to_string(line) + ": case " + std::to_string(kase) + ": ", input, value);
        r.err += told;
        r.status = told.empty() ? r.status : 1;
      }
      r.out += block(a, value);
    }
    r.out += "NUM 1024\nDIV\nEND\n\n";
  }
}

// Everything written to fd.
std::string contents(int fd) {
  std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
    std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::string_view input(reinterpret_cast<const char *>(data) + 2, size - 2);
  static const std::size_t biggest_read[] = {1, 2, 3, 7, 16, 64, 1000, in_chunk};
  static const std::size_t pieces[] = {1, 7, gen_max - 1, gen_max, 4096, out_piece_max};
  const std::size_t most = biggest_read[data[0] % 8];
  std::uint32_t seed = data[0] * 2654435761u + 1;

  static const int sink = memfd_create("fuzz-out", 0);
  static const int diag = memfd_create("fuzz-diag", 0);
  for (const int fd : {sink, diag}) {
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
      std::abort();
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
    std::abort();
  // Each packet arrives in a read of its own: the first 200 small, the rest
  // as large as the reader takes. They are queued before the run, which
  // needs no second thread; where the socket cannot hold them all, a thread
  // sends the rest while the run reads, and when the run stops early,
  // closing its end ends that thread.
  std::size_t at = 0, sent = 0;
  auto next_size = [&] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return std::min<std::size_t>(sent < 200 ? 1 + seed % most : in_chunk, input.size() - at);
  };
  // Sends the rest of the input; false at the first send that fails, with
  // errno saying why (a packet goes whole or not at all).
  auto send_rest = [&](int flags) {
    for (; at < input.size(); ++sent) {
      const std::size_t n = next_size();
      if (send(sv[1], input.data() + at, n, flags | MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        return false;
      at += n;
    }
    return true;
  };
  std::thread sender;
  if (send_rest(MSG_DONTWAIT)) {
    close(sv[1]);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    sender = std::thread([&] {
      send_rest(0);
      close(sv[1]);
    });
  } else {
    std::abort();
  }

  // Built once and set up afresh for each run: allocating them every time
  // costs more than the run.
  static auto *const out = new out_buf;
  static auto *const in = new in_buf;
  static auto *const check = new check_state;
  static const int widths[] = {0, 32, 64, 32};
  int bits = widths[data[1] / 6 % 4];
  if (data[1] / 6 % 4 == 3)
    bits += data[0] % 33;
  if (bits != 0)
    check_init(*check, bits);
  writer_init(*out, dup(sink));
  out->piece = pieces[data[1] % 6];
  if (dup2(sv[0], STDIN_FILENO) != STDIN_FILENO)
    std::abort();
  close(sv[0]);
  const int status = report(run(*in, nullptr, *out, bits != 0 ? check : nullptr, diag), diag);
  close(out->fd);
  shutdown(STDIN_FILENO, SHUT_RDWR);
  if (sender.joinable())
    sender.join();

  const std::string got = contents(sink);
  const std::string msg = contents(diag);
  const expected want = model(input, bits);
  if (status != want.status || msg != want.err || got != want.out) {
    std::fprintf(stderr, "status %d, want %d\nmsg  '%s'\nwant '%s'\nout %zu bytes, want %zu%s\n",
                 status, want.status, msg.c_str(), want.err.c_str(), got.size(), want.out.size(),
                 got == want.out ? "" : " (text differs)");
    std::abort();
  }
  return 0;
}
