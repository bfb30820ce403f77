#pragma once

// What the manual says of the check's findings, read from the manual
// itself, for the tests and the fuzz model: written once, there.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The words of each finding kind in the closing count, one and many, in the
// order the manual lists them ("The kinds, in this order and with a count
// of one or more: ONE or MANY, ..."), from the manual at path. Empty where
// the manual or the sentence is missing.
inline std::vector<std::pair<std::string, std::string>> kind_words_from_manual(
    const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string flat = text.str();  // the lines joined
  for (char &c : flat)
    c = c == '\n' ? ' ' : c;
  const std::string lead = "The kinds, in this order and with a count of one or more: ";
  const std::size_t from = flat.find(lead);
  std::vector<std::pair<std::string, std::string>> kinds;
  if (from == std::string::npos)
    return kinds;
  const std::size_t begin = from + lead.size();
  const std::string list = flat.substr(begin, flat.find(". ", begin) - begin);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = list.find(", ", at);
    const std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
    const std::size_t orr = item.find(" or ");
    if (orr == std::string::npos)
      return {};
    kinds.emplace_back(item.substr(0, orr), item.substr(orr + 4));
    at = comma == std::string::npos ? list.size() : comma + 2;
  }
  return kinds;
}
