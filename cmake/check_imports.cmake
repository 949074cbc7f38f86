# Fails when the program imports a library that keeps a console program from hearing logoff and
# shutdown: a console program that loads user32 or gdi32 (shell32 brings user32) is sent no
# CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT, only the window messages it has no window for.
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<lark.exe> -P check_imports.cmake
if(NOT OBJDUMP OR NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DPROGRAM=<program> -P check_imports.cmake")
endif()
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
foreach(line ${imports})
  string(TOLOWER "${line}" lower)
  if(lower MATCHES "(user32|gdi32|shell32)\\.dll")
    message(FATAL_ERROR "${PROGRAM} imports ${line}")
  endif()
endforeach()
