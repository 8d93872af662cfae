# Warnings and sanitizer flags shared by every target of the project.
add_library(kivo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kivo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
endif()

if(KIVO_SANITIZE STREQUAL "address")
  # vptr checks need the C++ runtime of UBSan, which C programs linking kivolib do not get.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # So do clang's checks of calls through function pointers (std::function, for one).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
elseif(KIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be '', 'address' or 'thread'")
endif()

# kivo_add_library(name SOURCES... LINKS...): a subsystem library with its include/ folder public.
function(kivo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE kivo_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# Fuzz builds instrument every library for coverage, not only the fuzz programs.
if(KIVO_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
