# Compile and link options per compiler: warnings, and for optimised builds
# the hardening that distributions apply, each only where the toolchain
# accepts it, so that the tool still builds anywhere.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(MSVC)
  add_compile_options(/W4 /permissive-)
  if(HMAC_PREHASH_WERROR)
    add_compile_options(/WX)
  endif()
  add_link_options(/DYNAMICBASE /NXCOMPAT /HIGHENTROPYVA)
  return()
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
if(HMAC_PREHASH_WERROR)
  add_compile_options(-Werror)
endif()

# Paths of the source and build folders stay out of the binaries, so that
# builds from two folders give the same bytes.
foreach(folder ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  check_cxx_compiler_flag(-ffile-prefix-map=${folder}=. HMAC_PREHASH_HAS_PREFIX_MAP)
  if(HMAC_PREHASH_HAS_PREFIX_MAP)
    add_compile_options(-ffile-prefix-map=${folder}=.)
  endif()
endforeach()

set(optimised $<NOT:$<CONFIG:Debug>>)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HMAC_PREHASH_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()
# mingw-w64 takes the stack protector's runtime (libssp) only when linking
# with the flag.
if(HMAC_PREHASH_HAS_fstack_protector_strong)
  add_link_options(-fstack-protector-strong)
endif()
# Fortification needs optimisation, and the sanitizers replace those checks.
if(NOT HMAC_PREHASH_SANITIZE AND NOT WIN32)
  add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
endif()

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(WIN32)
  # ASLR, DEP, and no link time in the PE header.
  foreach(flag LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va LINKER:--no-insert-timestamp)
    string(MAKE_C_IDENTIFIER "HMAC_PREHASH_HAS_${flag}" var)
    check_linker_flag(CXX ${flag} ${var})
    if(${var})
      add_link_options(${flag})
    endif()
  endforeach()
else()
  check_linker_flag(CXX LINKER:-z,relro,-z,now HMAC_PREHASH_HAS_RELRO_NOW)
  if(HMAC_PREHASH_HAS_RELRO_NOW)
    add_link_options(LINKER:-z,relro,-z,now)
  endif()
endif()
