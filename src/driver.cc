#include "driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "diag.h"
#include "forms.h"

namespace {

// What is written out before every read that may wait.
struct before_read {
  out_buf &out;
  const run_sink &sink;
};

bool flush_out(void *ctx) {
  const auto &b = *static_cast<const before_read *>(ctx);
  if (b.sink.release != nullptr)
    b.sink.release();
  return flush(b.out);
}

// Where the loop stops early, before anything but a count: what was due,
// and what stood there. A failed read, or the flush before it, has
// recorded itself; the end of the input where a count is due is the end.
void stopped(outcome &o, const token &t, wanted what, std::uint64_t case_number, std::int64_t pair,
             std::int64_t pairs) {
  if (t.kind == tok::fail || (t.kind == tok::end && what == wanted::count))
    return;
  record_ending(o, bad_input{what, case_number, pair, pairs, t});
}

// At an end marker, `marker`, just read: ends its file, and tells what it
// left unread. false when the input has ended.
bool end_at_marker(const run_settings &s, in_buf &in, cursor &at, outcome &o, std::int32_t marker) {
  unread u;
  const bool more = end_file(in, at, u);
  if (u.any) {
    ++o.unread;
    if (s.sink.unread != nullptr)
      s.sink.unread(s.sink.fd, u, marker);
  }
  return more;
}

// What the check has told, and the notes it holds back until a case ends.
struct telling {
  bool held_back[finding_kinds_most] = {};  // the kinds held for a case's end: its notes
  std::uint64_t shown = 0;                  // findings and notes told, a note's `more` among them
  std::uint64_t lines = 0;                  // lines told, which max_findings limits
  // The first note of each kind in the case, where it was, and how many
  // more of that kind followed; told when the case ends. `holding`: any is.
  bool holding = false;
  struct held {
    bool any = false;
    finding first{};
    place_in_input at{};
    std::uint64_t more = 0;
  } notes[finding_kinds_most];
};

// Tells f, standing for `more` others, while fewer lines than the most to
// tell have been.
void tell(const run_settings &s, telling &t, const finding &f, std::uint64_t more,
          place_in_input at, std::uint64_t case_number) {
  if (s.max_findings != 0 && t.lines >= s.max_findings)
    return;
  ++t.lines;
  t.shown += 1 + more;
  if (s.sink.finding != nullptr)
    s.sink.finding(s.sink.fd, *s.check, f, more, at, case_number);
}

// Checks pair (a, b), which ends at `at`: tells its findings, and its notes
// too where each is to be told, or holds them for the case's end.
inline void check_and_tell(const run_settings &s, const in_buf &in, cursor at, std::int32_t a,
                           std::int32_t b, std::uint64_t case_number, telling &t) {
  finding found[check_most_per_pair];
  const int n = check_pair(*s.check, a, b, found);
  for (int i = 0; i < n; ++i) {
    const finding &f = found[i];
    if (!t.held_back[f.kind]) {
      tell(s, t, f, 0, token_end(in, at), case_number);
      continue;
    }
    telling::held &h = t.notes[f.kind];
    if (h.any)
      ++h.more;
    else
      h = {true, f, token_end(in, at), 0};
    t.holding = true;
  }
}

// The case has ended, or the input within it: its notes held back are told,
// in the order of their kinds.
void tell_notes(const run_settings &s, telling &t, std::uint64_t case_number) {
  if (!t.holding)
    return;  // the common case, a case with no note: one test
  for (telling::held &h : t.notes) {
    if (h.any)
      tell(s, t, h.first, h.more, h.at, case_number);
    h.any = false;
  }
  t.holding = false;
}

// A form made from the whole table plans its program at the case's end,
// and the check, where there is one, looks at each start value's sum then;
// the others have nothing to do there.
template <typename Form, bool Checking>
void plan_case(const run_settings &s, Form &form, const in_buf &in, cursor at,
               std::uint64_t case_number, telling &t) {
  if constexpr (requires { form_plan(form, Checking); }) {
    form_plan(form, Checking);
    if constexpr (Checking) {
      if (form.plan.scheme != table_scheme::blocks)
        return;  // proven: every value a 32-bit integer, nothing below zero divided
      finding found[1];
      const place_in_input where = token_end(in, at);
      for (std::int32_t x = 0; x != start_values; ++x)
        if (form.f[x] != 0 && check_sum(*s.check, x, form.f[x], found) != 0)
          tell(s, t, found[0], 0, where, case_number);
    }
  }
}

// Writes what a form writes at a case's end.
template <typename Form>
bool end_case(Form &form, out_buf &out) {
  if constexpr (requires { form_end(form, out); })
    return form_end(form, out);
  else
    return commit(out, form_end(form, next_free(out)));
}

// The cases, until the input ends or fails. The cursor lives here, in
// registers, for the whole loop: it stays one function, its rare paths
// called out. The form and checking are template arguments so that each
// loop carries only its own.
template <typename Form, bool Checking>
// NOLINTNEXTLINE(readability-function-cognitive-complexity): the hot loop, kept whole
void cases(const run_settings &s, Form &form, in_buf &in, out_buf &out, outcome &o, telling &told) {
  token t{};
  before_read waits{out, s.sink};  // the reader's for the loop's length
  cursor at = reader_init(in, s.files, out.fd, flush_out, &waits, o);
  auto stop = [&](wanted what, std::uint64_t case_number, std::int64_t pair, std::int64_t pairs) {
    stopped(o, t, what, case_number, pair, pairs);
  };
  // Within a case, what the form holds is written, and the notes held are
  // told, before the loop stops.
  auto end_of_case = [&](std::uint64_t case_number) {
    if constexpr (Checking)
      tell_notes(s, told, case_number);
  };
  auto stop_in_case = [&](wanted what, std::uint64_t case_number, std::int64_t pair,
                          std::int64_t pairs) {
    end_of_case(case_number);
    if (commit(out, form_stop(form, next_free(out))))
      stopped(o, t, what, case_number, pair, pairs);
  };

  for (std::uint64_t case_number = 1;;) {
    at = read_int(in, at, t);
    if (t.kind != tok::num)
      return stop(wanted::count, case_number, 0, 0);
    const std::int64_t pairs = t.value;
    if (pairs <= 0) {  // the end marker: nothing after it in its file is read
      if (!end_at_marker(s, in, at, o, t.value))
        return;
      continue;
    }
    if constexpr (Checking)
      check_case(*s.check, case_number);
    form_case(form);
    for (std::int64_t pair = 1; pair <= pairs; ++pair) {
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop_in_case(wanted::input, case_number, pair, pairs);
      const std::int32_t a = t.value;
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop_in_case(wanted::output, case_number, pair, pairs);
      if constexpr (Checking)
        check_and_tell(s, in, at, a, t.value, case_number, told);
      if constexpr (requires { form_pair(form, a, a); })
        form_pair(form, a, t.value);
      else if (!commit(out, form_pair(form, next_free(out), a, t.value)))
        return end_of_case(case_number);  // the writer has recorded it
    }
    end_of_case(case_number);
    plan_case<Form, Checking>(s, form, in, at, case_number, told);
    if (!end_case(form, out))
      return;
    ++case_number;
  }
}

}  // namespace

