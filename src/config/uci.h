// UCI text: the in-memory form of a package, the lenient reader and the writer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::config {

struct Section {
  std::string Name;  // for an anonymous section "@type[n]"
  std::string Type;
  bool Anon = false;
  std::map<std::string, std::string, std::less<>> Options;
  std::map<std::string, std::vector<std::string>, std::less<>> Lists;
  // Option and list names in the order they first appeared.
  std::vector<std::string> order;

  // The option's value, or "" when there is none.
  const std::string& Get(std::string_view name) const;
  // Stores an option; a new name goes to the end of `order`, a known one keeps its place.
  void Set(const std::string& name, std::string value);
  // Appends a value to a list; a new list name goes to the end of `order`.
  void AddList(const std::string& name, std::string value);
};

struct Package {
  std::string Name;
  std::vector<Section> Sections;

  // The package as UCI text.
  std::string String() const;
  // The first section with this name, or nullptr.
  const Section* Find(std::string_view name) const;
};

// Lines of this many bytes or more end the reading.
inline constexpr std::size_t kMaxUCILine = 4u << 20;

// Reads UCI text. Never fails: what it does not understand it skips. A "package"
// line in the text renames the package.
Package Parse(std::string name, std::string_view text);

// The tokenizer, exposed for tests: the first token of s and what follows it.
struct Token {
  std::string text;
  std::string_view rest;
};
Token nextToken(std::string_view s);

}  // namespace dorv::config
