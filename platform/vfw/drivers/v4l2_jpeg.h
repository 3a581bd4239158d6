// Motion JPEG frames as cameras send them. Many leave out the Huffman tables (the standard
// ones are meant), and some put stray bytes before a marker. A frame without tables gets the
// standard ones put in before its scan, so that every JPEG reader decodes it: the live
// picture and the players of a recording alike.
#pragma once

#include <cstddef>
#include <cstdint>

enum class JpegShape {
  Complete,     // markers from the start of the image to a scan, with Huffman tables
  LacksTables,  // as Complete, but without Huffman tables
  Broken,       // no start of image, no scan, or a marker running past the end
};

// Walks the markers before the first scan. `scanAt` is where the scan's marker starts.
JpegShape CheckJpeg(const std::uint8_t* data, std::size_t bytes, std::size_t* scanAt);

// The bytes of one segment holding the four standard Huffman tables.
constexpr std::size_t kStandardTablesBytes = 420;

// Copies a frame with the standard tables put before its scan; `out` holds
// bytes + kStandardTablesBytes. Returns the bytes written.
std::size_t InsertStandardTables(const std::uint8_t* data, std::size_t bytes, std::size_t scanAt,
                                 std::uint8_t* out);
