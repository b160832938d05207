/*
 * Builds paths beside the running program. RelativeFile reads the executable's path from
 * /proc/self/exe, and RelativeFileFor takes that path's directory and appends the name. CleanPath
 * normalises the directory as text only, never consulting the file system.
 */
#include "tolva/relative_file.h"

#include <unistd.h>

#include <vector>

namespace tolva {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Looping while start <= size visits the part after a final "/" as an empty part, which is then
  // skipped. For example, "a//b/" splits into a, "", b, "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." removes the previous real element. With nothing to remove, or after another "..", it
      // is kept in a relative path ("../../x" stays as is) and dropped in a rooted one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; "/.." is "/"
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose parts all cancel, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string RelativeFileFor(std::string_view programPath, std::string_view name) {
  const size_t slash = programPath.rfind('/');
  const std::string dir = CleanPath(
      slash == std::string_view::npos ? std::string_view() : programPath.substr(0, slash + 1));
  std::string out = dir;
  // A directory of "/" already ends in a slash, so "/tolva" gives "/tolva.ini" with only one
  // slash.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string RelativeFile(std::string_view name) {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // On a failed read, a result that fills the whole buffer and may be cut short, or a relative
  // path, the bare name is returned instead.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') return std::string(name);
  buf.resize(static_cast<size_t>(n));
  return RelativeFileFor(buf, name);
}

}  // namespace tolva
