# Run by cpack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS).
# The install makes directories with mkdir, which the builder's umask trims,
# and archives record the mode: give them the one every release has.
file(CHMOD_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
