# Install-time part of the install rules: paths that depend on the prefix given at install time
# (cmake --install --prefix, CPack's packaging prefix). Set by the caller: cr_pkglibdir (the
# executable's folder under the prefix), cr_packaging_dir (this folder), cr_stage_dir (scratch
# folder of the build tree). DESTDIR is honoured by file(INSTALL).

set(prefix "${CMAKE_INSTALL_PREFIX}")
# Configuration under /etc for the system prefix, under the prefix otherwise.
if(prefix STREQUAL "/usr")
  set(confdir "/etc/create-room")
else()
  set(confdir "${prefix}/etc/create-room")
endif()
set(libdir "${prefix}/${cr_pkglibdir}")
set(CR_EXECUTABLE "${libdir}/create-room")
set(CR_DOCDIR "${prefix}/share/doc/create-room")

file(MAKE_DIRECTORY "${cr_stage_dir}")
configure_file("${cr_packaging_dir}/create-room.service.in" "${cr_stage_dir}/create-room.service"
  @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
  FILES "${cr_stage_dir}/create-room.service")

# The executable looks for create-room.yaml beside itself: a relative link to the file under
# confdir, so that it also resolves inside an unpacked tree.
file(RELATIVE_PATH link_target "${libdir}" "${confdir}/create-room.yaml")
file(REMOVE "${cr_stage_dir}/create-room.yaml")
file(CREATE_LINK "${link_target}" "${cr_stage_dir}/create-room.yaml" SYMBOLIC)
file(INSTALL DESTINATION "${libdir}" TYPE FILE FILES "${cr_stage_dir}/create-room.yaml")

# An operator's configuration is never overwritten; the pristine sample is installed beside the
# schema in any case.
if(EXISTS "$ENV{DESTDIR}${confdir}/create-room.yaml")
  message(STATUS "Kept: $ENV{DESTDIR}${confdir}/create-room.yaml (existing configuration)")
else()
  file(INSTALL DESTINATION "${confdir}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
    FILES "${cr_packaging_dir}/create-room.yaml")
endif()
