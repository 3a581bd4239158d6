// A QML location as a local path: a file: URL's path, or a path as it stands (a one-letter
// scheme is a drive letter); empty for any other URL.
#pragma once

#include <QString>
#include <QUrl>

namespace Lumipic {

inline QString LocalPath(const QString& location) {
  const QUrl url(location);
  if (url.isLocalFile()) return url.toLocalFile();
  return url.scheme().isEmpty() || url.scheme().size() == 1 ? location : QString();
}

}  // namespace Lumipic
