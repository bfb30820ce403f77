#pragma once

// A model of what stackgen writes, written from its manual and sharing no
// code with it: the input rules, the program text, the check's findings
// and their count, and the diagnostics. The fuzz targets compare the real
// program with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A case the table form writes, whose text is proven by running it: its
// table, and the lines the short form takes for it.
struct table_case {
  std::map<long long, long long> f;  // start value: the sum of its outputs (the rest 0)
  bool again = false;                // an input is listed again
  std::size_t short_lines = 0;       // the short form's text for the case, its empty line too
  std::size_t lines = 0;             // the table form's, as the manual chooses: its empty line not
};

struct expected {
  std::string out;  // the table form: empty, its cases in `tables`
  int status = 0;
  std::string err;  // every line, "stackgen: " and all
  std::vector<table_case> tables;
};

// An operand as the model reads it: its name in diagnostics (null:
// standard input), and its text, or why it cannot be read (an errno text).
struct model_operand {
  const char *name = nullptr;
  std::string text;
  const char *error = nullptr;
};

// How the model gets its operands: how many there are, the kth when the
// reader first needs its bytes, and, when an end marker ends in the kth,
// how many of its bytes were used (up to just past the marker).
struct model_input {
  std::size_t operands = 0;
  std::function<model_operand(std::size_t k)> open;
  std::function<void(std::size_t k, std::size_t used)> marker;
};

// What the run is asked for: the check at `bits` (0: none) showing at most
// `cap` lines of findings and notes (0: all), for machines that round down
// only or either way, every note at its pair or one a kind and case; the
// short form, the block form or the table form.
struct model_form {
  int bits = 0;
  std::uint64_t cap = 0;
  bool rounds_down = false;
  bool all_notes = false;
  std::string form = "block";  // the programs' form, as --form names it
};

// The run of the cases in `in`.
expected model_run(const model_input &in, const model_form &form);

// The table form's text, got, checked against the cases: one program a
// case written, each ending with the case's sum for every start value on
// the four machines of 64 bits, and of 32 where the manual says they hold
// it; as many lines as the manual's choice takes, and never more than the
// short form where no input is listed again.
// Ends the process where it is not so.
void model_prove_tables(const std::string &got, const std::vector<table_case> &tables);
