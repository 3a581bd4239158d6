// FFmpeg's own messages go to the recording's logging category, never to the application's
// standard error. Called by every writer before it uses FFmpeg; the first call routes them.
#pragma once

void RouteFfmpegMessages();
