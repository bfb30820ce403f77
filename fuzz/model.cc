#include "model.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"  // the kinds, by name and in order: not their rules
#include "manual_words.h"
#include "program_text.h"
#include "wide_value.h"

namespace {

// The check's findings, as the manual gives them: every input outside
// 0..1023; an input listed again; 1024 x output or x + 1024 x (outputs so
// far) wider than bits; that value below zero for x > 0, unless the
// machine faulted for x before. One of each kind for an input in a case.
// The first two are notes: each kind told once a case, at the case's end,
// at its first with how many more (all_notes: each at its pair); they
// leave the status 0. At most `cap` lines (0: all); the count at the end
// has them all, and says how many were shown where fewer were.
// A kind's place in the program's table, by name; a name it does not have
// stops the run.
int kind(const char *name) {
  const auto table = finding_kinds();
  for (std::size_t k = 0; k < table.size(); ++k)
    if (std::string_view(table[k].name) == name)
      return static_cast<int>(k);
  std::abort();
}

struct checker {
  int bits = 0;            // 0: no check
  bool below_zero = true;  // a value below zero is a finding: the block form, not rounding down
  bool at_end = false;     // the widths are the sums' at the case's end: the table form
  bool all_notes = false;
  std::uint64_t cap = 0;
  std::map<long long, long long> sum;
  std::set<std::pair<long long, int>> reported;
  std::uint64_t of[finding_kinds_most] = {};  // by the program's table of kinds, in its order
  std::uint64_t all = 0, faults = 0, lines = 0, shown = 0, cases = 0, cases_with = 0, last_case = 0;
  // The notes of the case, a kind each: the first's line, and how many more.
  struct held {
    std::string line;  // empty: none
    std::uint64_t more = 0;
  };
  std::map<int, held> notes;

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
                    : std::string("no 64-bit machine holds it"));
  }

  // A line told, standing for `more` others, while the cap lets it.
  std::string tell(const std::string &line, std::uint64_t more) {
    if (cap != 0 && lines >= cap)
      return "";
    ++lines;
    shown += 1 + more;
    return "stackgen: " + line + "\n";
  }

  // The notes held for the case, in the kinds' order, told as it ends.
  std::string end_case() {
    static const int k_outside = kind("outside");
    std::string out;
    for (auto &[k, h] : notes) {
      if (h.line.empty())
        continue;
      const char *what = k == k_outside ? "pair" : "input";
      out += tell(h.line + (h.more == 0 ? ""
                                        : "; and so for " + std::to_string(h.more) + " more " +
                                              what + (h.more == 1 ? "" : "s") + " in this case"),
                  h.more);
    }
    notes.clear();
    return out;
  }

  std::string pair(const std::string &at, long long a, long long b) {
    std::string out;
    // The kinds this model knows the rules of, by their names in the table.
    static const int k_outside = kind("outside"), k_again = kind("listed-again"),
                     k_wide = kind("too-wide"), k_below = kind("below-zero");
    auto say = [&](int which, const std::string &words) {
      ++all;
      ++of[which];
      if (last_case != cases) {
        last_case = cases;
        ++cases_with;
      }
      const bool note = which == k_outside || which == k_again;
      faults += note ? 0 : 1;
      if (!note || all_notes) {
        out += tell(at + words, 0);
        return;
      }
      held &h = notes[which];
      if (h.line.empty())
        h.line = at + words;
      else
        ++h.more;
    };
    if (a < 0 || a > 1023) {
      say(k_outside, "input " + std::to_string(a) + " is outside 0..1023: this pair never matches");
      return out;
    }
    auto once = [&](int which, const std::string &words) {
      if (reported.insert({a, which}).second)
        say(which, words);
    };
    const bool again = sum.count(a) != 0;
    const long long s = sum[a] += b;
    const std::string x = std::to_string(a);
    if (again)
      once(k_again, "input " + x +
                        " is listed again: the program ends with the sum of its outputs, " +
                        std::to_string(s) + " so far");
    if (at_end)
      return out;
    const wide product = wide{1024} * b;
    const wide value = a + wide{1024} * s;
    const std::string holds = "with start value " + x + " the program holds " + x + " + 1024 * " +
                              std::to_string(s) + " = " + decimal(value);
    if (bits_for(product) > bits)
      once(k_wide, "with start value " + x + " the program computes 1024 * " + std::to_string(b) +
                       " = " + decimal(product) + ", which needs " +
                       std::to_string(bits_for(product)) +
                       " bits: " + fits("outputs", bits_for(product)));
    else if (bits_for(value) > bits)
      once(k_wide, holds + ", which needs " + std::to_string(bits_for(value)) +
                       " bits: " + fits("sums of outputs", bits_for(value)));
    if (below_zero && value < 0 && a > 0 && reported.count({a, k_wide}) == 0)
      once(k_below, holds +
                        ", below zero: exact where DIV and MOD both round down, perhaps not "
                        "where either rounds toward zero");
    return out;
  }

  // The table form's case written in blocks: each start value's sum, in
  // their order, whose value 1024 x sum (for a sum that is one 32-bit
  // operand) or x + 1024 x sum is wider than bits, at the case's last pair.
  std::string sums_at_end(const std::string &at) {
    static const int k_wide = kind("too-wide");
    std::string out;
    for (const auto &[a, s] : sum) {
      if (s == 0)
        continue;
      const std::string x = std::to_string(a);
      const wide product = wide{1024} * s;
      const wide value = a + product;
      const bool one = s >= INT32_MIN && s <= INT32_MAX;
      std::string words;
      if (one && bits_for(product) > bits)
        words = "with start value " + x + " the program computes 1024 * " + std::to_string(s) +
                " = " + decimal(product) + ", which needs " + std::to_string(bits_for(product)) +
                " bits: " + fits("outputs", bits_for(product));
      else if (bits_for(value) > bits)
        words = "with start value " + x + " the program holds " + x + " + 1024 * " +
                std::to_string(s) + " = " + decimal(value) + ", which needs " +
                std::to_string(bits_for(value)) +
                " bits: " + fits("sums of outputs", bits_for(value));
      else
        continue;
      ++all;
      ++of[k_wide];
      ++faults;
      if (last_case != cases) {
        last_case = cases;
        ++cases_with;
      }
      out += tell(at + words, 0);
    }
    return out;
  }

  std::string summary() const {
    if (all == 0)
      return "";
    // The kinds in the program's order, each worded as the manual words
    // it; a kind the manual does not word stops the run.
    static const auto manual = kind_words_from_manual(MANUAL_PATH);
    if (manual.size() != finding_kinds().size())
      std::abort();
    std::string s = "stackgen: --check=" + std::to_string(bits) + ": " + std::to_string(all) +
                    " finding" + (all == 1 ? "" : "s") +
                    (shown < all ? " (" + std::to_string(shown) + " shown)" : "") + " in " +
                    std::to_string(cases_with) + " of " + std::to_string(cases) + " case" +
                    (cases == 1 ? "" : "s") + ":";
    const char *sep = " ";
    for (std::size_t k = 0; k < manual.size(); ++k) {
      if (const std::uint64_t n = of[k]; n != 0) {
        s += sep + std::to_string(n) + " " + (n == 1 ? manual[k].first : manual[k].second);
        sep = ", ";
      }
    }
    return s + "\n";
  }
};

