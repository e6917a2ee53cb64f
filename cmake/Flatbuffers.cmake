# Compiles FlatBuffers schemas (*.fbs under src/) into headers in the build tree. A schema at
# src/<area>/<name>.fbs yields <area>/<name>_generated.h on the target's include path.
find_program(FLATC_EXECUTABLE flatc REQUIRED)

function(vorlix_compile_schemas target)
  set(out_root ${CMAKE_BINARY_DIR}/generated)
  set(headers)
  foreach(schema ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${schema})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    get_filename_component(name ${schema} NAME_WE)
    set(header ${out_root}/${rel_dir}/${name}_generated.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}/${rel_dir}
      COMMAND ${FLATC_EXECUTABLE} --cpp --scoped-enums -o ${out_root}/${rel_dir} ${schema}
      DEPENDS ${schema}
      COMMENT "flatc ${rel}")
    list(APPEND headers ${header})
  endforeach()
  if(headers)
    add_custom_target(${target}_schemas DEPENDS ${headers})
    add_dependencies(${target} ${target}_schemas)
  endif()
  target_include_directories(${target} PUBLIC ${out_root})
endfunction()
