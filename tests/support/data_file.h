// tests/support/data_file.h: the files of tests/data (the DNSPod answers that
// the unit tests, the fuzz seeds and the end-to-end fakes share), as built into
// the test support library: a test binary reads no source tree where it runs.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The bytes of the file `name`, named as under tests/data ("dnspod/list_ok.json").
// An unknown name is the test's failure, and gives "".
std::string DataFile(std::string_view name);

}  // namespace testsupport
