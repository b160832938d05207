// bench/proc_figures.cpp: figures of this process from /proc/self.
#include "bench/proc_figures.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Counts the entries other than "." and "..". It returns -1 when the directory cannot be opened.
int countEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  // For /proc/self/fd, the DIR opened here holds a descriptor of its own while it lists, so that
  // entry is taken off.
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own
}

}  // namespace

ProcFigures ReadProcFigures() {
  ProcFigures f;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    struct Field {
      const char* name;
      long* value;
    };
    const Field fields[] = {{"VmRSS:", &f.RssKb},
                            {"VmHWM:", &f.HwmKb},
                            {"RssAnon:", &f.AnonKb},
                            {"RssFile:", &f.FileKb}};
    while (std::fgets(line, sizeof line, status) != nullptr) {
      for (const Field& field : fields) {
        const size_t n = std::strlen(field.name);
        // atol skips the blanks after the field name and stops at " kB", so each value is in kB. A
        // field that is absent stays -1.
        if (std::strncmp(line, field.name, n) == 0) *field.value = std::atol(line + n);
      }
    }
    std::fclose(status);
  }
  // Each entry of /proc/self/task is one thread of this process.
  f.Threads = countEntries("/proc/self/task");
  f.Fds = countEntries("/proc/self/fd");
  return f;
}

}  // namespace bench
