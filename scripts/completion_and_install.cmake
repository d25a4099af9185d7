# The shell completion scripts, written by the built program (the target
# keldrow) itself so that they always complete the command tree it has, and
# what `cmake --install` installs: the program and the two scripts. `make
# install` builds the targets keldrow and keldrow_completion for these rules.
set(KELDROW_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
foreach(shell bash zsh)
  add_custom_command(
    OUTPUT ${KELDROW_COMPLETION_DIR}/keldrow.${shell}
    COMMAND ${CMAKE_COMMAND} -DKELDROW=$<TARGET_FILE:keldrow> -DSHELL_NAME=${shell}
            -DOUTPUT=${KELDROW_COMPLETION_DIR}/keldrow.${shell} -DSCRATCH=${KELDROW_COMPLETION_DIR}/scratch
            -P ${CMAKE_CURRENT_LIST_DIR}/generate_completion.cmake
    DEPENDS keldrow ${CMAKE_CURRENT_LIST_DIR}/generate_completion.cmake
    COMMENT "Writing the ${shell} completion of keldrow"
    VERBATIM)
endforeach()
add_custom_target(keldrow_completion ALL
  DEPENDS ${KELDROW_COMPLETION_DIR}/keldrow.bash ${KELDROW_COMPLETION_DIR}/keldrow.zsh)

include(GNUInstallDirs)
install(TARGETS keldrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELDROW_COMPLETION_DIR}/keldrow.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keldrow)
install(FILES ${KELDROW_COMPLETION_DIR}/keldrow.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _keldrow)