// The table form's choice for a table, as the manual gives it: the lines
// of the shortest of a line, windows of runs (closing as few of the widest
// gaps as they need, at most 24, where the range is at most 2^30), windows
// of alternating outputs and blocks, ties to the first, and whether that
// is blocks.
struct table_choice {
  std::size_t lines = 0;  // END among them, the empty line not
  bool blocks = false;
};

table_choice choose(const std::map<long long, long long> &listed) {
  std::vector<long long> f(1024, 0);
  for (const auto &[x, v] : listed)
    f[static_cast<std::size_t>(x)] = v;
  auto is32 = [](long long v) { return v >= INT32_MIN && v <= INT32_MAX; };
  const long long least = *std::min_element(f.begin(), f.end());
  const long long most = *std::max_element(f.begin(), f.end());
  std::vector<std::size_t> options;  // in the manual's order; blocks last
  // A line: every value on the way a 32-bit integer.
  const long long c = f[0], k = f[1] - f[0];
  bool line = is32(c) && is32(k) && is32(k * 1023);
  for (long long x = 0; line && x < 1024; ++x)
    line = f[static_cast<std::size_t>(x)] == c + k * x;
  if (line)
    options.push_back((k != 1 ? 2 : 0) + (c != 0 ? 2 : 0) + 1);
  // Windows: K = s (L + 1) - 1 for the longest window L, K + 1023 s at
  // most 2^31 - 1; the outputs less the least, all 32-bit values.
  auto fits = [](long long s, long long longest) {
    return s >= 1 && s <= INT32_MAX && s * (longest + 1) - 1 + 1023 * s <= INT32_MAX;
  };
  const std::size_t least_lines = least != 0 ? 2 : 0;
  if (is32(least) && is32(most) && most - least <= INT32_MAX) {
    const long long range = most - least + 1;
    std::size_t runs = 0;
    long long longest = 0;
    for (long long a = 0; a < 1024;) {
      long long n = 1;
      while (a + n < 1024 && f[static_cast<std::size_t>(a + n)] == f[static_cast<std::size_t>(a)])
        ++n;
      ++runs;
      longest = std::max(longest, n);
      a += n;
    }
    const std::size_t runs_lines = 4 + 2 * runs + (longest > 1 ? 2 : 0) + least_lines + 1;
    if (fits(range, longest)) {
      options.push_back(runs_lines);
    } else if (range <= (1LL << 30)) {
      // The widest gaps first, as few as bring the codes within the
      // windows, at most 24: 8 lines each.
      std::vector<long long> sorted(f);
      std::sort(sorted.begin(), sorted.end());
      std::vector<long long> gaps;
      for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] - sorted[i - 1] > 1)
          gaps.push_back(sorted[i] - sorted[i - 1] - 1);
      std::sort(gaps.rbegin(), gaps.rend());
      long long codes = range;
      for (std::size_t k = 0; k < gaps.size() && k < 24; ++k) {
        codes -= gaps[k];
        if (fits(codes, longest)) {
          options.push_back(runs_lines + 8 * (k + 1));
          break;
        }
      }
    }
    std::size_t windows = 0;
    longest = 0;
    for (long long a = 0; a < 1024;) {
      long long n = std::min(2LL, 1024 - a);
      while (a + n < 1024 &&
             f[static_cast<std::size_t>(a + n)] == f[static_cast<std::size_t>(a + n - 2)])
        ++n;
      ++windows;
      longest = std::max(longest, n);
      a += n;
    }
    if (range <= 46340 && fits(range * (range + 1), longest))
      options.push_back(4 + 2 * windows + 8 + least_lines + 1);
  }
  // Blocks: a run of one nonzero sum, in parts of 2^31 - 1 or -2^31 where
  // the sum is no 32-bit integer, each 10 lines, 2 more for a run longer
  // than 512, for a part outside -2^21..2^21 - 1, and for a block after
  // one whose sum is not in 0..2,097,150; those whose sums are go first.
  std::size_t blocks = 0, plain = 0, others = 0;
  bool below = false;
  for (long long a = 0; a < 1024;) {
    long long n = 1;
    const long long v = f[static_cast<std::size_t>(a)];
    while (a + n < 1024 && f[static_cast<std::size_t>(a + n)] == v)
      ++n;
    for (long long left = v; left != 0;) {
      const long long part = std::clamp<long long>(left, INT32_MIN, INT32_MAX);
      const std::size_t lines =
          10 + (n > 512 ? 2 : 0) + (part < -2097152 || part > 2097151 ? 2 : 0);
      if (v >= 0 && v <= 2097150) {
        blocks += lines;
        ++plain;
      } else {
        blocks += lines + (others++ == 0 ? 0 : 2);
      }
      below = below || part < 0;
      left -= part;
    }
    a += n;
  }
  blocks += below ? 11 : 3;
  table_choice t{blocks, true};
  for (auto it = options.rbegin(); it != options.rend(); ++it)  // the first of equals wins
    if (*it <= t.lines)
      t = {*it, false};
  return t;
}

