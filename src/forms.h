#pragma once

// The program forms, one entry each. Whatever offers, proves or runs a
// form reads it from here: --form's words and help, the check's rules, the
// case loop's state, the room a form's text is made in. A new form is its
// module (program.h's functions of its state) and its entry.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "gen.h"
#include "program.h"
#include "short_form.h"
#include "table_form.h"
#include "writer.h"

template <typename State>
struct form_entry {
  using state = State;
  const char *name;         // its word in --form=FORM
  const char *help;         // what it writes, for --help: lines of at most 48 columns
  const form_rules *rules;  // what the check must know of its programs
  std::size_t most;         // the most one of its functions writes in place
};

// In --help's order; the first is the default.
inline constexpr std::tuple forms{
    form_entry<block_state>{"block", "a block of 99 lines a pair (the default)", &block_rules,
                            block_form_most},
    form_entry<short_state>{"short",
                            "10 to 16 lines a pair or a run of pairs, exact\n"
                            "for outputs of any sign (as --short)",
                            &short_rules, short_form_most},
    form_entry<table_state>{"table",
                            "each case's program made from its whole table,\n"
                            "about 1 to 2 lines a pair where most inputs are\n"
                            "listed",
                            &table_rules, table_form_most},
};

inline constexpr std::size_t form_count = std::tuple_size_v<decltype(forms)>;

// What pick takes from each entry, in the registry's order.
template <typename Pick>
constexpr auto of_forms(Pick pick) {
  return std::apply([&](const auto &...e) { return std::array{pick(e)...}; }, forms);
}

inline constexpr auto form_names = of_forms([](const auto &e) { return e.name; });
inline constexpr auto form_rules_of = of_forms([](const auto &e) { return e.rules; });

static_assert(std::apply([](const auto &...e) { return ((e.most <= out_room) && ...); }, forms),
              "what a form writes at once is made in place past a full piece");

// The form named name; form_count where none is.
constexpr std::size_t form_named(std::string_view name) {
  std::size_t k = 0;
  while (k != form_count && name != form_names[k])
    ++k;
  return k;
}

// Calls f with the entry of form k, below form_count.
template <typename F>
void with_form(std::size_t k, F &&f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((k == I ? f(std::get<I>(forms)) : void()), ...);
  }
  (std::make_index_sequence<form_count>{});
}
