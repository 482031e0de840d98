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
# Stack dumps name functions through dladdr, so every symbol of the program is exported.
target_link_options(ozmo_flags INTERFACE -rdynamic)