std::size_t lines_of(const std::string &text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A token as diagnostics quote it: its first 24 bytes, each outside
// printable ASCII as \xNN, and "..." where it went on.
std::string quoted(std::string_view word) {
  std::string shown;
  for (const char ch : word.substr(0, 24)) {
    const auto c = static_cast<unsigned char>(ch);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    shown += c > ' ' && c < 0x7f ? std::string(1, ch) : std::string(hex);
  }
  return word.size() > 24 ? shown + "..." : shown;
}

// The operands' texts as one stream, each opened only when the reader
// first needs a byte past the end of those before it: where it cannot be
// read, the stream ends there with a failure.
struct stream {
  const model_input &in;
  std::string s;
  std::vector<std::size_t> part_of, line_of;  // of each byte: its operand, its line there
  std::vector<std::size_t> start, end;        // of each operand opened
  std::vector<const char *> names;
  std::size_t opened = 0;
  const model_operand *failed = nullptr;
  model_operand failure;

  explicit stream(const model_input &operands) : in(operands) {}

  // Whether byte i is there, opening operands as needed.
  bool has(std::size_t i) {
    while (i >= s.size() && failed == nullptr && opened < in.operands) {
      model_operand op = in.open(opened);
      if (op.error != nullptr) {
        failure = op;
        failed = &failure;
        return false;
      }
      start.push_back(s.size());
      names.push_back(op.name);
      std::size_t line = 1;
      for (const char c : op.text) {
        s += c;
        part_of.push_back(opened);
        line_of.push_back(line);
        line += c == '\n' ? 1 : 0;
      }
      end.push_back(s.size());
      ++opened;
    }
    return i < s.size();
  }

  std::string place(std::size_t at) const {
    const char *name = names[part_of[at]];
    return (name == nullptr ? std::string("line ") : std::string(name) + ":") +
           std::to_string(line_of[at]);
  }
};

}  // namespace

