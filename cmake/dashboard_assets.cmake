# Adds the embedded dashboard files to `target`: a build step turns every
# file under dashboard/ into a byte array (see embed_dashboard.cmake); the
# step reruns when a file is added, removed or changed.
function(qvz_embed_dashboard target)
  set(dir ${PROJECT_SOURCE_DIR}/dashboard)
  set(out ${CMAKE_BINARY_DIR}/generated/dashboard_files.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DQVZ_DASHBOARD_DIR=${dir} -DQVZ_EMBED_OUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_dashboard.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_dashboard.cmake
    COMMENT "Embedding the dashboard files"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
