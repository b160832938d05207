#include "kestin/kestin.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "kestin/trim.h"

namespace kestin {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// Reads the whole of `path` into `out`; `out` is untouched on failure.
std::error_code readWholeFile(const std::string& path, std::string& out) {
  // A path with a NUL in it would silently name a shorter path.
  if (path.find('\0') != std::string::npos) return {EINVAL, std::system_category()};
  // Non-blocking, so that opening a FIFO cannot hang; regular files read the same.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code err = lastError();
    ::close(fd);
    return err;
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {EISDIR, std::system_category()};
  }
  // A FIFO or a device (/dev/zero, say) could block or never end.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return {EINVAL, std::system_category()};
  }
  // Read straight into a buffer of the file's size, so that a large file costs
  // its size once rather than a growing buffer's worth of copies. A file larger
  // than the cap is refused unread; one that grows past it (or whose size says
  // nothing, as with files under /proc) is read until it ends or passes the cap.
  std::string content;
  // On a 32-bit machine a file can be larger than any buffer: its size would
  // wrap.
  if (static_cast<std::uintmax_t>(info.st_size) > content.max_size()) {
    ::close(fd);
    return {ENOMEM, std::system_category()};
  }
  if (static_cast<std::uintmax_t>(info.st_size) > MaxDataBytes) {
    ::close(fd);
    return {EFBIG, std::system_category()};
  }
  content.resize(static_cast<size_t>(info.st_size));
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > MaxDataBytes) {
        ::close(fd);
        return {EFBIG, std::system_category()};
      }
      // Past the size fstat gave: room for what came since, doubled each time,
      // up to one block past the cap. Whole blocks, since some files under
      // /proc refuse reads of other sizes.
      constexpr size_t block = 16384;
      const size_t beyond = used - static_cast<size_t>(info.st_size);
      content.resize(std::min(MaxDataBytes + block, used + std::max(beyond, block)));
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code err = lastError();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  out = std::move(content);
  return {};
}

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// A value that its own quote character wraps at both ends.
bool isWrapped(std::string_view value) {
  return value.size() >= 2 && isQuote(value.front()) && value.front() == value.back();
}

// The white space that reading trims and that a plain "key = value" line would
// lose; the other White_Space characters are left to fend for themselves.
bool isRenderSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The entries of `list` in which `pattern` matches anywhere, in order.
std::vector<std::string> filter(const std::vector<std::string>& list, std::string_view pattern) {
  if (pattern.empty()) return list;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return {};
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    if (RE2::PartialMatch(entry, re)) out.push_back(entry);
  }
  return out;
}

}  // namespace

std::error_code Kestin::LoadFile(const std::string& path) {
  // A file too large for the memory at hand is one that cannot be read.
  try {
    std::string content;
    if (const std::error_code err = readWholeFile(path, content)) return err;
    return load(std::move(content));
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code Kestin::SetData(std::string_view text) {
  if (text.size() > MaxDataBytes) return std::make_error_code(std::errc::file_too_large);
  try {
    return load(std::string(text));
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code Kestin::load(std::string content) {
  // Built aside, the document takes the place of the old one only when whole,
  // so running out of memory half-way leaves the old one as it was.
  try {
    Kestin loaded;
    loaded.data = std::move(content);
    loaded.trimData();
    loaded.parse();
    *this = std::move(loaded);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void Kestin::trimData() {
  // In place: the text may be as large as the file it came from.
  const std::string_view trimmed = TrimSpace(data);
  const size_t start = static_cast<size_t>(trimmed.data() - data.data());
  data.erase(start + trimmed.size());
  data.erase(0, start);
}

void Kestin::parse() {
  dataMap.clear();
  nameList.clear();
  dataKeyList.clear();
  dataMap.emplace(commonField, Section{});
  nameList.push_back(commonField);
  std::string current = commonField;

  std::string_view rest = data;
  for (;;) {
    const size_t end = rest.find('\n');
    parseLine(rest.substr(0, end), current);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void Kestin::parseLine(std::string_view line, std::string& current) {
  line = TrimSpace(line);
  if (line.size() < 3) return;
  if (line.front() == '#' || line.front() == ';') return;
  if (line.front() == '[' && line.back() == ']') {
    const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
    if (name.empty()) return;
    current = std::string(name);
    if (dataMap.emplace(current, Section{}).second) nameList.push_back(current);
    return;
  }

  // "=" separates when there is one, so a key may hold spaces; otherwise the
  // first plain space does. A tab never separates.
  size_t separator = line.find('=');
  if (separator == std::string_view::npos) separator = line.find(' ');
  if (separator == std::string_view::npos) return;
  const std::string_view key = TrimSpace(line.substr(0, separator));
  std::string_view value = TrimSpace(line.substr(separator + 1));
  if (key.empty()) return;

  Section& section = dataMap[current];
  if (section.find(key) != section.end()) return;  // the first value wins
  if (isWrapped(value)) value = value.substr(1, value.size() - 2);
  section.emplace(std::string(key), std::string(value));
  dataKeyList[current].emplace_back(key);
}

std::string_view Kestin::sectionName(std::string_view section) const {
  return section.empty() ? std::string_view(commonField) : section;
}

std::vector<std::string> Kestin::GetNames(std::string_view pattern) const {
  return filter(nameList, pattern);
}

std::vector<std::string> Kestin::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  const auto keys = dataKeyList.find(sectionName(section));
  if (keys == dataKeyList.end()) return {};
  return filter(keys->second, pattern);
}

std::string Kestin::GetString(std::string_view section, std::string_view key) const {
  const auto found = dataMap.find(sectionName(section));
  if (found == dataMap.end()) return {};
  const auto value = found->second.find(key);
  if (value == found->second.end()) return {};
  return value->second;
}

std::string Kestin::String() const {
  std::string out;
  bool first = true;
  const auto emit = [&](std::string_view element) {
    if (!first) out += '\n';
    out += element;
    first = false;
  };
  for (const std::string& name : nameList) {
    if (name != commonField) {
      // An empty line sets off every header that does not open the text.
      if (!first) out += '\n';
      emit("[" + name + "]");
    }
    const auto keys = dataKeyList.find(name);
    if (keys == dataKeyList.end()) continue;
    for (const std::string& key : keys->second) {
      const std::string value = GetString(name, key);
      std::string element = key + " = ";
      if (!value.empty() && (isRenderSpace(value.front()) || isRenderSpace(value.back()))) {
        element += '"' + value + '"';
      } else if (isWrapped(value)) {
        const char wrap = value.front() == '"' ? '`' : '"';
        element += wrap + value + wrap;
      } else {
        element += value;
      }
      emit(element);
    }
  }
  return out;
}

}  // namespace kestin
