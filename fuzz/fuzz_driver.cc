// Arbitrary bytes, split between standard input (delivered in arbitrary
// read sizes) and up to two FILE operands, through the real reader and
// driver. The text, status and diagnostics must equal those of the plain
// model of the input rules below, which shares no code with the program.
// With --check the findings and their count are compared too, against a
// model of the README's rules for them.
//
// Layout of a fuzz input: byte 0 picks the read sizes, byte 1 the write
// piece size and the check's width (or none), byte 2 how the rest is split
// into operands, byte 3 the cap on findings reported; the rest is the input.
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
#include <vector>

#include "check.h"
#include "diag.h"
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

// The check's findings, as the README gives them: every input outside
// 0..1023; an input listed again; 1024 x output or x + 1024 x (outputs so
// far) wider than bits; that value below zero for x > 0, unless the
// machine faulted for x before. One of each kind for an input in a case.
// At most `cap` lines (0: all); the count at the end has them all.
struct checker {
  int bits = 0;  // 0: no check
  std::uint64_t cap = 0;
  std::map<long long, long long> sum;
  std::set<std::pair<long long, int>> reported;
  std::uint64_t of[4] = {};
  std::uint64_t all = 0, lines = 0, cases = 0, cases_with = 0, last_case = 0;

  void new_case() {
    sum.clear();
    reported.clear();
    ++cases;
  }

  // What a width holds and how to go wider, for a value needing n bits.
  std::string fits(const char *what, int n) const {
    const long long top = 1LL << (bits - 11);
    return std::to_string(bits) + " bits hold " + what + " " + std::to_string(-top) + ".." +
           std::to_string(top - 1) + "; " +
           (n <= 64 ? "for a wider machine, use --check=" + std::to_string(n)
                    : std::string("no machine of up to 64 bits holds it"));
  }

  std::string pair(const std::string &at, long long a, long long b) {
    std::string out;
    auto say = [&](const std::string &words) {
      ++all;
      if (last_case != cases) {
        last_case = cases;
        ++cases_with;
      }
      if (cap == 0 || lines < cap) {
        ++lines;
        out += "stackgen: " + at + words + "\n";
      }
    };
    if (a < 0 || a > 1023) {
      ++of[0];
      say("input " + std::to_string(a) +
          " is outside 0..1023, so this pair never matches: the program is only started with "
          "0..1023");
      return out;
    }
    auto once = [&](int kind, const std::string &words) {
      if (reported.insert({a, kind}).second) {
        ++of[kind];
        say(words);
      }
    };
    const bool again = sum.count(a) != 0;
    const long long s = sum[a] += b;
    const std::string x = std::to_string(a);
    if (again)
      once(1, "input " + x + " is listed again: started with " + x +
                  ", the program ends with the sum of its outputs, " + std::to_string(s) +
                  " so far; list each input once");
    const wide product = wide{1024} * b;
    const wide value = a + wide{1024} * s;
    const std::string holds = "with start value " + x + " the program holds " + x + " + 1024 * " +
                              std::to_string(s) + " = " + decimal(value);
    if (bits_for(product) > bits)
      once(2, "with start value " + x + " the program computes 1024 * " + std::to_string(b) +
                  " = " + decimal(product) + ", which needs " + std::to_string(bits_for(product)) +
                  " bits: " + fits("outputs", bits_for(product)));
    else if (bits_for(value) > bits)
      once(2, holds + ", which needs " + std::to_string(bits_for(value)) +
                  " bits: " + fits("outputs adding up to", bits_for(value)));
    if (value < 0 && a > 0 && reported.count({a, 2}) == 0)
      once(3, holds +
                  ", below zero: from this pair on its values depend on how DIV and MOD round, "
                  "and where either rounds toward zero it may end with another result; where "
                  "both round down it stays exact. Outputs that are not negative avoid this");
    return out;
  }

  std::string summary() const {
    if (all == 0)
      return "";
    const char *names[4][2] = {{"input outside 0..1023", "inputs outside 0..1023"},
                               {"input listed again", "inputs listed again"},
                               {"value too wide", "values too wide"},
                               {"value below zero", "values below zero"}};
    std::string s = "stackgen: --check=" + std::to_string(bits) + ": " + std::to_string(all) +
                    " finding" + (all == 1 ? "" : "s") +
                    (lines < all ? " (" + std::to_string(lines) + " shown)" : "") + " in " +
                    std::to_string(cases_with) + " of " + std::to_string(cases) + " case" +
                    (cases == 1 ? "" : "s") + ":";
    const char *sep = " ";
    for (int k = 0; k < 4; ++k) {
      if (of[k] != 0) {
        s += sep + std::to_string(of[k]) + " " + names[k][of[k] == 1 ? 0 : 1];
        sep = ", ";
      }
    }
    return s + "\n";
  }
};

