// tolva/finding.h: one finding of the configuration check, a line in plain
// words marked ok, warning or error. Plain values, safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tolva {

enum class Severity { Ok, Warning, Error };

struct Finding {
  Severity Level = Severity::Ok;
  std::string Text;  // one line, without its line end
};

// "ok: ", "warning: " or "error: ", then the text and a line end.
inline std::string FindingLine(const Finding& finding) {
  const char* mark = finding.Level == Severity::Ok        ? "ok: "
                     : finding.Level == Severity::Warning ? "warning: "
                                                          : "error: ";
  return mark + finding.Text + "\n";
}

}  // namespace tolva
