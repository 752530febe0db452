# The wire and udp tests call the library's internal functions (hidden in
# libzorivazed.so), so their executables link the library's objects
# (zv_libobjs, src/CMakeLists.txt) directly. pcpsim's request parser,
# written independently from the RFC, decodes the encodings again when its
# engine library is there.

# zvwire_tests(<area>): one executable per <area>/*_test.cpp with the shared
# test main and the wire test support.
# The wire test support is compiled once (zvtest_wire_objs) and its objects
# linked into each executable, with those of the test main.
function(zvwire_support)
  if(TARGET zvtest_wire_objs)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/wire/support/*.cpp)
  add_library(zvtest_wire_objs OBJECT ${sources})
  target_include_directories(zvtest_wire_objs PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zvtest_wire_objs PRIVATE zv_libobjs zvrt GTest::gtest GTest::gmock)
  if(TARGET pcpsim_engine)
    target_link_libraries(zvtest_wire_objs PRIVATE pcpsim_engine)
    target_include_directories(zvtest_wire_objs PRIVATE ${PROJECT_SOURCE_DIR}/tools/pcpsim)
    target_compile_definitions(zvtest_wire_objs PRIVATE ZV_HAVE_PCPSIM=1)
  endif()
  if(TARGET pcpsim)
    target_compile_definitions(zvtest_wire_objs PRIVATE ZV_PCPSIM_BIN="$<TARGET_FILE:pcpsim>")
  endif()
endfunction()

function(zvwire_tests area)
  zvwire_support()
  set(support $<TARGET_OBJECTS:zvtest_objs> $<TARGET_OBJECTS:zvtest_wire_objs>)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(name t_${area}_${base})
    add_executable(${name} ${src} ${support})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE zv_libobjs zvrt GTest::gtest GTest::gmock)
    if(TARGET zvtest_sim)
      target_link_libraries(${name} PRIVATE zvtest_sim)
      target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/pcpsim)
      target_compile_definitions(${name} PRIVATE ZV_HAVE_PCPSIM=1)
    endif()
    if(TARGET pcpsim)
      target_compile_definitions(${name} PRIVATE ZV_PCPSIM_BIN="$<TARGET_FILE:pcpsim>")
      add_dependencies(${name} pcpsim)
    endif()
    zv_discover_tests(${name})
  endforeach()
endfunction()