void bad_input::say_to(int fd) const {
  const place p = place_of(t.file, t.line);

  const char *word = what == wanted::count ? "count" : what == wanted::input ? "input" : "output";
  char where[96];
  if (what == wanted::count)
    std::snprintf(where, sizeof where, " of case %" PRIu64, case_number);
  else
    std::snprintf(where, sizeof where, " of pair %" PRId64 " of %" PRId64 " in case %" PRIu64, pair,
                  pairs, case_number);

  if (t.kind == tok::range) {
    // By value: sign and significant digits, "..." where more were dropped,
    // and how far a number may go on that side: 32 bits, signed.
    const char *const bound = t.sign == '-' ? "at least -2147483648" : "at most 2147483647";
    say(fd, "%s%s%s: %s %s%" PRIu64 "%s%s is out of range: %s %s is %s", p.file, p.colon, p.line,
        word, t.sign == '-' ? "-" : "", t.lead, t.cut ? "..." : "", where,
        what == wanted::count ? "a" : "an", word, bound);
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

void run(const run_settings &s, in_buf &in, out_buf &out, outcome &o) {
  telling told;
  for (std::size_t k = 0; k != finding_kinds().size(); ++k)
    told.held_back[k] = finding_kinds()[k].note && !s.every_note;
  with_form(s.form, [&](const auto &entry) {
    using state = typename std::remove_cvref_t<decltype(entry)>::state;
    // The run's own, in .bss: a run of another form leaves its pages alone.
    static constinit state form{};
    form_init(form);
    if (s.check != nullptr)
      cases<state, true>(s, form, in, out, o, told);
    else
      cases<state, false>(s, form, in, out, o, told);
  });
  reader_done(in);
  flush(out);  // a failure records itself, before anything the input did
  if (s.sink.release != nullptr)
    s.sink.release();  // none of its lines outlive the run
  if (s.check != nullptr && s.sink.summary != nullptr)
    s.sink.summary(s.sink.fd, *s.check, told.shown);
}
