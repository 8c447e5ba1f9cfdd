// UCI text: the in-memory form of a package, the reader and the writer.
//
// The reader accepts what OpenWrt's uci program accepts and refuses what it
// refuses, so that a file this system reads is one the router's own tools read
// the same way, and a file they refuse is never half-read here.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

  // The program's own semantics, shared by the reader and the tests' stand-in:
  // Assign is an "option" line or "uci set": an empty value removes the name, and
  // a list of that name becomes the single option (in its place). Append is a
  // "list" line or "uci add_list": an option of that name becomes the list's first
  // value. Remove drops an option or a list of that name.
  void Assign(const std::string& name, std::string value);
  void Append(const std::string& name, std::string value);
  bool Remove(std::string_view name);
};

struct Package {
  std::string Name;
  std::vector<Section> Sections;

  // The package as UCI text.
  std::string String() const;
  // The first section with this name, or nullptr.
  const Section* Find(std::string_view name) const;
};

// Reads UCI text. A "package" line in the text renames the package. Text that the
// uci program would refuse fails as a whole, with "Parse error (REASON) at line N,
// byte M" (M counts from 0 within that line); lines may have any length.
base::Result<Package> Parse(std::string name, std::string_view text);

// A name the program accepts for a section or an option: letters, digits and "_".
bool ValidUCIName(std::string_view name);
// A package name: as a section name, and "-" too.
bool ValidUCIPackage(std::string_view name);
// A section type: printable ASCII without blanks.
bool ValidUCIType(std::string_view type);
// A value the program takes on its command line: no control byte but tab, line
// feed and carriage return.
bool ValidUCIValue(std::string_view value);
// The made-up name "@type[n]" of an anonymous section of that type.
bool IsAnonName(std::string_view name, std::string_view type);

}  // namespace dorv::config
