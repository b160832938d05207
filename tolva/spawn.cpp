#include "tolva/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tolva {
namespace {

// Owns the spawn attributes and file actions, both of which must be destroyed
// once they were initialised.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrMade = false, actionsMade = false;
  ~SpawnSetup() {
    if (attrMade) posix_spawnattr_destroy(&attr);
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
  }
};

#ifdef __GLIBC__
int closeTheRest(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}
#else
// Other C libraries (musl) have no such action: one close for each descriptor
// open now. One that another thread opens before the child starts stays open
// in it, unless it was opened close-on-exec.
int closeTheRest(posix_spawn_file_actions_t& actions) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return errno;
  int err = 0;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == dirfd(dir)) continue;
    if ((err = posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd))) != 0) break;
  }
  closedir(dir);
  return err;
}
#endif

// A failed set-up call's error number (they return it rather than set errno).
int prepare(SpawnSetup& s, int output) {
  int err = posix_spawnattr_init(&s.attr);
  if (err != 0) return err;
  s.attrMade = true;
  // Signals that tolva or a library ignores (SIGPIPE, say) would stay ignored
  // across the exec, and a blocked one stays blocked: the program gets the
  // defaults a program started from a shell would have.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if ((err = posix_spawnattr_setflags(&s.attr, flags)) != 0) return err;
  if ((err = posix_spawnattr_setpgroup(&s.attr, 0)) != 0) return err;
  if ((err = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0) return err;
  if ((err = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) return err;

  if ((err = posix_spawn_file_actions_init(&s.actions)) != 0) return err;
  s.actionsMade = true;
  // The log first, so that an `output` of 0 is copied before /dev/null takes
  // its number.
  if ((err = posix_spawn_file_actions_adddup2(&s.actions, output, 1)) != 0) return err;
  if ((err = posix_spawn_file_actions_adddup2(&s.actions, output, 2)) != 0) return err;
  if ((err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) {
    return err;
  }
  // Sockets, the log pipe, the configuration: not every library marks its
  // descriptors close-on-exec, so all beyond the three go.
  return closeTheRest(s.actions);
}

}  // namespace

Result<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& environment,
                           int output) {
  SpawnSetup setup;
  if (const int err = prepare(setup, output); err != 0) {
    return {-1, Error::Fail(strerror(err))};
  }
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The C library reports a failed exec here too, and reaps that child itself.
  const int err =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (err != 0) return {-1, Error::Fail(strerror(err))};
  return {pid, {}};
}

}  // namespace tolva
