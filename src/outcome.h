#pragma once

// How a run ended: one record, written where a failure happens (the
// reader, the writer, the output file, the case loop) and read in one
// place, diag's report and exit_status. Its owner is the run's caller.
//
// Each way a run can end badly is an ending: a type declared beside the
// code that raises it, with its own fields and its words, a member
// `void say_to(int fd) const` that writes its line. The outcome holds the one
// recorded, by value, and says it without knowing its kind.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

// The most an ending's fields may take.
inline constexpr std::size_t ending_room = 128;

struct outcome {
  // The ending's words, said from its fields; null: the run ended well.
  void (*words)(int fd, const void *fields) = nullptr;
  alignas(std::max_align_t) unsigned char fields[ending_room];

  // Said after the ending, whatever it was: what -o left behind. Null: nothing.
  void (*after)(int fd, const void *of) = nullptr;
  const void *after_of = nullptr;

  // The output's name, for the words of a failed write; null: standard output.
  const char *output_name = nullptr;

  std::uint64_t unread = 0;  // end markers that left something unread
};

namespace outcome_detail {
template <typename Ending>
void words_of(int fd, const void *fields) {
  static_cast<const Ending *>(fields)->say_to(fd);
}
}  // namespace outcome_detail

inline bool ended_well(const outcome &o) { return o.words == nullptr; }

// Whether o records an ending of type Ending.
template <typename Ending>
bool ended_as(const outcome &o) {
  return o.words == &outcome_detail::words_of<Ending>;
}

// Records e as how the run ended, in place of anything recorded before.
template <typename Ending>
void record_ending(outcome &o, const Ending &e) {
  static_assert(sizeof(Ending) <= ending_room, "an ending fits its room");
  static_assert(alignof(Ending) <= alignof(std::max_align_t), "and its alignment");
  static_assert(std::is_trivially_copyable_v<Ending> && std::is_trivially_destructible_v<Ending>,
                "an ending is plain data");
  o.words = &outcome_detail::words_of<Ending>;
  ::new (static_cast<void *>(o.fields)) Ending(e);
}

// The ending of type Ending o records; null where it records another or none.
template <typename Ending>
Ending *ending_of(outcome &o) {
  return ended_as<Ending>(o) ? std::launder(reinterpret_cast<Ending *>(o.fields)) : nullptr;
}
