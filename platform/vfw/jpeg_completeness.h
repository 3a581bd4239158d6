// A cheap check that a motion-JPEG picture arrived whole: its markers are well formed, it has a
// frame header and a scan, and its entropy-coded data runs to an end-of-image marker (bytes
// after that, as cameras pad their buffers, are allowed). It decodes nothing, so a picture that
// passes may still hold damaged data; one cut short or broken off in its headers fails.
#pragma once

#include <cstddef>
#include <cstdint>

bool JpegLooksComplete(const std::uint8_t* data, std::size_t bytes);
