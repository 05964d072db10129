// Preloaded into a program under test: right after a rename onto the path in
// KX_KILL_AFTER_RENAME succeeds, the process is killed (SIGKILL), as a writer
// killed between writing a file and what comes after. The writer renames
// inside a folder it holds open, so the folder-relative form counts too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int rc = real(from, to);
  const char* target = getenv("KX_KILL_AFTER_RENAME");
  if (rc == 0 && target && strcmp(to, target) == 0) raise(SIGKILL);
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  int rc = real(from_dir, from, to_dir, to);
  const char* target = getenv("KX_KILL_AFTER_RENAME");
  if (rc != 0 || !target) return rc;
  char full[8192] = "";
  if (to[0] == '/' || to_dir == AT_FDCWD) {
    snprintf(full, sizeof full, "%s", to);
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", to_dir);
    ssize_t n = readlink(link, full, sizeof full - 1);
    if (n < 0) return rc;
    full[n] = '\0';
    strncat(full, "/", sizeof full - strlen(full) - 1);
    strncat(full, to, sizeof full - strlen(full) - 1);
  }
  if (strcmp(full, target) == 0) raise(SIGKILL);
  return rc;
}
