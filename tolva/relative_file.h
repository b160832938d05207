// tolva/relative_file.h: paths next to the program's own file.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// `name` in the directory of the running program's file (found through
// /proc/self/exe). When that path cannot be found, `name` unchanged, so that it
// is looked for in the working directory. Never fails.
std::string RelativeFile(std::string_view name);

// `name` in the directory of `programPath`, an absolute path: the text before
// its last "/", cleaned lexically (no repeated "/", no "." or ".." elements, no
// trailing "/"); a program directly in "/" gives "/" + name.
std::string RelativeFileFor(std::string_view programPath, std::string_view name);

// `path` cleaned lexically, as above; an empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace tolva
