# Run after linking a program of a build without the developer flag: the program must hold none of
# the developer script endpoint (neither the thread that would listen nor the lines it would log),
# so that it cannot listen for page script whatever its environment says.
#   cmake -DPROGRAM=<path> -P NoDevEndpoint.cmake
if(NOT PROGRAM)
  message(FATAL_ERROR "NoDevEndpoint: PROGRAM not given")
endif()
file(STRINGS "${PROGRAM}" thread REGEX "dev-eval")
file(STRINGS "${PROGRAM}" announce ENCODING UTF-8 REGEX "页面脚本接口")
if(thread OR announce)
  message(FATAL_ERROR "${PROGRAM} holds the developer script endpoint in a build without the developer flag")
endif()
