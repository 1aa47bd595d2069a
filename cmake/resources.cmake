# The resources' folder, wherever the project that includes this lies.
get_filename_component(emberholt_resources "${CMAKE_CURRENT_LIST_DIR}/../resources" ABSOLUTE)
# windres reports no dependencies, so a changed input would otherwise leave the old one linked in.
set(manifest_inputs
  "${emberholt_resources}/manifest.rc;${emberholt_resources}/emberholt.manifest")

# Gives a Windows program the launcher's resources (resources/emberholt.rc): its icon, the
# version record whose numbers and names Explorer shows in its properties, and the manifest.
# The names are UTF-8; the same text is a valid string both in the resource script and in C++,
# so none may hold a double quote or a backslash, whose escapes differ between the two.
function(emberholt_add_resources target version company product copyright description)
  foreach(value IN ITEMS "${company}" "${product}" "${copyright}" "${description}")
    if(value MATCHES "[\"\\\\]")
      message(FATAL_ERROR "A company name, product name, copyright or file description may not "
        "hold a double quote or a backslash: ${value}")
    endif()
  endforeach()
  # The numeric form has four parts; the text form stays as given, as in the User-Agent.
  string(REPLACE "." ";" numbers "${version}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers "," numbers)
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  file(CONFIGURE OUTPUT "${folder}/resource_settings.h" CONTENT [[
#define EMBERHOLT_VERSION_NUMBERS @numbers@
#define EMBERHOLT_VERSION_TEXT "@version@"
#define EMBERHOLT_COMPANY_NAME "@company@"
#define EMBERHOLT_PRODUCT_NAME "@product@"
#define EMBERHOLT_LEGAL_COPYRIGHT "@copyright@"
#define EMBERHOLT_FILE_DESCRIPTION "@description@"
]] @ONLY)

  set(script "${emberholt_resources}/emberholt.rc")
  target_sources(${target} PRIVATE "${script}")
  target_include_directories(${target} PRIVATE "$<$<COMPILE_LANGUAGE:RC>:${folder}>")
  set_source_files_properties("${script}" TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS
    "${emberholt_resources}/emberholt.ico;${manifest_inputs};${folder}/resource_settings.h")
endfunction()

# Gives a Windows program only the launcher's application manifest.
function(emberholt_add_manifest target)
  set(script "${emberholt_resources}/manifest.rc")
  target_sources(${target} PRIVATE "${script}")
  set_source_files_properties("${script}" TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS "${manifest_inputs}")
endfunction()
