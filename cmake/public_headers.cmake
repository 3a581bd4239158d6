# The installed headers: the control, the capture-window message layer, and the records,
# types and toolkit bases they need. They are staged in the build tree as they are installed
# (include/lumipic/...), so that add_subdirectory users and the header test see exactly what an
# installed application sees. Headers in control/ go to lumipic/, those in platform/ to
# lumipic/platform/; their own includes are relative, so both layouts resolve them.
set(LUMIPIC_PUBLIC_HEADERS
  control/Lumipic.h
  control/LumipicAudioInputs.h
  control/lumipic_devices.h
  control/capture_messages.h
  control/lumipic_recorder.h
  control/lumipic_still_capture.h
  control/camera_frame.h
  platform/public_header_begin.h
  platform/public_header_end.h
  platform/global_names.h
  platform/win32/win_types.h
  platform/win32/bitmap_records.h
  platform/win32/window.h
  platform/win32/global_memory.h
  platform/vfw/vfw.h
  platform/vfw/capture_status.h
  platform/toolkit/custom_control.h
  platform/toolkit/canvas.h
)

set(LUMIPIC_STAGED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
foreach(header IN LISTS LUMIPIC_PUBLIC_HEADERS)
  string(REGEX REPLACE "^control/" "" installed ${header})
  configure_file(${PROJECT_SOURCE_DIR}/${header} ${LUMIPIC_STAGED_INCLUDE_DIR}/lumipic/${installed}
    COPYONLY)
endforeach()
