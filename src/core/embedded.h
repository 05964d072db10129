// Files built into the program from resources/ at compile time. The build
// passes PENVIK_RESOURCES, the absolute path of that folder.
#pragma once

#include <string_view>

#ifndef PENVIK_RESOURCES
#error "PENVIK_RESOURCES must name the resources folder"
#endif

// Defines `std::string_view name()` holding the bytes of resources/<file>.
#define PENVIK_EMBED_FILE(name, file)                                                       \
  asm(".pushsection .rodata\n"                                                            \
      ".balign 16\n"                                                                      \
      ".local penvik_embed_" #name "_begin\n"                                             \
      "penvik_embed_" #name "_begin:\n"                                                   \
      ".incbin \"" PENVIK_RESOURCES "/" file "\"\n"                                       \
      ".local penvik_embed_" #name "_end\n"                                               \
      "penvik_embed_" #name "_end:\n"                                                     \
      ".popsection\n");                                                                   \
  extern "C" const char penvik_embed_##name##_begin[] asm("penvik_embed_" #name "_begin"); \
  extern "C" const char penvik_embed_##name##_end[] asm("penvik_embed_" #name "_end");     \
  inline std::string_view name() {                                                        \
    return std::string_view(penvik_embed_##name##_begin,                                  \
                            static_cast<std::size_t>(penvik_embed_##name##_end -          \
                                                     penvik_embed_##name##_begin));       \
  }