// The input rules as the manual states them: tokens are separated by white
// space, and a token, or a case, may run on from one operand into the
// next; a number is an optional sign and one or more digits, and ends at
// white space, a sign or the end of the input; anything else, up to the
// next white space, is one bad token, quoted in full up to 24 bytes, and
// named when it starts with a UTF-8 byte-order mark. An end marker ends
// the operand that holds its last byte: reading goes on at the start of
// the next. Places are named by operand (standard input: "line N") and
// the line there. What follows a marker in a named regular FILE is never
// read: when it is more than white space, one line names its first token,
// and the status is 1. What standard input holds past a marker is never
// told (its operands here are regular files, or standard input).
expected model_run(const model_input &in, const model_form &form) {
  expected r;
  checker check;
  check.bits = form.bits;
  check.cap = form.cap;
  const bool tabled = form.form == "table";
  check.below_zero = form.form == "block" && !form.rounds_down;
  check.at_end = tabled;
  check.all_notes = form.all_notes;
  const int bits = form.bits;
  streamed_program text{form.form};  // every form but the table form
  stream st{in};
  const std::string &s = st.s;

  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto signed_ = [](char c) { return c == '+' || c == '-'; };
  long long value = 0;
  std::size_t first = 0, last = 0;  // the token's first and last byte
  std::string shown;                // the bad token, or the out-of-range number
  bool bom = false;                 // the bad token starts with a UTF-8 byte-order mark
  enum { ok, end, junk, range, fail };
  // The next token, read as the reader reads it: a number's end is seen at
  // the byte after it, which may be in the next operand.
  auto next = [&] {
    while (st.has(i) && blank(s[i]))
      ++i;
    if (!st.has(i))
      return st.failed != nullptr ? fail : end;
    first = i;
    std::size_t j = i + (signed_(s[i]) ? 1 : 0);
    const std::size_t from = j;
    while (st.has(j) && digit(s[j]))
      ++j;
    if (st.failed != nullptr)
      return fail;
    if (j > from && (!st.has(j) || blank(s[j]) || signed_(s[j]))) {
      if (st.failed != nullptr)
        return fail;
      i = j;
      last = j - 1;
      const bool neg = s[first] == '-';
      std::string d = s.substr(from, j - from);
      d.erase(0, std::min(d.find_first_not_of('0'), d.size() - 1));
      const std::string limit = neg ? "2147483648" : "2147483647";
      if (d.size() > 10 || (d.size() == 10 && d > limit)) {
        shown = (neg ? "-" : "") + (d.size() > 18 ? d.substr(0, 18) + "..." : d);
        return range;
      }
      value = std::stoll(d) * (neg ? -1 : 1);
      return ok;
    }
    while (st.has(j) && !blank(s[j]))
      ++j;
    if (st.failed != nullptr)
      return fail;
    const std::string_view word = std::string_view(s).substr(first, j - first);
    i = j;
    shown = quoted(word);
    bom = word.substr(0, 3) == "\xEF\xBB\xBF";
    return junk;
  };
  auto stop = [&](int kind, const std::string &word, const std::string &where) {
    r.err += check.end_case();  // a case the input stopped in ends here
    r.err += check.summary();
    r.status = 2;
    std::string msg;
    if (kind == fail) {
      msg = st.failure.name == nullptr ? std::string("read error: ") + st.failure.error
                                       : std::string(st.failure.name) + ": " + st.failure.error;
    } else if (kind == range) {
      msg = st.place(first) + ": " + word + " " + shown + where +
            " is out of range: " + (word == "count" ? "a " : "an ") + word +
            (shown[0] == '-' ? " is at least -2147483648" : " is at most 2147483647");
    } else if (kind == end) {
      msg = st.place(s.size() - 1) + ": expected the " + word + where + ", found end of input";
    } else {
      msg = st.place(first) + ": expected the " + word + where + ", found '" + shown + "'" +
            (bom ? ", which starts with a UTF-8 byte-order mark" : "");
    }
    r.err += "stackgen: " + msg + "\n";
    return r;
  };
  bool left = false;  // an end marker left something unread
  auto done = [&] {
    r.err += check.summary();
    r.status = check.faults != 0 || left ? 1 : 0;
    return r;
  };
  // The bytes [from, to) of the stream, past a marker `marker`: their first
  // token, if any, told.
  auto tell_unread = [&](std::size_t from, std::size_t to, long long marker) {
    std::size_t j = from;
    while (j < to && blank(s[j]))
      ++j;
    if (j == to)
      return;
    std::size_t e = j;
    while (e < to && !blank(s[e]))
      ++e;
    left = true;
    r.err += "stackgen: " + st.place(j) + ": the end marker " + std::to_string(marker) +
             " leaves '" + quoted(std::string_view(s).substr(j, e - j)) +
             "' and what follows unread: a count of zero or less ends a FILE\n";
  };

  for (unsigned long long case_number = 1;;) {
    int kind = next();
    if (kind == end)
      return done();
    if (kind != ok)
      return stop(kind, "count", " of case " + std::to_string(case_number));
    if (value <= 0) {
      const std::size_t k = st.part_of[last];
      const std::size_t used = last + 1 - st.start[k];
      if (in.marker)
        in.marker(k, used);
      if (st.names[k] != nullptr)
        tell_unread(last + 1, st.end[k], value);
      i = st.end[k];
      continue;
    }
    const long long n = value;
    if (bits != 0)
      check.new_case();
    table_case table;
    short_program shorter;  // the short form's text, for its lines
    for (long long pair = 1; pair <= n; ++pair) {
      const std::string where = " of pair " + std::to_string(pair) + " of " + std::to_string(n) +
                                " in case " + std::to_string(case_number);
      if ((kind = next()) != ok)
        return r.out += tabled ? "" : text.cut(), stop(kind, "input", where);
      const long long input = value;
      if ((kind = next()) != ok)
        return r.out += tabled ? "" : text.cut(), stop(kind, "output", where);
      if (bits != 0)
        r.err += check.pair(st.place(last) + ": case " + std::to_string(case_number) + ": ", input,
                            value);
      if (tabled) {
        if (input >= 0 && input <= 1023) {
          table.again = table.again || table.f.count(input) != 0;
          table.f[input] += value;
        }
        table.short_lines += lines_of(shorter.take(input, value));
        continue;
      }
      r.out += text.take(input, value);
    }
    if (bits != 0)
      r.err += check.end_case();
    if (tabled) {
      table.short_lines += lines_of(shorter.close());
      const table_choice chosen = choose(table.f);
      table.lines = chosen.lines;
      if (bits != 0 && chosen.blocks)
        r.err += check.sums_at_end(st.place(last) + ": case " + std::to_string(case_number) + ": ");
      r.tables.push_back(table);
      ++case_number;
      continue;
    }
    r.out += text.close();
    ++case_number;
  }
}

