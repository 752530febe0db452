# The wire and udp tests call the library's internal functions (hidden in
# libzorivazed.so), so their executables link the library's objects
# (zv_libobjs, src/CMakeLists.txt) directly. pcpsim's request parser,
# written independently from the RFC, decodes the encodings again when its
# engine library is there.

# zvwire_tests(<area>): one executable per <area>/*_test.cpp with the shared
# test main and the wire test support.
function(zvwire_tests area)
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp
       ${PROJECT_SOURCE_DIR}/tests/wire/support/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(name t_${area}_${base})
    add_executable(${name} ${src} ${support})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE zv_libobjs zvrt GTest::gtest GTest::gmock)
    if(TARGET pcpsim_engine)
      target_link_libraries(${name} PRIVATE pcpsim_engine)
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
