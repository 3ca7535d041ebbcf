# The wall-shift interposer: moves gettimeofday, time and CLOCK_REALTIME of one process and nothing else.
# As a shared library it is preloaded into the test guest; its source is also linked into the clock-step
# test program, which moves its own wall clock. The preloaded form is built without the sanitizers, so
# that it needs no sanitizer runtime of its own ahead of the guest's.
add_library(qor_wall_shift SHARED ${CMAKE_CURRENT_SOURCE_DIR}/wall_shift/wall_shift.c)
set_property(TARGET qor_wall_shift PROPERTY COMPILE_OPTIONS -Wall -Wextra -Werror)
set_property(TARGET qor_wall_shift PROPERTY LINK_OPTIONS "")
target_link_libraries(qor_wall_shift PRIVATE ${CMAKE_DL_LIBS})

if(TARGET test_clock_step)
  target_sources(test_clock_step PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wall_shift/wall_shift.c)
  target_include_directories(test_clock_step PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wall_shift)
  target_link_libraries(test_clock_step PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(test_clock_step PRIVATE QOR_WALL_SHIFT_LIB="$<TARGET_FILE:qor_wall_shift>")
  add_dependencies(test_clock_step qor_wall_shift)
endif()
# The log's line head, across a second, a date and a clock step.
if(TARGET test_log)
  target_sources(test_log PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wall_shift/wall_shift.c)
  target_include_directories(test_log PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wall_shift)
  target_link_libraries(test_log PRIVATE ${CMAKE_DL_LIBS})
endif()
