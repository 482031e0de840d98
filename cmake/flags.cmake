# Flags every target of the project links through ozmo_flags.
add_library(ozmo_flags INTERFACE)
target_compile_options(ozmo_flags INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
target_include_directories(ozmo_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ozmo_flags INTERFACE Threads::Threads)

if(OZMO_SANITIZE)
  target_compile_options(ozmo_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(ozmo_flags INTERFACE -fsanitize=address,undefined)
endif()
if(OZMO_TSAN)
  target_compile_options(ozmo_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(ozmo_flags INTERFACE -fsanitize=thread)
endif()
# Unused functions and data are dropped at link time: the program's pages are private to each agent.
# Nothing is exported from the program (no -rdynamic): stack dumps name its functions from its own symbol
# table, and an exported table would keep every function and cost pages at every symbol lookup.
target_compile_options(ozmo_flags INTERFACE -ffunction-sections -fdata-sections)
target_link_options(ozmo_flags INTERFACE -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)

# Debian's hardening (what dpkg-buildflags gives with hardening=+all) wherever no sanitizer runs: the agent
# is a root daemon that parses network input. Fortified calls need an optimised build.
if(NOT OZMO_SANITIZE AND NOT OZMO_TSAN AND NOT OZMO_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  target_compile_options(ozmo_flags INTERFACE -fstack-protector-strong -Wformat -Werror=format-security
                                              $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(ozmo_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
