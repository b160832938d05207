// tests/support/temp_dir.h: a folder of a test's own under the system's
// temporary directory, removed with everything in it at the end of its scope.
// Header-only, so that the INI library's tests use it without linking anything
// of the program's.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // `prefix` names the folder, so that one left behind by a crash says whose it is.
  explicit TempDir(std::string_view prefix = "tolva-test") {
    std::error_code err;
    std::string pattern =
        (std::filesystem::temp_directory_path(err) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code err;
    if (!path.empty()) std::filesystem::remove_all(path, err);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` byte for byte to the file `name` in the folder; its path.
  std::string Write(const std::string& name, std::string_view content) const {
    std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }
  // Makes the FIFO `name` in the folder; its path, or "" when that failed.
  std::string Fifo(const std::string& name) const {
    std::string file = path + "/" + name;
    return ::mkfifo(file.c_str(), 0600) == 0 ? file : "";
  }

  std::string path;  // empty when the folder could not be made
};

}  // namespace testsupport
