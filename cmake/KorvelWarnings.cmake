# Compile options shared by every target of the project.
add_library(korvel_build_options INTERFACE)
target_compile_options(korvel_build_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic>
  $<$<AND:$<BOOL:${KORVEL_WERROR}>,$<COMPILE_LANGUAGE:CXX,C>>:-Werror>)

# Sanitizers apply to everything built, so that tests and tools are instrumented with the library.
if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
