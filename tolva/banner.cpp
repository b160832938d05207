/*
 * Builds the five-line start banner from indexes 0 to 4, used both by BannerText and by Welcome,
 * which writes and flushes it line by line.
 */
#include "tolva/banner.h"

#include <cstdio>

#include "tolva/settings.h"

namespace tolva {
namespace {

std::string bannerLine(int index) {
  const std::string rule(40, '-');
  // Indexes 1 and 4, and any other, fall to the default and give the 40-dash rule.
  switch (index) {
    case 0:
      return std::string("welcome to our website ") + BannerWebsite + "\n";
    case 2:
      return std::string("腾讯扣扣：") + BannerQq + "\n";
    case 3:
      return std::string("电子邮箱：") + BannerEmail + "\n";
    default:
      return rule + "\n";
  }
}

}  // namespace

std::string BannerText() {
  std::string text;
  for (int i = 0; i < 5; ++i) text += bannerLine(i);
  return text;
}

void Welcome() {
  for (int i = 0; i < 5; ++i) {
    const std::string line = bannerLine(i);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace tolva
