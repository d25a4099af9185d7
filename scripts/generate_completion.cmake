# Writes the completion script of one shell by running the built program:
#   cmake -DKELDROW=<binary> -DSHELL_NAME=bash|zsh -DOUTPUT=<file> -DSCRATCH=<dir> -P generate_completion.cmake
# The program runs in a scratch home and working directory so that the build
# neither reads the builder's settings nor writes a log into the builder's home.
file(MAKE_DIRECTORY ${SCRATCH})
set(ENV{KELDROW_CLI_HOME} ${SCRATCH}/home)
execute_process(
  COMMAND ${KELDROW} completion ${SHELL_NAME}
  WORKING_DIRECTORY ${SCRATCH}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${KELDROW} completion ${SHELL_NAME} ended with ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
