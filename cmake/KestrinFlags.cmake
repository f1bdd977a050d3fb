# Warnings and sanitizer flags shared by every target.
add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wno-unused-parameter)
if(KESTRIN_WERROR)
  add_compile_options(-Werror)
endif()

if(KESTRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all a sanitizer's report needs; full debug information
  # nearly doubled the sanitized tree's compile time.
  add_compile_options(-g1)
  # Optimised lightly, as the sanitizers are meant to run. Unoptimised, each
  # library carried two to three times the checks' static data, which every
  # process start relocates and the leak check scans at every exit: the
  # suite's client programs each took two fifths longer to start, and its
  # end-to-end tests a fifth longer to run.
  add_compile_options(-O1)
endif()

# A test's own sources are compiled without optimisation where the tree
# optimises: the optimiser spent two thirds of the tree's compile time on
# them and changes nothing they check. Their debug information is the line
# tables a failure's backtrace needs: the full one took a ninth of their
# compile time more. The modules and the service's objects they exercise keep
# the tree's flags.
set(KESTRIN_TEST_COMPILE_OPTIONS)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR KESTRIN_SANITIZE)
  set(KESTRIN_TEST_COMPILE_OPTIONS -O0 -g1)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer. It is slow
# without optimisation, so its tree is optimised lightly.
if(KESTRIN_TSAN)
  if(KESTRIN_SANITIZE)
    message(FATAL_ERROR "KESTRIN_TSAN and KESTRIN_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

# Linking was a third of a build's time with the system's default linker (the
# test programs carry full debug information and the static test framework):
# mold links the same objects several times faster.
find_program(KESTRIN_MOLD ld.mold)
if(KESTRIN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
