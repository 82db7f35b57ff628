# Warnings and numeric code generation shared by every target of ours.
function(qvz_warnings target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# Numeric results must match bit for bit across machines: no fused
# multiply-add contraction and no host-specific instruction selection.
add_compile_options(-ffp-contract=off)

if(QVZ_SANITIZE)
  add_compile_options(-fsanitize=${QVZ_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QVZ_SANITIZE})
endif()
