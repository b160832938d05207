#include "tests/support/data_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace testsupport {

// Name and bytes of every file of tests/data, written by the build from the
// folder (data_files.cpp.in).
extern const std::pair<std::string_view, std::string_view> DataFiles[];
extern const size_t DataFileCount;

std::string DataFile(std::string_view name) {
  for (size_t i = 0; i < DataFileCount; ++i) {
    if (DataFiles[i].first == name) return std::string(DataFiles[i].second);
  }
  ADD_FAILURE() << "tests/data holds no file " << name;
  return "";
}

}  // namespace testsupport
