// bench/proc_figures.h: what this process holds right now, from /proc/self:
// memory, threads and open descriptors. Safe from any thread.
#pragma once

namespace bench {

struct ProcFigures {
  long RssKb = -1;   // VmRSS: resident memory
  long HwmKb = -1;   // VmHWM: the peak of VmRSS
  long AnonKb = -1;  // RssAnon: the private part of VmRSS (heap, stacks)
  long FileKb = -1;  // RssFile: mapped files, the shared libraries among them
  int Threads = -1;
  int Fds = -1;
};

// -1 in each figure that cannot be read.
ProcFigures ReadProcFigures();

}  // namespace bench
