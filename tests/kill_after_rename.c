// Preloaded into a program under test: right after a rename onto the path in
// KX_KILL_AFTER_RENAME succeeds, the process is killed (SIGKILL), as a writer
// killed between writing a file and what comes after.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int rc = real(from, to);
  const char* target = getenv("KX_KILL_AFTER_RENAME");
  if (rc == 0 && target && strcmp(to, target) == 0) raise(SIGKILL);
  return rc;
}
