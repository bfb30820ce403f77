#pragma once

// What stackgen says on standard error: one line a diagnostic, "stackgen: "
// first, every byte from outside (names, arguments, tokens) shown as text,
// so that a line stays one line and sends the terminal nothing else.

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "outcome.h"
#include "token.h"

// Composes the words of one diagnostic from format, and writes them as one
// line to fd: "stackgen: " before them and a line feed after, in one write.
// A failure to write it is not reported: the status still says. Text from
// outside goes through printable first.
void say(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Where printable puts its text: one line can show two names, each in a
// buffer of its own, named at the call.
enum class name_buffer : unsigned char { first, second };

// s with every byte outside printable ASCII written as \xNN, in buffer
// `in`, which the next call with the same buffer overwrites.
const char *printable(const char *s, name_buffer in = name_buffer::first);

// Where a diagnostic points, in three pieces for "%s%s%s": FILE:LINE, or
// line LINE for standard input (file null).
struct place {
  const char *file;
  const char *colon;
  char line[32];
};
place place_of(const char *file, std::uint64_t line);

// Room for a quoted token as put_token writes it.
inline constexpr std::size_t quoted_room = sizeof quoted::text * 4 + 4;

// A token as a diagnostic quotes it: its first bytes, as printable shows
// them, and "..." where it went on; NUL-terminated.
void put_token(char (&to)[quoted_room], const quoted &q);

// One finding of the check, for the pair that ends `at`, in case
// `case_number`; a note that stands for `more` of its kind in the case
// says so.
void report_finding(int fd, const check_state &c, const finding &f, std::uint64_t more,
                    place_in_input at, std::uint64_t case_number);

// Writes the findings' lines held back to be written together. Every other
// line writes them first, so that the lines keep their order.
void report_held();

// An end marker, `marker`, that left u unread.
void report_unread(int fd, const unread &u, std::int32_t marker);

// The count of the check's findings, after the text; nothing when there
// are none. `shown` of them were written out.
void report_summary(int fd, const check_state &c, std::uint64_t shown);

// The diagnostic of o, its ending's line, to fd (nothing when it ended
// well), then what it says after (-o's: a new file that could not be
// removed, a folder that could not be synced).
void report(int fd, const outcome &o);

// The exit status of a run that ended as o says, with `check` the program
// check's state (null: none ran): 0 when it ended well with nothing found
// but notes, 1 when it ended well with findings of the check that are no
// notes, or input left unread, 2 for trouble.
int exit_status(const outcome &o, const check_state *check);
