// tolva/banner.h: the five-line start banner on standard output.
#pragma once

#include <string>

namespace tolva {

// The banner's text: the website line, a rule of 40 dashes, the contact number
// and e-mail lines with their labels, and the rule again; each line ends in "\n".
std::string BannerText();

// Writes the banner to standard output, flushing after each line.
void Welcome();

}  // namespace tolva
