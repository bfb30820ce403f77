#include "driver.h"

#include "diag.h"
#include "gen.h"

namespace {

static_assert(gen_most <= out_room, "a block or a trailer is made in place past a full piece");

bool flush_out(void *out) { return flush(*static_cast<out_buf *>(out)); }

// The cases, until the input ends or fails. The cursor lives here, in
// registers, for the whole loop. Checking is a template argument so that
// the plain loop carries none of it.
template <bool Checking>
outcome cases(const run_settings &s, in_buf &in, out_buf &out, std::uint64_t &shown) {
  outcome o;
  token &t = o.t;
  cursor at = reader_init(in, s.files, out.fd, flush_out, &out);
  // Where the loop stops early: what was due, and what stood there.
  auto stop = [&](due what, std::uint64_t kase, std::int64_t pair, std::int64_t pairs) {
    if (t.kind == tok::fail) {  // or the flush before the read: then run reports
      o.how = ending::read_error;
      o.err = in.err;
      o.file = t.file;
    } else if (t.kind != tok::end || what != due::count) {
      o.how = ending::bad_input;
    }
    o.what = what;
    o.kase = kase;
    o.pair = pair;
    o.pairs = pairs;
    return o;
  };

  for (std::uint64_t kase = 1;;) {
    at = read_int(in, at, t);
    if (t.kind != tok::num)
      return stop(due::count, kase, 0, 0);
    const std::int64_t pairs = t.value;
    if (pairs <= 0) {  // the end marker: nothing after it in its file is read
      unread u;
      const bool more = end_file(in, at, u);
      if (u.any) {
        ++o.unread;
        report_unread(s.diag, u, t.value);
      }
      if (!more)
        return o;
      continue;
    }
    if constexpr (Checking)
      check_case(*s.check);
    for (std::int64_t pair = 1; pair <= pairs; ++pair) {
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop(due::input, kase, pair, pairs);
      const std::int32_t a = t.value;
      at = read_int(in, at, t);
      if (t.kind != tok::num)
        return stop(due::output, kase, pair, pairs);
      if constexpr (Checking) {
        finding found[check_most_per_pair];
        const int n = check_pair(*s.check, a, t.value, found);
        for (int i = 0; i < n && (s.max_findings == 0 || shown < s.max_findings); ++i, ++shown)
          report_finding(s.diag, *s.check, found[i], token_end(in, at), kase);
      }
      if (!commit(out, gen(tail(out), a, t.value)))
        return o;  // the write error is run's to report
    }
    if (!commit(out, gen_trailer(tail(out))))
      return o;
    ++kase;
  }
}

}  // namespace

outcome run(const run_settings &s, in_buf &in, out_buf &out) {
  std::uint64_t shown = 0;  // findings written out
  outcome o = s.check != nullptr ? cases<true>(s, in, out, shown) : cases<false>(s, in, out, shown);
  reader_done(in);
  // A failed write is reported before anything the input did.
  if (!flush(out))
    o = write_failed(out.err);
  if (s.check != nullptr) {
    o.findings = s.check->found;
    report_summary(s.diag, *s.check, shown);
  }
  return o;
}

outcome write_failed(int err) {
  outcome o;
  o.how = ending::write_error;
  o.err = err;
  return o;
}
