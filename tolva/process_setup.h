// tolva/process_setup.h: what the process does to itself before it opens
// anything, so that no outside state it was started with can leak its secrets
// or its log lines. Each call is for main(), once, while it is the only thread.
#pragma once

#include "tolva/error.h"

namespace tolva {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. A
// process started with them closed would otherwise hand those numbers to the
// first files and sockets it opens, and standard-error lines would go into a
// connection. Fails when /dev/null cannot be opened.
Error OpenStandardStreams();

// Makes the process non-dumpable: no core file and no ptrace attach by other
// processes of the same user, since its memory holds the API token. Fails when
// the kernel refuses.
Error ForbidCoreDumps();

// Memory settings for a small daemon of a few short exchanges a minute: one
// malloc arena, and large buffers (answer bodies, parser buffers) given back to
// the system as soon as they are freed. glibc's alone: with another C library
// (musl, on the routers) it does nothing.
void TuneMemory();

// Gives the free pages inside the heap back to the system: after many blocks
// were freed at once (the handles of a burst of exchanges, say), which lie
// scattered among blocks still in use and so would otherwise stay resident.
// Unlike the calls above, it is for any time and safe from any thread. glibc's
// alone, as TuneMemory() is.
void ReturnFreeMemory();

// The stack size every thread started from now on gets, unless its creator
// names one: the program's own threads and the HTTP library's name-lookup
// threads, which start with the C library's default, 8 MiB of address space
// each. Fails when the C library refuses the size.
Error LimitThreadStacks();

}  // namespace tolva
