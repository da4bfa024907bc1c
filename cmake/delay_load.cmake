# Delay-loaded system DLLs for mingw-w64 programs: a DLL linked this way is loaded on the first call of
# one of its functions instead of at the program's start. Such a library is made from the toolchain's
# import library: its functions (the __imp_ symbols) go into a .def, and dlltool turns that into a
# delay-load import library (with __delayLoadHelper2 from mingwex doing the loading).
#
#   kestrane_delay_load(TARGET AFTER LIBRARY NAME...)
#
# links TARGET with the delay-load libraries of the DLLs NAME (ws2_32, crypt32, ...). AFTER is the
# library whose references they satisfy: the linker takes a function from the first library after the
# reference that has it, so they are placed right after AFTER and before its own link libraries. The
# target's own objects come before every library: their references to NAME are satisfied too.
# Only functions can be delay-loaded: an import library holding data exports is refused.

function(kestrane_delay_load target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "AFTER" "")
  if(NOT arg_AFTER OR NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrane_delay_load(TARGET AFTER LIBRARY NAME...)")
  endif()
  get_filename_component(tool_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
  find_program(KESTRANE_DLLTOOL NAMES ${KESTRANE_MINGW_TRIPLE}-dlltool dlltool HINTS "${tool_dir}" REQUIRED)
  find_program(KESTRANE_NM NAMES ${KESTRANE_MINGW_TRIPLE}-nm nm HINTS "${tool_dir}" REQUIRED)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/delay-load/${target}")  # each target's own: one rule for each file
  file(MAKE_DIRECTORY "${out}")
  set(libraries)
  foreach(name IN LISTS arg_UNPARSED_ARGUMENTS)
    find_library(KESTRANE_IMPORT_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    set(import "${KESTRANE_IMPORT_${name}}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${import}")
    execute_process(COMMAND "${KESTRANE_NM}" "${import}" OUTPUT_VARIABLE symbols RESULTS_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${KESTRANE_NM} ${import} failed")
    endif()
    # Each function has a thunk (T NAME) and its address slot (I __imp_NAME); data has the slot only.
    string(REGEX MATCHALL "\n[0-9a-fA-F]* *I __imp_[A-Za-z0-9_@?$]+" slots "\n${symbols}")
    string(REGEX MATCHALL "\n[0-9a-fA-F]* *T [A-Za-z0-9_@?$]+" thunks "\n${symbols}")
    list(TRANSFORM slots REPLACE ".* I __imp_" "")
    list(TRANSFORM thunks REPLACE ".* T " "")
    list(REMOVE_DUPLICATES slots)
    set(data ${slots})
    list(REMOVE_ITEM data ${thunks})
    if(data)
      message(FATAL_ERROR "${import} exports data (${data}): it cannot be delay-loaded")
    endif()
    if(NOT slots)
      message(FATAL_ERROR "no functions found in ${import}")
    endif()
    list(SORT slots)
    list(JOIN slots "\n" exports)
    file(WRITE "${out}/${name}.def.new" "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
    file(COPY_FILE "${out}/${name}.def.new" "${out}/${name}.def" ONLY_IF_DIFFERENT)
    file(REMOVE "${out}/${name}.def.new")
    set(delay "${out}/lib${name}_delay.a")
    add_custom_command(OUTPUT "${delay}"
      COMMAND "${KESTRANE_DLLTOOL}" --input-def "${out}/${name}.def" --dllname ${name}.dll
        --output-delaylib "${delay}"
      DEPENDS "${out}/${name}.def"
      COMMENT "Delay-load library for ${name}.dll"
      VERBATIM)
    list(APPEND libraries "${delay}")
  endforeach()
  add_custom_target(${target}_delay_load DEPENDS ${libraries})
  add_dependencies(${target} ${target}_delay_load)
  target_link_libraries(${target} PRIVATE ${arg_AFTER} ${libraries})
endfunction()