// The input rules as the README states them, for the operands' texts read
// as one stream: tokens are separated by white space, and a token, or a
// case, may run on from one operand into the next; a number is an optional
// sign and one or more digits, and ends at white space, a sign or the end
// of the input; anything else, up to the next white space, is one bad
// token, quoted in full up to 24 bytes, and named when it starts with a
// UTF-8 byte-order mark. An end marker ends the operand that holds its last
// byte: reading goes on at the start of the next. Places are named by the
// operand (names[k]; null: standard input, "line N") and the line there.
expected model(const std::vector<std::string_view> &parts, const std::vector<const char *> &names,
               int bits, std::uint64_t cap) {
  expected r;
  checker check;
  check.bits = bits;
  check.cap = cap;
  std::string s;
  std::vector<std::size_t> part_of, line_of, part_end;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::size_t line = 1;
    for (const char c : parts[k]) {
      s += c;
      part_of.push_back(k);
      line_of.push_back(line);
      line += c == '\n';
    }
    part_end.push_back(s.size());
  }
  auto place = [&](std::size_t at) {
    const char *name = names[part_of[at]];
    return (name == nullptr ? std::string("line ") : std::string(name) + ":") +
           std::to_string(line_of[at]);
  };

  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto signed_ = [](char c) { return c == '+' || c == '-'; };
  long long value = 0;
  std::size_t first = 0, last = 0;  // the token's first and last byte
  std::string shown;                // the bad token, or the out-of-range number
  bool bom = false;                 // the bad token starts with a UTF-8 byte-order mark
  enum { ok, end, junk, range };
  auto next = [&] {
    while (i < s.size() && blank(s[i]))
      ++i;
    if (i == s.size())
      return end;
    first = i;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j]))
      ++j;
    const std::string_view word = std::string_view(s).substr(i, j - i);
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
    last = i - 1;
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
    r.err += check.summary();
    r.status = 2;
    std::string msg;
    if (kind == range) {
      msg = place(first) + ": " + word + " " + shown + where + " is out of range";
    } else if (kind == end) {
      msg = place(s.size() - 1) + ": expected the " + word + where + ", found end of input";
    } else {
      msg = place(first) + ": expected the " + word + where + ", found '" + shown + "'" +
            (bom ? ", which starts with a UTF-8 byte-order mark" : "");
    }
    r.err += "stackgen: " + msg + "\n";
    return r;
  };
  auto done = [&] {
    r.err += check.summary();
    r.status = check.all != 0 ? 1 : 0;
    return r;
  };

  for (unsigned long long kase = 1;;) {
    int kind = next();
    if (kind == end)
      return done();
    if (kind != ok)
      return fail(kind, "count", " of case " + std::to_string(kase));
    if (value <= 0) {
      i = part_end[part_of[last]];
      if (i == s.size())
        return done();
      continue;
    }
    const long long n = value;
    if (bits != 0)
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
      if (bits != 0)
        r.err += check.pair(place(last) + ": case " + std::to_string(kase) + ": ", input, value);
      r.out += block(a, value);
    }
    r.out += trailer;
    ++kase;
  }
}

// Everything written to fd.
std::string contents(int fd) {
  std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
    std::abort();
  return s;
}

// Sets fd's contents to text, with the offset after it.
void fill(int fd, std::string_view text) {
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4)
    return 0;
  const std::string_view all(reinterpret_cast<const char *>(data) + 4, size - 4);
  // Standard input, then up to two files, cut where byte 2 says.
  const std::size_t operands = 1 + data[2] % 3;
  const std::size_t cut1 = all.size() * ((data[2] >> 2) & 7) / 7;
  const std::size_t cut2 = cut1 + (all.size() - cut1) * ((data[2] >> 5) & 7) / 7;
  std::vector<std::string_view> parts;
  if (operands == 1)
    parts = {all};
  else if (operands == 2)
    parts = {all.substr(0, cut1), all.substr(cut1)};
  else
    parts = {all.substr(0, cut1), all.substr(cut1, cut2 - cut1), all.substr(cut2)};
  const std::string_view input = parts[0];

  static const int files[2] = {memfd_create("fuzz-a", 0), memfd_create("fuzz-b", 0)};
  static const std::string file_names[2] = {"/proc/self/fd/" + std::to_string(files[0]),
                                            "/proc/self/fd/" + std::to_string(files[1])};
  std::vector<const char *> names{nullptr};
  std::vector<const char *> argv{"-"};
  for (std::size_t k = 1; k < parts.size(); ++k) {
    fill(files[k - 1], parts[k]);
    names.push_back(file_names[k - 1].c_str());
    argv.push_back(file_names[k - 1].c_str());
  }
  argv.push_back(nullptr);

  static const std::size_t biggest_read[] = {1, 2, 3, 7, 16, 64, 1000, in_chunk};
  static const std::size_t pieces[] = {1, 7, gen_max - 1, gen_max, 4096, out_piece_max};
  const std::size_t most = biggest_read[data[0] % 8];
  std::uint32_t seed = data[0] * 2654435761u + 1;

  static const int sink = memfd_create("fuzz-out", 0);
  static const int diag = memfd_create("fuzz-diag", 0);
  for (const int fd : {sink, diag})
    fill(fd, "");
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
  run_settings settings;
  settings.files = argv.data();
  settings.max_findings = data[3] % 4;
  settings.diag = diag;
  if (bits != 0) {
    check_init(*check, bits);
    settings.check = check;
  }
  writer_init(*out, dup(sink));
  out->piece = pieces[data[1] % 6];
  if (dup2(sv[0], STDIN_FILENO) != STDIN_FILENO)
    std::abort();
  close(sv[0]);
  const int status = report(run(settings, *in, *out), diag);
  close(out->fd);
  shutdown(STDIN_FILENO, SHUT_RDWR);
  if (sender.joinable())
    sender.join();

  const std::string got = contents(sink);
  const std::string msg = contents(diag);
  const expected want = model(parts, names, bits, settings.max_findings);
  if (status != want.status || msg != want.err || got != want.out) {
    std::fprintf(stderr, "status %d, want %d\nmsg  '%s'\nwant '%s'\nout %zu bytes, want %zu%s\n",
                 status, want.status, msg.c_str(), want.err.c_str(), got.size(), want.out.size(),
                 got == want.out ? "" : " (text differs)");
    std::abort();
  }
  return 0;
}
