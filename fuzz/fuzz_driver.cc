// Arbitrary bytes, split between standard input (delivered in arbitrary
// read sizes) and up to two FILE operands, through the real reader and
// driver. The text, status and diagnostics must equal those of the model
// (model.h), which shares no code with the program; with --check, the
// findings and their count too.
//
// Layout of a fuzz input: byte 0 picks the read sizes (and its top bit
// --all-notes), byte 1 the write piece size and the check's width (or
// none), byte 2 how the rest is split into operands, byte 3 the cap on
// findings reported (its low two bits) and, of its other bits r, the form
// (r modulo the number of forms, in the registry's order) and the
// machines' rounding ((r / forms) % 3); the rest is the input, where 0xFE
// and 0xFD each stand with the three bytes after them for long regular
// text (expand, below).
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "diag.h"
#include "driver.h"
#include "forms.h"
#include "memfile.h"
#include "model.h"
#include "reader.h"
#include "writer.h"

namespace {

// Runs of pairs, kilobytes of regular text that byte mutation seldom builds,
// from four bytes: 0xFE n0 n1 y is L = 1 + n0 + 256 * (n1 % 4) pairs (1 to
// 1024) with inputs from 16 * (n1 / 4) on, one after another, each with the
// output (signed char) y * 16513 (-2^21 - 16511 to 2^21 - 1, the edges of
// the short form's one operand); 0xFD the same with the count L before
// them, a case of its own. Past 16 KiB of text the bytes stand
// for themselves, so that a run stays quick.
std::string expand(std::string_view in) {
  constexpr std::size_t most = std::size_t{16} * 1024;
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if ((c != 0xFE && c != 0xFD) || i + 3 >= in.size() || out.size() > most) {
      out += in[i];
      continue;
    }
    const auto n0 = static_cast<unsigned char>(in[i + 1]);
    const auto n1 = static_cast<unsigned char>(in[i + 2]);
    const int length = 1 + n0 + 256 * (n1 % 4);
    const int first = 16 * (n1 / 4);
    const int output = static_cast<signed char>(in[i + 3]) * 16513;
    if (c == 0xFD)
      out += std::to_string(length) + '\n';
    for (int k = 0; k < length; ++k)
      out += std::to_string(first + k) + ' ' + std::to_string(output) + '\n';
    i += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4)
    return 0;
  const std::string text =
      expand(std::string_view(reinterpret_cast<const char *>(data) + 4, size - 4));
  const std::string_view all(text);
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
  static const std::size_t pieces[] = {1, 7, block_most - 1, block_most, 4096, out_piece_max};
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
  settings.every_note = (data[0] & 0x80) != 0;
  settings.sink = {diag, report_finding, report_summary, report_unread, report_held};
  settings.form = (data[3] >> 2) % form_count;
  const rounding way = static_cast<rounding>((data[3] >> 2) / form_count % 3);
  const bool table_form = settings.form == form_named("table");
  if (bits != 0) {
    check_init(*check, bits, *form_rules_of[settings.form], way);
    settings.check = check;
  }
  outcome o;
  writer_init(*out, dup(sink), o);
  out->piece = pieces[data[1] % 6];
  if (dup2(sv[0], STDIN_FILENO) != STDIN_FILENO)
    std::abort();
  close(sv[0]);
  run(settings, *in, *out, o);
  report(diag, o);
  const int status = exit_status(o, settings.check);
  close(out->fd);
  shutdown(STDIN_FILENO, SHUT_RDWR);
  if (sender.joinable())
    sender.join();

  const std::string got = contents(sink);
  const std::string msg = contents(diag);
  model_input given;
  given.operands = parts.size();
  given.open = [&](std::size_t k) {
    model_operand op;
    op.name = names[k];
    op.text = parts[k];
    return op;
  };
  const expected want = model_run(given, {.bits = bits,
                                          .cap = settings.max_findings,
                                          .rounds_down = way == rounding::down,
                                          .all_notes = settings.every_note,
                                          .form = form_names[settings.form]});
  if (table_form)
    model_prove_tables(got, want.tables);
  if (status != want.status || msg != want.err || (!table_form && got != want.out)) {
    std::fprintf(stderr, "status %d, want %d\nmsg  '%s'\nwant '%s'\nout %zu bytes, want %zu%s\n",
                 status, want.status, msg.c_str(), want.err.c_str(), got.size(), want.out.size(),
                 got == want.out ? "" : " (text differs)");
    std::abort();
  }
  return 0;
}
