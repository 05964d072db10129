/* Preloaded by bench/spell_start.mjs: holds the Danish dictionary's load
   back by SPELL_HOLD_MS, to show whether anything waits for it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

void* Hunspell_create(const char* aff, const char* dic) {
  void* (*real)(const char*, const char*) =
      (void* (*)(const char*, const char*))dlsym(RTLD_NEXT, "Hunspell_create");
  const char* hold = getenv("SPELL_HOLD_MS");
  if (hold) usleep((useconds_t)atoi(hold) * 1000);
  return real(aff, dic);
}