namespace {

// The target machine as the manual describes it, for the table form's text:
// signed integers of `bits` that must not overflow, a stack of at most
// three, DIV and MOD each rounding down or toward zero.
struct op {
  char code;  // N(UM), D(UP), S(WP), A(DD), s(UB), M(UL), d(IV), m(OD), E(ND)
  long long k;
};

std::vector<op> parse(std::string_view text) {
  std::vector<op> code;
  static const std::pair<std::string_view, char> names[] = {
      {"DUP", 'D'}, {"SWP", 'S'}, {"ADD", 'A'}, {"SUB", 's'},
      {"MUL", 'M'}, {"DIV", 'd'}, {"MOD", 'm'}, {"END", 'E'}};
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
      std::abort();  // every line ends with a line feed
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with("NUM ")) {
      const std::string k(line.substr(4));
      if (std::to_string(std::stoll(k)) != k)
        std::abort();  // written as "%d" writes it
      code.push_back({'N', std::stoll(k)});
      continue;
    }
    char c = 0;
    for (const auto &[name, letter] : names)
      c = line == name ? letter : c;
    if (c == 0)
      std::abort();
    code.push_back({c, 0});
  }
  return code;
}

// The result for start value x, or false where the machine faults.
bool execute(const std::vector<op> &code, long long x, int bits, bool div_zero, bool mod_zero,
             long long &result) {
  __extension__ typedef __int128 wide;
  const wide most = (wide{1} << (bits - 1)) - 1;
  wide st[3];
  int n = 0;
  auto push = [&](wide v) {
    if (n == 3 || v > most || v < -most - 1)
      return false;
    st[n++] = v;
    return true;
  };
  if (!push(x))
    return false;
  for (const op &o : code) {
    if (o.code == 'E') {
      if (n != 1)
        return false;
      result = static_cast<long long>(st[0]);
      return true;
    }
    if (o.code == 'N' && !push(o.k))
      return false;
    if (o.code == 'N')
      continue;
    if (o.code == 'D') {
      if (n == 0 || !push(st[n - 1]))
        return false;
      continue;
    }
    if (n < 2)
      return false;
    const wide t = st[--n];
    const wide u = st[--n];
    wide v = 0;
    switch (o.code) {
      case 'S':
        if (!push(t) || !push(u))
          return false;
        continue;
      case 'A':
        v = u + t;
        break;
      case 's':
        v = u - t;
        break;
      case 'M':
        v = u * t;
        break;
      case 'd':
      case 'm': {
        if (t == 0)
          return false;
        wide q = u / t;  // toward zero
        const bool down = o.code == 'd' ? !div_zero : !mod_zero;
        if (down && (u % t != 0) && ((u < 0) != (t < 0)))
          --q;
        v = o.code == 'd' ? q : u - q * t;
        break;
      }
      default:
        return false;
    }
    if (!push(v))
      return false;
  }
  return false;  // no END
}

}  // namespace

void model_prove_tables(const std::string &got, const std::vector<table_case> &tables) {
  std::size_t at = 0;
  for (const table_case &t : tables) {
    const std::size_t end = got.find("\n\n", at);
    if (end == std::string::npos)
      std::abort();
    const std::string_view text = std::string_view(got).substr(at, end + 1 - at);
    at = end + 2;
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines != t.lines || (!t.again && lines + 1 > t.short_lines))
      std::abort();
    const std::vector<op> code = parse(text);
    const bool blocks = text.ends_with("DIV\nEND\n");
    long long widest = 0;
    for (const auto &[x, f] : t.f)
      widest = std::max(widest, f < 0 ? -f : f);
    for (const int bits : {32, 64}) {
      if (bits == 32 && blocks && widest >= (1 << 21))
        continue;
      for (int m = 0; m < 4; ++m)
        for (long long x = 0; x < 1024; ++x) {
          long long r = 0;
          const auto it = t.f.find(x);
          if (!execute(code, x, bits, m & 1, m & 2, r) || r != (it == t.f.end() ? 0 : it->second))
            std::abort();
        }
    }
  }
  if (at != got.size())
    std::abort();
}
