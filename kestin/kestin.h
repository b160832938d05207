// kestin/kestin.h: a small in-memory INI document.
// A Kestin reads one INI text whole, splits it into named sections of key/value
// pairs and remembers the order in which sections and keys first turned up. The
// pairs that stand before any header belong to the implicit section
// "BuiltCommon", which is always listed first after a load. Section names, keys
// and values are UTF-8 byte texts compared byte for byte. The document owns all
// its texts, never writes a file and never writes to a standard stream.
// A document has no lock: load it on one thread. Lookups never change it, so
// once loading is done any number of threads may look up at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestin {

// The most bytes a document is loaded from. An INI file written by hand is a
// few kilobytes; a generated one of a hundred thousand sections is about five
// megabytes. Past this a file is refused rather than read, so that a file
// whose size says nothing of its content (/proc/self/pagemap, say: size 0 and
// no end) cannot take the process's memory.
inline constexpr size_t MaxDataBytes = 16 * 1024 * 1024;

class Kestin {
 public:
  Kestin() = default;  // no sections at all until the first load

  // Reads the whole file at `path`, trims white space from both ends and parses
  // it. Returns the platform's error when the file cannot be opened or read (a
  // directory gives EISDIR, a file too large for the memory at hand ENOMEM),
  // EFBIG when it holds more than MaxDataBytes, whatever its size says; the
  // document is then left as it was. A load into a document that already holds
  // one replaces its whole content.
  [[nodiscard]] std::error_code LoadFile(const std::string& path);

  // Loads `text` exactly as LoadFile loads a file with those bytes: EFBIG for
  // more than MaxDataBytes, ENOMEM when memory runs out, and the document left
  // as it was on either.
  [[nodiscard]] std::error_code SetData(std::string_view text);

  // The section names, in order of first appearance, in which `pattern` (RE2
  // syntax, case-sensitive) matches anywhere; all of them for an empty pattern.
  // A pattern that does not compile matches nothing.
  std::vector<std::string> GetNames(std::string_view pattern) const;

  // The keys of `section` (empty: the implicit section), in order of first
  // appearance, that `pattern` matches as GetNames does. Empty when the section
  // is missing or has no keys.
  std::vector<std::string> GetNameKeys(std::string_view section, std::string_view pattern) const;

  // The value of `key` in `section` (empty: the implicit section); the empty
  // text when either is missing.
  std::string GetString(std::string_view section, std::string_view key) const;

  // The document as INI text, one "key = value" line per pair and a "[name]"
  // header per named section, with an empty line before each header that does
  // not open the text and no line feed at the end. Values that would lose
  // bytes to trimming or quote removal on reading are wrapped in quotes.
  std::string String() const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;

  std::error_code load(std::string content);
  void trimData();
  void parse();
  void parseLine(std::string_view line, std::string& current);
  std::string_view sectionName(std::string_view section) const;

  std::string data;                                     // the trimmed text last loaded
  std::map<std::string, Section, std::less<>> dataMap;  // section -> key -> value
  std::vector<std::string> nameList;                    // sections, first seen first
  std::map<std::string, std::vector<std::string>, std::less<>> dataKeyList;  // keys, in order
  std::string commonField = "BuiltCommon";  // the implicit section's name
};

}  // namespace kestin
